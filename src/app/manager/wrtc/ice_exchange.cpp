#include "app/manager/wrtc/ice_exchange.hpp"

#include <string>

#include "app/manager/wrtc/peer_limits.hpp"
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
  const RTCIceCandidateInit& candidate = exchange->candidate;
  // No real candidate comes near it; held by the thousand, such texts would
  // fill memory while a connection waits for its channel.
  const std::size_t size = candidate.candidate.size() + candidate.sdp_mid.value_or(std::string()).size() +
                           candidate.username_fragment.value_or(std::string()).size();
  if (size > kMaxCandidateBytes) return;
  std::shared_ptr<WrtcConnection> record = registry.find_connection(peer_id);
  if (!record) return;
  const bool queued = record->update([&record, &candidate](WrtcConnection::Guarded& guarded) {
    // The connection's command queue and the stack keep every candidate
    // handed over until the connection goes.
    if (guarded.remote_candidates >= kMaxRemoteCandidates) return false;
    const bool pushed = record->platform.commands.push(WrtcCommand{WrtcCommand::AddIceCandidate{candidate}});
    if (pushed) ++guarded.remote_candidates;
    return pushed;
  });
  if (queued) registry.queue_pending_ice_candidate(peer_id, PendingIceCandidate{false, candidate});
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
