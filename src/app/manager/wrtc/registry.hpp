#pragma once
// The process's registry of WebRTC connections to the account's other
// devices, keyed by the other device's id, and the ICE candidates held for
// each peer until a connection is registered for it.
//
// The lock order of the peer subsystem, written here once (it is held apart
// from the program's chain in app/app/app.hpp). Locks that are held together
// are taken in this order:
// 1. a platform connection's `PeerBinding` (platform/linux/wrtc), held by a
//    connection event while it finds the peer's record;
// 2. the registry's lock over its records (`WrtcManager`);
// 3. one record's lock (`WrtcConnection`);
// 4. innermost, under a record's lock: its platform connection's command
//    queue, which takes the record's sends, candidates and close, and the
//    counts of connections being opened (`OpeningSlot`), whose place a
//    record gives back.
// The locks of the held candidates, the handshake locks' map and the own
// device ids are each taken alone. All of them are blocking locks held for
// short sections that never suspend; each is private to its owner, whose
// operations take it, so that no caller can hold one across a wait or take
// them out of order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/manager/wrtc/peer_limits.hpp"
#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/wrtc/shell_session.hpp"
#include "encoding/date_time.hpp"
#include "platform/linux/sync.hpp"
#include "platform/linux/thread_annotations.hpp"
#include "platform/linux/timer.hpp"
#include "platform/linux/wrtc.hpp"
#include "platform/linux/wrtc_candidate.hpp"

namespace quorvel {

enum class WrtcConnectionState : std::uint8_t {
  // The offering side registered the record.
  Initiating = 0,
  // The answering side registered the record.
  Answering = 1,
  // The data channel is open: only now does data go over it.
  Connected = 2,
  Dead = 3,
};

// A hash seeded once per process, so that nothing can come to rely on the
// order in which a map of peers is walked.
struct PeerIdHash {
  std::size_t operator()(std::uint64_t peer_id) const noexcept;
};

template <class Value>
using PeerMap = std::unordered_map<std::uint64_t, Value, PeerIdHash>;

// The parts of one split message received so far, each index once.
struct MultipartBuffer {
  std::vector<MultipartPart> parts;
  // By part index less one, up to the count of the first part: which indices
  // are held, so that a repeat is found at once.
  std::vector<bool> held;
  // The sum of the parts' data sizes.
  std::size_t bytes = 0;
  // When a part last joined; a buffer left idle too long is dropped.
  DateTime last_change;
};

// The split messages of one path (the data channel, or the relay) being put
// together, with what they hold in total.
struct MultipartBuffers {
  std::unordered_map<std::uint16_t, MultipartBuffer> by_id;
  std::size_t bytes = 0;
  std::size_t parts = 0;
};

// A place among the connections that are not open yet (see
// `kMaxOpeningConnections`), held from before the connection is made until
// its channel opens or the record goes.
class OpeningSlot {
 public:
  struct Counts {
    Mutex mutex;
    std::size_t total QUORVEL_GUARDED_BY(mutex) = 0;
    std::size_t unlisted QUORVEL_GUARDED_BY(mutex) = 0;
  };
  OpeningSlot(std::shared_ptr<Counts> counts, bool listed) : counts_(std::move(counts)), listed_(listed) {}
  OpeningSlot(OpeningSlot&& other) noexcept
      : counts_(std::exchange(other.counts_, nullptr)), listed_(other.listed_) {}
  OpeningSlot& operator=(OpeningSlot&& other) noexcept {
    if (this != &other) {
      release();
      counts_ = std::exchange(other.counts_, nullptr);
      listed_ = other.listed_;
    }
    return *this;
  }
  ~OpeningSlot() { release(); }

