#pragma once
// Periodic background work and sleeping inside a task.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <source_location>

#include <boost/asio/awaitable.hpp>

#include "platform/linux/runtime.hpp"

namespace quorvel {

namespace detail {
struct PeriodicTaskState;
}

// The handle of a task started by `run_every`. Dropping it leaves the task
// running.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::PeriodicTaskState> state) : state_(std::move(state)) {}

  // Ends the task at its next suspension point: while it waits for a tick or
  // inside its step. No step starts after this call. Safe from any thread.
  void abort();
  bool is_finished() const;

 private:
  std::shared_ptr<detail::PeriodicTaskState> state_;
};

using PeriodicAction = std::move_only_function<asio::awaitable<void>()>;

// Where a periodic task reads the time and waits for its next tick: the
// steady clock, or one a test drives. `wait_until` must end early with
// `operation_aborted` when its task is cancelled.
struct TickClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<asio::awaitable<void>(std::chrono::steady_clock::time_point)> wait_until;
};

// Starts a task on the current runtime that runs `action()` at once and then
// on a fixed grid of `period` from the start. A step always runs to its end
// before the next begins; ticks missed meanwhile run back to back until the
// schedule has caught up, without moving the grid. The task ends only when
// aborted (or when the runtime goes). A fatal error in a step is reported and
// ends the task. A period that is not positive, or a call from outside the
// runtime, is a programming error.
TaskHandle run_every(std::chrono::steady_clock::duration period, PeriodicAction action,
                     std::source_location where = std::source_location::current());
// The same, on the grid of `clock`.
TaskHandle run_every(std::chrono::steady_clock::duration period, PeriodicAction action, TickClock clock,
                     std::source_location where = std::source_location::current());

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace quorvel
