#pragma once
// The asynchronous runtime: one io_context run by one worker thread per
// processor, and a blocking pool for work that must not hold up a worker
// (file reads and writes, child processes, terminal reads). Tasks are Asio
// coroutines; `run_blocking` moves a function onto the pool and resumes the
// awaiting task on the runtime when it is done.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvel {

namespace asio = boost::asio;

// Threads for blocking work, started when work arrives and no thread is free,
// up to `max_threads`; a thread that stays idle for `keep_alive` ends. A pool
// of fixed size would let long jobs (a terminal's reader waits for as long as
// the session lasts) starve everything else.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
               std::function<void()> on_thread_start = {});
  // Drops jobs that have not started and waits for the running ones.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. After shutdown has begun the job is dropped unrun.
  void submit(Job job);

  std::size_t thread_count() const;

 private:
  void worker_loop();
  void join_finished();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  const std::function<void()> on_thread_start_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  bool shutting_down_ = false;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;
};

class Runtime {
 public:
  static constexpr std::size_t kMaxBlockingThreads = 512;
  static constexpr std::chrono::milliseconds kBlockingKeepAlive{10'000};

  // One worker per processor.
  Runtime();
  explicit Runtime(std::size_t worker_count);
  // Stops the workers, drops queued blocking jobs and waits for running ones;
  // tasks still suspended are destroyed without being resumed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  BlockingPool& blocking_pool() noexcept { return pool_; }
  std::size_t worker_count() const noexcept { return workers_.size(); }

  // Runs `main` as a task and blocks the calling thread, which must not be one
  // of this runtime's, until it ends; returns its result or rethrows what it
  // threw.
  template <class T>
  T block_on(asio::awaitable<T> main);

  // The runtime whose worker or blocking thread is calling, if any.
  static Runtime* current() noexcept;

 private:
  void check_not_on_own_thread(std::source_location where);
  void worker_loop();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;
};

// The calling thread's runtime. Calling from outside any runtime is a
// programming error.
Runtime& current_runtime(std::source_location where = std::source_location::current());

template <class T>
T Runtime::block_on(asio::awaitable<T> main) {
  check_not_on_own_thread(std::source_location::current());
  std::promise<T> done;
  std::future<T> result = done.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io_, std::move(main), [&done](std::exception_ptr error) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value();
      }
    });
  } else {
    asio::co_spawn(io_, std::move(main), [&done](std::exception_ptr error, T value) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value(std::move(value));
      }
    });
  }
  return result.get();
}

// Runs `fn` on the blocking pool of the current runtime and resumes the caller
// on its own executor with the result, or with the exception `fn` threw.
template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  Runtime& runtime = current_runtime();
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
        [&runtime, &fn](auto handler) {
          runtime.blocking_pool().submit([fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> result =
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
            [&runtime, &fn](auto handler) {
              runtime.blocking_pool().submit([fn = std::move(fn), handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                std::optional<R> value;
                try {
                  value.emplace(fn());
                } catch (...) {
                  error = std::current_exception();
                }
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                  std::move(handler)(error, std::move(value));
                });
              });
            },
            asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Registers for SIGINT on the current runtime and waits until it arrives. A
// failed registration returns the system's error at once.
asio::awaitable<std::expected<void, std::error_code>> ctrl_c();

}  // namespace quorvel
