#pragma once
// The signalling side of the server: which devices are connected, what each
// client frame asks for, the relay rule, the server's own pings, and the
// admin's orders to a connected device. It knows nothing of sockets: a
// connection is anything that can queue a frame and be closed, so the tests
// drive it without a network.
//
// Everything here runs on one thread (the server's event loop).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/ws_message.hpp"
#include "server/model.hpp"
#include "server/rate.hpp"
#include "server/database_writer.hpp"

namespace quorvel::server {

class Connection {
 public:
  virtual ~Connection() = default;
  // Queues one server frame; never waits. A connection whose queue grows
  // past its bound closes itself.
  virtual void send(Bytes frame) = 0;
  // Ends the connection once the frames already queued are written.
  virtual void close() = 0;
  // Queues a frame relayed from another device. It never closes the
  // connection for its size: the sender waits instead while backed_up().
  virtual void send_relayed(Bytes frame) { send(std::move(frame)); }
  // Whether so much waits to be written that relays towards it should
  // wait for the reader.
  virtual bool backed_up() const { return false; }
  // The device's last frame, whose writes were waited for, is handled: its
  // next frame may be read.
  virtual void resume() {}
};

// What the upgrade of a signalling socket found: the device whose token one
// of the offered subprotocol values carries, and that value, to echo.
struct Admission {
  DeviceRow device;
  AccountRow account;
  std::string subprotocol;
};

// The token in a subprotocol value: the prefix and the standard base64 of the
// token, the whole percent-encoded. Nothing for any other value.
std::optional<Bytes> token_from_subprotocol(std::string_view value);

enum class LiveStatus : std::uint8_t { Connected = 0, Available = 1 };

using SessionId = std::uint64_t;

// What one client frame held, for the connection's budgets: relays cost the
// server no database work, so they have a budget of their own.
struct FrameCost {
  std::size_t messages = 0;  // every message but the relays
  std::size_t relays = 0;
  // Connections that this frame's relays left backed up: the sender's next
  // frame is read once they have drained.
  std::vector<std::shared_ptr<Connection>> backed_up;
  // How long the account's write budget asks the connection to wait
  // before its next frame is read.
  std::chrono::nanoseconds account_wait{0};
  // The frame waits for the writer: its next frame is read once the hub
  // has called resume() on the connection.
  bool busy = false;
  std::size_t total() const { return messages + relays; }
};

class Hub {
 public:
  using SteadyClock = std::function<SteadyTime()>;

  // `model` serves the reads, on this thread; the changes go to `writer`,
  // and an answer that tells of one waits until it is committed. Without a
  // writer, changes are made at once through `model`.
  Hub(Model& model, SteadyClock clock, DatabaseWriter* writer = nullptr);

  // The device for the first offered value that carries a valid token.
  std::optional<Admission> admit(std::span<const std::string> offered);

  // Registers a live connection of the admitted device; an older connection of
  // the same device is closed. Fails (with the reason for the log) when the
  // account already has its most connections.
  std::expected<SessionId, std::string> attach(const Admission& admission, std::string remote,
                                               std::shared_ptr<Connection> connection);
  // The connection has ended.
  void detach(SessionId session);

  // One client frame. Nothing when it is junk: the caller closes the
  // connection. Otherwise the messages it held, which the caller counts
  // against the connection's budgets.
  std::optional<FrameCost> on_frame(SessionId session, ByteView frame);

  // Sends the server's own Ping on every connection silent for a while, and
  // closes those that have sent nothing for too long. Called every few seconds.
  void tick();

  // ---- the admin's orders (the database has already been changed)

  // Tells a connected device that it is signed out, and closes it. False when
  // the device is not connected.
  bool sign_out(std::uint64_t device_id);
  // Asks a connected device for one block. False when it is not connected.
  bool request_block(std::uint64_t device_id, std::uint32_t block_id, BlockAction action);
  // Sends the stored block back to a connected device of its account. Gives the
  // reason when it cannot.
  std::expected<void, std::string> push_block(std::uint64_t device_id, std::uint32_t block_id);
  // Every connected device, with whether it said it is available.
  std::map<std::uint64_t, LiveStatus> statuses() const;

  std::size_t connection_count() const { return sessions_.size(); }

 private:
  struct Session {
    SessionId id = 0;
    std::uint64_t device_id = 0;
    AccountRow account;
    DeviceDescriptor descriptor;
    std::string remote;
    std::shared_ptr<Connection> connection;
    // The last status the device set while connected; 1 until it sets one.
    DeviceStatus status = DeviceStatus::Status1;
    SteadyTime last_sent;
    SteadyTime last_received;
    // The relay rule's answers for the target accounts this device sent to,
    // valid while the model's grants generation is the one kept.
    struct RelayGrant {
      std::uint64_t generation = 0;
      bool allowed = false;
    };
    std::map<std::int64_t, RelayGrant> relay_grants;
    // The messages of the frame being handled, from `next` on: they wait
    // while a change of an earlier one is with the writer, so that what the
    // device asks next sees it and its answers keep their order.
    std::vector<WsMessage> pending;
    std::size_t next = 0;
    bool writing = false;
    // The frame's connection was told to wait for resume().
    bool busy = false;
    bool advancing = false;
  };
  // The write budget that all the connections of one account share.
  struct AccountBudget {
    TokenBucket writes;
    TokenBucket write_kibibytes;
    std::size_t sessions = 0;
  };

  void send(Session& session, const WsMessage& message);
  void respond(Session& session, std::uint16_t request_id, ServerResponse response);
  // Handles the session's pending messages until one waits for the writer.
  void advance(Session& session);
  void handle_request(Session& session, RequestEnvelope& envelope);
  // Gives `work` to the writer; `then` runs once it is committed (or has
  // failed), and the session's next messages after it.
  void write(Session& session, DatabaseWriter::Work work, std::function<void(Session&, bool committed)> then,
             std::size_t bytes = 0);
  // The target's connection when the relay left it backed up.
  std::shared_ptr<Connection> relay(Session& sender, std::uint64_t device_id, ByteView payload);
  // Whether relays from `sender` may reach devices of the target account.
  std::optional<bool> relay_allowed_to(Session& sender, std::int64_t target_account_id);
  void send_devices(Session& session, std::uint16_t request_id);
  void announce_available(const Session& newcomer);
  Session* current(std::uint64_t device_id);

  Model& model_;
  SteadyClock clock_;
  DatabaseWriter inline_writer_;
  DatabaseWriter& writer_;
  std::map<std::int64_t, AccountBudget> budgets_;
  SessionId next_session_ = 1;
  std::map<SessionId, Session> sessions_;
  // The current session of each connected device; a replaced one stays in
  // `sessions_` until its connection has ended.
  std::map<std::uint64_t, SessionId> by_device_;
  // Backed-up targets of the relays of the frame being handled.
  std::vector<std::shared_ptr<Connection>> backed_up_;
};

}  // namespace quorvel::server
