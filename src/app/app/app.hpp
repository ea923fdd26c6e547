#pragma once
// The App: the one application-state object of the process, and the start-up
// that builds it from the block store before any command body runs.

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/manager/wrtc/peer_message.hpp"
#include "app/manager/ws/request_counter.hpp"
#include "db/sql.hpp"
#include "encoding/compact.hpp"
#include "encoding/date_time.hpp"
#include "imports/manager.hpp"
#include "platform/shared/fingerprint.hpp"
#include "protocol/ws_message.hpp"

namespace quorvel {

// Hands `message` over for the device `peer_id` without waiting for it to
// travel. The result is a failure flag: true only when nothing could take
// the message (no open data channel and no signalling connection); false
// says nothing about delivery.
using PeerMessageSender = std::function<bool(std::uint64_t peer_id, const PeerMessage& message)>;

// Each field that tasks change carries a lock of its own, and no operation
// here takes two of them: callers copy a value out and let the lock go
// before they wait for anything.
class App {
 public:
  App(SqlCatalogue catalogue, std::string device_fingerprint, std::optional<Bytes> account_token);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The import results of the scan and the previews offered to peers; empty
  // until a scan runs.
  MediaLibrary media_library;
  // 64 lowercase hexadecimal digits; never changes.
  const std::string device_fingerprint;
  // Opened in serialized mode and shared by every task as it is.
  const SqlCatalogue catalogue;

  sqlite3* connection() const { return catalogue.connection; }

  // The credential token as stored at start-up, or as replaced since.
  std::optional<Bytes> account_token() const;
  bool has_account_token() const;
  void set_account_token(std::optional<Bytes> token);

  // The account as the server last reported it; none until it has.
  std::optional<AccountInfo> account_info() const;
  void set_account_info(std::optional<AccountInfo> info);

  // The ids of the account's own devices as the server last listed them;
  // none until it has. Only these devices may open a terminal here.
  void set_account_device_ids(std::vector<std::uint64_t> device_ids);
  bool is_account_device(std::uint64_t device_id) const;
  // When the last list came; none before the first.
  std::optional<DateTime> device_list_received_at() const;

  // The ids of the peer requests that await a response, each with the
  // device it went to. Reserving an id that is pending already fails, so two
  // requests never share one.
  bool reserve_peer_request_id(std::uint16_t id, std::uint64_t peer_id);
  // False when the id was not pending.
  bool release_peer_request_id(std::uint16_t id);
  bool peer_request_id_pending(std::uint16_t id) const;
  std::size_t pending_peer_request_count() const;
  // Ends the wait of request `id` when a Response under it comes from
  // `peer_id`; false (and the id stays as it was) when the id is not pending
  // or was sent to another device, whose answer alone it awaits: any device
  // can name any id.
  bool take_pending_peer_request(std::uint64_t peer_id, std::uint16_t id);

  // The slots in which answers are left for the requests that wait for them.
  // An entry exists only while its request waits, and only its waiter adds
  // or removes it.
  // Adds an empty slot under `id`, replacing any entry.
  void await_peer_response(std::uint16_t id);
  // Fills the slot of `id`; false, and the response dropped, when no request
  // waits under that id (its waiter gave up).
  bool store_awaited_response(std::uint16_t id, PeerResponse response);
  // The answer left in the slot of `id`, removing the entry; none (and the
  // entry kept) while the slot is empty or when there is no entry.
  std::optional<PeerResponse> take_awaited_response(std::uint16_t id);
  void forget_awaited_response(std::uint16_t id);
  bool awaits_peer_response(std::uint16_t id) const;

  // Hands a message to whatever carries it to the device; the connection
  // layer installs it at start-up. Without one nothing can be handed over.
  void set_peer_message_sender(PeerMessageSender sender);
  // The sender's failure flag: true when the message could not be handed
  // over at all.
  bool send_peer_message(std::uint64_t peer_id, const PeerMessage& message) const;

  // The request id of the next answer to a block-synchronisation order:
  // 0 first, wrapping from 65535 to 0.
  std::uint16_t take_sync_request_id();

