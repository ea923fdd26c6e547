#include "app/manager/ws/peer_links.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ShouldOfferConnection, OnlyAvailableDevicesNotYetConnected) {
  const std::vector<std::uint64_t> connected{7};
  struct Case {
    std::uint64_t device_id;
    DeviceStatus status;
    bool expected;
  };
  const Case cases[] = {
      {7, DeviceStatus::Available, false},
      {8, DeviceStatus::Available, true},
      {9, DeviceStatus::Status1, false},
      {10, DeviceStatus::Status0, false},
  };
  for (const Case& c : cases) {
    DeviceRecord record;
    record.device_id = c.device_id;
    record.status = c.status;
    EXPECT_EQ(should_offer_connection(record, connected), c.expected) << c.device_id;
  }
}

}  // namespace
}  // namespace quorvel
