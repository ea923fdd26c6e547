#pragma once
// Serves one request that another device sent to this one, over its data
// channel or through the signalling relay.

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/registry.hpp"

namespace quorvel {

// The answer to send back under the request's id, or none when the request
// is to get no answer (kinds whose answers have no failure form). `relayed`
// says the request came through the signalling server rather than over the
// device's data channel.
boost::asio::awaitable<std::optional<PeerResponse>> handle_peer_request(App& app, WrtcManager& registry,
                                                                       std::uint64_t peer_id,
                                                                       std::uint16_t request_id,
                                                                       PeerRequest request, bool relayed);

}  // namespace quorvel
