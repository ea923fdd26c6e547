#include "storage/keychain.hpp"

namespace quorvel {

namespace {

constexpr std::string_view kInsertKey =
    "INSERT OR REPLACE INTO keys(\n"
    "\t\t\t\t\t\tid,\n"
    "\t\t\t\t\t\tcreated_at,\n"
    "\t\t\t\t\t\tdisplay_name,\n"
    "\t\t\t\t\t\tcipher_test_data,\n"
    "\t\t\t\t\t\tin_memory_password\n"
    "\t\t\t\t\t) VALUES (?1, ?2, ?3, ?4, ?5);\n"
    "\t\t\t\t\t";

}  // namespace

std::expected<void, SqlError> insert_key_row(sqlite3* connection, const Key& key) {
  auto result = execute_statement(
      connection, kInsertKey,
      {SqlValue::id(key.id), SqlValue::date_time(key.created_at), SqlValue::text(key.display_name),
       SqlValue::bytes(key.cipher_test_data),
       key.in_memory_password ? SqlValue::text(*key.in_memory_password) : SqlValue::null()});
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

}  // namespace quorvel
