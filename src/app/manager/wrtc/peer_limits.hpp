#pragma once
// What another device can make this program spend, bounded: each limit once,
// here, with its reason. Limits that the WebRTC layer itself applies cannot
// live here (the platform never includes app/): the size and depth of a
// session description are `kMaxSessionDescriptionBytes` and
// `kMaxSessionDescriptionDepth` in platform/linux/wrtc_description.hpp, and
// the rate of the diagnostic lines a peer can trigger is `kLineBurst` and
// `kLineRefill` in platform/linux/line_limit.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// ---- Connections ---------------------------------------------------------------

// Connections not open yet, in total: each holds some 40 descriptors of the
// WebRTC stack until it opens or is given up, and a few dozen of them is more
// than an account opens at once.
inline constexpr std::size_t kMaxOpeningConnections = 32;
// Of those, the ones to devices that the account's device list does not name:
// anyone the server relays for can offer, and these must leave room for the
// account's own devices.
inline constexpr std::size_t kMaxOpeningUnlistedConnections = 8;
// A connection whose channel has not opened this long after it was
// registered (an offer unanswered, an answer whose offerer went, candidates
// that never met) is given up: a real one opens within seconds.
inline constexpr std::int64_t kConnectionOpenSeconds = 30;

// ---- Candidates ------------------------------------------------------------------

// Remote candidates one connection takes: real peers send a handful per
// interface; beyond this they are dropped wherever they would be kept.
inline constexpr std::size_t kMaxRemoteCandidates = 64;
// The most bytes of one remote candidate's texts (candidate line, media
// stream id and username fragment together): real lines are some 200 bytes.
inline constexpr std::size_t kMaxCandidateBytes = 1024;

// ---- Split messages ----------------------------------------------------------------

// Buffers of split messages that a peer never finishes, kept per path (the
// channel's and the relay's apart) on one connection.
inline constexpr std::size_t kMaxMultipartBuffers = 64;
// Their data in bytes; the largest answer this program sends fits.
inline constexpr std::size_t kMaxMultipartBytes = 80u * 1024u * 1024u;
// Their parts: as many as full 1200-byte parts fill the byte bound, so that
// empty parts cannot be held by the million.
inline constexpr std::size_t kMaxMultipartHeldParts = (kMaxMultipartBytes + 1199) / 1200;
// A split message that gains no part for this long is given up.
inline constexpr std::int64_t kMultipartIdleSeconds = 60;

}  // namespace quorvel
