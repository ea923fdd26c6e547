#include "app/manager/ws/ws_client_state.hpp"

#include <mutex>

namespace quorvel {

std::optional<WsSender> WsClientState::sender() const {
  std::shared_lock lock(sender_mutex_);
  return sender_;
}

bool WsClientState::has_sender() const {
  std::shared_lock lock(sender_mutex_);
  return sender_.has_value();
}

void WsClientState::set_sender(std::optional<WsSender> sender) {
  std::optional<WsSender> previous;
  {
    std::unique_lock lock(sender_mutex_);
    previous = std::exchange(sender_, std::move(sender));
  }
  // `previous` goes here, outside the lock: dropping the last copy of a
  // sender wakes its connection task.
}

bool WsClientState::clear_sender_of(WsConnectionId id) {
  std::optional<WsSender> previous;
  {
    std::unique_lock lock(sender_mutex_);
    if (!sender_ || sender_->connection_id() != id) return false;
    previous = std::exchange(sender_, std::nullopt);
  }
  return true;
}

bool WsClientState::send_bytes(ByteView bytes) const {
  std::shared_lock lock(sender_mutex_);
  if (!sender_) return false;
  ws_send_bytes(sender_->outgoing, bytes);
  return true;
}

std::optional<DateTime> WsClientState::last_sent() const {
  std::shared_lock lock(last_sent_mutex_);
  return last_sent_;
}

void WsClientState::set_last_sent(std::optional<DateTime> when) {
  std::unique_lock lock(last_sent_mutex_);
  last_sent_ = when;
}

std::optional<DateTime> WsClientState::last_received() const {
  std::shared_lock lock(last_received_mutex_);
  return last_received_;
}

void WsClientState::set_last_received(std::optional<DateTime> when) {
  std::unique_lock lock(last_received_mutex_);
  last_received_ = when;
}

void WsClientState::replace_heartbeat_task(TaskHandle handle) {
  std::optional<TaskHandle> previous;
  {
    std::lock_guard lock(heartbeat_mutex_);
    previous = std::exchange(heartbeat_task_, std::move(handle));
  }
  if (previous) previous->abort();
}

WsClientState& ws_client_state() {
  static WsClientState state;
  return state;
}

void set_ws_sender(std::optional<WsSender> sender) { ws_client_state().set_sender(std::move(sender)); }

void request_ws_close() {
  // The control end is copied out so that no lock is held while asking.
  std::optional<WsSender> sender = ws_client_state().sender();
  if (sender) sender->control.request_close();
}

}  // namespace quorvel
