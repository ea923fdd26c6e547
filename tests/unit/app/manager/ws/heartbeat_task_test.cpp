#include "app/manager/ws/heartbeat_task.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Heartbeat, FramesAreTheStatusUnderIdZeroThenAPing) {
  EXPECT_EQ(encode_heartbeat_status_frame(), (Bytes{1, 2, 0, 0, 10, 2}));
  EXPECT_EQ(encode_ping_frame(), (Bytes{1, 0}));
}

TEST(Heartbeat, WithoutAConnectionStampsTheTimeAndSendsNothing) {
  WsClientState state;
  send_heartbeat(state);
  EXPECT_TRUE(state.last_sent().has_value());
}

}  // namespace
}  // namespace quorvel
