#pragma once
// Keys of the keychain: only ever loaded from their stored list.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/sql.hpp"
#include "encoding/compact.hpp"
#include "encoding/date_time.hpp"

namespace quorvel {

struct Key {
  static constexpr std::uint16_t type_id = 5;
  static constexpr std::string_view type_name = "quorvel::storage::keychain::Key";

  std::uint32_t id = 0;
  DateTime created_at;
  std::string display_name;
  Bytes cipher_test_data;
  // Held in memory only: it is neither stored nor printed, which is why the
  // record's field list leaves it out.
  std::optional<std::string> in_memory_password;

  QUORVEL_RECORD(Key, id, created_at, display_name, cipher_test_data)
};

// Writes the key's row, replacing a row of the same id.
std::expected<void, SqlError> insert_key_row(sqlite3* connection, const Key& key);

}  // namespace quorvel
