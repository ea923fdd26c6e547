#pragma once
// Starting detached tasks on the runtime, and the asynchronous lock that tasks
// hold across a suspension (a std::mutex must never be held across co_await).

#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Tasks that wait for a state which other tasks and threads change under a
// mutex of the state's owner. The owner holds that mutex while it changes the
// state and calls `wake_all`; each waiter is then resumed on its own executor
// and looks at the state again. Unlike a channel's waiting send, a waiter
// always ends once its state is reached, whatever else happens to the owner.
class WaitList {
 public:
  // Suspends until `ready()` holds; `ready` is called with `mutex` held.
  template <class Ready>
  asio::awaitable<void> wait_until(std::mutex& mutex, Ready ready) {
    for (;;) {
      bool reached = false;
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [this, &mutex, &ready, &reached](auto handler) {
            auto resume = [handler = std::move(handler)]() mutable {
              auto executor = asio::get_associated_executor(handler);
              asio::post(executor, std::move(handler));
            };
            std::unique_lock lock(mutex);
            if (ready()) {
              reached = true;
              lock.unlock();
              resume();
              return;
            }
            waiters_.emplace_back(std::move(resume));
          },
          asio::use_awaitable);
      if (reached) co_return;
    }
  }

  // With the owner's mutex held: every waiter looks again.
  void wake_all() {
    std::vector<std::move_only_function<void()>> waiting = std::exchange(waiters_, {});
    for (auto& resume : waiting) resume();
  }

 private:
  std::vector<std::move_only_function<void()>> waiters_;
};

}  // namespace quorvel
