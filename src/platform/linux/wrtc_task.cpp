// A connection's command task, the one place that writes to its data channel
// and closes it, and remote candidates handed to the stack.

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <rtc_base/thread.h>

#include "platform/linux/line_limit.hpp"
#include "platform/linux/wrtc_internal.hpp"

namespace quorvel {

// ---- Candidates ------------------------------------------------------------------

namespace detail {

// A candidate the stack cannot use says nothing about the others or about
// the channel: it alone is dropped. A peer can send them by the thousand.
void print_refused_candidate(std::string_view text) {
  static LineLimit lines;
  if (std::optional<std::string> note = lines.admit()) {
    fmt::print(stderr, "[wrtc] dropped a remote ICE candidate: {}{}\n", text, *note);
  }
}

// Hands a remote candidate to the stack. An empty text ends the peer's
// candidates, which this stack needs no word of.
asio::awaitable<StepOutcome> add_remote_candidate(webrtc::PeerConnectionInterface& connection,
                                                  const RTCIceCandidateInit& record) {
  if (record.candidate.empty()) co_return StepOutcome{};
  const std::string text = candidate_line(record.candidate);
  webrtc::SdpParseError parse_error;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
      record.sdp_mid.value_or(std::string()), record.sdp_mline_index.value_or(0), text, &parse_error));
  if (!candidate) {
    co_return std::unexpected(parse_error.description.empty() ? std::string("failed to parse the ICE candidate")
                                                               : parse_error.description);
  }
  co_return co_await await_stack<StepOutcome>([&connection, &candidate](auto complete) {
    connection.AddIceCandidate(std::move(candidate), [complete = std::move(complete)](webrtc::RTCError error) mutable {
      complete(outcome_of(error));
    });
  });
}

bool ended_state(webrtc::PeerConnectionInterface::PeerConnectionState state) {
  using S = webrtc::PeerConnectionInterface::PeerConnectionState;
  return state == S::kFailed || state == S::kClosed;
}

}  // namespace detail

// ---- The command task ------------------------------------------------------------

namespace {

using detail::ChannelObserver;
using detail::CommandReceiver;
using detail::StepOutcome;
using detail::WrtcPeerConnectionSlot;
using detail::WrtcReceiverSlot;
using detail::add_remote_candidate;
using detail::ended_state;
using detail::print_refused_candidate;

// Sending waits while the data channel holds this much that its SCTP
// transport has not taken, so that nothing is dropped because the stack's
// buffer is full, and so that a message queued now never waits behind more
// than this in the stack: what the stack has taken no longer goes in the
// sending order. The transport's own send buffer is bounded as small
// (kSctpSendBufferBytes); a loopback channel went as fast with 16 KiB
// here and 32 KiB there as with 64 KiB in both, and a Pong's median
// round trip during long answers fell by a quarter.
constexpr std::uint64_t kSendBufferHighWater = 16 * 1024;
// While a part waits for the buffer to drain, whole messages of lane 0 (a
// Pong, a terminal's output) go past it into the stack, up to this much
// beyond the mark, rather than wait as long as the part does. The send
// order's run limit still lets the part go after as many bytes of them.
constexpr std::uint64_t kExpressAllowance = 16 * 1024;
// One call on the stack's signalling thread hands it at most about this
// much (16 KiB gave a Pong during long answers half the round trip of
// 64 KiB, at the same pace). That thread also delivers every connection's incoming messages and
// runs their negotiation: with a peer that reads as fast as this side
// sends, the buffer never fills, and a call that went on while anything
// was queued held that thread for the whole of a long answer, with the
// peer's Pings waiting behind it.
constexpr std::size_t kSendBytesPerCall = 16 * 1024;

// What the loop does after one command.
enum class Next : std::uint8_t { GoOn = 0, End = 1 };

// Sends `first`, then the next messages of the sending order while they
// fit, on the signalling thread, where each call on the channel is direct
// rather than a hop between threads; waits whenever the stack's buffer is
// full. The rest stays queued, where a whole message can still go ahead of
// the parts of others. Bytes the channel refuses (it is not open) are
// dropped, with whatever is queued at that moment.
asio::awaitable<Next> send_bytes(WrtcPeerConnectionSlot& slot, ChannelObserver& observer, CommandReceiver& receiver,
                                 Bytes first) {
  const auto& channel = observer.channel();
  std::optional<Bytes> held(std::move(first));
  std::vector<Bytes> batch;
  while (held) {
    slot.api.signaling->BlockingCall([&channel, &receiver, &held, &batch] {
      std::size_t handed = 0;
      for (;;) {
        if (channel->state() != webrtc::DataChannelInterface::kOpen) {
          held.reset();
          receiver.take_sends_within(batch, std::numeric_limits<std::size_t>::max());
          batch.clear();
          return;
        }
        const std::uint64_t buffered = channel->buffered_amount();
        std::size_t room = buffered < kSendBufferHighWater ? kSendBufferHighWater - buffered : 0;
        if (held && held->size() > room) {
          constexpr std::uint64_t express_mark = kSendBufferHighWater + kExpressAllowance;
          receiver.take_express_within(batch, buffered < express_mark ? express_mark - buffered : 0);
          if (batch.empty()) return;
        } else if (held) {
          room -= held->size();
          batch.push_back(std::move(*held));
          held.reset();
          receiver.take_sends_within(batch, room);
        } else {
          receiver.take_sends_within(batch, room);
        }
        if (batch.empty()) return;
        for (const Bytes& bytes : batch) {
          (void)channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), true));
          handed += bytes.size();
        }
        batch.clear();
        // What is left stays queued; the task's next command takes it up
        // in a call of its own.
        if (handed >= kSendBytesPerCall && !held) return;
      }
    });
    if (held) co_await observer.wait_for_progress();
  }
  co_return Next::GoOn;
}

