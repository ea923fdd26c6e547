#include "app/manager/wrtc/ice_exchange.hpp"

#include <mutex>

#include "app/manager/wrtc/send.hpp"

namespace quorvel {

void send_local_ice_candidate(WrtcManager& registry, std::uint64_t peer_id, const RTCIceCandidateInit& candidate) {
  if (!registry.find_connection(peer_id)) {
    registry.queue_pending_ice_candidate(peer_id, PendingIceCandidate{true, candidate});
    return;
  }
  PeerMessage message{PeerMessage::Notification{PeerNotification{PeerNotification::IceExchange{candidate}}}};
  (void)send_to_peer(registry, message, peer_id);
}

void apply_remote_ice_candidate(WrtcManager& registry, std::uint64_t peer_id, const PeerNotification& notification) {
  const auto* exchange = std::get_if<PeerNotification::IceExchange>(&notification.value);
  if (exchange == nullptr) return;
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) return;
  bool queued = false;
  {
    std::shared_lock guard(record->lock);
    queued = record->platform.commands.push(WrtcCommand{WrtcCommand::AddIceCandidate{exchange->candidate}});
  }
  if (queued) registry.queue_pending_ice_candidate(peer_id, PendingIceCandidate{false, exchange->candidate});
}

void flush_pending_ice_candidates(WrtcManager& registry, std::uint64_t peer_id) {
  for (const PendingIceCandidate& entry : registry.take_pending_ice_candidates(peer_id)) {
    if (entry.local) {
      send_local_ice_candidate(registry, peer_id, entry.candidate);
    } else {
      apply_remote_ice_candidate(registry, peer_id,
                                 PeerNotification{PeerNotification::IceExchange{entry.candidate}});
    }
  }
}

}  // namespace quorvel
