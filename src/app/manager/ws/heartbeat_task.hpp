#pragma once
// The signalling heartbeat: every 15 s it tells a quiet server again that this
// device is available, and gives up on a server that has stopped answering.

#include <boost/asio/awaitable.hpp>

#include "app/manager/ws/ws_client_state.hpp"
#include "platform/linux/timer.hpp"

namespace quorvel {

// The two frames of a heartbeat: SetDeviceStatus (available) under request
// id 0, then a Ping.
Bytes encode_heartbeat_status_frame();
Bytes encode_ping_frame();

// Stamps the time of sending and pushes the two frames on the open
// connection, if any.
void send_heartbeat(WsClientState& state);

// One look at the connection: nothing without one; otherwise what
// `heartbeat_action` decides from the two stamps and the current time.
boost::asio::awaitable<void> heartbeat_tick();

// Starts the heartbeat task on the current runtime, its first tick at once.
TaskHandle run_ws_heartbeat_timer();

}  // namespace quorvel
