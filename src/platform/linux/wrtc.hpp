#pragma once
// The program's layer over the native WebRTC stack: peer connections that
// carry one data channel each, their session descriptions and candidates,
// and the per-connection command task that alone writes to the channel and
// closes the connection.
//
// The stack stays inside the wrtc_*.cpp sources (wrtc_sctp.cpp: its SCTP transports):
// its headers are heavy and its objects live on its own threads, so nothing
// here names them. Descriptions cross this boundary as JSON text,
// candidates as candidate records, channel messages as bytes. The stack's
// callbacks arrive on its threads; each connection turns them into events
// that run, one at a time and in the order they happened, as tasks on the
// runtime that created the connection.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "encoding/compact.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/linux/thread_annotations.hpp"
#include "platform/linux/sync.hpp"
#include "platform/linux/wrtc_candidate.hpp"
#include "platform/linux/wrtc_description.hpp"

namespace quorvel {

// Peer connection states as the stack reports them.
enum class WrtcPeerConnectionState : std::uint8_t {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5,
};

enum class WrtcSignalingState : std::uint8_t {
  Stable = 0,
  HaveLocalOffer = 1,
  HaveLocalPranswer = 2,
  HaveRemoteOffer = 3,
  HaveRemotePranswer = 4,
  Closed = 5,
};

// Which interfaces the stack may gather candidates on. LoopbackOnly offers
// 127.0.0.1 and nothing else, whatever else the machine has.
enum class WrtcInterfaces : std::uint8_t { All = 0, LoopbackOnly = 1 };

// What a new connection is made with; the caller takes both from the
// build's configuration.
struct WrtcConfig {
  std::vector<std::string> ice_server_urls;
  WrtcInterfaces interfaces = WrtcInterfaces::All;
};

// The stack's refusal, in its own words.
struct WrtcError {
  std::string message;
};

// Identifies one platform connection within the process; a connection that
// replaces another for the same peer has a different one.
using WrtcConnectionId = std::uint64_t;

// The peer a connection serves: set at creation, emptied once the connection
// has been given up so that its late events are ignored. Held only for short
// sections that never suspend.
class PeerBinding {
 public:
  explicit PeerBinding(std::uint64_t id) : peer_id_(id) {}
  std::optional<std::uint64_t> current() {
    MutexLock lock(mutex_);
    return peer_id_;
  }
  void clear() {
    MutexLock lock(mutex_);
    peer_id_.reset();
  }
  // Runs `use` with the bound peer (none once cleared) and returns its
  // result, while nobody can clear the binding. `use` cannot suspend.
  template <class Use>
  auto while_bound(Use&& use) {
    MutexLock lock(mutex_);
    return std::forward<Use>(use)(std::as_const(peer_id_));
  }

 private:
  Mutex mutex_;
  std::optional<std::uint64_t> peer_id_ QUORVEL_GUARDED_BY(mutex_);
};

// What the connection manager asks of a connection's command task.
struct WrtcCommand {
  // One channel message: a whole peer message, or one part of a split one.
  struct SendBytes {
    Bytes bytes;
    // The lane it goes in (platform/linux/wrtc_send_order.hpp): 0 for a
    // whole message of its own, which goes ahead of the other lanes' bytes;
    // the same other value for the messages that must keep their order
    // among themselves (the parts of one split message, a stream).
    std::uint64_t lane = 0;
  };
  struct AddIceCandidate {
    RTCIceCandidateInit candidate;
  };
  struct Close {};
  std::variant<SendBytes, AddIceCandidate, Close> kind;
};

namespace detail {
struct WrtcCommandQueue;
struct WrtcReceiverSlot;
struct WrtcPeerConnectionSlot;
}  // namespace detail

// A look at how much a connection's queue holds for its data channel, which
// keeps neither the connection nor its command task alive. Empty, it holds
// nothing and never waits.
class WrtcQueueRoom {
 public:
  WrtcQueueRoom() = default;
  explicit WrtcQueueRoom(std::shared_ptr<detail::WrtcCommandQueue> queue) : queue_(std::move(queue)) {}

  // Bytes queued for the data channel that the command task has not taken.
  std::size_t queued_bytes() const;
  // Suspends while more than `limit` bytes are queued; ends at once when the
  // command task has ended.
  asio::awaitable<void> wait_until_at_most(std::size_t limit) const;

 private:
  std::shared_ptr<detail::WrtcCommandQueue> queue_;
};

// The sending end of a connection's unbounded command queue. Copies share the
// queue; once no copy is left and the queue is empty, the command task ends.
class WrtcCommandSender {
 public:
  WrtcCommandSender() = default;
  explicit WrtcCommandSender(std::shared_ptr<detail::WrtcCommandQueue> queue);
  WrtcCommandSender(const WrtcCommandSender& other);
  WrtcCommandSender(WrtcCommandSender&& other) noexcept;
  WrtcCommandSender& operator=(const WrtcCommandSender& other);
  WrtcCommandSender& operator=(WrtcCommandSender&& other) noexcept;
  ~WrtcCommandSender();

  // Queues `command` without waiting. False when the command task has ended
  // (or this end is empty), and the command is dropped.
  bool push(WrtcCommand command) const;

