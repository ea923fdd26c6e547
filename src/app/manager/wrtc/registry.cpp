#include "app/manager/wrtc/registry.hpp"

#include <algorithm>
#include <mutex>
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
  std::lock_guard guard(counts_->mutex);
  --counts_->total;
  if (!listed_) --counts_->unlisted;
  counts_.reset();
}

WrtcConnection::~WrtcConnection() {
  if (keepalive_task) keepalive_task->abort();
}

std::shared_ptr<WrtcConnection> WrtcManager::find_connection(std::uint64_t peer_id) const {
  std::shared_lock registry(connections_lock);
  auto found = connections.find(peer_id);
  if (found == connections.end()) return nullptr;
  return found->second;
}

std::vector<std::uint64_t> WrtcManager::collect_connected_peer_ids() const {
  std::vector<std::uint64_t> ids;
  std::shared_lock registry(connections_lock);
  for (const auto& [peer_id, record] : connections) {
    std::shared_lock guard(record->lock);
    if (record->state == WrtcConnectionState::Connected) ids.push_back(peer_id);
  }
  return ids;
}

void WrtcManager::register_connection(std::uint64_t peer_id, std::shared_ptr<WrtcConnection> record) {
  std::shared_ptr<WrtcConnection> replaced;
  {
    std::unique_lock registry(connections_lock);
    auto [slot, inserted] = connections.try_emplace(peer_id, record);
    if (!inserted) replaced = std::exchange(slot->second, std::move(record));
  }
  // The earlier connection's remote candidates mean nothing to the new one.
  {
    std::unique_lock pending(pending_ice_candidates_lock);
    auto found = pending_ice_candidates.find(peer_id);
    if (found != pending_ice_candidates.end()) {
      std::erase_if(found->second, [](const PendingIceCandidate& entry) { return !entry.local; });
      if (found->second.empty()) pending_ice_candidates.erase(found);
    }
  }
  if (replaced) forget_offer(*replaced);
  // The replaced record goes here, with no lock held, once nobody else holds it.
  replaced.reset();
}

std::shared_ptr<WrtcConnection> WrtcManager::remove_connection(std::uint64_t peer_id) {
  std::unique_lock registry(connections_lock);
  auto found = connections.find(peer_id);
  if (found == connections.end()) return nullptr;
  std::shared_ptr<WrtcConnection> removed = std::move(found->second);
  connections.erase(found);
  return removed;
}

void WrtcManager::mark_connection_dead(std::uint64_t peer_id) {
  // The binding's lock comes before the registry's, and a connection event
  // holds it while it looks the peer up: it is taken only once the record is
  // out of the registry and no other lock is held.
  std::shared_ptr<WrtcConnection> removed = remove_connection(peer_id);
  if (!removed) return;
  forget_offer(*removed);
  if (removed->platform.peer_binding) removed->platform.peer_binding->clear();
  std::unique_lock guard(removed->lock);
  close_connection(*removed);
}

void WrtcManager::queue_pending_ice_candidate(std::uint64_t peer_id, PendingIceCandidate entry) {
  std::unique_lock pending(pending_ice_candidates_lock);
  std::vector<PendingIceCandidate>& list = pending_ice_candidates[peer_id];
  if (!entry.local) {
    auto remote = std::count_if(list.begin(), list.end(), [](const PendingIceCandidate& e) { return !e.local; });
    if (static_cast<std::size_t>(remote) >= kMaxRemoteCandidates) return;
  }
  list.push_back(std::move(entry));
}

std::vector<PendingIceCandidate> WrtcManager::take_pending_ice_candidates(std::uint64_t peer_id) {
  std::unique_lock pending(pending_ice_candidates_lock);
  auto found = pending_ice_candidates.find(peer_id);
  if (found == pending_ice_candidates.end()) return {};
  std::vector<PendingIceCandidate> taken = std::move(found->second);
  // Every device id the server relays for would otherwise leave an entry.
  pending_ice_candidates.erase(found);
  return taken;
}

std::optional<OpeningSlot> WrtcManager::reserve_opening(bool listed) {
  std::lock_guard guard(opening_counts->mutex);
  if (opening_counts->total >= kMaxOpeningConnections) return std::nullopt;
  if (!listed && opening_counts->unlisted >= kMaxOpeningUnlistedConnections) return std::nullopt;
  ++opening_counts->total;
  if (!listed) ++opening_counts->unlisted;
  return OpeningSlot(opening_counts, listed);
}

std::shared_ptr<AsyncMutex> WrtcManager::handshake_lock(std::uint64_t peer_id) {
  std::lock_guard guard(handshake_locks_lock);
  auto found = handshake_locks.find(peer_id);
  if (found != handshake_locks.end()) return found->second;
  // Every device id the server relays an offer for would otherwise leave a
  // lock behind: the ones nobody holds go, under this lock no one can take
  // them meanwhile.
  std::erase_if(handshake_locks, [](const auto& entry) { return entry.second.use_count() == 1; });
  return handshake_locks.emplace(peer_id, std::make_shared<AsyncMutex>()).first->second;
}

bool WrtcManager::is_own_device(std::uint64_t peer_id) const {
  std::lock_guard guard(own_device_ids_lock);
  return std::find(own_device_ids.begin(), own_device_ids.end(), peer_id) != own_device_ids.end();
}

void WrtcManager::add_own_device(std::uint64_t peer_id) {
  std::lock_guard guard(own_device_ids_lock);
  if (std::find(own_device_ids.begin(), own_device_ids.end(), peer_id) == own_device_ids.end()) {
    own_device_ids.push_back(peer_id);
  }
}

WrtcManager& wrtc_manager() {
  static WrtcManager* const manager = new WrtcManager();
  return *manager;
}

void forget_offer(WrtcConnection& record) {
  std::function<void()> forget;
  {
    std::unique_lock guard(record.lock);
    forget = std::exchange(record.forget_offer, nullptr);
  }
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
