#include "platform/linux/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/linux/timer.hpp"
#include "platform/shared/fatal.hpp"
#include "unit/support/fatal_reports.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

using testing::RecordedReports;

// A flag that tests can wait on with a limit, so a fault fails the test
// instead of hanging it.
class Signal {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Spawned work takes what it uses as parameters: a lambda coroutine's captures
// would die with the temporary lambda before the task runs.
asio::awaitable<void> fail_then_mark(bool* went_on) {
  fatal("[test] task failed");
  *went_on = true;
  co_return;
}

asio::awaitable<void> set_signal(Signal* signal) {
  signal->set();
  co_return;
}

struct MutexCheck {
  AsyncMutex mutex;
  std::atomic<int> inside{0}, most{0}, done{0};
  Signal all_done;
};

asio::awaitable<void> hold_mutex_briefly(std::shared_ptr<MutexCheck> check, int tasks) {
  auto guard = co_await check->mutex.lock();
  int now = ++check->inside;
  int seen = check->most.load();
  while (now > seen && !check->most.compare_exchange_weak(seen, now)) {
  }
  co_await sleep_for(2ms);
  --check->inside;
  guard.unlock();
  if (++check->done == tasks) check->all_done.set();
}

TEST(SpawnTask, OutsideTheRuntimeIsAProgrammingError) {
  EXPECT_THROW(spawn_task([]() -> asio::awaitable<void> { co_return; }()), FatalError);
}

TEST(SpawnTask, TasksSpreadOverTheWorkers) {
  // Both tasks block their thread until the other has arrived: that can only
  // finish when they run on two different workers at once.
  Runtime runtime(4);
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;
  std::atomic<int> met{0};
  Signal both_done;
  auto meet = [&]() -> asio::awaitable<void> {
    std::unique_lock lock(mutex);
    ++count;
    arrived.notify_all();
    if (arrived.wait_for(lock, 30s, [&] { return count == 2; })) ++met;
    if (met == 2) both_done.set();
    co_return;
  };
  runtime.block_on([&]() -> asio::awaitable<void> {
    spawn_task(meet());
    spawn_task(meet());
    co_return;
  }());
  EXPECT_TRUE(both_done.wait());
  EXPECT_EQ(met.load(), 2);
}

TEST(SpawnTask, FatalErrorEndsOnlyThatTask) {
  RecordedReports reports;
  Signal later_task_ran;
  bool step_after_fatal = false;
  Runtime runtime(2);
  runtime.block_on([&]() -> asio::awaitable<void> {
    spawn_task(fail_then_mark(&step_after_fatal));
    co_return;
  }());
  // The runtime carries on: new tasks still run.
  runtime.block_on([&]() -> asio::awaitable<void> {
    spawn_task(set_signal(&later_task_ran));
    co_return;
  }());
  EXPECT_TRUE(later_task_ran.wait());
  // Nothing orders the two tasks: wait for the report as well.
  for (int i = 0; i < 3000 && reports.taken().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reports.taken(), std::vector<std::string>{"[test] task failed"});
  EXPECT_FALSE(step_after_fatal);
}

TEST(AsyncMutex, OneHolderAtATimeAcrossSuspensions) {
  constexpr int kTasks = 16;
  Runtime runtime(4);
  std::shared_ptr<MutexCheck> check;
  runtime.block_on([&]() -> asio::awaitable<void> {
    check = std::make_shared<MutexCheck>();
    for (int i = 0; i < kTasks; ++i) spawn_task(hold_mutex_briefly(check, kTasks));
    co_return;
  }());
  ASSERT_TRUE(check->all_done.wait());
  EXPECT_EQ(check->most.load(), 1);
}

TEST(AsyncMutex, TryLockNeverWaits) {
  Runtime runtime(1);
  AsyncMutex mutex(runtime.executor());
  std::optional<AsyncMutex::Guard> first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  first.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace quorvel
