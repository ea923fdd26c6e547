#pragma once
// The candidates that the two ends of a connection trickle to each other:
// this device's go to the peer as notifications (held until a connection
// for the peer is registered), the peer's go to its connection.

#include <cstdint>

#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/registry.hpp"

namespace quorvel {

// Sends a candidate gathered here to the peer, or holds it while no
// connection is registered for the peer.
void send_local_ice_candidate(WrtcManager& registry, std::uint64_t peer_id, const RTCIceCandidateInit& candidate);

// Hands the candidate of an `IceExchange` notification to the peer's
// connection and holds it for the peer's next flush; other notifications,
// candidates for a peer without a connection, candidates over
// `kMaxCandidateBytes` and those beyond the connection's
// `kMaxRemoteCandidates` are dropped.
void apply_remote_ice_candidate(WrtcManager& registry, std::uint64_t peer_id, const PeerNotification& notification);

// Sends the held local candidates and hands the held remote ones to the
// connection just registered for the peer, in the order they came.
void flush_pending_ice_candidates(WrtcManager& registry, std::uint64_t peer_id);

}  // namespace quorvel
