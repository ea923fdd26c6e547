// The frames of the signalling server in both directions and the sign-in
// answer: every reader of the server format, each with its writer.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "protocol/ws_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  const ByteView frame = input_bytes(data, size);

  if (auto message = decode_ws_message(frame)) {
    (void)debug_string(*message);
    check_round_trip(*message, encode_server_frame, decode_ws_message);
  }
  if (auto response = decode_server_response(frame)) {
    check_round_trip(*response, encode_response_envelope, decode_server_response);
  }
  // The server's side: what this program sends must read back the same.
  if (auto messages = decode_client_frame(frame)) {
    check_round_trip(
        *messages, [](const std::vector<WsMessage>& m) { return encode_ws_messages(m); }, decode_client_frame);
  }
  if (auto request = decode_request_envelope(frame)) {
    check_round_trip(*request, encode_request_envelope, decode_request_envelope);
  }
  return 0;
}
