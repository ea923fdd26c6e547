#pragma once
// Acting on one binary message from the signalling server.

#include <boost/asio/awaitable.hpp>

#include "app/manager/ws/ws_client_state.hpp"

namespace quorvel {

// The frame of one Pong: 01 01.
Bytes encode_pong_frame();

// Stamps the time of arrival, decodes the frame and acts on it by its kind.
// A frame that does not decode is reported on standard error and dropped;
// nothing here ends the connection or the process.
boost::asio::awaitable<void> handle_server_message(Bytes frame, WsClientState& state);

}  // namespace quorvel
