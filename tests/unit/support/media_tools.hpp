#pragma once
// Fixtures made at test time by the media tools (ffmpeg, metaflac,
// mkvpropedit, exiftool). A test that needs a missing tool is skipped with a
// message naming it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/process.hpp"

namespace quorvel::testing {

inline bool tool_available(const std::string& name) {
  auto result = run_process("sh", {"-c", "command -v \"$0\" >/dev/null", name});
  return result && result->succeeded();
}

// Runs the tool; a failure is returned as its standard error for the
// assertion message.
inline ::testing::AssertionResult run_tool(const std::string& name, const std::vector<std::string>& arguments) {
  auto result = run_process(name, arguments);
  if (!result) return ::testing::AssertionFailure() << name << " could not be started";
  if (!result->succeeded()) {
    return ::testing::AssertionFailure() << name << " failed: "
                                         << std::string(result->standard_error.begin(), result->standard_error.end());
  }
  return ::testing::AssertionSuccess();
}

// ffmpeg with the options that keep it quiet and non-interactive.
inline ::testing::AssertionResult run_ffmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"});
  return run_tool("ffmpeg", arguments);
}

}  // namespace quorvel::testing

#define QUORVEL_REQUIRE_TOOL(name)                                          \
  do {                                                                      \
    if (!::quorvel::testing::tool_available(name)) GTEST_SKIP() << "needs " << (name); \
  } while (0)
