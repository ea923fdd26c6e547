#pragma once
// Starting detached tasks on the runtime, and the asynchronous lock that tasks
// hold across a suspension (a std::mutex must never be held across co_await).

#include <optional>
#include <source_location>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "platform/linux/runtime.hpp"

namespace quorvel {

// Starts `work` as a detached task on the current runtime: nobody awaits it
// or keeps a handle to it. It may run on any worker, before or after its
// starter goes on. A fatal error inside it is reported and ends this task
// only. Calling from outside the runtime is a programming error.
void spawn_task(asio::awaitable<void> work, std::source_location where = std::source_location::current());

// A lock whose `lock()` suspends the task instead of blocking the worker. The
// lock is a token in a channel of capacity one: taking the lock puts the token
// in, releasing takes it out, and waiters queue in order.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock();

   private:
    AsyncMutex* owner_ = nullptr;
  };

  explicit AsyncMutex(asio::any_io_executor executor);
  // On the current runtime.
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // The lock when it is free at this moment, else none; never waits.
  std::optional<Guard> try_lock();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> token_;
};

}  // namespace quorvel
