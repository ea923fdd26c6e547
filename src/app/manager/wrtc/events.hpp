#pragma once
// What the program does with what the WebRTC stack reports about a
// connection: a failed or closed connection goes and the device list is
// asked for again, local candidates go to the peer, an open channel makes
// the connection usable, and every channel message goes to the dispatch.
//
// Events of a connection that is no longer the one registered for its peer
// (replaced by a newer handshake) leave the registry alone.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/wrtc/registry.hpp"
#include "platform/linux/wrtc.hpp"

namespace quorvel {

// The handler every connection of `registry` is made with.
WrtcEventHandler connection_event_handler(App& app, WrtcManager& registry);

// Handles one event; runs briefly and starts a task for any longer work.
boost::asio::awaitable<void> handle_connection_event(App& app, WrtcManager& registry, WrtcEvent event);

// Asks the signalling server for the device list, without waiting.
void request_device_list(WrtcManager& registry);

// Installs the connection layer for the process's App and registry: the
// App's message sender, and the links by which the server's messages reach
// the connections.
void install_peer_connections(App& app, WrtcManager& registry);

}  // namespace quorvel
