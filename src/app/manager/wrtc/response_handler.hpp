#pragma once
// Acts on an answer that another device sent to one of this device's
// requests; the dispatch has already checked that the id was pending for
// that device.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/registry.hpp"

namespace quorvel {

boost::asio::awaitable<void> handle_peer_response(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                  std::uint16_t request_id, PeerResponse response);

}  // namespace quorvel
