// A connection's command queue: the senders' end, which any task may hold,
// and the receiving end of its one command task.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/linux/wrtc_internal.hpp"

namespace quorvel {

namespace detail {

asio::awaitable<std::optional<WrtcCommand>> CommandReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock(queue_->mutex);
      if (std::optional<WrtcCommand> control = queue_->take_due_control()) co_return control;
      if (std::optional<WrtcQueuedSend> send = queue_->take_send()) {
        co_return WrtcCommand{WrtcCommand::SendBytes{std::move(send->bytes), send->lane}};
      }
      if (queue_->senders == 0 || queue_->receiver_gone) co_return std::nullopt;
    }
    boost::system::error_code ignored;
    co_await queue_->wake.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void CommandReceiver::take_sends_within(std::vector<Bytes>& batch, std::size_t budget) {
  take_within(batch, budget, false);
}

void CommandReceiver::take_express_within(std::vector<Bytes>& batch, std::size_t budget) {
  take_within(batch, budget, true);
}

void CommandReceiver::on_express_pushed(std::move_only_function<void()> poke) {
  std::lock_guard lock(queue_->mutex);
  if (!queue_->receiver_gone) queue_->express_pushed = std::move(poke);
}

void CommandReceiver::take_within(std::vector<Bytes>& batch, std::size_t budget, bool express_only) {
  std::lock_guard lock(queue_->mutex);
  for (;;) {
    if (express_only && !queue_->sends.express_next()) return;
    const std::size_t size = queue_->sends.next_size();
    if (size == 0 || size > budget) return;
    if (!queue_->controls.empty()) {
      std::optional<std::uint64_t> oldest = queue_->sends.oldest_sequence();
      if (oldest && queue_->controls.front().first < *oldest) return;
    }
    std::optional<WrtcQueuedSend> send = queue_->take_send();
    budget -= size;
    batch.push_back(std::move(send->bytes));
  }
}

void CommandReceiver::close() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->express_pushed = nullptr;
  queue_->controls.clear();
  queue_->sends.clear();
  queue_->queued_bytes = 0;
  queue_->room.wake_all();
}

}  // namespace detail

WrtcCommandSender::WrtcCommandSender(std::shared_ptr<detail::WrtcCommandQueue> queue) : queue_(std::move(queue)) {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

WrtcCommandSender::WrtcCommandSender(const WrtcCommandSender& other) : WrtcCommandSender(other.queue_) {}

WrtcCommandSender::WrtcCommandSender(WrtcCommandSender&& other) noexcept : queue_(std::move(other.queue_)) {}

WrtcCommandSender& WrtcCommandSender::operator=(const WrtcCommandSender& other) {
  if (this != &other) *this = WrtcCommandSender(other);
  return *this;
}

WrtcCommandSender& WrtcCommandSender::operator=(WrtcCommandSender&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

WrtcCommandSender::~WrtcCommandSender() { release(); }

void WrtcCommandSender::release() {
  if (!queue_) return;
  bool last = false;
  {
    std::lock_guard lock(queue_->mutex);
    last = --queue_->senders == 0;
  }
  if (last) queue_->notify();
  queue_.reset();
}

bool WrtcCommandSender::push(WrtcCommand command) const {
  if (!queue_) return false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return false;
    const std::uint64_t sequence = queue_->pushed++;
    if (auto* send = std::get_if<WrtcCommand::SendBytes>(&command.kind)) {
      queue_->queued_bytes += send->bytes.size();
      const bool express = send->lane == kWrtcExpressLane;
      queue_->sends.push(WrtcQueuedSend{std::move(send->bytes), send->lane, sequence});
      if (express && queue_->express_pushed) queue_->express_pushed();
    } else {
      queue_->controls.emplace_back(sequence, std::move(command));
    }
  }
  queue_->notify();
  return true;
}

std::size_t WrtcQueueRoom::queued_bytes() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mutex);
  return queue_->queued_bytes;
}

asio::awaitable<void> WrtcQueueRoom::wait_until_at_most(std::size_t limit) const {
  std::shared_ptr<detail::WrtcCommandQueue> queue = queue_;
  if (!queue) co_return;
  co_await queue->room.wait_until(queue->mutex,
                                  [&queue, limit] { return queue->receiver_gone || queue->queued_bytes <= limit; });
}

}  // namespace quorvel
