#pragma once
// Opening the signalling connection, the tasks it starts, and keeping it open
// for as long as the process serves.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "app/manager/ws/ws_client_state.hpp"

namespace quorvel {

// Opens the signalling WebSocket with the App's credential token and starts
// its tasks: the connection task, the announcement once it is open and the
// heartbeat. False when there is no token or the socket could not be opened
// within the network time limit; the client state is then left as it was.
boost::asio::awaitable<bool> connect_signalling();

// Tells the server who this device is: GetAccountInfo, then SetDeviceStatus
// (available). Stops quietly when the connection is gone.
boost::asio::awaitable<void> announce_on_connect();

// Handles one binary message from the server in a task of its own.
boost::asio::awaitable<void> run_ws_message_task(Bytes frame);

// Empties the sender once the connection `id` has ended, unless a newer
// connection's sender has taken its place; then, when the connection is to be
// kept, starts opening it again.
boost::asio::awaitable<void> clear_ws_sender_on_close(WsConnectionId id);

// The pause before each new attempt to reopen a lost connection: 1 s, then
// doubling up to 60 s.
inline constexpr std::chrono::seconds kReconnectFirstPause{1};
inline constexpr std::chrono::seconds kReconnectLongestPause{60};
std::chrono::seconds next_reconnect_pause(std::chrono::seconds pause);

// From now on a lost signalling connection is opened again, and one that is
// not open now is opened; for a command that serves until it is stopped.
void keep_signalling_connected();

// How long the end of a command waits for its connection to close.
inline constexpr std::chrono::milliseconds kCloseBeforeExitLimit{2000};

// Ends the signalling connection before the process exits, so that the
// server sees a device leave rather than a stream cut off: nothing reopens
// it any more, and the open connection, if any, is closed (its Close frame,
// then the TLS close notification). Returns once it has closed, or after
// `limit` at most, so that a server that does not answer cannot hold the
// exit.
boost::asio::awaitable<void> close_signalling(std::chrono::steady_clock::duration limit = kCloseBeforeExitLimit);

}  // namespace quorvel
