#pragma once
// Settings: the persistent values that are not media records, the account's
// credential token and the device pairings. Each setting has a value block
// holding its whole value; the key map, the registry's settings block, tells
// which value block belongs to which setting.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "encoding/compact.hpp"
#include "storage/block.hpp"
#include "storage/device_pairing.hpp"

namespace quorvel {

enum class SettingKey : std::uint32_t {
  AccountToken = 0,
  DevicePairings = 1,
};

// The key map: setting key number to the block id of its value block.
using SettingKeyMap = std::map<std::uint32_t, std::uint32_t>;

// One process-wide lock serialises every settings operation; an operation
// that loads, changes and stores a setting holds it throughout.
// Taken after the App's data-folder lock and before the head-write lock (the
// order is written beside the data-folder lock in app/app/app.hpp).
std::unique_lock<std::recursive_mutex> lock_settings();

// The key's value block, creating the key map and the value block when they
// are missing. A key map whose file is gone or does not decode is rewritten in
// place; one that exists but cannot be read is a failure, so that the other
// settings' entries are never overwritten.
std::expected<Block, StorageError> open_setting_block(sqlite3* connection, SettingKey key);

// The setting's value; none when it has none or its value is damaged. A value
// block that cannot be read just now is a failure. Never writes the head file.
template <class T>
std::expected<std::optional<T>, StorageError> read_setting(sqlite3* connection, SettingKey key);

// As `read_setting`, with every failure as no value.
template <class T>
std::optional<T> load_setting(sqlite3* connection, SettingKey key);

// Replaces the setting's value (none clears it), then rewrites the head file.
template <class T>
std::expected<void, StorageError> store_setting(sqlite3* connection, SettingKey key, const std::optional<T>& value);

// The credential token: stored as it was issued in a block file open to its
// owner alone, and never printed.
std::optional<Bytes> load_account_token(sqlite3* connection);
std::expected<void, StorageError> store_account_token(sqlite3* connection, const std::optional<Bytes>& token);

std::optional<DevicePairingMap> load_device_pairings(sqlite3* connection);
std::expected<void, StorageError> store_device_pairings(sqlite3* connection,
                                                        const std::optional<DevicePairingMap>& pairings);

}  // namespace quorvel
