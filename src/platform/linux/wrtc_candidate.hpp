#pragma once
// A remote or local ICE candidate as peers exchange it: the members of the
// W3C RTCIceCandidateInit dictionary. The WebRTC layer takes and gives it, and
// the peer message format carries it in its IceExchange notification.

#include <cstdint>
#include <optional>
#include <string>

#include "encoding/compact.hpp"

namespace quorvel {

struct RTCIceCandidateInit {
  // The candidate line ("candidate:..."), or "" for the end of candidates.
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  QUORVEL_RECORD(RTCIceCandidateInit, candidate, sdp_mid, sdp_mline_index, username_fragment)
};

}  // namespace quorvel
