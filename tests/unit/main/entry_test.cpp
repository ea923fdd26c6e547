#include "main/entry.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app/panic_report.hpp"
#include "platform/linux/process.hpp"
#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

bool on_dev_null(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error) == "/dev/null";
}

TEST(ProcessEntry, ClosedStandardDescriptorsAreReopenedAndSigpipeIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::close(STDIN_FILENO);
        ::close(STDERR_FILENO);
        prepare_process();
        struct sigaction action {};
        ::sigaction(SIGPIPE, nullptr, &action);
        bool ok = on_dev_null(STDIN_FILENO) && on_dev_null(STDERR_FILENO) && !on_dev_null(STDOUT_FILENO) &&
                  action.sa_handler == SIG_IGN;
        // A file opened now must not land on a standard descriptor.
        int fd = ::open("/proc/self/status", O_RDONLY);
        std::_Exit(ok && fd > STDERR_FILENO ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessEntry, TheDescriptorLimitIsRaisedToItsHardLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max < 64) std::_Exit(4);
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        prepare_process();
        rlimit raised{};
        ::getrlimit(RLIMIT_NOFILE, &raised);
        if (raised.rlim_cur != limit.rlim_max) std::_Exit(3);
        // A child gets the limit that this process was given back.
        auto child = run_process("/bin/sh", {"-c", "ulimit -n"});
        std::_Exit(child && child->succeeded() &&
                           std::string(child->standard_output.begin(), child->standard_output.end()) == "64\n"
                       ? 0
                       : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

boost::asio::awaitable<void> failing_main_flow() {
  fatal("[test] main flow failed");
  co_return;
}

boost::asio::awaitable<void> returning_main_flow() { co_return; }

TEST(ProcessEntry, FatalErrorInTheMainFlowEndsWithStatus101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Before a command installs the report, the default notice goes to
  // standard error.
  EXPECT_EXIT(start_runtime(failing_main_flow), ::testing::ExitedWithCode(101),
              "fatal error at .*entry_test.cpp:[0-9]+:[0-9]+:\n\\[test\\] main flow failed\n");
  // With the report installed, it alone speaks, on standard output.
  EXPECT_EXIT(
      {
        ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
        install_panic_report();
        start_runtime(failing_main_flow);
      },
      ::testing::ExitedWithCode(101), "^$");
}

TEST(ProcessEntry, ReturningMainFlowReturns) {
  EXPECT_EXIT(
      {
        start_runtime(returning_main_flow);
        end_process(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace quorvel
