// What the WebRTC layer reads from another device: the session-description
// JSON of an offer or answer, with the origin line the handshake compares,
// and the candidate records of its ICE notifications.
//
// The first byte picks the reader. A description that reads is written back
// to JSON that reads to the same; a candidate record decodes, re-encodes to
// the same bytes, and its line starts with "candidate:" once and keeps the
// rest of the text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/linux/wrtc_candidate.hpp"
#include "platform/linux/wrtc_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::fuzz;
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const ByteView bytes = input_bytes(data + 1, size - 1);
  const std::string_view text = input_text(data + 1, size - 1);

  if (selector % 2 == 0) {
    auto description = parse_session_description(text);
    std::optional<std::string> origin = session_origin(text);
    if (!description) {
      QUORVEL_FUZZ_CHECK(!origin.has_value());
      QUORVEL_FUZZ_CHECK(!description.error().empty());
      return 0;
    }
    const std::string written = write_session_description(*description);
    auto again = parse_session_description(written);
    QUORVEL_FUZZ_CHECK(again.has_value());
    QUORVEL_FUZZ_CHECK(again->type == description->type && again->sdp == description->sdp);
    QUORVEL_FUZZ_CHECK(write_session_description(*again) == written);
    // The origin is one whole line of the description's SDP.
    QUORVEL_FUZZ_CHECK(session_origin(written) == origin);
    if (origin) {
      QUORVEL_FUZZ_CHECK(origin->starts_with("o="));
      QUORVEL_FUZZ_CHECK(origin->find('\n') == std::string::npos);
      // Only the line break itself is cut: an SDP line may carry a stray
      // carriage return of its own, which stays part of the line.
      QUORVEL_FUZZ_CHECK(description->sdp.find(*origin) != std::string::npos);
    } else {
      QUORVEL_FUZZ_CHECK(!description->sdp.starts_with("o="));
      QUORVEL_FUZZ_CHECK(description->sdp.find("\no=") == std::string::npos);
    }
    return 0;
  }

  auto record = decode_compact<RTCIceCandidateInit>(bytes);
  if (!record) return 0;
  check_compact_round_trip(*record);
  const std::string line = candidate_line(record->candidate);
  QUORVEL_FUZZ_CHECK(line.starts_with("candidate:"));
  QUORVEL_FUZZ_CHECK(line.ends_with(record->candidate));
  QUORVEL_FUZZ_CHECK(candidate_line(line) == line);
  QUORVEL_FUZZ_CHECK(line.size() == record->candidate.size() ||
                     line.size() == record->candidate.size() + std::string_view("candidate:").size());
  return 0;
}
