#include "platform/linux/timer.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace detail {

// The task runs on its own strand, and the abort's cancellation signal is
// emitted on that strand too, so the two never touch the signal at once.
struct PeriodicTaskState {
  explicit PeriodicTaskState(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}

  asio::strand<asio::io_context::executor_type> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> tick_loop(Clock::duration period, PeriodicAction action, TickClock clock,
                                std::shared_ptr<detail::PeriodicTaskState> state) {
  auto next = clock.now();
  for (;;) {
    co_await clock.wait_until(next);
    if (state->aborted.load()) co_return;
    co_await action();
    next += period;
  }
}

asio::awaitable<void> steady_wait_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(at);
  co_await timer.async_wait(asio::use_awaitable);
}

bool is_operation_aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

void TaskHandle::abort() {
  if (!state_ || state_->aborted.exchange(true)) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::is_finished() const { return state_ && state_->finished.load(); }

TaskHandle run_every(Clock::duration period, PeriodicAction action, std::source_location where) {
  return run_every(period, std::move(action), TickClock{[] { return Clock::now(); }, steady_wait_until}, where);
}

TaskHandle run_every(Clock::duration period, PeriodicAction action, TickClock clock, std::source_location where) {
  if (period <= Clock::duration::zero()) fatal("run_every needs a period above zero", where);
  Runtime& runtime = current_runtime(where);
  auto state = std::make_shared<detail::PeriodicTaskState>(asio::make_strand(runtime.executor()));
  asio::post(state->strand, [state, period, action = std::move(action), clock = std::move(clock)]() mutable {
    if (state->aborted.load()) {
      state->finished = true;
      return;
    }
    asio::co_spawn(state->strand, tick_loop(period, std::move(action), std::move(clock), state),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr error) {
                     state->finished = true;
                     if (!error) return;
                     if (state->aborted.load() && is_operation_aborted(error)) return;
                     report_fatal(fatal_error_from(error));
                   }));
  });
  return TaskHandle(std::move(state));
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quorvel
