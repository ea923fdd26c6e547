#include "app/manager/ws/pairing_refresh.hpp"

#include <gtest/gtest.h>

#include "storage/settings.hpp"
#include "unit/storage/storage_fixture.hpp"

namespace quorvel {
namespace {

class PairingRefreshTest : public testing::StorageTest {
 public:
  void SetUp() override {
    StorageTest::SetUp();
    set_first_start_registry();
    app_ = std::make_unique<App>(opened_.catalogue, "fingerprint", std::nullopt);
  }
  std::unique_ptr<App> app_;
};

TEST_F(PairingRefreshTest, StoresAnEmptyMapOnlyWhenNoneIsStored) {
  ASSERT_TRUE(refresh_device_pairings_now(*app_));
  EXPECT_EQ(load_device_pairings(db), DevicePairingMap{});

  DevicePairingMap stored{{9, DevicePairing{9, testing::at("2024-01-01T00:00:00Z")}}};
  ASSERT_TRUE(store_device_pairings(db, stored));
  ASSERT_TRUE(refresh_device_pairings_now(*app_));
  EXPECT_EQ(load_device_pairings(db), stored);
}

TEST_F(PairingRefreshTest, WritesNothingOnceSignedOut) {
  app_->mark_signed_out();
  auto refreshed = refresh_device_pairings_now(*app_);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind, StorageErrorKind::SignedOut);
  EXPECT_EQ(load_device_pairings(db), std::nullopt);
  EXPECT_FALSE(file_exists(0));
}

}  // namespace
}  // namespace quorvel
