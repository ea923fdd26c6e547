#include "app/manager/wrtc/keepalive.hpp"

#include <algorithm>
#include <mutex>

#include "app/manager/wrtc/send.hpp"

namespace quorvel {

namespace {

// Whether a - b, for a >= b, is strictly more than `limit` seconds.
bool more_than(DateTime a, DateTime b, std::int64_t limit) {
  std::int64_t seconds = a.seconds - b.seconds;
  std::int64_t nanoseconds = static_cast<std::int64_t>(a.nanoseconds) - static_cast<std::int64_t>(b.nanoseconds);
  while (nanoseconds < 0) {
    nanoseconds += 1'000'000'000;
    --seconds;
  }
  while (nanoseconds >= 1'000'000'000) {
    nanoseconds -= 1'000'000'000;
    ++seconds;
  }
  return seconds > limit || (seconds == limit && nanoseconds > 0);
}

}  // namespace

KeepaliveAction keepalive_action(std::optional<DateTime> last_sent, std::optional<DateTime> last_received,
                                 DateTime now) {
  if (!last_sent && !last_received) return KeepaliveAction::Ping;
  if (!last_sent || !last_received) return KeepaliveAction::Nothing;
  const DateTime later = std::max(*last_sent, *last_received);
  const DateTime earlier = std::min(*last_sent, *last_received);
  if (more_than(later, earlier, kDeadAfterGapSeconds)) return KeepaliveAction::Dead;
  if (more_than(now, later, kPingAfterIdleSeconds)) return KeepaliveAction::Ping;
  return KeepaliveAction::Nothing;
}

boost::asio::awaitable<void> keepalive_peer(WrtcManager& registry, std::uint64_t peer_id) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) co_return;
  std::optional<DateTime> sent;
  std::optional<DateTime> received;
  {
    std::shared_lock guard(record->lock);
    if (record->state != WrtcConnectionState::Connected) co_return;
    sent = record->last_sent;
    received = record->last_received;
  }
  switch (keepalive_action(sent, received, registry_now(registry))) {
    case KeepaliveAction::Nothing:
      break;
    case KeepaliveAction::Ping:
      (void)send_to_peer(registry, PeerMessage{PeerMessage::Ping{}}, peer_id);
      break;
    case KeepaliveAction::Dead: {
      std::shared_ptr<WrtcConnection> current = registry.find_connection(peer_id);
      if (!current) break;
      {
        std::unique_lock guard(current->lock);
        current->state = WrtcConnectionState::Dead;
      }
      // Left registered, a dead record would refuse every later offer to
      // the peer; closed, the stack reports it closed and it goes.
      std::shared_lock guard(current->lock);
      close_connection(*current);
      break;
    }
  }
}

TaskHandle start_keepalive_timer(WrtcManager& registry, std::uint64_t peer_id) {
  return run_every(kKeepaliveInterval, [&registry, peer_id]() { return keepalive_peer(registry, peer_id); });
}

}  // namespace quorvel
