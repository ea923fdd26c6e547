#include "platform/shared/fatal.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quorvel {
namespace {

TEST(Fatal, CarriesTextLocationAndStack) {
  const int line = __LINE__ + 2;
  try {
    fatal("[sql] Already initialized!");
    FAIL() << "fatal returned";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "[sql] Already initialized!");
    EXPECT_EQ(error.where().line(), static_cast<std::uint_least32_t>(line));
    EXPECT_TRUE(std::string_view(error.where().file_name()).ends_with("fatal_test.cpp"));
    EXPECT_FALSE(error.frames().empty());
  }
}

[[gnu::noinline]] void raise_from_named_function() { fatal("deep"); }

TEST(Fatal, StackTraceNamesTheRaisingFunction) {
  try {
    raise_from_named_function();
  } catch (const FatalError& error) {
    std::string trace = render_stack_trace(error.frames());
    EXPECT_TRUE(trace.starts_with("   0: ")) << trace;
    EXPECT_NE(trace.find("raise_from_named_function"), std::string::npos) << trace;
    EXPECT_FALSE(trace.ends_with("\n"));
  }
}

TEST(Fatal, OtherExceptionsBecomeFatalErrors) {
  const int line = __LINE__ + 1;
  FatalError from_std = fatal_error_from(std::make_exception_ptr(std::runtime_error("disk on fire")));
  EXPECT_EQ(from_std.message(), "disk on fire");
  EXPECT_EQ(from_std.where().line(), static_cast<std::uint_least32_t>(line));

  EXPECT_EQ(fatal_error_from(std::make_exception_ptr(42)).message(), std::nullopt);

  FatalError original("kept", std::source_location::current());
  EXPECT_EQ(fatal_error_from(std::make_exception_ptr(original)).where().line(), original.where().line());
}

std::vector<std::string> handled;
void recording_handler(const FatalError& error) { handled.push_back(error.message().value_or("?")); }

TEST(Fatal, InstalledHandlerReplacesTheDefault) {
  handled.clear();
  set_fatal_handler(&recording_handler);
  report_fatal(FatalError("first", std::source_location::current()));
  set_fatal_handler(&recording_handler);
  report_fatal(FatalError("second", std::source_location::current()));
  set_fatal_handler(nullptr);

  ::testing::internal::CaptureStderr();
  report_fatal(FatalError("third", std::source_location::current()));
  std::string default_output = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(handled, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(default_output.find("third"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
