#include "app/manager/ws/server_request.hpp"

namespace quorvel {

Bytes encode_request_frame(std::uint16_t request_id, ServerRequest request) {
  WsMessage message{RequestEnvelope{request_id, {}, std::move(request)}};
  return encode_ws_messages(std::span<const WsMessage>(&message, 1));
}

bool send_server_request(WsClientState& state, ServerRequest request) {
  std::uint16_t id = state.request_counter.next();
  Bytes frame = encode_request_frame(id, std::move(request));
  state.set_last_sent(DateTime::now());
  return state.send_bytes(frame);
}

bool send_server_request(ServerRequest request) { return send_server_request(ws_client_state(), std::move(request)); }

}  // namespace quorvel
