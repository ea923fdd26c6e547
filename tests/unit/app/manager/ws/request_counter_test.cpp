#include "app/manager/ws/request_counter.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quorvel {
namespace {

TEST(RequestCounter, StartsAtItsFirstIdAndWrapsThroughZero) {
  RequestCounter counter{1};
  EXPECT_EQ(counter.next(), 1);
  EXPECT_EQ(counter.next(), 2);
  for (int i = 3; i < 65'536; ++i) counter.next();
  EXPECT_EQ(counter.next(), 0);  // the 65,536th
  EXPECT_EQ(counter.next(), 1);

  RequestCounter from_zero{0};
  EXPECT_EQ(from_zero.next(), 0);
  RequestCounter from_top{65'535};
  EXPECT_EQ(from_top.next(), 65'535);
  EXPECT_EQ(from_top.next(), 0);
}

TEST(RequestCounter, ConcurrentCallersGetDistinctIds) {
  RequestCounter counter{1};
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::vector<std::uint16_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(counter.next());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::uint16_t> all;
  for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace quorvel
