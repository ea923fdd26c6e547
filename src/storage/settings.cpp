#include "storage/settings.hpp"

#include <fmt/format.h>

#include "db/pdb.hpp"

namespace quorvel {

namespace {

constexpr std::uint16_t kSettingsModelVersion = 0;

std::uint32_t key_number(SettingKey key) { return static_cast<std::uint32_t>(key); }

// The key map as stored; none when its file is gone or its bytes do not
// decode, a failure when the file is there but cannot be read.
std::expected<std::optional<SettingKeyMap>, StorageError> read_key_map(const Block& map_block) {
  auto bytes = read_block_bytes(map_block);
  if (!bytes) {
    if (bytes.error().failure == BlockReadFailure::Unreadable) {
      return std::unexpected(StorageError{
          StorageErrorKind::Unreadable,
          fmt::format("[settings] the settings key map cannot be read: {}", bytes.error().cause.message()),
          bytes.error().cause});
    }
    return std::optional<SettingKeyMap>();
  }
  auto map = decode_compact<SettingKeyMap>(*bytes);
  if (!map) return std::optional<SettingKeyMap>();
  return std::optional<SettingKeyMap>(std::move(*map));
}

// Writes the key map into its block, in place when the block has a row.
std::expected<void, StorageError> write_key_map(sqlite3* connection, std::uint32_t map_id, const SettingKeyMap& map) {
  const Bytes encoded = encode_compact(map);
  const DateTime now = DateTime::now();
  if (std::optional<Block> map_block = get_block(connection, map_id)) {
    return update_block_bytes(connection, *map_block, encoded, kSettingsModelVersion, now);
  }
  auto created = create_block(connection, map_id, encoded, kSettingsModelVersion, now);
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace

std::unique_lock<std::recursive_mutex> lock_settings() {
  static std::recursive_mutex mutex;
  return std::unique_lock(mutex);
}

std::expected<Block, StorageError> open_setting_block(sqlite3* connection, SettingKey key) {
  auto lock = lock_settings();
  const std::uint32_t map_id = registered_block_id_settings();
  SettingKeyMap map;
  if (std::optional<Block> map_block = get_block(connection, map_id)) {
    auto stored = read_key_map(*map_block);
    if (!stored) return std::unexpected(stored.error());
    // A map that is gone or damaged is rebuilt below and written over it.
    if (*stored) map = std::move(**stored);
  } else {
    auto created = create_block(connection, map_id, encode_compact(map), kSettingsModelVersion, DateTime::now());
    if (!created) return std::unexpected(created.error());
  }

  if (auto entry = map.find(key_number(key)); entry != map.end()) {
    if (std::optional<Block> value_block = get_block(connection, entry->second)) return std::move(*value_block);
    // The entry names a block that has no row any more: the key gets a new one.
  }
  auto value_block = create_block_with_bytes(connection, Bytes{});
  if (!value_block) return std::unexpected(value_block.error());
  map.insert_or_assign(key_number(key), value_block->id);
  if (auto written = write_key_map(connection, map_id, map); !written) return std::unexpected(written.error());
  return std::move(*value_block);
}

template <class T>
std::expected<std::optional<T>, StorageError> read_setting(sqlite3* connection, SettingKey key) {
  auto lock = lock_settings();
  auto value_block = open_setting_block(connection, key);
  if (!value_block) return std::unexpected(value_block.error());
  auto bytes = read_block_bytes(*value_block);
  if (!bytes) {
    if (bytes.error().failure == BlockReadFailure::Unreadable) {
      return std::unexpected(StorageError{StorageErrorKind::Unreadable,
                                          fmt::format("[settings] the value of setting {} cannot be read: {}",
                                                      key_number(key), bytes.error().cause.message()),
                                          bytes.error().cause});
    }
    return std::optional<T>();
  }
  // Empty, a tag other than 0 and 1, or a value that does not decode: none.
  auto value = decode_compact<std::optional<T>>(*bytes);
  if (!value) return std::optional<T>();
  return std::move(*value);
}

template <class T>
std::optional<T> load_setting(sqlite3* connection, SettingKey key) {
  auto value = read_setting<T>(connection, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

template <class T>
std::expected<void, StorageError> store_setting(sqlite3* connection, SettingKey key, const std::optional<T>& value) {
  auto lock = lock_settings();
  auto value_block = open_setting_block(connection, key);
  if (!value_block) return std::unexpected(value_block.error());
  if (auto updated =
          update_block_bytes(connection, *value_block, encode_compact(value), kSettingsModelVersion, DateTime::now());
      !updated) {
    return updated;
  }
  return write_head_block_index(connection);
}

template std::expected<std::optional<Bytes>, StorageError> read_setting<Bytes>(sqlite3*, SettingKey);
template std::optional<Bytes> load_setting<Bytes>(sqlite3*, SettingKey);
template std::expected<void, StorageError> store_setting<Bytes>(sqlite3*, SettingKey, const std::optional<Bytes>&);
template std::expected<std::optional<DevicePairingMap>, StorageError> read_setting<DevicePairingMap>(sqlite3*,
                                                                                                    SettingKey);
template std::optional<DevicePairingMap> load_setting<DevicePairingMap>(sqlite3*, SettingKey);
template std::expected<void, StorageError> store_setting<DevicePairingMap>(sqlite3*, SettingKey,
                                                                           const std::optional<DevicePairingMap>&);

std::optional<Bytes> load_account_token(sqlite3* connection) {
  return load_setting<Bytes>(connection, SettingKey::AccountToken);
}

std::expected<void, StorageError> store_account_token(sqlite3* connection, const std::optional<Bytes>& token) {
  return store_setting(connection, SettingKey::AccountToken, token);
}

std::optional<DevicePairingMap> load_device_pairings(sqlite3* connection) {
  return load_setting<DevicePairingMap>(connection, SettingKey::DevicePairings);
}

std::expected<void, StorageError> store_device_pairings(sqlite3* connection,
                                                        const std::optional<DevicePairingMap>& pairings) {
  return store_setting(connection, SettingKey::DevicePairings, pairings);
}

}  // namespace quorvel
