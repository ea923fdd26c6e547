#include "app/app/app.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app/manager/wrtc/events.hpp"
#include "app/manager/wrtc/registry.hpp"
#include "app/manager/ws/connection.hpp"
#include "db/pdb.hpp"
#include "db/sync.hpp"
#include "platform/linux/fileio.hpp"
#include "platform/linux/memory.hpp"
#include "platform/linux/runtime.hpp"
#include "platform/shared/fatal.hpp"
#include "storage/settings.hpp"

namespace quorvel {

namespace {

std::atomic<App*> g_app{nullptr};

// Set once and kept until exit: tasks may still hold references to the old
// App when a test resets it.
std::vector<std::unique_ptr<App>>& app_store() {
  static std::vector<std::unique_ptr<App>> store;
  return store;
}

std::mutex& app_set_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Opens the signalling connection for the stored token. A server that cannot
// be reached is no failure: start-up goes on without a connection.
boost::asio::awaitable<void> connect_signalling_at_start_up() { (void)co_await connect_signalling(); }

// Built outside any coroutine: g++ 12 cannot build the sources' default file
// list inside one.
FingerprintSources system_fingerprint_sources() { return FingerprintSources{}; }

[[noreturn]] void stop_start_up(const StartupError& error) {
  std::fflush(stdout);
  fmt::print(stderr, "[error] {}\n", error.message);
  end_process(1);
}

}  // namespace

App::App(SqlCatalogue catalogue, std::string device_fingerprint, std::optional<Bytes> account_token)
    : device_fingerprint(std::move(device_fingerprint)),
      catalogue(catalogue),
      account_token_(std::move(account_token)) {}

std::optional<Bytes> App::account_token() const {
  std::lock_guard lock(account_token_mutex_);
  return account_token_;
}

bool App::has_account_token() const {
  std::lock_guard lock(account_token_mutex_);
  return account_token_.has_value();
}

void App::set_account_token(std::optional<Bytes> token) {
  std::lock_guard lock(account_token_mutex_);
  account_token_ = std::move(token);
}

void App::set_account_device_ids(std::vector<std::uint64_t> device_ids) {
  const DateTime now = DateTime::now();
  std::unique_lock lock(account_device_ids_mutex_);
  account_device_ids_ = std::move(device_ids);
  device_list_received_at_ = now;
}

std::optional<DateTime> App::device_list_received_at() const {
  std::shared_lock lock(account_device_ids_mutex_);
  return device_list_received_at_;
}

bool App::is_account_device(std::uint64_t device_id) const {
  std::shared_lock lock(account_device_ids_mutex_);
  return std::find(account_device_ids_.begin(), account_device_ids_.end(), device_id) != account_device_ids_.end();
}

std::optional<AccountInfo> App::account_info() const {
  std::shared_lock lock(account_info_mutex_);
  return account_info_;
}

void App::set_account_info(std::optional<AccountInfo> info) {
  std::unique_lock lock(account_info_mutex_);
  account_info_ = std::move(info);
}

bool App::reserve_peer_request_id(std::uint16_t id, std::uint64_t peer_id) {
  std::unique_lock lock(pending_peer_request_ids_mutex_);
  return pending_peer_request_ids_.emplace(id, peer_id).second;
}

bool App::release_peer_request_id(std::uint16_t id) {
  std::unique_lock lock(pending_peer_request_ids_mutex_);
  return pending_peer_request_ids_.erase(id) == 1;
}

bool App::peer_request_id_pending(std::uint16_t id) const {
  std::shared_lock lock(pending_peer_request_ids_mutex_);
  return pending_peer_request_ids_.contains(id);
}

std::size_t App::pending_peer_request_count() const {
  std::shared_lock lock(pending_peer_request_ids_mutex_);
  return pending_peer_request_ids_.size();
}

bool App::take_pending_peer_request(std::uint64_t peer_id, std::uint16_t id) {
  std::unique_lock lock(pending_peer_request_ids_mutex_);
  auto found = pending_peer_request_ids_.find(id);
  if (found == pending_peer_request_ids_.end() || found->second != peer_id) return false;
  pending_peer_request_ids_.erase(found);
  return true;
}

void App::await_peer_response(std::uint16_t id) {
  std::unique_lock lock(awaited_responses_mutex_);
  awaited_responses_.insert_or_assign(id, std::nullopt);
}

bool App::store_awaited_response(std::uint16_t id, PeerResponse response) {
  std::unique_lock lock(awaited_responses_mutex_);
  auto found = awaited_responses_.find(id);
  if (found == awaited_responses_.end()) return false;
  found->second = std::move(response);
  return true;
}

std::optional<PeerResponse> App::take_awaited_response(std::uint16_t id) {
  {
    // Most looks find the slot still empty; they need only the read lock.
    std::shared_lock lock(awaited_responses_mutex_);
    auto found = awaited_responses_.find(id);
    if (found == awaited_responses_.end() || !found->second) return std::nullopt;
  }
  // Only this id's waiter removes its entry, so the filled slot is still
  // there once the write lock is held.
  std::unique_lock lock(awaited_responses_mutex_);
  auto found = awaited_responses_.find(id);
  if (found == awaited_responses_.end() || !found->second) return std::nullopt;
  std::optional<PeerResponse> response = std::move(found->second);
  awaited_responses_.erase(found);
  return response;
}

void App::forget_awaited_response(std::uint16_t id) {
  std::unique_lock lock(awaited_responses_mutex_);
  awaited_responses_.erase(id);
}

bool App::awaits_peer_response(std::uint16_t id) const {
  std::shared_lock lock(awaited_responses_mutex_);
  return awaited_responses_.contains(id);
}

void App::set_peer_message_sender(PeerMessageSender sender) {
  std::lock_guard lock(peer_message_sender_mutex_);
  peer_message_sender_ = std::move(sender);
}

bool App::send_peer_message(std::uint64_t peer_id, const PeerMessage& message) const {
  PeerMessageSender sender;
  {
    // Copied out: the sender takes locks of its own and is never called
    // under this one.
    std::lock_guard lock(peer_message_sender_mutex_);
    sender = peer_message_sender_;
  }
  if (!sender) return true;
  return sender(peer_id, message);
}

std::uint16_t App::take_sync_request_id() { return sync_request_counter_.next(); }

std::shared_lock<std::shared_mutex> App::lock_data_folder_for_writing() const {
  return std::shared_lock(data_folder_mutex_);
}

std::unique_lock<std::shared_mutex> App::lock_data_folder_for_sign_out() {
  return std::unique_lock(data_folder_mutex_);
}

App& app() {
  App* current = g_app.load(std::memory_order_acquire);
  if (current == nullptr) fatal("[app] the App is used before start-up has created it");
  return *current;
}

bool app_is_set() { return g_app.load(std::memory_order_acquire) != nullptr; }

App& set_app(std::unique_ptr<App> app) {
  if (!app) fatal("[app] no App to publish");
  std::lock_guard lock(app_set_mutex());
  if (g_app.load(std::memory_order_acquire) != nullptr) fatal("[app] Already initialized!");
  app_store().push_back(std::move(app));
  App* published = app_store().back().get();
  g_app.store(published, std::memory_order_release);
  return *published;
}

void reset_app_for_testing() {
  std::lock_guard lock(app_set_mutex());
  g_app.store(nullptr, std::memory_order_release);
}

boost::asio::awaitable<std::expected<std::unique_ptr<App>, StartupError>> start_app(
    OpenedCatalogue opened, FingerprintSources fingerprint_sources) {
  using Failure = std::unexpected<StartupError>;
  // Every step below reads or writes files, so each runs on the blocking pool.
  // The data folder's lock comes first: a second process on the folder ends
  // here having written nothing, and what writes cut off by a kill left
  // behind is settled before anything is read or written.
  auto held = co_await run_blocking([] { return hold_data_folder(); });
  if (!held) co_return Failure(StartupError{held.error().message()});
  // The head file read for the registry is the one the catalogue loads.
  auto registered = co_await run_blocking(
      [&] { return init_registry_from_head_file(registration_type_ids(opened.type_ids)); });
  // The registry fails only on a head file it cannot read, and that line
  // ends in "!".
  if (!registered) co_return Failure(StartupError{registered.error().message + "!"});

  auto loaded = co_await run_blocking([&] {
    auto result = init_catalogue(opened.catalogue, std::move(*registered));
    // The decoded head and lists are freed once the catalogue holds their rows.
    release_free_memory();
    return result;
  });
  if (!loaded) co_return Failure(StartupError{loaded.error().message});

  sqlite3* connection = opened.catalogue.connection;
  // The head just read stays valid when it cannot be written again here; the
  // next write that matters reports its own failure.
  (void)co_await run_blocking([&] { return write_head_block_index(connection); });

  std::string fingerprint = co_await run_blocking([&] { return compute_device_fingerprint(fingerprint_sources); });
  std::optional<Bytes> token = co_await run_blocking([&] { return load_account_token(connection); });

  co_return std::make_unique<App>(opened.catalogue, std::move(fingerprint), std::move(token));
}

boost::asio::awaitable<void> init_app() {
  if (app_is_set()) fatal("[app] Already initialized!");
  OpenedCatalogue opened = open_catalogue();
  auto started = co_await start_app(std::move(opened), system_fingerprint_sources());
  if (!started) stop_start_up(started.error());
  // Published before any task starts, so that every task finds it complete.
  App& ready = set_app(std::move(*started));
  // In place before the signalling connection opens, so that the first
  // device list already reaches the peer connections.
  install_peer_connections(ready, wrtc_manager());
  if (ready.has_account_token()) co_await connect_signalling_at_start_up();
}

}  // namespace quorvel