asio::awaitable<Next> add_candidate(WrtcPeerConnectionSlot& slot, const RTCIceCandidateInit& record) {
  if (ended_state(slot.connection->peer_connection_state())) co_return Next::End;
  // Over the relay a peer's candidates can overtake its description: they
  // wait for it instead of failing.
  {
    std::lock_guard held(slot.held_mutex);
    if (!slot.remote_applied) {
      slot.held_candidates.push_back(record);
      co_return Next::GoOn;
    }
  }
  AsyncMutex::Guard guard = co_await slot.lock.lock();
  if (ended_state(slot.connection->peer_connection_state())) co_return Next::End;
  StepOutcome outcome = co_await add_remote_candidate(*slot.connection, record);
  if (!outcome) print_refused_candidate(outcome.error());
  co_return Next::GoOn;
}

asio::awaitable<Next> close_connection_now(WrtcPeerConnectionSlot& slot, ChannelObserver& observer) {
  const auto& channel = observer.channel();
  if (channel->state() == webrtc::DataChannelInterface::kOpen) channel->Close();
  AsyncMutex::Guard guard = co_await slot.lock.lock();
  if (slot.connection->peer_connection_state() == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected) {
    slot.connection->Close();
  }
  co_return Next::GoOn;
}

}  // namespace

namespace detail {

asio::awaitable<void> run_connection_task(std::shared_ptr<WrtcReceiverSlot> receiver_slot,
                                          std::shared_ptr<WrtcPeerConnectionSlot> slot,
                                          ChannelObserver* channel_observer) {
  std::optional<CommandReceiver> receiver;
  {
    std::lock_guard lock(receiver_slot->mutex);
    receiver.swap(receiver_slot->receiver);
  }
  receiver_slot.reset();
  if (!receiver) {
    // The remote peer opens as many channels as it likes.
    static LineLimit lines;
    if (std::optional<std::string> note = lines.admit()) {
      fmt::print(stderr, "[linux/wrtc] on_data_channel called twice{}\n", *note);
    }
    co_return;
  }
  receiver->on_express_pushed([channel_observer] { channel_observer->poke(); });
  for (;;) {
    std::optional<WrtcCommand> command = co_await receiver->next();
    if (!command) co_return;
    Next next = Next::GoOn;
    if (auto* send = std::get_if<WrtcCommand::SendBytes>(&command->kind)) {
      next = co_await send_bytes(*slot, *channel_observer, *receiver, std::move(send->bytes));
    } else if (auto* add = std::get_if<WrtcCommand::AddIceCandidate>(&command->kind)) {
      next = co_await add_candidate(*slot, add->candidate);
    } else {
      next = co_await close_connection_now(*slot, *channel_observer);
    }
    if (next == Next::End) co_return;
  }
}

}  // namespace detail

}  // namespace quorvel
