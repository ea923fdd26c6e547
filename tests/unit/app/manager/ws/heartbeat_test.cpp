#include "app/manager/ws/heartbeat.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

constexpr std::int64_t kStart = 1'700'000'000;

// An instant `seconds` and `nanoseconds` after a fixed start.
DateTime at(std::int64_t seconds, std::uint32_t nanoseconds = 0) { return {kStart + seconds, nanoseconds}; }

TEST(HeartbeatAction, DecidesFromTheTwoStampsAndNow) {
  using enum HeartbeatAction;
  struct Case {
    const char* what;
    std::optional<DateTime> sent;
    std::optional<DateTime> received;
    DateTime now;
    HeartbeatAction expected;
  };
  const Case cases[] = {
      {"fresh connection", std::nullopt, std::nullopt, at(0), SendHeartbeat},
      {"only received, however old", std::nullopt, at(0), at(10'000), Nothing},
      {"only sent, 30 s ago", at(0), std::nullopt, at(30), Nothing},
      {"only sent, 30 s + 1 ns ago", at(0), std::nullopt, at(30, 1), RequestClose},
      {"sent exactly 30 s after received", at(30), at(0), at(31), Nothing},
      {"sent 30 s + 1 ns after received", at(30, 1), at(0), at(31), RequestClose},
      {"the close comes before the heartbeat", at(31), at(0), at(100), RequestClose},
      {"server talks while we are quiet", at(0), at(31), at(32), Nothing},
      {"server talked long after we sent, then quiet", at(0), at(100), at(115, 1), SendHeartbeat},
      {"later stamp exactly 15 s old", at(10), at(5), at(25), Nothing},
      {"later stamp 15 s + 1 ns old", at(10), at(5), at(25, 1), SendHeartbeat},
      {"received later, 15 s + 1 ns old", at(5), at(10), at(25, 1), SendHeartbeat},
      {"answered heartbeat", at(0), at(0, 5'000'000), at(14), Nothing},
      {"sub-second distance counts", at(30, 999'999'999), at(0, 999'999'998), at(31), RequestClose},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeat_action(c.sent, c.received, c.now), c.expected) << c.what;
  }
}

TEST(HeartbeatAction, ServerThatStopsAnsweringIsClosedAfterHeartbeats) {
  // Ticks every 15 s from the open; the server answered only the first
  // heartbeat, at 1 s.
  std::optional<DateTime> sent = at(0);
  const std::optional<DateTime> received = at(1);
  std::vector<HeartbeatAction> actions;
  for (std::int64_t tick = 15; tick <= 75; tick += 15) {
    HeartbeatAction action = heartbeat_action(sent, received, at(tick));
    actions.push_back(action);
    if (action == HeartbeatAction::SendHeartbeat) sent = at(tick);
  }
  using enum HeartbeatAction;
  // At 15 s only 14 s have passed since the answer; heartbeats go out at 30 s
  // and 60 s (at 45 s the last one is exactly 15 s old); at 75 s the last
  // heartbeat lies 59 s after the answer.
  EXPECT_EQ(actions, (std::vector<HeartbeatAction>{Nothing, SendHeartbeat, Nothing, SendHeartbeat, RequestClose}));
}

}  // namespace
}  // namespace quorvel
