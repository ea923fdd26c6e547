#pragma once
// Acting on one binary message from the signalling server.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/app/app.hpp"
#include "app/manager/ws/ws_client_state.hpp"

namespace quorvel {

// The frame of one Pong: 01 01.
Bytes encode_pong_frame();

// Removes the file of every block that has one, then the head file, and
// leaves the data folder alone from then on. Returns the line to report when a
// file could not be removed; files already gone are passed over. Synchronous,
// for the blocking pool.
std::optional<std::string> sign_out_now(App& app);

// Acts on one server answer by its kind.
boost::asio::awaitable<void> handle_response(ResponseEnvelope envelope, WsClientState& state);

// Stamps the time of arrival, decodes the frame and acts on it by its kind.
// A frame that does not decode is reported on standard error and dropped;
// nothing here ends the connection or the process.
boost::asio::awaitable<void> handle_server_message(Bytes frame, WsClientState& state);

}  // namespace quorvel
