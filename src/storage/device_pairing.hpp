#pragma once
// Pairings with the other devices of the account: which devices this one has
// exchanged catalogues with, and when it last did. The whole map is one
// setting, loaded, changed and stored whole by every operation.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>

#include "encoding/compact.hpp"
#include "encoding/date_time.hpp"
#include "storage/block.hpp"

namespace quorvel {

struct DevicePairing {
  std::uint64_t peer_id = 0;
  // Absent until a synchronisation has been recorded.
  std::optional<DateTime> last_sync_date;

  QUORVEL_RECORD(DevicePairing, peer_id, last_sync_date)
};

// Each pairing under its own `peer_id`.
using DevicePairingMap = std::map<std::uint64_t, DevicePairing>;

// The operations below are serialised against each other and against every
// other settings operation, so that two changes at once cannot lose one
// another. A pairing map that cannot be read just now (not a damaged one) is
// a failure: storing over it would drop every pairing it holds.

// The device's pairing, whose date may itself be absent; none when the device
// has no pairing.
std::expected<std::optional<DevicePairing>, StorageError> get_device_pairing(sqlite3* connection,
                                                                              std::uint64_t peer_id);

// Fails, storing nothing, when the device already has a pairing.
std::expected<DevicePairing, StorageError> add_device_pairing(sqlite3* connection, DevicePairing pairing);

// Replaces the pairing's date (none clears it); fails, storing nothing, when
// the device has no pairing.
std::expected<void, StorageError> set_pairing_last_sync_date(sqlite3* connection, std::uint64_t peer_id,
                                                             std::optional<DateTime> date);

std::expected<DevicePairingMap, StorageError> list_device_pairings(sqlite3* connection);

// What storing a sync date does for a device that has no pairing yet.
enum class WhenUnpaired : std::uint8_t { Skip, Pair };

// Stores the date of the device's last sync, the look-up and the change as
// one step, so that two syncs of one device at once leave one pairing with
// the date of the one that ran last. A device without a pairing is paired
// with that date or left alone, as `unpaired` says. False when the pairings
// cannot be read just now; a failed change is not reported.
bool store_pairing_sync_date(sqlite3* connection, std::uint64_t peer_id, std::optional<DateTime> date,
                             WhenUnpaired unpaired);

}  // namespace quorvel
