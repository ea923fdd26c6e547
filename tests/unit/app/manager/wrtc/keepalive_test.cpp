#include "app/manager/wrtc/keepalive.hpp"

#include <gtest/gtest.h>

#include "platform/linux/runtime.hpp"

namespace quorvel {
namespace {

DateTime at(std::int64_t seconds, std::uint32_t nanoseconds = 0) {
  return DateTime::from_unix(1'700'000'000 + seconds, nanoseconds);
}

TEST(Keepalive, DecidesByTheStampsWithStrictLimits) {
  using A = KeepaliveAction;
  struct Case {
    const char* name;
    std::optional<DateTime> sent, received;
    DateTime now;
    A action;
  };
  const Case cases[] = {
      {"neither stamp", std::nullopt, std::nullopt, at(0), A::Ping},
      {"only sent", at(0), std::nullopt, at(1000), A::Nothing},
      {"only received", std::nullopt, at(0), at(1000), A::Nothing},
      {"gap 120.001 s", at(120), at(-1, 999'000'000), at(121), A::Dead},
      {"gap exactly 120 s, recent", at(120), at(0), at(121), A::Nothing},
      {"gap exactly 120 s, idle", at(120), at(0), at(151), A::Ping},
      {"gap 121 s, later one recent", at(0), at(121), at(121), A::Dead},
      {"10 s apart, 31 s idle", at(0), at(10), at(41), A::Ping},
      {"10 s apart, 30 s idle", at(0), at(10), at(40), A::Nothing},
      {"30 s and 1 ns idle", at(10), at(10), at(40, 1), A::Ping},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keepalive_action(c.sent, c.received, c.now), c.action) << c.name;
  }
}

TEST(Keepalive, PingsConnectedRecordsOnlyAndClosesDeadOnes) {
  Runtime runtime(2);
  WrtcManager registry;
  std::vector<Bytes> relayed;
  registry.relay = [&](std::uint64_t, Bytes payload) {
    relayed.push_back(std::move(payload));
    return false;
  };
  registry.clock = [] { return at(500); };
  int device_lists = 0;
  registry.request_device_list = [&] { ++device_lists; };
  PlatformWrtcConnection platform;
  platform.peer_binding = std::make_shared<PeerBinding>(3);
  auto record = std::make_shared<WrtcConnection>(platform, WrtcConnectionState::Answering);
  registry.register_connection(3, record);

  runtime.block_on(keepalive_peer(registry, 3));
  runtime.block_on(keepalive_peer(registry, 4));
  EXPECT_TRUE(relayed.empty());

  record->set_state(WrtcConnectionState::Connected);
  runtime.block_on(keepalive_peer(registry, 3));
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(decode_peer_message(relayed[0]), PeerMessage{PeerMessage::Ping{}});

  record->update([](WrtcConnection::Guarded& guarded) {
    guarded.last_sent = at(0);
    guarded.last_received = at(300);
  });
  runtime.block_on(keepalive_peer(registry, 3));
  EXPECT_EQ(record->state(), WrtcConnectionState::Dead);
  EXPECT_EQ(registry.find_connection(3), nullptr);
  EXPECT_EQ(device_lists, 1);
  EXPECT_FALSE(platform.peer_binding->current().has_value());
  EXPECT_EQ(relayed.size(), 1u);
  runtime.block_on(keepalive_peer(registry, 3));
  EXPECT_EQ(relayed.size(), 1u);
}

}  // namespace
}  // namespace quorvel
