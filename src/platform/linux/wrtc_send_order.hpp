#pragma once
// The order in which a connection's command task hands queued channel
// messages to the WebRTC stack. A long peer message goes as many parts, and
// a small message queued behind all of them would wait for the whole of it:
// a Pong behind a video segment, a terminal's output behind a preview list.
// Here the messages of lane 0, each a whole peer message of its own, go
// ahead of every other lane's, in the order they came; the other lanes (the
// parts of one split message, or a stream of messages that must arrive in
// order) take turns, one channel message each, and each keeps its own order.
// The receiver puts split messages together by their id, so parts of
// different messages may come interleaved.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>

#include "encoding/compact.hpp"

namespace quorvel {

// The lane of a whole message that keeps its order only among the other
// messages of that lane.
inline constexpr std::uint64_t kWrtcExpressLane = 0;

// Once this many bytes of lane 0 have gone in a row while another lane
// waits, one message of that lane goes: a stream of small messages (a
// shell printing without pause) slows a long answer down but never stops it.
inline constexpr std::size_t kWrtcExpressRunBytes = 64 * 1024;

struct WrtcQueuedSend {
  Bytes bytes;
  std::uint64_t lane = kWrtcExpressLane;
  // The place of the message among every command pushed to the queue.
  std::uint64_t sequence = 0;
};

class WrtcSendOrder {
 public:
  void push(WrtcQueuedSend send);
  // The next message in the order above; none when nothing is queued.
  std::optional<WrtcQueuedSend> take();
  // The size of the message `take` would return, 0 when none is queued.
  std::size_t next_size() const;
  // The smallest sequence number of the messages queued, if any: the
  // commands pushed before it have all been taken.
  std::optional<std::uint64_t> oldest_sequence() const;
  bool empty() const { return express_.empty() && lanes_.empty(); }
  // Whether `take` would return a message of lane 0 now.
  bool express_next() const { return !express_.empty() && !lanes_turn(); }
  void clear();

 private:
  struct Lane {
    std::uint64_t key = 0;
    std::deque<WrtcQueuedSend> sends;
  };
  // Whether the next message comes from `lanes_` rather than `express_`.
  bool lanes_turn() const;

  std::deque<WrtcQueuedSend> express_;
  // Lanes with something queued, the one whose turn it is first. There are
  // as many as messages being sent at once, so a look-up walks them.
  // A list, so that a lane moves to the back of the turns without moving its
  // queue.
  std::list<Lane> lanes_;
  std::size_t express_run_ = 0;
};

}  // namespace quorvel
