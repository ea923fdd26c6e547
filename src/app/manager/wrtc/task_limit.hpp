#pragma once
// A bound on how many tasks do one kind of work at once. A task that finds
// every place taken is suspended, not its worker, and the waiting tasks get
// their turn in the order in which they asked. Requests from other devices
// wait with bounds: so many per device and in all, for so long, and only
// while they are still wanted.
//
// The limit holds no executor of its own: each waiting task is resumed on
// its own executor, so one process-wide limit serves every runtime.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/manager/wrtc/peer_limits.hpp"

namespace quorvel {

// How long and how many requests of other devices may wait for a place.
struct WaitBounds {
  std::size_t per_device = 0;
  std::size_t total = 0;
  std::chrono::steady_clock::duration longest_wait{};
};

// How requests of other devices wait for an ffmpeg run or a chat.
inline constexpr WaitBounds kPeerWaitBounds{kMaxWaitingPerDevice, kMaxWaitingInTotal, kMaxPlaceWait};

// Who waits for a place: the device whose request it is, and whether the
// request is still wanted once the place is there (empty: always).
struct PlaceAsker {
  std::uint64_t device_id = 0;
  std::function<bool()> still_wanted;
};

class TaskLimit {
  struct Waiter;
  struct State;

 public:
  // Gives its place back when dropped.
  class Place {
   public:
    Place() = default;
    explicit Place(std::shared_ptr<State> owner) : owner_(std::move(owner)) {}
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
      if (auto owner = std::exchange(owner_, nullptr)) owner->give_back();
    }

   private:
    std::shared_ptr<State> owner_;
  };

  explicit TaskLimit(std::size_t places) : state_(std::make_shared<State>(places)) {}
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  // Waits for a free place, however long and behind however many.
  boost::asio::awaitable<Place> enter() {
    auto waiter = std::make_shared<Waiter>();
    (void)co_await wait_for(waiter);
    co_return Place(state_);
  }

  // A place for `asker`'s request; none at once when as many requests wait
  // already from that device or from all as `bounds` allow, none when the
  // place did not come within the bound's time, and none (the place passed
  // on) when the request is no longer wanted once it comes.
  boost::asio::awaitable<std::optional<Place>> try_enter(const PlaceAsker& asker, WaitBounds bounds) {
    auto waiter = std::make_shared<Waiter>();
    waiter->device_id = asker.device_id;
    bool entered = false;
    {
      std::lock_guard lock(state_->mutex);
      // A free place is taken under the same lock that saw it: requests
      // that come together on several threads would otherwise all see the
      // last one, and those that lost it would be turned away uncounted
      // instead of waiting.
      if (state_->free > 0) {
        --state_->free;
        waiter->done = true;
        entered = true;
      } else {
        std::size_t& from_device = state_->bounded_per_device[asker.device_id];
        if (from_device >= bounds.per_device || state_->bounded_total >= bounds.total) {
          if (from_device == 0) state_->bounded_per_device.erase(asker.device_id);
          co_return std::nullopt;
        }
        // Counted now, so that requests that arrive together see each other.
        ++from_device;
        ++state_->bounded_total;
        waiter->counted = true;
      }
    }
    if (!entered) {
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::co_spawn(executor, expire(state_, waiter, bounds.longest_wait), boost::asio::detached);
      if (!co_await wait_for(waiter)) co_return std::nullopt;
    }
    Place place(state_);
    if (asker.still_wanted && !asker.still_wanted()) co_return std::nullopt;
    co_return std::optional<Place>(std::move(place));
  }

  std::size_t free_places() const {
    std::lock_guard lock(state_->mutex);
    return state_->free;
  }
  std::size_t waiting_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
  }

 private:
  struct Waiter {
    // Counted among the bounded waiters; stays true until it leaves them.
    bool counted = false;
    bool done = false;
    std::uint64_t device_id = 0;
    std::move_only_function<void(bool)> resume;
  };

  struct State {
    explicit State(std::size_t places) : free(places) {}

    // With `mutex` held: the waiter leaves the bounded count.
    void uncount(Waiter& waiter) {
      if (!waiter.counted) return;
      waiter.counted = false;
      --bounded_total;
      auto found = bounded_per_device.find(waiter.device_id);
      if (found != bounded_per_device.end() && --found->second == 0) bounded_per_device.erase(found);
    }

    // A waiting task takes the place over directly, so that a newcomer
    // cannot slip in ahead of it.
    void give_back() {
      std::unique_lock lock(mutex);
      while (!waiting.empty()) {
        std::shared_ptr<Waiter> next = std::move(waiting.front());
        waiting.pop_front();
        if (next->done) continue;
        next->done = true;
        uncount(*next);
        lock.unlock();
        next->resume(true);
        return;
      }
      ++free;
    }

    mutable std::mutex mutex;
    std::size_t free;
    std::deque<std::shared_ptr<Waiter>> waiting;
    std::size_t bounded_total = 0;
    std::map<std::uint64_t, std::size_t> bounded_per_device;
  };

  // True with the place, false when the wait expired.
  boost::asio::awaitable<bool> wait_for(std::shared_ptr<Waiter> waiter) {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(bool)>(
        [this, &waiter](auto handler) {
          auto resume = [handler = std::move(handler)](bool granted) mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            boost::asio::post(executor, [handler = std::move(handler), granted]() mutable {
              std::move(handler)(granted);
            });
          };
          std::unique_lock lock(state_->mutex);
          if (state_->free > 0 && !waiter->done) {
            --state_->free;
            waiter->done = true;
            state_->uncount(*waiter);
            lock.unlock();
            resume(true);
            return;
          }
          // Expired already.
          if (waiter->done) {
            lock.unlock();
            resume(false);
            return;
          }
          waiter->resume = std::move(resume);
          state_->waiting.push_back(waiter);
        },
        boost::asio::use_awaitable);
  }

  static boost::asio::awaitable<void> expire(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter,
                                             std::chrono::steady_clock::duration after) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, after);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::unique_lock lock(state->mutex);
    if (waiter->done) co_return;
    waiter->done = true;
    state->uncount(*waiter);
    std::erase(state->waiting, waiter);
    lock.unlock();
    // Resumed once: the place, or this, whichever comes first.
    if (waiter->resume) waiter->resume(false);
  }

  std::shared_ptr<State> state_;
};

}  // namespace quorvel
