#pragma once
// A fresh catalogue of its own for each test, closed again afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>

#include "db/sql.hpp"

namespace quorvel {

inline void PrintTo(const SqlValue& value, std::ostream* out) { *out << debug_string(value); }

}  // namespace quorvel

namespace quorvel::testing {

class CatalogueTest : public ::testing::Test {
 public:
  void SetUp() override {
    static std::atomic<int> counter{0};
    opened_ = open_private_catalogue("catalogue_test_" + std::to_string(counter++));
    db = opened_.catalogue.connection;
  }
  void TearDown() override { sqlite3_close_v2(db); }

  // Runs a statement that the test expects to succeed.
  std::vector<SqlRow> run(std::string_view statement, const std::vector<SqlValue>& parameters = {}) {
    auto result = execute_statement(db, statement, parameters);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message) << " in " << statement;
    return result ? *result : std::vector<SqlRow>{};
  }

  // A blocks row for media rows to refer to.
  void add_block(std::uint32_t id) {
    run("INSERT INTO blocks(id, reserved_bits, last_modified_date, stored_byte_length) VALUES (?1, 0, 0, 0);",
        {SqlValue::id(id)});
  }

  OpenedCatalogue opened_;
  sqlite3* db = nullptr;
};

}  // namespace quorvel::testing