 private:
  void release();
  std::shared_ptr<Counts> counts_;
  bool listed_ = true;
};

// One connection to one peer. Shared between the registry and every task
// that found it. Its platform side and its keepalive are set before the
// record is shared and never change; everything else is behind the record's
// lock, reached through `update` and `read` only.
class WrtcConnection {
 public:
  // What the record's lock guards.
  struct Guarded {
    // Split messages being put together, by message id, parts in arrival
    // order: those that come over the channel and those that come through
    // the relay apart, so that a message counts as direct only when all of
    // it was.
    MultipartBuffers multipart_buffers;
    MultipartBuffers relayed_multipart_buffers;
    std::unordered_map<std::uint64_t, ShellSession> shell_sessions;
    // When a message was last handed to the data channel.
    std::optional<DateTime> last_sent;
    // When a message last arrived over the data channel while connected.
    std::optional<DateTime> last_received;
    // Source of message ids for split messages.
    std::uint16_t multipart_counter = 0;
    WrtcConnectionState state = WrtcConnectionState::Initiating;
    // When this side sent its offer (offering side only): an offer that long
    // unanswered no longer holds off the peer's own.
    std::optional<DateTime> offered_at;
    // When the record was registered: a connection whose channel has not
    // opened `kConnectionOpenTime` later is given up.
    std::optional<DateTime> registered_at;
    // Remote candidates handed to this connection so far.
    std::size_t remote_candidates = 0;
    // Its place among the connections not open yet; emptied when the channel
    // opens.
    std::optional<OpeningSlot> opening;
    // Frees what an offer given up unanswered holds outside the record (the
    // request id its answer would come under); empty until the offer is sent.
    std::function<void()> forget_offer;
  };

  WrtcConnection(PlatformWrtcConnection platform, WrtcConnectionState state) : platform(std::move(platform)) {
    guarded_.state = state;
  }
  // Ends the keepalive with the record.
  ~WrtcConnection();
  WrtcConnection(const WrtcConnection&) = delete;
  WrtcConnection& operator=(const WrtcConnection&) = delete;

  // Runs `change` on the guarded fields under the exclusive lock and returns
  // its result, which is a copy: nothing guarded leaves the lock. `change`
  // cannot suspend, and must take no other lock of the order above and end
  // no shell session (ending one wakes its tasks).
  template <class Change>
  auto update(Change&& change) {
    WriterLock guard(lock_);
    return std::forward<Change>(change)(guarded_);
  }
  // The same under the shared lock, for a look that changes nothing.
  template <class Look>
  auto read(Look&& look) const {
    ReaderLock guard(lock_);
    return std::forward<Look>(look)(std::as_const(guarded_));
  }
  WrtcConnectionState state() const {
    return read([](const Guarded& guarded) { return guarded.state; });
  }
  void set_state(WrtcConnectionState state) {
    update([state](Guarded& guarded) { guarded.state = state; });
  }

  PlatformWrtcConnection platform;
  std::optional<TaskHandle> keepalive_task;

 private:
  mutable SharedMutex lock_;
  Guarded guarded_ QUORVEL_GUARDED_BY(lock_);
};

// A candidate held for a peer: gathered here and not yet sent (`local`), or
// received from the peer and already handed to its connection.
struct PendingIceCandidate {
  bool local = false;
  RTCIceCandidateInit candidate;
  friend bool operator==(const PendingIceCandidate&, const PendingIceCandidate&) = default;
};

class WrtcManager {
 public:
  // The peer's record, or none.
  std::shared_ptr<WrtcConnection> find_connection(std::uint64_t peer_id) const;

  // The peers whose record is `Connected`, in no particular order.
  std::vector<std::uint64_t> collect_connected_peer_ids() const;

  // Every peer with its record, as they stand now, in no particular order.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<WrtcConnection>>> connections() const;

  // Puts `record` under `peer_id`, replacing (and releasing) any record there,
  // and drops the remote candidates held for the peer's earlier connection.
  void register_connection(std::uint64_t peer_id, std::shared_ptr<WrtcConnection> record);

