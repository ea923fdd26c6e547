#pragma once
// The process-wide state of the signalling client: the request ids, the
// sending ends of the open connection, the times of the last traffic in each
// direction and the heartbeat task. Each field but the lock-free request
// counter has a lock of its own, and no operation here holds two of them.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>

#include "app/manager/ws/request_counter.hpp"
#include "encoding/date_time.hpp"
#include "platform/linux/network.hpp"
#include "platform/linux/timer.hpp"

namespace quorvel {

class WsClientState {
 public:
  // Server requests: 1 first (0 is the heartbeat's and the sign-in's).
  RequestCounter request_counter{1};
  // The id of the last GetAccountInfo sent (0 before the first): an answer
  // to an earlier one tells of the account before what was asked since.
  std::atomic<std::uint16_t> account_info_question{0};

  // The open connection's sender; none before the first connection and once
  // a connection has ended.
  std::optional<WsSender> sender() const;
  bool has_sender() const;
  // Replaces the sender; dropping the previous one closes its connection
  // unless another copy is still alive.
  void set_sender(std::optional<WsSender> sender);
  // Empties the sender only while it still belongs to connection `id`, so
  // that a connection that ends late never takes a newer one's sender away.
  bool clear_sender_of(WsConnectionId id);
  // Pushes `bytes` on the open connection while holding the sender's read
  // lock; false when no connection is open.
  bool send_bytes(ByteView bytes) const;

  std::optional<DateTime> last_sent() const;
  void set_last_sent(std::optional<DateTime> when);
  std::optional<DateTime> last_received() const;
  void set_last_received(std::optional<DateTime> when);

  // Stores the handle of a new heartbeat task and aborts the one before it.
  void replace_heartbeat_task(TaskHandle handle);

 private:
  mutable std::shared_mutex sender_mutex_;
  std::optional<WsSender> sender_;
  mutable std::shared_mutex last_sent_mutex_;
  std::optional<DateTime> last_sent_;
  mutable std::shared_mutex last_received_mutex_;
  std::optional<DateTime> last_received_;
  std::mutex heartbeat_mutex_;
  std::optional<TaskHandle> heartbeat_task_;
};

// The one state of the process, created at its first use.
WsClientState& ws_client_state();

void set_ws_sender(std::optional<WsSender> sender);

// Asks the open connection, if any, to close. Never waits.
void request_ws_close();

}  // namespace quorvel
