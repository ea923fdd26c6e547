#include "server/memory_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::server {
namespace {

// A server bound of 100 and an account bound of 40 keep the figures readable.
struct BudgetCase {
  std::string name;
  std::size_t own_before;    // charged to account 1
  std::size_t other_before;  // charged to accounts 2..n, 30 each at most
  std::size_t asked;
  bool fits;
  bool over_after_charge;  // once `asked` is charged to account 1 regardless
};

class MemoryBudgetFits : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(MemoryBudgetFits, AgainstBothBounds) {
  const BudgetCase& c = GetParam();
  MemoryBudget budget(100, 40);
  budget.charge(1, c.own_before);
  for (std::size_t left = c.other_before, account = 2; left > 0; ++account) {
    const std::size_t part = std::min<std::size_t>(left, 30);
    budget.charge(static_cast<MemoryBudget::Account>(account), part);
    left -= part;
  }
  EXPECT_EQ(budget.fits(1, c.asked), c.fits);
  budget.charge(1, c.asked);
  EXPECT_EQ(budget.over(1), c.over_after_charge);
  EXPECT_EQ(budget.used(), c.own_before + c.other_before + c.asked);
  EXPECT_EQ(budget.used_by(1), c.own_before + c.asked);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryBudgetFits,
    ::testing::Values(BudgetCase{"EmptyFits", 0, 0, 40, true, false},
                      BudgetCase{"UpToTheAccountBound", 30, 0, 10, true, false},
                      BudgetCase{"OverTheAccountBound", 30, 0, 11, false, true},
                      BudgetCase{"AccountAlreadyOver", 50, 0, 1, false, true},
                      BudgetCase{"UpToTheServerBound", 0, 60, 40, true, false},
                      BudgetCase{"OverTheServerBound", 0, 90, 11, false, true},
                      BudgetCase{"ServerAlreadyOver", 10, 120, 0, false, true},
                      BudgetCase{"HugeRequestDoesNotWrap", 0, 0, SIZE_MAX, false, true}),
    [](const auto& info) { return info.param.name; });

TEST(MemoryBudget, AReservationThatFitsIsChargedAtOnceWithoutItsCallback) {
  MemoryBudget budget(100, 40);
  bool called = false;
  EXPECT_EQ(budget.reserve(1, 40, [&] { called = true; }), 0u);
  EXPECT_FALSE(called);
  EXPECT_EQ(budget.used_by(1), 40u);
}

TEST(MemoryBudget, ReleaseGrantsWaitersInOrderAndKeepsAccountsApart) {
  MemoryBudget budget(100, 40);
  budget.charge(1, 40);  // account 1 is full
  budget.charge(2, 30);
  std::vector<int> granted;
  const auto first = budget.reserve(1, 20, [&] { granted.push_back(1); });
  const auto second = budget.reserve(1, 20, [&] { granted.push_back(2); });
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // Account 1 waiting does not hold back another account that fits.
  EXPECT_EQ(budget.reserve(3, 10, [&] { granted.push_back(3); }), 0u);
  EXPECT_EQ(budget.waiting(), 2u);

  budget.release(1, 20);  // room for one of account 1's, the first
  EXPECT_EQ(granted, (std::vector<int>{1}));
  EXPECT_EQ(budget.used_by(1), 40u);
  budget.release(1, 40);
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.used_by(1), 20u);
  EXPECT_EQ(budget.waiting(), 0u);
  // Granted: nothing left to withdraw.
  EXPECT_FALSE(budget.withdraw(first));
}

TEST(MemoryBudget, AWaiterOnTheServerBoundIsNotStarvedBySmallerOnes) {
  MemoryBudget budget(100, 60);
  budget.charge(1, 50);
  budget.charge(2, 40);
  bool large = false;
  bool small = false;
  ASSERT_NE(budget.reserve(3, 30, [&] { large = true; }), 0u);
  // 10 would fit the server, but the earlier 30 waits for that room.
  ASSERT_NE(budget.reserve(4, 10, [&] { small = true; }), 0u);
  budget.release(1, 20);
  EXPECT_TRUE(large);
  EXPECT_FALSE(small);
  budget.release(2, 10);
  EXPECT_TRUE(small);
  EXPECT_EQ(budget.used(), 100u);
}

TEST(MemoryBudget, AWithdrawnWaiterIsNeverChargedAndLetsLaterOnesThrough) {
  MemoryBudget budget(100, 100);
  budget.charge(1, 80);
  bool first = false;
  bool second = false;
  const auto ticket = budget.reserve(2, 30, [&] { first = true; });
  ASSERT_NE(budget.reserve(3, 20, [&] { second = true; }), 0u);
  EXPECT_FALSE(second);  // held back by the earlier, larger one
  EXPECT_TRUE(budget.withdraw(ticket));
  EXPECT_FALSE(budget.withdraw(ticket));
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(budget.used_by(2), 0u);
  EXPECT_EQ(budget.used(), 100u);
}

TEST(MemoryBudget, ReleasingWhatWasNeverChargedIsHarmless) {
  MemoryBudget budget(100, 40);
  budget.release(7, 10);  // unknown account
  EXPECT_EQ(budget.used(), 0u);
  budget.charge(1, 10);
  budget.charge(2, 10);
  budget.release(1, 25);  // more than it holds: only its own 10 go
  EXPECT_EQ(budget.used_by(1), 0u);
  EXPECT_EQ(budget.used_by(2), 10u);
  EXPECT_EQ(budget.used(), 10u);
  EXPECT_TRUE(budget.fits(1, 40));
}

TEST(MemoryBudget, AGrantCallbackMayReserveAgain) {
  MemoryBudget budget(100, 100);
  budget.charge(1, 100);
  int grants = 0;
  MemoryBudget::Ticket again = 0;
  ASSERT_NE(budget.reserve(2, 50, [&] {
    ++grants;
    again = budget.reserve(2, 50, [&] { ++grants; });
  }),
            0u);
  budget.release(1, 100);
  EXPECT_EQ(grants, 1);
  EXPECT_EQ(again, 0u);  // the second fitted at once
  EXPECT_EQ(budget.used_by(2), 100u);
}

}  // namespace
}  // namespace quorvel::server
