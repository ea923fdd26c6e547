#include "platform/linux/wrtc_send_order.hpp"

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel {
namespace {

struct Pushed {
  std::string name;
  std::uint64_t lane;
  std::size_t size = 1200;
};

struct OrderCase {
  const char* what;
  std::vector<Pushed> pushed;
  std::vector<std::string> taken;
};

void PrintTo(const OrderCase& row, std::ostream* out) { *out << row.what; }

// Each message carries its name in front of its padding.
Bytes message(const Pushed& pushed) {
  Bytes bytes(pushed.name.begin(), pushed.name.end());
  bytes.push_back(0);
  bytes.resize(std::max(bytes.size(), pushed.size), 0xAA);
  return bytes;
}

std::string name_of(const Bytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()));
}

constexpr std::uint64_t kA = 10, kB = 11, kStream = 1;

class SendOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SendOrderTest, TakesMessagesInTheSendingOrder) {
  const OrderCase& row = GetParam();
  WrtcSendOrder order;
  std::uint64_t sequence = 0;
  for (const Pushed& pushed : row.pushed) order.push(WrtcQueuedSend{message(pushed), pushed.lane, sequence++});
  std::vector<std::string> taken;
  while (!order.empty()) {
    const std::size_t announced = order.next_size();
    const bool express = order.express_next();
    std::optional<WrtcQueuedSend> send = order.take();
    ASSERT_TRUE(send);
    EXPECT_EQ(send->bytes.size(), announced);
    EXPECT_EQ(express, send->lane == kWrtcExpressLane);
    taken.push_back(name_of(send->bytes));
  }
  EXPECT_EQ(taken, row.taken) << row.what;
  EXPECT_FALSE(order.take());
  EXPECT_EQ(order.next_size(), 0u);
}

constexpr std::size_t kFull = 16 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, SendOrderTest,
    ::testing::Values(
        OrderCase{"whole messages jump ahead of queued parts, in their own order",
                  {{"a1", kA}, {"a2", kA}, {"a3", kA}, {"ping", 0, 20}, {"out", 0, 4000}},
                  {"ping", "out", "a1", "a2", "a3"}},
        OrderCase{"the parts of two messages take turns",
                  {{"a1", kA}, {"a2", kA}, {"a3", kA}, {"b1", kB}, {"b2", kB}},
                  {"a1", "b1", "a2", "b2", "a3"}},
        OrderCase{"a lane keeps its order, whole messages in it included",
                  {{"piece", kStream, 30}, {"long1", kStream}, {"long2", kStream}, {"a1", kA}, {"a2", kA},
                   {"after", kStream, 30}, {"pong", 0, 10}},
                  {"pong", "piece", "a1", "long1", "a2", "long2", "after"}},
        OrderCase{"a run of whole messages lets a waiting part go now and then",
                  {{"a1", kA}, {"a2", kA}, {"s1", 0, kFull}, {"s2", 0, kFull}, {"s3", 0, kFull}, {"s4", 0, kFull},
                   {"s5", 0, kFull}},
                  {"s1", "s2", "s3", "s4", "a1", "s5", "a2"}},
        OrderCase{"whole messages alone stay in order", {{"x", 0}, {"y", 0}, {"z", 0}}, {"x", "y", "z"}}));

TEST(SendOrder, TheOldestSequenceIsTheFirstStillQueued) {
  WrtcSendOrder order;
  EXPECT_FALSE(order.oldest_sequence());
  order.push(WrtcQueuedSend{Bytes(1200), kA, 3});
  order.push(WrtcQueuedSend{Bytes(1200), kA, 4});
  order.push(WrtcQueuedSend{Bytes(10), 0, 5});
  EXPECT_EQ(order.oldest_sequence(), 3u);
  (void)order.take();  // the whole message
  EXPECT_EQ(order.oldest_sequence(), 3u);
  (void)order.take();
  EXPECT_EQ(order.oldest_sequence(), 4u);
  order.clear();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(order.oldest_sequence());
}

}  // namespace
}  // namespace quorvel
