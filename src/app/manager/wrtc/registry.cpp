#include "app/manager/wrtc/registry.hpp"

#include <algorithm>
#include <random>

#include "app/config.hpp"

namespace quorvel {

namespace {

std::uint64_t process_hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }();
  return seed;
}

}  // namespace

std::size_t PeerIdHash::operator()(std::uint64_t peer_id) const noexcept {
  // splitmix64's finaliser over the seeded id.
  std::uint64_t z = peer_id ^ process_hash_seed();
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

void OpeningSlot::release() {
  if (!counts_) return;
  {
    MutexLock guard(counts_->mutex);
    --counts_->total;
    if (!listed_) --counts_->unlisted;
  }
  counts_.reset();
}

WrtcConnection::~WrtcConnection() {
  if (keepalive_task) keepalive_task->abort();
}

std::shared_ptr<WrtcConnection> WrtcManager::find_connection(std::uint64_t peer_id) const {
  ReaderLock registry(connections_lock_);
  auto found = connections_.find(peer_id);
  if (found == connections_.end()) return nullptr;
  return found->second;
}

std::vector<std::uint64_t> WrtcManager::collect_connected_peer_ids() const {
  std::vector<std::uint64_t> ids;
  ReaderLock registry(connections_lock_);
  for (const auto& [peer_id, record] : connections_) {
    if (record->state() == WrtcConnectionState::Connected) ids.push_back(peer_id);
  }
  return ids;
}

std::vector<std::pair<std::uint64_t, std::shared_ptr<WrtcConnection>>> WrtcManager::connections() const {
  ReaderLock registry(connections_lock_);
  return {connections_.begin(), connections_.end()};
}

void WrtcManager::register_connection(std::uint64_t peer_id, std::shared_ptr<WrtcConnection> record) {
  std::shared_ptr<WrtcConnection> replaced;
  {
    WriterLock registry(connections_lock_);
    auto [slot, inserted] = connections_.try_emplace(peer_id, record);
    if (!inserted) replaced = std::exchange(slot->second, std::move(record));
  }
  // The earlier connection's remote candidates mean nothing to the new one.
  {
    WriterLock pending(pending_ice_candidates_lock_);
    auto found = pending_ice_candidates_.find(peer_id);
    if (found != pending_ice_candidates_.end()) {
      std::erase_if(found->second, [](const PendingIceCandidate& entry) { return !entry.local; });
      if (found->second.empty()) pending_ice_candidates_.erase(found);
    }
  }
  if (replaced) forget_offer(*replaced);
  // The replaced record goes here, with no lock held, once nobody else holds it.
  replaced.reset();
}

bool WrtcManager::register_unless_present(std::uint64_t peer_id, std::shared_ptr<WrtcConnection> record) {
  WriterLock registry(connections_lock_);
  return connections_.try_emplace(peer_id, std::move(record)).second;
}

std::shared_ptr<WrtcConnection> WrtcManager::remove_connection(std::uint64_t peer_id) {
  std::shared_ptr<WrtcConnection> removed;
  {
    WriterLock registry(connections_lock_);
    auto found = connections_.find(peer_id);
    if (found == connections_.end()) return nullptr;
    removed = std::move(found->second);
    connections_.erase(found);
  }
  return removed;
}

bool WrtcManager::remove_if_current(std::uint64_t peer_id, const std::shared_ptr<WrtcConnection>& record) {
  WriterLock registry(connections_lock_);
  auto found = connections_.find(peer_id);
  if (found == connections_.end() || found->second != record) return false;
  // The caller still holds the record: it does not go under the lock.
  connections_.erase(found);
  return true;
}

void WrtcManager::mark_connection_dead(std::uint64_t peer_id) {
  // A connection event holds the binding's lock while it looks the peer up,
  // so the binding is cleared only once the record is out of the registry
  // and no other lock is held.
  std::shared_ptr<WrtcConnection> removed = remove_connection(peer_id);
  if (!removed) return;
  forget_offer(*removed);
  if (removed->platform.peer_binding) removed->platform.peer_binding->clear();
  // Under the record's lock, the close comes after any send in progress.
  removed->update([&removed](WrtcConnection::Guarded&) { close_connection(*removed); });
}

void WrtcManager::queue_pending_ice_candidate(std::uint64_t peer_id, PendingIceCandidate entry) {
  WriterLock pending(pending_ice_candidates_lock_);
  std::vector<PendingIceCandidate>& list = pending_ice_candidates_[peer_id];
  if (!entry.local) {
    auto remote = std::count_if(list.begin(), list.end(), [](const PendingIceCandidate& e) { return !e.local; });
    if (static_cast<std::size_t>(remote) >= kMaxRemoteCandidates) return;
  }
  list.push_back(std::move(entry));
}

std::vector<PendingIceCandidate> WrtcManager::take_pending_ice_candidates(std::uint64_t peer_id) {
  WriterLock pending(pending_ice_candidates_lock_);
  auto found = pending_ice_candidates_.find(peer_id);
  if (found == pending_ice_candidates_.end()) return {};
  std::vector<PendingIceCandidate> taken = std::move(found->second);
  // Every device id the server relays for would otherwise leave an entry.
  pending_ice_candidates_.erase(found);
  return taken;
}

std::size_t WrtcManager::most_held_remote_candidates() const {
  std::size_t most = 0;
  ReaderLock pending(pending_ice_candidates_lock_);
  for (const auto& [peer_id, held] : pending_ice_candidates_) {
    auto remote = std::count_if(held.begin(), held.end(), [](const PendingIceCandidate& e) { return !e.local; });
    most = std::max(most, static_cast<std::size_t>(remote));
  }
  return most;
}

std::optional<OpeningSlot> WrtcManager::reserve_opening(bool listed) {
  MutexLock guard(opening_counts_->mutex);
  if (opening_counts_->total >= kMaxOpeningConnections) return std::nullopt;
  if (!listed && opening_counts_->unlisted >= kMaxOpeningUnlistedConnections) return std::nullopt;
  ++opening_counts_->total;
  if (!listed) ++opening_counts_->unlisted;
  return OpeningSlot(opening_counts_, listed);
}

std::shared_ptr<AsyncMutex> WrtcManager::handshake_lock(std::uint64_t peer_id) {
  MutexLock guard(handshake_locks_lock_);
  auto found = handshake_locks_.find(peer_id);
  if (found != handshake_locks_.end()) return found->second;
  // Every device id the server relays an offer for would otherwise leave a
  // lock behind: the ones nobody holds go, under this lock no one can take
  // them meanwhile.
  std::erase_if(handshake_locks_, [](const auto& entry) { return entry.second.use_count() == 1; });
  return handshake_locks_.emplace(peer_id, std::make_shared<AsyncMutex>()).first->second;
}

std::size_t WrtcManager::handshake_lock_count() const {
  MutexLock guard(handshake_locks_lock_);
  return handshake_locks_.size();
}

void WrtcManager::drop_handshake_locks() {
  PeerMap<std::shared_ptr<AsyncMutex>> dropped;
  {
    MutexLock guard(handshake_locks_lock_);
    dropped.swap(handshake_locks_);
  }
}

bool WrtcManager::is_own_device(std::uint64_t peer_id) const {
  MutexLock guard(own_device_ids_lock_);
  return std::find(own_device_ids_.begin(), own_device_ids_.end(), peer_id) != own_device_ids_.end();
}

void WrtcManager::add_own_device(std::uint64_t peer_id) {
  MutexLock guard(own_device_ids_lock_);
  if (std::find(own_device_ids_.begin(), own_device_ids_.end(), peer_id) == own_device_ids_.end()) {
    own_device_ids_.push_back(peer_id);
  }
}

WrtcManager& wrtc_manager() {
  static WrtcManager* const manager = new WrtcManager();
  return *manager;
}

void forget_offer(WrtcConnection& record) {
  std::function<void()> forget =
      record.update([](WrtcConnection::Guarded& guarded) { return std::exchange(guarded.forget_offer, nullptr); });
  if (forget) forget();
}

void close_connection(const WrtcConnection& record) {
  (void)record.platform.commands.push(WrtcCommand{WrtcCommand::Close{}});
}

WrtcConfig configured_wrtc_config() {
  return WrtcConfig{stun_server_urls(),
                    webrtc_loopback_only() ? WrtcInterfaces::LoopbackOnly : WrtcInterfaces::All};
}

}  // namespace quorvel