  // The queue's fill, for senders that wait while it is full.
  WrtcQueueRoom room() const { return WrtcQueueRoom(queue_); }

 private:
  void release();
  std::shared_ptr<detail::WrtcCommandQueue> queue_;
};

// The platform side of one peer connection: four shared handles. Copying it
// copies the handles.
struct PlatformWrtcConnection {
  std::shared_ptr<PeerBinding> peer_binding;
  std::shared_ptr<detail::WrtcPeerConnectionSlot> peer_connection;
  WrtcCommandSender commands;
  std::shared_ptr<detail::WrtcReceiverSlot> command_receiver;

  WrtcConnectionId id() const;
};

// What the stack reported about one connection. The connection-state change
// carries the peer id given at creation; the others come with the
// connection's binding, which the handler reads to learn whether the
// connection still serves its peer. Changes of the ICE connection state are
// not reported: nothing acts on them.
struct WrtcEvent {
  struct ConnectionStateChanged {
    std::uint64_t peer_id = 0;
    WrtcPeerConnectionState state = WrtcPeerConnectionState::New;
  };
  // A gathered local candidate as a record ("candidate:" and the attribute
  // value, media stream id "", media line index 0), or none when gathering
  // has ended.
  struct LocalCandidate {
    std::optional<RTCIceCandidateInit> candidate;
  };
  struct ChannelOpen {};
  struct ChannelMessage {
    Bytes data;
  };

  WrtcConnectionId connection = 0;
  std::shared_ptr<PeerBinding> peer_binding;
  std::variant<ConnectionStateChanged, LocalCandidate, ChannelOpen, ChannelMessage> what;
};

// Runs each event of a connection to its end before the next one starts. A
// fatal error inside it is reported and the connection's later events still
// run.
using WrtcEventHandler = std::function<asio::awaitable<void>(WrtcEvent)>;

// ---- Connections ------------------------------------------------------------

// Makes a peer connection for `peer_id`, with one ICE server entry holding
// `config.ice_server_urls` (no user name, no credential), or returns the
// stack's refusal. The first call for each `config.interfaces` builds the
// process's API object for it. Events go to `on_event` on the current
// runtime, which must outlive the connection. A data channel that the remote
// peer opens is attached as the connection's channel, whatever its label.
asio::awaitable<std::expected<PlatformWrtcConnection, WrtcError>> create_peer_connection(
    WrtcConfig config, std::uint64_t peer_id, WrtcEventHandler on_event);

// Queues `bytes` as one binary message for the data channel, in `lane` (see
// WrtcCommand::SendBytes). Returns the number of bytes queued, or
// "[linux/wrtc] Data channel is disconnected" when the command task has
// ended. Whether the channel later takes them is not reported.
std::expected<std::size_t, std::string> send_channel_bytes(const WrtcCommandSender& commands,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::uint64_t lane = 0);

inline constexpr std::string_view kWrtcChannelDisconnected = "[linux/wrtc] Data channel is disconnected";

// ---- Session descriptions ---------------------------------------------------

// The offer of a new connection as JSON text, with no candidate in it (they
// follow one by one), after setting it as the local description. Creates the
// data channel "data" and starts the command task. The failure's text has
// already been written to standard error.
asio::awaitable<std::expected<std::string, WrtcError>> create_offer(PlatformWrtcConnection connection);

// The answer to the offer that is the remote description, as JSON text; none
// when the stack refuses. It is not applied here.
asio::awaitable<std::optional<std::string>> create_answer(PlatformWrtcConnection connection);

// Hands a description in JSON text to the stack as the local one. False, with
// a diagnostic line, when the text is not a session description; the stack's
// own outcome is not looked at.
asio::awaitable<bool> apply_local_description(PlatformWrtcConnection connection, std::string json);

// The local description (pending, else current) with the candidates gathered
// so far, as JSON text; none when there is none.
asio::awaitable<std::optional<std::string>> local_description_json(PlatformWrtcConnection connection);

// Applies a description in JSON text as the remote one. True when it was not
// applied: the connection is in use at this moment, is in a signalling state
// other than stable, have-local-offer and have-remote-offer, the text is not
// a session description, or the stack refuses it. The task waits for the
// stack without holding up the worker. Candidates that arrived before the
// remote description are applied right after it, in order.
asio::awaitable<bool> set_remote_description_blocking(PlatformWrtcConnection connection, std::string json);

// The same with the reason of a refusal: only a connection in use at this
// moment may take the description when asked again.
enum class RemoteDescriptionOutcome : std::uint8_t { Applied = 0, Busy = 1, Refused = 2 };
asio::awaitable<RemoteDescriptionOutcome> set_remote_description(PlatformWrtcConnection connection,
                                                                 std::string json);

// ---- Reading state ----------------------------------------------------------

WrtcPeerConnectionState peer_connection_state(const PlatformWrtcConnection& connection);
WrtcSignalingState signaling_state(const PlatformWrtcConnection& connection);

// The lock that serialises every use of the connection's peer connection.
AsyncMutex& peer_connection_lock(const PlatformWrtcConnection& connection);

}  // namespace quorvel