  // Once the account has signed out, the data folder is left as the sign-out
  // left it: any later write would list blocks whose files are gone in a new
  // head file, and every later start would fail. Writers hold the shared
  // lock across the check and their write, all on one thread (inside one
  // blocking call); the sign-out marks itself first and then holds the
  // exclusive one while it removes the files, so no write can slip in
  // between, and a writer that holds the lock for long (a scan) asks again
  // as it goes and stops once the sign-out has begun.
  std::shared_lock<std::shared_mutex> lock_data_folder_for_writing() const;
  std::unique_lock<std::shared_mutex> lock_data_folder_for_sign_out();
  // True from the start of a sign-out on.
  bool signed_out() const { return signed_out_; }
  void mark_signed_out() { signed_out_ = true; }

 private:
  mutable std::mutex account_token_mutex_;
  std::optional<Bytes> account_token_;

  mutable std::shared_mutex pending_peer_request_ids_mutex_;
  // Request id -> the device the request was sent to.
  std::map<std::uint16_t, std::uint64_t> pending_peer_request_ids_;

  mutable std::shared_mutex awaited_responses_mutex_;
  std::map<std::uint16_t, std::optional<PeerResponse>> awaited_responses_;

  mutable std::mutex peer_message_sender_mutex_;
  PeerMessageSender peer_message_sender_;

  mutable std::shared_mutex account_device_ids_mutex_;
  std::vector<std::uint64_t> account_device_ids_;
  std::optional<DateTime> device_list_received_at_;

  mutable std::shared_mutex account_info_mutex_;
  std::optional<AccountInfo> account_info_;

  RequestCounter sync_request_counter_{0};

  // The lock order of the program, written here once. Locks that are held
  // together are taken in this order, each at most once, and none is held
  // across a wait for the network, a sleep or another task:
  // 1. this data-folder lock (shared by writers, exclusive at sign-out);
  // 2. the turn of a `BlockWriteScope` (storage/block), held by a scan or an
  //    import of previews for its whole run, never together with 3;
  // 3. the settings lock (`lock_settings`, storage/settings), or the preview
  //    list's lock (`MediaLibrary`, imports/manager) for one append; never
  //    both;
  // 4. the head-write lock (inside `write_head_block_index` and
  //    `commit_block_writes`, db/pdb);
  // 5. innermost, for one statement or one counter: the catalogue
  //    connection's own mutex and the id allocator's.
  // A `CatalogueTransaction` (db/sql) is held by its thread from BEGIN to
  // COMMIT; any other thread's statement waits for it before it takes the
  // connection's mutex, whatever it holds of 1 to 4, so the thread that holds
  // a transaction takes none of 1 to 4 while it is open (the scan takes 1
  // and 2 before it begins and writes the head after it has committed).
  // The App's other locks and those of `WsClientState` are each taken alone.
  // The peer subsystem keeps a chain of its own, held apart from the one
  // above and written beside its owner, app/manager/wrtc/registry.hpp.
  mutable std::shared_mutex data_folder_mutex_;
  std::atomic<bool> signed_out_{false};
};

// The process-wide App. Reaching it before start-up has set it is a
// programming error.
App& app();
bool app_is_set();

// Publishes the App once per process, before any task that uses it exists;
// a second call is a programming error.
App& set_app(std::unique_ptr<App> app);
// Forgets the App, so that a test can start afresh.
void reset_app_for_testing();

// Why start-up stopped: the text of its "[error] " line.
struct StartupError {
  std::string message;

  friend bool operator==(const StartupError&, const StartupError&) = default;
};

// The start-up on a catalogue just opened, in this order: the type registry
// from the head file, the catalogue from the blocks, the head file written
// again, the device fingerprint, the stored credential token; then the App.
// Damaged stored data stops it before anything is written. A computer
// without any system identity ends the process with the fingerprint's line.
boost::asio::awaitable<std::expected<std::unique_ptr<App>, StartupError>> start_app(
    OpenedCatalogue opened, FingerprintSources fingerprint_sources);

// Runs once per process, at the start of every command: opens the
// catalogue, runs `start_app`, publishes the App and, when a credential token
// is stored, opens the signalling connection. A start-up failure prints its
// "[error] " line on standard error and ends the process with status 1.
boost::asio::awaitable<void> init_app();

}  // namespace quorvel
