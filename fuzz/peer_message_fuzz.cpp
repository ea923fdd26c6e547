// Messages from other devices, over the data channel or relayed by the
// server: the reader, and the writer of what it reads.

#include <cstddef>
#include <cstdint>

#include "app/manager/wrtc/peer_message.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  const ByteView input = input_bytes(data, size);

  auto message = decode_peer_message(input);
  if (!message) return 0;
  (void)debug_string(*message);
  check_round_trip(
      *message, [](const PeerMessage& m) { return encode_peer_message(m); }, decode_peer_message);

  // The reader stops at the message's end: what follows changes nothing.
  Bytes longer = encode_peer_message(*message);
  const std::size_t length = longer.size();
  longer.insert(longer.end(), input.begin(), input.end());
  auto again = decode_peer_message(longer);
  QUORVEL_FUZZ_CHECK(again.has_value());
  QUORVEL_FUZZ_CHECK(encode_peer_message(*again).size() == length);
  QUORVEL_FUZZ_CHECK(debug_string(*again) == debug_string(*message));
  return 0;
}
