#include "platform/linux/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/shared/fatal.hpp"
#include "unit/support/fatal_reports.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Step start times of one periodic task, with a bounded wait for a count.
class StepLog {
 public:
  void record(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    starts_.push_back(at);
    changed_.notify_all();
  }
  bool wait_for_steps(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return starts_.size() >= count; });
  }
  std::vector<Clock::time_point> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> starts_;
};

using testing::RecordedReports;

// Starts `run_every` from inside the runtime, as its callers do.
TaskHandle start(Runtime& runtime, Clock::duration period, PeriodicAction action) {
  return runtime.block_on([&]() -> asio::awaitable<TaskHandle> {
    co_return run_every(period, std::move(action));
  }());
}

TEST(RunEvery, FirstStepRunsAtOnce) {
  Runtime runtime(2);
  StepLog log;
  // With an hour's period, a first step that waited for a tick would never
  // come within the test's limit.
  TaskHandle task = start(runtime, 1h, [&]() -> asio::awaitable<void> {
    log.record(Clock::now());
    co_return;
  });
  EXPECT_TRUE(log.wait_for_steps(1));
  task.abort();
}

TEST(RunEvery, MissedTicksRunBackToBackOnAFixedGrid) {
  Runtime runtime(2);
  StepLog log;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> step{0};
  constexpr auto kPeriod = 200ms;
  auto begin = Clock::now();
  // The first step takes 3.5 periods: the ticks at 1, 2 and 3 periods are all
  // due when it ends and run at once; the next is due at 4 periods, on the
  // grid from the start, not one period after the last step.
  TaskHandle task = start(runtime, kPeriod, [&]() -> asio::awaitable<void> {
    if (++inside > 1) overlapped = true;
    log.record(Clock::now());
    if (step++ == 0) co_await sleep_for(kPeriod * 7 / 2);
    --inside;
  });
  ASSERT_TRUE(log.wait_for_steps(5));
  task.abort();

  auto starts = log.starts();
  auto at = [&](std::size_t i) { return starts[i] - begin; };
  EXPECT_LT(at(0), kPeriod / 2);
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_GE(at(i), kPeriod * 7 / 2);
    // Ticks a period apart would start at 4.5 periods at the earliest: the
    // bound leaves a loaded machine (or the sanitizers) room below that.
    EXPECT_LT(at(i), kPeriod * 7 / 2 + kPeriod * 3 / 4) << "missed tick " << i << " did not run at once";
  }
  EXPECT_GE(at(4), kPeriod * 4 - 5ms);
  EXPECT_LT(at(4), kPeriod * 4 + kPeriod / 4) << "the grid moved";
  EXPECT_FALSE(overlapped.load());
}

TEST(RunEvery, AbortWhileWaitingStopsFurtherSteps) {
  RecordedReports reports;
  Runtime runtime(2);
  StepLog log;
  TaskHandle task = start(runtime, 30ms, [&]() -> asio::awaitable<void> {
    log.record(Clock::now());
    co_return;
  });
  ASSERT_TRUE(log.wait_for_steps(2));
  task.abort();
  std::size_t at_abort = log.starts().size();
  std::this_thread::sleep_for(200ms);
  // A step that had already begun may still be counted, but no later one.
  EXPECT_LE(log.starts().size(), at_abort + 1);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(reports.taken().empty()) << "an abort is no failure";
}

TEST(RunEvery, AbortInsideAStepEndsItAtItsNextSuspension) {
  Runtime runtime(2);
  StepLog log;
  std::atomic<bool> step_went_on{false};
  TaskHandle task = start(runtime, 10ms, [&]() -> asio::awaitable<void> {
    log.record(Clock::now());
    co_await sleep_for(1h);
    step_went_on = true;
  });
  ASSERT_TRUE(log.wait_for_steps(1));
  task.abort();
  for (int i = 0; i < 500 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(task.is_finished());
  EXPECT_FALSE(step_went_on.load());
  EXPECT_EQ(log.starts().size(), 1u);
}

TEST(RunEvery, FatalErrorInAStepEndsTheTaskAndIsReported) {
  RecordedReports reports;
  Runtime runtime(2);
  StepLog log;
  TaskHandle task = start(runtime, 10ms, [&]() -> asio::awaitable<void> {
    log.record(Clock::now());
    fatal("[test] heartbeat failed");
    co_return;
  });
  ASSERT_TRUE(log.wait_for_steps(1));
  for (int i = 0; i < 500 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(log.starts().size(), 1u);
  EXPECT_EQ(reports.taken(), std::vector<std::string>{"[test] heartbeat failed"});
}

TEST(RunEvery, ProgrammingErrors) {
  Runtime runtime(1);
  EXPECT_THROW(start(runtime, 0s, []() -> asio::awaitable<void> { co_return; }), FatalError);
  EXPECT_THROW(run_every(1s, []() -> asio::awaitable<void> { co_return; }), FatalError)
      << "outside the runtime";
}

}  // namespace
}  // namespace quorvel
