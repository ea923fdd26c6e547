#pragma once
// Remote terminal sessions that another device opens on this machine.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/registry.hpp"

namespace quorvel {

// TerminalConnected or TerminalConnectionFailed.
boost::asio::awaitable<PeerResponse> serve_terminal_connect(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                            PeerRequest::TerminalConnect request, bool relayed);
// TerminalInput, with an error text when the input could not be taken.
boost::asio::awaitable<PeerResponse> serve_terminal_input(App& app, WrtcManager& registry, std::uint64_t peer_id,
                                                          PeerRequest::TerminalInput request, bool relayed);

}  // namespace quorvel
