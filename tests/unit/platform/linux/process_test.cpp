#include "platform/linux/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include "unit/support/bytes.hpp"

namespace quorvel {
namespace {

using testing::text_of;

TEST(RunProcess, PassesEachArgumentUnchangedWithoutAShell) {
  auto result = run_process("printf", {"%s|", "a b", "$HOME", "x;rm -rf y", "'\"", ""});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(text_of(result->standard_output), "a b|$HOME|x;rm -rf y|'\"||");
}

TEST(RunProcess, GivesTheChildAnEmptyStandardInput) {
  auto result = run_process("cat", {});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded());
  EXPECT_TRUE(result->standard_output.empty());
}

TEST(RunProcess, ReportsExitStatusAndSignal) {
  auto failed = run_process("sh", {"-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->succeeded());
  EXPECT_EQ(failed->exit_status, 3);
  EXPECT_EQ(text_of(failed->standard_error), "oops\n");

  auto killed = run_process("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->succeeded());
  EXPECT_FALSE(killed->exit_status.has_value());
  EXPECT_EQ(killed->signal, 9);
}

TEST(RunProcess, DrainsBothStreamsSoAChattyChildCannotBlock) {
  // Far more than a pipe buffer on each stream, written alternately.
  auto result = run_process("sh", {"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; "
                                         "head -c 1000000 /dev/zero >&2"});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->standard_output.size(), 2000000u);
  EXPECT_EQ(result->standard_error.size(), 4000000u);
}

TEST(RunProcess, ChildStartsWithDefaultSigpipe) {
  // The server ignores SIGPIPE; a child that inherited that would spin on
  // write errors in a pipeline instead of ending.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  auto result = run_process("grep", {"SigIgn", "/proc/self/status"});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(result.has_value());
  std::string line = text_of(result->standard_output);
  ASSERT_GT(line.size(), 8u);
  auto ignored = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(RunProcess, FailsForAMissingProgram) {
  auto result = run_process("quorvel-no-such-program", {"x"});
  EXPECT_FALSE(result.has_value());
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  return text.empty() || text.substr(text.rfind(')') + 2, 1) == "Z";
}

TEST(RunProcess, TheChildEndsWithTheProcessThatStartedIt) {
  // A child that writes nothing would not even meet a broken pipe.
  const std::string pid_file = ::testing::TempDir() + "quorvel-orphan-" + std::to_string(::getpid());
  std::remove(pid_file.c_str());
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    (void)run_process("sh", {"-c", "echo $$ > \"$0\"; exec sleep 100", pid_file});
    ::_exit(0);
  }
  pid_t child = 0;
  for (int i = 0; i < 500 && child == 0; ++i) {
    std::ifstream in(pid_file);
    if (!(in >> child)) child = 0;
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(child, 0);
  ::kill(starter, SIGKILL);
  int status = 0;
  ::waitpid(starter, &status, 0);
  bool ended = false;
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = gone(child);
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) ::kill(child, SIGKILL);
  std::remove(pid_file.c_str());
  EXPECT_TRUE(ended) << "the child outlived the process that started it";
}

TEST(RunProcess, OutputPastItsBoundStopsTheChild) {
  auto result = run_process("sh", {"-c", "head -c 3000000 /dev/zero; echo never > /dev/stderr"},
                            ProcessLimits{100000, 10});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->output_limit_reached);
  EXPECT_FALSE(result->succeeded());
  EXPECT_EQ(result->standard_output.size(), 100000u);
  EXPECT_LE(result->standard_error.size(), 10u);
}

TEST(RunProcess, DescriptorsOpenedWithoutCloseOnExecDoNotReachTheChild) {
  // As a library might leave them: one low, one far up the table.
  const int low = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(low, 0);
  const int high = ::dup2(low, 200);
  ASSERT_EQ(high, 200);
  const std::string script = "for fd in " + std::to_string(low) + " " + std::to_string(high) +
                             "; do [ -e /proc/self/fd/$fd ] && echo \"$fd open\"; done; echo checked";
  auto result = run_process("sh", {"-c", script});
  ::close(low);
  ::close(high);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(text_of(result->standard_output), "checked\n");
}

// A folder of stand-in programs: `first/tool` and `second/tool` executable,
// `plain/tool` not executable, `folder/tool` a folder.
TEST(FindProgram, TakesTheFirstExecutableFileOfTheSearchPath) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("quorvel-find-program-" + std::to_string(::getpid()));
  fs::remove_all(root);
  for (const char* folder : {"first", "second", "plain"}) {
    fs::create_directories(root / folder);
    std::ofstream(root / folder / "tool") << "#!/bin/sh\n";
  }
  fs::create_directories(root / "folder" / "tool");
  ::chmod((root / "first" / "tool").c_str(), 0755);
  ::chmod((root / "second" / "tool").c_str(), 0755);
  ::chmod((root / "plain" / "tool").c_str(), 0644);
  const std::string first = (root / "first").string(), second = (root / "second").string(),
                    plain = (root / "plain").string(), folder = (root / "folder").string();
  struct Case {
    std::string program;
    std::string search_path;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"tool", first + ":" + second, first + "/tool"},
      {"tool", second + ":" + first, second + "/tool"},
      {"tool", plain + ":" + folder + ":" + second, second + "/tool"},
      {"tool", plain + ":" + folder, std::nullopt},
      {"tool", (root / "missing").string(), std::nullopt},
      {"other", first, std::nullopt},
      {"dir/tool", first, "dir/tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_program(c.program, c.search_path), c.found) << c.search_path;
  fs::remove_all(root);

  auto shell = find_program("sh");
  ASSERT_TRUE(shell.has_value()) << "sh is on the environment's PATH";
  EXPECT_TRUE(shell->ends_with("/sh")) << *shell;
}

TEST(FfprobeInputPath, GuardsOnlyRelativePathsThatReadAsOptionOrProtocol) {
  struct Case {
    std::string path;
    std::string argument;
  } cases[] = {
      {"/media/a b.mkv", "/media/a b.mkv"},
      {"media/x.mkv", "media/x.mkv"},
      {"-rf/x.mkv", "./-rf/x.mkv"},
      {"-x.mkv", "./-x.mkv"},
      {"concat:a|b/x.mkv", "./concat:a|b/x.mkv"},
      {"file:x.mkv", "./file:x.mkv"},
      {"dir/concat:x.mkv", "dir/concat:x.mkv"},
      {"/concat:x.mkv", "/concat:x.mkv"},
      {"dir/-x.mkv", "dir/-x.mkv"},
  };
  for (const auto& c : cases) EXPECT_EQ(ffprobe_input_path(c.path), c.argument) << c.path;
}

}  // namespace
}  // namespace quorvel
