#pragma once
// A bound on how many tasks do one kind of work at once. A task that finds
// every place taken is suspended, not its worker, and the waiting tasks get
// their turn in the order in which they asked.
//
// The limit holds no executor of its own: each waiting task is resumed on
// its own executor, so one process-wide limit serves every runtime.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

class TaskLimit {
 public:
  // Gives its place back when dropped.
  class Place {
   public:
    Place() = default;
    explicit Place(TaskLimit* owner) : owner_(owner) {}
    Place(Place&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

    void release() {
      if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
    }

   private:
    TaskLimit* owner_ = nullptr;
  };

  explicit TaskLimit(std::size_t places) : free_(places) {}
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  // Waits for a free place.
  boost::asio::awaitable<Place> enter() {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [this](auto handler) {
          auto resume = [handler = std::move(handler)]() mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, std::move(handler));
          };
          std::unique_lock lock(mutex_);
          if (free_ > 0) {
            --free_;
            lock.unlock();
            resume();
            return;
          }
          waiting_.emplace_back(std::move(resume));
        },
        boost::asio::use_awaitable);
    co_return Place(this);
  }

  std::size_t free_places() const {
    std::lock_guard lock(mutex_);
    return free_;
  }
  std::size_t waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
  }

 private:
  // A waiting task takes the place over directly, so that a newcomer cannot
  // slip in ahead of it.
  void give_back() {
    std::unique_lock lock(mutex_);
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    lock.unlock();
    next();
  }

  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::move_only_function<void()>> waiting_;
};

}  // namespace quorvel
