#include "app/manager/ws/connection.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

TEST(Reconnect, PauseDoublesUpToAMinute) {
  std::vector<long> pauses;
  for (auto pause = kReconnectFirstPause; pauses.size() < 9; pause = next_reconnect_pause(pause)) {
    pauses.push_back(pause.count());
  }
  EXPECT_EQ(pauses, (std::vector<long>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

}  // namespace
}  // namespace quorvel
