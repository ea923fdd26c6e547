#include "platform/linux/timer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  bool wait_for_steps(std::size_t count, std::chrono::milliseconds limit = 30s) {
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

// A clock that moves only when the test moves it; a wait on it notices the
// move within a millisecond or so, and ends early when its task is cancelled.
class DrivenClock {
 public:
  Clock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(Clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  TickClock tick_clock() {
    return TickClock{[this] { return now(); },
                     [this](Clock::time_point at) -> asio::awaitable<void> {
                       asio::steady_timer poll(co_await asio::this_coro::executor);
                       while (now() < at) {
                         poll.expires_after(1ms);
                         co_await poll.async_wait(asio::use_awaitable);
                       }
                     }};
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_ = Clock::time_point{} + 1h;
};

TEST(RunEvery, MissedTicksRunBackToBackOnAFixedGrid) {
  Runtime runtime(2);
  DrivenClock clock;
  StepLog log;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> step{0};
  constexpr auto kPeriod = 200ms;
  const auto begin = clock.now();
  // The first step takes 3.5 periods: the ticks at 1, 2 and 3 periods are all
  // due when it ends and run at once; the next is due at 4 periods, on the
  // grid from the start, not one period after the last step.
  TaskHandle task = runtime.block_on([&]() -> asio::awaitable<TaskHandle> {
    co_return run_every(
        kPeriod,
        [&]() -> asio::awaitable<void> {
          if (++inside > 1) overlapped = true;
          log.record(clock.now());
          if (step++ == 0) {
            clock.advance(kPeriod * 7 / 2);
            // Suspended inside the step: no tick may start beside it.
            co_await sleep_for(20ms);
          }
          --inside;
        },
        clock.tick_clock());
  }());
  ASSERT_TRUE(log.wait_for_steps(4)) << "the missed ticks did not run at once";
  // Just short of the next tick, nothing more may start.
  clock.advance(kPeriod / 2 - 1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.starts().size(), 4u) << "a tick ran off the grid";
  clock.advance(1ms);
  ASSERT_TRUE(log.wait_for_steps(5)) << "the tick on the grid did not come";
  task.abort();

  auto starts = log.starts();
  EXPECT_EQ(starts[0] - begin, Clock::duration::zero());
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(starts[i] - begin, kPeriod * 7 / 2) << "missed tick " << i;
  EXPECT_EQ(starts[4] - begin, kPeriod * 4) << "the grid moved";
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
  for (int i = 0; i < 3000 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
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
  for (int i = 0; i < 3000 && !task.is_finished(); ++i) std::this_thread::sleep_for(10ms);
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
