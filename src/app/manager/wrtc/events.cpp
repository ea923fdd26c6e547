#include "app/manager/wrtc/events.hpp"

#include <optional>

#include "app/manager/wrtc/dispatch.hpp"
#include "app/manager/wrtc/handshake.hpp"
#include "app/manager/wrtc/ice_exchange.hpp"
#include "app/manager/wrtc/send.hpp"
#include "app/manager/ws/pairing_refresh.hpp"
#include "app/manager/ws/peer_links.hpp"
#include "app/manager/ws/server_request.hpp"
#include "platform/linux/sync.hpp"

namespace quorvel {

namespace {

// The peer's record when it is this event's connection.
std::shared_ptr<WrtcConnection> own_record(WrtcManager& registry, std::uint64_t peer_id,
                                           WrtcConnectionId connection) {
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record || record->platform.id() != connection) return nullptr;
  return record;
}

void on_state_change(WrtcManager& registry, WrtcConnectionId connection,
                     const WrtcEvent::ConnectionStateChanged& change) {
  if (change.state != WrtcPeerConnectionState::Failed && change.state != WrtcPeerConnectionState::Closed) return;
  if (std::shared_ptr<WrtcConnection> record = own_record(registry, change.peer_id, connection)) {
    record->set_state(WrtcConnectionState::Dead);
    if (registry.remove_if_current(change.peer_id, record)) forget_offer(*record);
  }
  request_device_list(registry);
}

boost::asio::awaitable<void> local_ice_candidate_task(WrtcManager& registry, std::uint64_t peer_id,
                                                      RTCIceCandidateInit candidate) {
  send_local_ice_candidate(registry, peer_id, candidate);
  co_return;
}

boost::asio::awaitable<void> channel_open_task(App& app) { co_await refresh_device_pairings(app); }

// A listed device's offer; its failure is the connection layer's own.
boost::asio::awaitable<void> offer_connection(App& app, WrtcManager& registry, std::uint64_t peer_id) {
  (void)co_await initiate_connection(app, registry, peer_id);
}

// An event of a connection that still serves `peer_id`, while its binding
// holds.
void on_bound_event(App& app, WrtcManager& registry, WrtcEvent& event, std::uint64_t peer_id) {
  if (auto* local = std::get_if<WrtcEvent::LocalCandidate>(&event.what)) {
    if (!local->candidate) return;
    spawn_task(local_ice_candidate_task(registry, peer_id, std::move(*local->candidate)));
  } else if (std::holds_alternative<WrtcEvent::ChannelOpen>(event.what)) {
    if (std::shared_ptr<WrtcConnection> record = own_record(registry, peer_id, event.connection)) {
      record->update([](WrtcConnection::Guarded& guarded) {
        guarded.state = WrtcConnectionState::Connected;
        // Open now, it no longer counts among the connections being opened.
        guarded.opening.reset();
      });
    }
    spawn_task(channel_open_task(app));
  } else if (auto* message = std::get_if<WrtcEvent::ChannelMessage>(&event.what)) {
    // A replaced connection's messages are not this peer's current ones.
    if (!own_record(registry, peer_id, event.connection)) return;
    spawn_task(channel_message_task(app, registry, peer_id, std::move(message->data)));
  }
}

}  // namespace

void request_device_list(WrtcManager& registry) {
  if (registry.request_device_list) {
    registry.request_device_list();
    return;
  }
  (void)send_server_request(ServerRequest{ServerRequest::ListDevices{}});
}

boost::asio::awaitable<void> handle_connection_event(App& app, WrtcManager& registry, WrtcEvent event) {
  if (auto* change = std::get_if<WrtcEvent::ConnectionStateChanged>(&event.what)) {
    on_state_change(registry, event.connection, *change);
    co_return;
  }
  if (!event.peer_binding) co_return;
  // The binding holds while the peer's record is found (the first lock of
  // the order in registry.hpp).
  event.peer_binding->while_bound([&](const std::optional<std::uint64_t>& peer_id) {
    if (peer_id) on_bound_event(app, registry, event, *peer_id);
  });
}

WrtcEventHandler connection_event_handler(App& app, WrtcManager& registry) {
  return [&app, &registry](WrtcEvent event) { return handle_connection_event(app, registry, std::move(event)); };
}

void install_peer_connections(App& app, WrtcManager& registry) {
  app.set_peer_message_sender(
      [&registry](std::uint64_t peer_id, const PeerMessage& message) { return send_to_peer(registry, message, peer_id); });
  set_peer_links(PeerLinks{
      .relayed_message = [&app, &registry](std::uint64_t device_id, Bytes payload) {
        return relayed_message_task(app, registry, device_id, std::move(payload));
      },
      .connected_peer_ids = [&registry] { return registry.collect_connected_peer_ids(); },
      .initiate_connection = [&app, &registry](std::uint64_t device_id) {
        return offer_connection(app, registry, device_id);
      },
  });
}

}  // namespace quorvel
