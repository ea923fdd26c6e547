#include "platform/linux/runtime.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "platform/shared/fatal.hpp"

namespace quorvel {

namespace {

thread_local Runtime* current_thread_runtime = nullptr;

std::size_t processor_count() {
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive,
                           std::function<void()> on_thread_start)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      on_thread_start_(std::move(on_thread_start)) {}

BlockingPool::~BlockingPool() {
  std::deque<Job> dropped;
  std::vector<std::thread> to_join;
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
    dropped.swap(queue_);
    for (auto& [id, thread] : threads_) to_join.push_back(std::move(thread));
    threads_.clear();
    for (auto& thread : finished_) to_join.push_back(std::move(thread));
    finished_.clear();
  }
  wake_.notify_all();
  // Dropped jobs are destroyed outside the lock: destroying one may submit
  // nothing, but it may run arbitrary destructors.
  dropped.clear();
  for (auto& thread : to_join) thread.join();
}

void BlockingPool::submit(Job job) {
  join_finished();
  std::unique_lock lock(mutex_);
  if (shutting_down_) {
    lock.unlock();
    return;
  }
  queue_.push_back(std::move(job));
  // Every idle thread will take one queued job; start a thread only when the
  // queue holds more jobs than there are idle threads to take them.
  if (queue_.size() <= idle_ || threads_.size() >= max_threads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  try {
    std::thread thread([this] { worker_loop(); });
    auto id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  } catch (...) {
    // Without any thread the job would wait for ever: give it back.
    if (threads_.empty()) {
      Job unrun = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      throw;
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (auto& thread : done) thread.join();
}

void BlockingPool::worker_loop() {
  if (on_thread_start_) on_thread_start_();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty() && !shutting_down_) {
      ++idle_;
      bool woken = wake_.wait_for(lock, keep_alive_, [this] { return !queue_.empty() || shutting_down_; });
      --idle_;
      if (!woken) {
        // Idle for too long: hand this thread to the next submit to join.
        auto self = threads_.find(std::this_thread::get_id());
        if (self != threads_.end()) {
          finished_.push_back(std::move(self->second));
          threads_.erase(self);
        }
        return;
      }
    }
    if (shutting_down_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const FatalError& error) {
      report_fatal(error);
    } catch (...) {
      report_fatal(fatal_error_from(std::current_exception()));
    }
    job = nullptr;
    lock.lock();
  }
}

Runtime::Runtime() : Runtime(processor_count()) {}

Runtime::Runtime(std::size_t worker_count)
    : io_(static_cast<int>(worker_count == 0 ? 1 : worker_count)),
      keep_running_(io_.get_executor()),
      pool_(kMaxBlockingThreads, kBlockingKeepAlive, [this] { current_thread_runtime = this; }) {
  if (worker_count == 0) worker_count = 1;
  workers_.reserve(worker_count);
  try {
    for (std::size_t i = 0; i < worker_count; ++i) workers_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error& error) {
    io_.stop();
    for (auto& worker : workers_) worker.join();
    fatal(std::string("failed to start the runtime's workers: ") + error.what());
  }
}

Runtime::~Runtime() {
  keep_running_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  // The pool goes first (it is declared after io_) so that no blocking job can
  // post to the io_context once that is being destroyed.
}

Runtime* Runtime::current() noexcept { return current_thread_runtime; }

void Runtime::check_not_on_own_thread(std::source_location where) {
  if (current_thread_runtime == this) fatal("block_on called from inside its own runtime", where);
}

void Runtime::worker_loop() {
  current_thread_runtime = this;
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const FatalError& error) {
      // A handler outside any task root threw; the worker carries on.
      report_fatal(error);
    } catch (...) {
      report_fatal(fatal_error_from(std::current_exception()));
    }
  }
}

Runtime& current_runtime(std::source_location where) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) fatal("called outside the runtime: start tasks from inside a runtime task", where);
  return *runtime;
}

asio::awaitable<std::expected<void, std::error_code>> ctrl_c() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code error;
  signals.add(SIGINT, error);
  if (error) co_return std::unexpected(std::error_code(error));
  co_await signals.async_wait(asio::use_awaitable);
  co_return std::expected<void, std::error_code>{};
}

}  // namespace quorvel
