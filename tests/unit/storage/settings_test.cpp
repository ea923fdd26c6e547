#include "storage/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "db/sync.hpp"
#include "unit/storage/storage_fixture.hpp"

namespace quorvel {
namespace {

// Settings on a data folder brought up as the application starts it.
class SettingsTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(start_storage(opened_));
  }

  std::expected<void, StorageError> restart() {
    close();
    reset_type_id_registry_for_testing();
    open_fresh();
    return start_storage(opened_);
  }

  std::size_t block_rows(std::uint32_t id) { return select_blocks(db, BlockFilter::ById, id).size(); }

  // A key map and value blocks laid out by hand in the running catalogue.
  void put_block(std::uint32_t id, const Bytes& content) {
    if (!get_block(db, id)) {
      ASSERT_TRUE(create_block(db, id, content, 0, DateTime::now()));
    } else {
      ASSERT_TRUE(update_block_bytes(db, *get_block(db, id), content, 0, DateTime::now()));
    }
  }
};

TEST_F(SettingsTest, TheFirstLoadCreatesTheKeyMapAndAnEmptyValueBlockButNoHead) {
  EXPECT_EQ(load_account_token(db), std::nullopt);
  EXPECT_EQ(file_bytes(11), (Bytes{0x01, 0x00, 0xAD, 0x02}));
  EXPECT_EQ(file_bytes(301), Bytes{});
  EXPECT_EQ(block_rows(301), 1u);
  EXPECT_FALSE(file_exists(0));

  // A second load finds the same blocks and creates nothing.
  EXPECT_EQ(load_account_token(db), std::nullopt);
  EXPECT_EQ(select_blocks(db, BlockFilter::All).size(), 2u);
}

TEST_F(SettingsTest, AStoredTokenSurvivesARestartAndTheStoreRewritesTheHead) {
  const Bytes token = testing::bytes_of("secret-token");
  ASSERT_TRUE(store_account_token(db, token));
  Bytes expected{0x01, 0x0C};
  expected.insert(expected.end(), token.begin(), token.end());
  EXPECT_EQ(file_bytes(301), expected);
  // The token's file is its owner's alone.
  EXPECT_EQ(std::filesystem::status(file_path(301)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto head = read_head_block_index();
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->index.blocks.size(), 2u);

  ASSERT_TRUE(restart());
  EXPECT_EQ(load_account_token(db), token);

  // An empty token is a present one; storing none clears it.
  ASSERT_TRUE(store_account_token(db, Bytes{}));
  EXPECT_EQ(file_bytes(301), (Bytes{0x01, 0x00}));
  EXPECT_EQ(load_account_token(db), Bytes{});
  ASSERT_TRUE(store_account_token(db, std::nullopt));
  EXPECT_EQ(file_bytes(301), (Bytes{0x00}));
  EXPECT_EQ(load_account_token(db), std::nullopt);
}

TEST_F(SettingsTest, LoadingASecondKeyAddsItToTheMapWithoutTouchingTheHead) {
  ASSERT_TRUE(store_account_token(db, Bytes{7}));
  const auto head_before = file_bytes(0);
  EXPECT_EQ(load_device_pairings(db), std::nullopt);
  EXPECT_EQ(file_bytes(11), (Bytes{0x02, 0x00, 0xAD, 0x02, 0x01, 0xAE, 0x02}));
  EXPECT_EQ(file_bytes(0), head_before);
  EXPECT_EQ(load_account_token(db), Bytes{7});
}

TEST_F(SettingsTest, EmptyOrDamagedValuesReadAsNone) {
  ASSERT_EQ(load_account_token(db), std::nullopt);  // lays out the key map and block 301
  struct Case {
    const char* name;
    Bytes content;
    std::optional<Bytes> expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"no value", {0x00}, std::nullopt},
      {"unknown tag", {0x02, 0x01, 0x41}, std::nullopt},
      {"shorter than announced", {0x01, 0x05, 0x41}, std::nullopt},
      {"bytes after the value", {0x01, 0x01, 0x41, 0xFF}, Bytes{0x41}},
  };
  for (const Case& c : cases) {
    put_block(301, c.content);
    EXPECT_EQ(load_account_token(db), c.expected) << c.name;
  }
}

TEST_F(SettingsTest, AKeyNamedTwiceUsesTheLaterBlock) {
  put_block(301, {0x01, 0x01, 0x41});
  put_block(302, {0x01, 0x01, 0x42});
  put_block(11, {0x02, 0x00, 0xAD, 0x02, 0x00, 0xAE, 0x02});
  EXPECT_EQ(load_account_token(db), Bytes{0x42});
}

TEST_F(SettingsTest, ADamagedOrVanishedKeyMapIsRewrittenInPlace) {
  id_allocator().set_next_id(kTypeIdBlocks, 400);
  for (const Bytes& damaged : {Bytes{0x05}, Bytes{0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    put_block(11, damaged);
    auto opened = open_setting_block(db, SettingKey::AccountToken);
    ASSERT_TRUE(opened);
    EXPECT_EQ(block_rows(11), 1u);
    EXPECT_EQ(decode_compact<SettingKeyMap>(file_bytes(11).value()), (SettingKeyMap{{0, opened->id}}));
  }
  std::filesystem::remove(file_path(11));
  auto opened = open_setting_block(db, SettingKey::AccountToken);
  ASSERT_TRUE(opened);
  EXPECT_EQ(decode_compact<SettingKeyMap>(file_bytes(11).value()), (SettingKeyMap{{0, opened->id}}));
}

TEST_F(SettingsTest, AKeyWhoseBlockHasNoRowGetsAFreshOne) {
  put_block(11, {0x01, 0x00, 0xE7, 0x07});  // AccountToken -> 999, which has no row
  auto opened = open_setting_block(db, SettingKey::AccountToken);
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->id, 999u);
  ASSERT_TRUE(store_account_token(db, Bytes{1}));
  EXPECT_EQ(load_account_token(db), Bytes{1});
}

TEST_F(SettingsTest, AKeyMapThatCannotBeReadIsAFailureAndStaysAsItWas) {
  ASSERT_TRUE(store_account_token(db, Bytes{1}));
  std::filesystem::remove(file_path(11));
  std::filesystem::create_directories(file_path(11));
  auto opened = open_setting_block(db, SettingKey::DevicePairings);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StorageErrorKind::Unreadable);
  EXPECT_FALSE(store_device_pairings(db, DevicePairingMap{}));
  EXPECT_EQ(load_account_token(db), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(file_path(11)));
}

TEST_F(SettingsTest, AFolderEmptiedUnderARunningCatalogueTakesANewToken) {
  ASSERT_TRUE(store_account_token(db, Bytes{1}));
  ASSERT_TRUE(store_device_pairings(db, DevicePairingMap{{7, DevicePairing{7, std::nullopt}}}));
  // What a sign-out leaves: every block file and the head gone, every row kept.
  for (const Block& block : select_blocks(db, BlockFilter::All)) std::filesystem::remove(file_path(block.id));
  std::filesystem::remove(file_path(0));
  EXPECT_EQ(load_account_token(db), std::nullopt);
  ASSERT_TRUE(store_account_token(db, Bytes{2}));
  EXPECT_EQ(load_account_token(db), Bytes{2});
  ASSERT_TRUE(restart());
  EXPECT_EQ(load_account_token(db), Bytes{2});
}

}  // namespace
}  // namespace quorvel
