#include "platform/linux/sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/shared/fatal.hpp"

namespace quorvel {

void spawn_task(asio::awaitable<void> work, std::source_location where) {
  Runtime& runtime = current_runtime(where);
  auto executor = runtime.executor();
  // co_spawn from a worker would start the task inline on that same worker;
  // posting first lets any idle worker pick it up.
  asio::post(executor, [executor, work = std::move(work)]() mutable {
    asio::co_spawn(executor, std::move(work), [](std::exception_ptr error) {
      if (error) report_fatal(fatal_error_from(error));
    });
  });
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (owner_ == nullptr) return;
  owner_->token_.try_receive([](boost::system::error_code) {});
  owner_ = nullptr;
}

AsyncMutex::AsyncMutex(asio::any_io_executor executor) : token_(std::move(executor), 1) {}

AsyncMutex::AsyncMutex() : AsyncMutex(current_runtime().executor()) {}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await token_.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!token_.try_send(boost::system::error_code{})) return std::nullopt;
  return Guard(this);
}

}  // namespace quorvel
