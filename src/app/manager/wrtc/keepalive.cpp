#include "app/manager/wrtc/keepalive.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "app/manager/wrtc/events.hpp"
#include "app/manager/wrtc/send.hpp"

namespace quorvel {

namespace {

// Whether a - b is strictly more than `limit`.
bool more_than(DateTime a, DateTime b, std::chrono::seconds limit) { return a - b > limit; }

}  // namespace

KeepaliveAction keepalive_action(std::optional<DateTime> last_sent, std::optional<DateTime> last_received,
                                 DateTime now) {
  if (!last_sent && !last_received) return KeepaliveAction::Ping;
  if (!last_sent || !last_received) return KeepaliveAction::Nothing;
  const DateTime later = std::max(*last_sent, *last_received);
  const DateTime earlier = std::min(*last_sent, *last_received);
  if (more_than(later, earlier, kDeadAfterGap)) return KeepaliveAction::Dead;
  if (more_than(now, later, kPingAfterIdle)) return KeepaliveAction::Ping;
  return KeepaliveAction::Nothing;
}

namespace {

// Left registered, a dead record would refuse every later offer to the peer;
// the stack reports a close only of a connection that was up, so the record
// goes here and the device list is asked for again.
void give_up(WrtcManager& registry, std::uint64_t peer_id, const std::shared_ptr<WrtcConnection>& record) {
  record->set_state(WrtcConnectionState::Dead);
  if (registry.find_connection(peer_id) == record) {
    registry.mark_connection_dead(peer_id);
    request_device_list(registry);
  }
}

// Whether a connection still not open was registered too long ago.
bool open_too_late(std::optional<DateTime> registered_at, DateTime now) {
  return registered_at && *registered_at <= now && more_than(now, *registered_at, kConnectionOpenTime);
}

}  // namespace

boost::asio::awaitable<void> keepalive_peer(WrtcManager& registry, std::uint64_t peer_id) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) co_return;
  struct Stamps {
    WrtcConnectionState state;
    std::optional<DateTime> sent;
    std::optional<DateTime> received;
    std::optional<DateTime> registered_at;
  };
  const auto [state, sent, received, registered_at] = record->read([](const WrtcConnection::Guarded& guarded) {
    return Stamps{guarded.state, guarded.last_sent, guarded.last_received, guarded.registered_at};
  });
  const DateTime now = registry_now(registry);
  if (state == WrtcConnectionState::Initiating || state == WrtcConnectionState::Answering) {
    if (open_too_late(registered_at, now)) give_up(registry, peer_id, record);
    co_return;
  }
  if (state != WrtcConnectionState::Connected) co_return;
  switch (keepalive_action(sent, received, now)) {
    case KeepaliveAction::Nothing:
      break;
    case KeepaliveAction::Ping:
      (void)send_to_peer(registry, PeerMessage{PeerMessage::Ping{}}, peer_id);
      break;
    case KeepaliveAction::Dead:
      give_up(registry, peer_id, record);
      break;
  }
}

TaskHandle start_keepalive_timer(WrtcManager& registry, std::uint64_t peer_id) {
  return run_every(kKeepaliveInterval, [&registry, peer_id]() { return keepalive_peer(registry, peer_id); });
}

}  // namespace quorvel
