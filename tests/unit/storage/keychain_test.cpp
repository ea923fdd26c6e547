#include "storage/keychain.hpp"

#include <gtest/gtest.h>

#include "unit/db/catalogue_fixture.hpp"

namespace quorvel {
namespace {

using KeychainTest = testing::CatalogueTest;

Key sample_key(std::optional<std::string> password) {
  Key key;
  key.id = 4;
  key.created_at = parse_rfc3339("2024-01-01T00:00:00Z").value();
  key.display_name = "Family";
  key.cipher_test_data = Bytes{0xAA, 0xBB};
  key.in_memory_password = std::move(password);
  return key;
}

TEST(KeyRecord, ThePasswordIsNeitherStoredNorPrinted) {
  const Key key = sample_key("secret");
  const std::string_view date = "2024-01-01T00:00:00Z";
  Bytes stored = {0x04, 0x14};
  stored.insert(stored.end(), date.begin(), date.end());
  for (std::uint8_t b : Bytes{0x06, 'F', 'a', 'm', 'i', 'l', 'y', 0x02, 0xAA, 0xBB}) stored.push_back(b);
  EXPECT_EQ(encode_compact(key), stored);

  auto read = decode_compact<Key>(stored);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->id, 4u);
  EXPECT_EQ(read->display_name, "Family");
  EXPECT_EQ(read->cipher_test_data, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(read->in_memory_password, std::nullopt);

  const std::string printed = debug_value(key);
  EXPECT_EQ(printed.find("secret"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("in_memory_password"), std::string::npos) << printed;
}

TEST_F(KeychainTest, TheRowHoldsEveryFieldAndASecondInsertReplacesIt) {
  ASSERT_TRUE(insert_key_row(db, sample_key(std::nullopt)));
  const std::string select =
      "SELECT id, created_at, display_name, cipher_test_data, in_memory_password FROM keys ORDER BY id;";
  auto rows = run(select);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].values, (std::vector<SqlValue>{SqlValue::id(4), SqlValue::integer(1'704'067'200),
                                                   SqlValue::text("Family"), SqlValue::bytes(Bytes{0xAA, 0xBB}),
                                                   SqlValue::null()}));

  Key renamed = sample_key("open sesame");
  renamed.display_name = "Work";
  ASSERT_TRUE(insert_key_row(db, renamed));
  rows = run(select);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(2), SqlValue::text("Work"));
  // Kept in the in-memory catalogue only, for as long as the process runs.
  EXPECT_EQ(rows[0].at(4), SqlValue::text("open sesame"));
}

}  // namespace
}  // namespace quorvel
