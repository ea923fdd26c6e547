#pragma once
// Sending one request to the server over the signalling connection.

#include "app/manager/ws/ws_client_state.hpp"
#include "protocol/ws_message.hpp"

namespace quorvel {

// The frame of one Request under `request_id`.
Bytes encode_request_frame(std::uint16_t request_id, ServerRequest request);

// Gives `request` the next request id, stamps the time of sending and pushes
// it on the open connection. False when no connection is open: the request is
// dropped, though its id is used up and the time stamped all the same. Never
// waits for the network or an answer.
bool send_server_request(WsClientState& state, ServerRequest request);
bool send_server_request(ServerRequest request);

}  // namespace quorvel
