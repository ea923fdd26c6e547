#include "platform/linux/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>

#include "platform/shared/fatal.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlockOnReturnsTheResultAndRethrows) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
                 fatal("main flow failed");
                 co_return;
               }()),
               FatalError);
}

TEST(Runtime, DefaultsToOneWorkerPerProcessor) {
  Runtime runtime;
  EXPECT_EQ(runtime.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, CurrentRuntimeOutsideIsAProgrammingError) {
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_THROW(current_runtime(), FatalError);
}

TEST(Runtime, RunBlockingUsesThePoolAndResumesOnAWorker) {
  Runtime runtime(2);
  struct Seen {
    std::thread::id blocking;
    std::thread::id resumed;
    bool blocking_knows_runtime = false;
  };
  Seen seen = runtime.block_on([&]() -> asio::awaitable<Seen> {
    Seen s;
    std::thread::id before = std::this_thread::get_id();
    s.blocking = co_await run_blocking([&] {
      s.blocking_knows_runtime = Runtime::current() == &runtime;
      return std::this_thread::get_id();
    });
    s.resumed = std::this_thread::get_id();
    EXPECT_NE(s.blocking, before);
    co_return s;
  }());
  EXPECT_NE(seen.blocking, seen.resumed);
  EXPECT_TRUE(seen.blocking_knows_runtime);
  EXPECT_NE(seen.blocking, std::this_thread::get_id());
}

TEST(Runtime, RunBlockingPassesExceptionsBack) {
  Runtime runtime(1);
  std::string caught = runtime.block_on([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([] { throw std::runtime_error("read failed"); });
    } catch (const std::runtime_error& error) {
      co_return error.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(caught, "read failed");
}

TEST(Runtime, BlockingWorkDoesNotStallTheWorker) {
  // One worker only: were the blocking job run on it, the release posted
  // behind it could never run.
  Runtime runtime(1);
  std::latch release(1);
  bool finished = runtime.block_on([&]() -> asio::awaitable<bool> {
    asio::post(co_await asio::this_coro::executor, [&] { release.count_down(); });
    co_return co_await run_blocking([&] {
      release.wait();
      return true;
    });
  }());
  EXPECT_TRUE(finished);
}

TEST(BlockingPool, GrowsForJobsThatBlockAndRetiresIdleThreads) {
  BlockingPool pool(8, 50ms);
  std::latch all_started(3);
  std::latch release(1);
  for (int i = 0; i < 3; ++i) {
    pool.submit([&] {
      all_started.count_down();
      release.wait();
    });
  }
  // Three jobs that wait for each other can only all start on three threads.
  all_started.wait();
  EXPECT_EQ(pool.thread_count(), 3u);
  release.count_down();
  for (int i = 0; i < 3000 && pool.thread_count() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 0u);

  std::latch ran(1);
  pool.submit([&] { ran.count_down(); });
  ran.wait();
}

TEST(BlockingPool, NeverExceedsItsLimit) {
  BlockingPool pool(2, 1s);
  std::atomic<int> running{0}, most{0};
  std::latch done(6);
  for (int i = 0; i < 6; ++i) {
    pool.submit([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(most.load(), 2);
}

}  // namespace
}  // namespace quorvel