  // Puts `record` under `peer_id` only while no record is there; whether it
  // did.
  bool register_unless_present(std::uint64_t peer_id, std::shared_ptr<WrtcConnection> record);

  // Takes the peer's record out of the registry without closing it.
  std::shared_ptr<WrtcConnection> remove_connection(std::uint64_t peer_id);

  // Takes the peer's record out of the registry only while it is still
  // `record` (a newer one stays), without closing it; whether it did.
  bool remove_if_current(std::uint64_t peer_id, const std::shared_ptr<WrtcConnection>& record);

  // Takes the peer's record out of the registry, frees its offer's request id,
  // unbinds its platform connection from the peer and closes it. Nothing for
  // a peer without one.
  void mark_connection_dead(std::uint64_t peer_id);

  // Appends to the peer's held candidates (a remote one beyond
  // `kMaxRemoteCandidates` is dropped).
  void queue_pending_ice_candidate(std::uint64_t peer_id, PendingIceCandidate entry);
  // The peer's held candidates in the order they came, leaving the list empty.
  std::vector<PendingIceCandidate> take_pending_ice_candidates(std::uint64_t peer_id);
  // The most remote candidates held for any one peer.
  std::size_t most_held_remote_candidates() const;

  // How the connection layer reaches the world outside the stack. Set before
  // any connection exists; each one left empty means the process's own:
  // the signalling relay (true when nothing could take the message), the
  // device-list request to the signalling server, the UTC clock and the
  // build's connection configuration. Tests put their own in place.
  std::function<bool(std::uint64_t peer_id, Bytes payload)> relay;
  std::function<void()> request_device_list;
  std::function<DateTime()> clock;
  std::optional<WrtcConfig> connection_config;

  // A place among the connections not open yet, for a device that the
  // account's list names or not; none when the bound is reached.
  std::optional<OpeningSlot> reserve_opening(bool listed);

  // Device ids that turned out to be this device itself (its own offer
  // came back through the relay): never offered a connection again.
  bool is_own_device(std::uint64_t peer_id) const;
  void add_own_device(std::uint64_t peer_id);

  // Serialises the handshakes of one peer, so that an offer being made and
  // an offer being answered see each other's registration.
  std::shared_ptr<AsyncMutex> handshake_lock(std::uint64_t peer_id);
  // How many peers' handshake locks are kept.
  std::size_t handshake_lock_count() const;
  // Lets go of the kept handshake locks: they live on the runtime that made
  // them, and go before it does.
  void drop_handshake_locks();

 private:
  mutable SharedMutex connections_lock_;
  PeerMap<std::shared_ptr<WrtcConnection>> connections_ QUORVEL_GUARDED_BY(connections_lock_);
  mutable SharedMutex pending_ice_candidates_lock_;
  PeerMap<std::vector<PendingIceCandidate>> pending_ice_candidates_ QUORVEL_GUARDED_BY(pending_ice_candidates_lock_);
  mutable Mutex handshake_locks_lock_;
  PeerMap<std::shared_ptr<AsyncMutex>> handshake_locks_ QUORVEL_GUARDED_BY(handshake_locks_lock_);

  std::shared_ptr<OpeningSlot::Counts> opening_counts_ = std::make_shared<OpeningSlot::Counts>();

  mutable Mutex own_device_ids_lock_;
  std::vector<std::uint64_t> own_device_ids_ QUORVEL_GUARDED_BY(own_device_ids_lock_);
};

// The process's registry, created on first use.
WrtcManager& wrtc_manager();

// Asks the connection's command task to close the channel and the connection.
// Nothing happens when the task has already ended.
void close_connection(const WrtcConnection& record);

// Frees the request id of the record's offer while it still waits for its
// answer; nothing once the answer came, or on the answering side.
void forget_offer(WrtcConnection& record);

// What new connections are made with: the configured STUN servers and
// interfaces.
WrtcConfig configured_wrtc_config();

}  // namespace quorvel
