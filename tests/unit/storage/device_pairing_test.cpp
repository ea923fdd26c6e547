#include "storage/device_pairing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "db/sync.hpp"
#include "storage/settings.hpp"
#include "unit/storage/storage_fixture.hpp"

namespace quorvel {
namespace {

// On a first start the token takes block 301 and the pairings block 302.
class DevicePairingTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_TRUE(start_storage(opened_));
    ASSERT_TRUE(store_account_token(db, Bytes{1}));
  }

  std::optional<Bytes> stored_pairings() { return file_bytes(302); }

  static Bytes with_date(Bytes prefix) {
    prefix.push_back(0x14);
    for (char c : std::string_view("2024-05-06T07:08:09Z")) prefix.push_back(static_cast<std::uint8_t>(c));
    return prefix;
  }
};

TEST_F(DevicePairingTest, ALookupOnANewFolderFindsNoneAndStoresTheEmptyMap) {
  auto found = get_device_pairing(db, 7);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_EQ(stored_pairings(), (Bytes{0x01, 0x00}));
}

TEST_F(DevicePairingTest, ALookupInAStoredMapWritesNothing) {
  ASSERT_TRUE(add_device_pairing(db, DevicePairing{9, std::nullopt}));
  // Written back, the files would carry a new time.
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (std::uint32_t id : {0u, 302u}) std::filesystem::last_write_time(file_path(id), long_ago);
  EXPECT_EQ(get_device_pairing(db, 9).value(), (DevicePairing{9, std::nullopt}));
  EXPECT_EQ(get_device_pairing(db, 7).value(), std::nullopt);
  for (std::uint32_t id : {0u, 302u}) EXPECT_EQ(std::filesystem::last_write_time(file_path(id)), long_ago) << id;
}

TEST_F(DevicePairingTest, APairingIsAddedThenItsDateSetAndCleared) {
  auto added = add_device_pairing(db, DevicePairing{7, std::nullopt});
  ASSERT_TRUE(added);
  EXPECT_EQ(stored_pairings(), (Bytes{0x01, 0x01, 0x07, 0x07, 0x00}));
  // A pairing without a date is not the same as no pairing.
  EXPECT_EQ(get_device_pairing(db, 7).value(), (DevicePairing{7, std::nullopt}));

  const DateTime date = testing::at("2024-05-06T07:08:09Z");
  ASSERT_TRUE(set_pairing_last_sync_date(db, 7, date));
  EXPECT_EQ(get_device_pairing(db, 7).value(), (DevicePairing{7, date}));
  EXPECT_EQ(stored_pairings(), with_date({0x01, 0x01, 0x07, 0x07, 0x01}));

  ASSERT_TRUE(set_pairing_last_sync_date(db, 7, std::nullopt));
  EXPECT_EQ(get_device_pairing(db, 7).value(), (DevicePairing{7, std::nullopt}));
}

TEST_F(DevicePairingTest, FailedChangesStoreNothing) {
  const DateTime date = testing::at("2024-05-06T07:08:09Z");
  ASSERT_TRUE(add_device_pairing(db, DevicePairing{7, date}));
  const auto before = stored_pairings();

  auto again = add_device_pairing(db, DevicePairing{7, std::nullopt});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StorageErrorKind::Refused);
  EXPECT_EQ(stored_pairings(), before);

  auto missing = set_pairing_last_sync_date(db, 8, date);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (StorageError{StorageErrorKind::Missing,
                                            "[device_pair] Failed to retrieve pairing to *set* last sync date."}));
  EXPECT_EQ(stored_pairings(), before);
  EXPECT_EQ(get_device_pairing(db, 7).value(), (DevicePairing{7, date}));
}

TEST_F(DevicePairingTest, ListingReturnsEveryPairingAndKeepsTheStoredMap) {
  ASSERT_TRUE(add_device_pairing(db, DevicePairing{9, std::nullopt}));
  ASSERT_TRUE(add_device_pairing(db, DevicePairing{300, testing::at("2024-05-06T07:08:09Z")}));
  const auto before = stored_pairings();
  auto listed = list_device_pairings(db);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (DevicePairingMap{{9, DevicePairing{9, std::nullopt}},
                                       {300, DevicePairing{300, testing::at("2024-05-06T07:08:09Z")}}}));
  EXPECT_EQ(stored_pairings(), before);
}

TEST_F(DevicePairingTest, AddsFromSeveralThreadsAllSurvive) {
  constexpr std::uint64_t kThreads = 8;
  constexpr std::uint64_t kEach = 5;
  std::vector<std::thread> threads;
  for (std::uint64_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (std::uint64_t i = 0; i < kEach; ++i) {
        const std::uint64_t peer = 1000 + t * kEach + i;
        EXPECT_TRUE(add_device_pairing(db, DevicePairing{peer, std::nullopt}));
        EXPECT_TRUE(set_pairing_last_sync_date(db, peer, DateTime::from_unix(static_cast<std::int64_t>(peer))));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto listed = list_device_pairings(db);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), kThreads * kEach);
  for (const auto& [peer, pairing] : *listed) {
    EXPECT_EQ(pairing.last_sync_date, DateTime::from_unix(static_cast<std::int64_t>(peer)));
  }
}

TEST_F(DevicePairingTest, DamagedPairingsAreReplacedButUnreadableOnesAreKept) {
  ASSERT_TRUE(add_device_pairing(db, DevicePairing{7, std::nullopt}));
  write_file(302, {0x01, 0x03});
  ASSERT_TRUE(add_device_pairing(db, DevicePairing{8, std::nullopt}));
  EXPECT_EQ(stored_pairings(), (Bytes{0x01, 0x01, 0x08, 0x08, 0x00}));

  // A value that cannot be read just now stops every operation, storing nothing.
  std::filesystem::remove(file_path(302));
  std::filesystem::create_directories(file_path(302));
  EXPECT_FALSE(get_device_pairing(db, 8));
  EXPECT_FALSE(add_device_pairing(db, DevicePairing{9, std::nullopt}));
  EXPECT_TRUE(std::filesystem::is_directory(file_path(302)));
}

}  // namespace
}  // namespace quorvel
