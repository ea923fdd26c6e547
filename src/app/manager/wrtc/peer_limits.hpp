#pragma once
// The bounds on what another device can make this program spend, each with
// the reason for its number. Every bound of the peer side is written here
// and nowhere else.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// ---- the peer services ------------------------------------------------------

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
