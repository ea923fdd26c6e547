#include "app/app/panic_report.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvel {
namespace {

FatalError raised_in_a_folder();

TEST(PanicReport, TextWithBareFileNameLineAndColumn) {
  FatalError error = raised_in_a_folder();
  std::string report = format_panic_report(error);
  std::string head = "[error] Panic occurred: [sql] Already initialized! at (sql.cpp:874:16)\n\n";
  ASSERT_TRUE(report.starts_with(head)) << report;
  EXPECT_EQ(report.substr(head.size()), render_stack_trace(error.frames()) + "\n");
  EXPECT_NE(report.find("raised_in_a_folder"), std::string::npos) << "the trace starts at the raise";
}

TEST(PanicReport, ErrorWithoutText) {
  FatalError error(std::nullopt, std::source_location::current());
  std::string report = format_panic_report(error);
  EXPECT_TRUE(report.starts_with(fmt::format("[error] Unknown panic occurred at (panic_report_test.cpp:{}:{})\n\n",
                                             error.where().line(), error.where().column())))
      << report;
  EXPECT_TRUE(report.ends_with("\n"));
}

TEST(PanicReport, PrintedOnStandardOutputOnly) {
  FatalError error = raised_in_a_folder();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::printf("before ");
  install_panic_report();
  report_fatal(error);
  set_fatal_handler(nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "before " + format_panic_report(error));
  EXPECT_EQ(err, "");
}

// Kept last: the #line below renumbers the rest of the file.
[[gnu::noinline]] FatalError raised_in_a_folder() {
  try {
#line 874 "src/db/sql.cpp"
          fatal("[sql] Already initialized!");
  } catch (const FatalError& error) {
    return error;
  }
}

}  // namespace
}  // namespace quorvel
