#include "platform/http/http_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo::http::detail {
namespace {

// The budget's rules on their own, without sockets: who is granted, in
// which order, and that nobody waits for ever.
class BudgetTest : public ::testing::Test {
 protected:
  // Charges for `name`; a parked charge appends `name` to granted_ once it
  // is granted.
  MemoryBudget::Ticket Charge(const std::string& name, size_t bytes, size_t own = 0) {
    MemoryBudget::Resume resume = [this, name] { granted_.push_back(name); };
    return budget_.Charge(bytes, own, resume);
  }
  MemoryBudget budget_{100};
  std::vector<std::string> granted_;
};

TEST_F(BudgetTest, GrantsWhatFitsAndParksTheRestFirstInFirstOut) {
  EXPECT_EQ(Charge("a", 60), 0u);
  EXPECT_NE(Charge("b", 50), 0u);
  // Small enough to fit, but b came first.
  EXPECT_NE(Charge("c", 10), 0u);
  EXPECT_EQ(budget_.Used(), 60u);
  budget_.Release(60);
  EXPECT_EQ(granted_, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(budget_.Used(), 60u);
  EXPECT_EQ(budget_.Waiting(), 0u);
}

// One request or answer above the whole limit is served when its owner
// holds all there is, even past waiters.
TEST_F(BudgetTest, TheOnlyHolderGrowsPastTheLimitAndPastWaiters) {
  EXPECT_EQ(Charge("big", 90), 0u);
  EXPECT_NE(Charge("other", 20), 0u);
  EXPECT_EQ(Charge("big", 500, /*own=*/90), 0u);
  EXPECT_EQ(budget_.Used(), 590u);
  budget_.Release(590);
  EXPECT_EQ(granted_, (std::vector<std::string>{"other"}));
}

// Two half-read requests that each need more than is left would wait for
// each other for ever; the one holding more goes on instead.
TEST_F(BudgetTest, WhenEveryHolderIsParkedTheLargestGoesOn) {
  EXPECT_EQ(Charge("x", 40), 0u);
  EXPECT_EQ(Charge("y", 50), 0u);
  EXPECT_NE(Charge("x", 30, /*own=*/40), 0u);
  EXPECT_TRUE(granted_.empty());  // y may still finish and release
  EXPECT_NE(Charge("y", 30, /*own=*/50), 0u);
  EXPECT_EQ(granted_, (std::vector<std::string>{"y"}));
  EXPECT_EQ(budget_.Used(), 120u);
}

TEST_F(BudgetTest, ACancelledChargeIsNeitherGrantedNorCounted) {
  EXPECT_EQ(Charge("a", 80), 0u);
  MemoryBudget::Ticket left = Charge("gone", 50);
  EXPECT_NE(Charge("small", 30), 0u);
  EXPECT_TRUE(budget_.Cancel(left));
  EXPECT_FALSE(budget_.Cancel(left));
  budget_.Release(80);
  EXPECT_EQ(granted_, (std::vector<std::string>{"small"}));
  EXPECT_EQ(budget_.Used(), 30u);
}

}  // namespace
}  // namespace kavo::http::detail
