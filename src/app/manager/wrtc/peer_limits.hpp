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
inline constexpr std::chrono::seconds kConnectionOpenTime{30};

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
inline constexpr std::chrono::seconds kMultipartIdleTime{60};

// ---- Peer services -----------------------------------------------------------------

// A connection's queue towards the WebRTC stack may hold this much before
// terminal output and large answers wait for it to drain: a device that
// reads slowly then slows the shell and the answers down instead of filling
// this program's memory. Four megabytes keep a fast channel busy between two
// wake-ups of its command task.
inline constexpr std::size_t kMaxQueuedChannelBytes = std::size_t{4} * 1024 * 1024;

// After an answer this large has been handed over, the memory it took is
// given back to the system: the allocator would otherwise keep the freed
// pages of every large answer, and an idle program would hold the largest
// answers it ever sent.
inline constexpr std::size_t kReleaseMemoryAfterBytes = std::size_t{1} * 1024 * 1024;

// A shell is a full login to this machine: no more than this many run at
// once, whoever asks.
inline constexpr std::size_t kMaxLiveTerminalSessions = 4;

// How many ffmpeg runs of each kind may go on at once: each takes processor
// cores and memory of its own, and the keepalive, the heartbeat and the other
// peers must still be served.
inline constexpr std::size_t kConcurrentTranscodes = 2;
inline constexpr std::size_t kConcurrentAudioCuts = 4;
// Chats that reach the model server at once: it answers them one after the
// other anyway, and every chat keeps the model busy.
inline constexpr std::size_t kConcurrentChats = 2;

// Requests of one kind that wait for a place, from one device and from all
// devices together; a request beyond them gets its failure form at once. A
// player asks a few segments ahead, never dozens, and every waiting request
// holds its input (a chat may hold megabytes of text) until its turn.
inline constexpr std::size_t kMaxWaitingPerDevice = 8;
inline constexpr std::size_t kMaxWaitingInTotal = 32;
// A request still waiting for its place this long after it arrived is given
// up: the device stops waiting for the answer 5 s after it handed the
// request over, which was before the request arrived here, so by then
// nobody waits for the answer any more.
inline constexpr std::chrono::seconds kMaxPlaceWait{5};

// Bounds on what a peer may ask for: a larger picture or a longer stretch
// would tie a transcoder up for minutes. (An audio cut is a stream copy,
// never longer than its file; the answer's size bounds it.)
inline constexpr std::uint16_t kMaxSegmentDimension = 4096;
inline constexpr std::uint32_t kMaxVideoSegmentSeconds = 600;

// What is kept of ffmpeg's diagnostics: enough for the failure's text, while
// a run's progress lines could otherwise grow without end.
inline constexpr std::size_t kMaxChildDiagnosticBytes = std::size_t{64} * 1024;

}  // namespace quorvel
