#include "storage/device_pairing.hpp"

#include <fmt/format.h>

#include "storage/settings.hpp"

namespace quorvel {

namespace {

// Loads the map, applies one step to it and stores it whole, all under the
// settings lock; a step that fails stores nothing.
template <class Step>
auto with_pairings(sqlite3* connection, Step step) -> decltype(step(std::declval<DevicePairingMap&>())) {
  auto lock = lock_settings();
  auto stored = read_setting<DevicePairingMap>(connection, SettingKey::DevicePairings);
  if (!stored) return std::unexpected(stored.error());
  DevicePairingMap pairings = stored->value_or(DevicePairingMap{});
  auto result = step(pairings);
  if (!result) return result;
  if (auto written = store_device_pairings(connection, pairings); !written) return std::unexpected(written.error());
  return result;
}

}  // namespace

std::expected<std::optional<DevicePairing>, StorageError> get_device_pairing(sqlite3* connection,
                                                                              std::uint64_t peer_id) {
  auto lock = lock_settings();
  auto stored = read_setting<DevicePairingMap>(connection, SettingKey::DevicePairings);
  if (!stored) return std::unexpected(stored.error());
  // A look-up writes only the empty map of a folder that has none: any peer
  // may ask for its pairing as often as it likes.
  if (!*stored) {
    if (auto written = store_device_pairings(connection, DevicePairingMap{}); !written) {
      return std::unexpected(written.error());
    }
    return std::optional<DevicePairing>();
  }
  auto found = (*stored)->find(peer_id);
  if (found == (*stored)->end()) return std::optional<DevicePairing>();
  return std::optional<DevicePairing>(found->second);
}

std::expected<DevicePairing, StorageError> add_device_pairing(sqlite3* connection, DevicePairing pairing) {
  return with_pairings(connection, [&](DevicePairingMap& pairings) -> std::expected<DevicePairing, StorageError> {
    if (!pairings.emplace(pairing.peer_id, pairing).second) {
      return std::unexpected(
          StorageError{StorageErrorKind::Refused,
                       fmt::format("[device_pair] A pairing with device {} already exists.", pairing.peer_id)});
    }
    return pairing;
  });
}

std::expected<void, StorageError> set_pairing_last_sync_date(sqlite3* connection, std::uint64_t peer_id,
                                                             std::optional<DateTime> date) {
  return with_pairings(connection, [&](DevicePairingMap& pairings) -> std::expected<void, StorageError> {
    auto found = pairings.find(peer_id);
    if (found == pairings.end()) {
      return std::unexpected(
          StorageError{StorageErrorKind::Missing, "[device_pair] Failed to retrieve pairing to *set* last sync date."});
    }
    found->second.last_sync_date = date;
    return {};
  });
}

std::expected<DevicePairingMap, StorageError> list_device_pairings(sqlite3* connection) {
  return with_pairings(connection, [](DevicePairingMap& pairings) -> std::expected<DevicePairingMap, StorageError> {
    return pairings;
  });
}

bool store_pairing_sync_date(sqlite3* connection, std::uint64_t peer_id, std::optional<DateTime> date,
                             WhenUnpaired unpaired) {
  auto settings = lock_settings();
  auto pairing = get_device_pairing(connection, peer_id);
  if (!pairing) return false;
  if (*pairing) {
    (void)set_pairing_last_sync_date(connection, peer_id, date);
  } else if (unpaired == WhenUnpaired::Pair) {
    (void)add_device_pairing(connection, DevicePairing{peer_id, date});
  }
  return true;
}

}  // namespace quorvel
