#include "staking/rewards.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavo::staking {
namespace {

constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kDay = 86400;

TEST(CalculateRewardsTest, SimpleInterestTable) {
  FakeClock clock(kNow);
  struct Case {
    uint64_t amount;
    int64_t elapsed;
    double apr;
    uint64_t reward;
  } cases[] = {
      {1000, 365 * kDay, 0.12, 120},
      // Rate divided by 365 before the amount is applied: rate * amount
      // first would round to 11.
      {100, 365 * kDay, 0.12, 12},
      {100, 30 * kDay, 0.12, 0},
      {1'000'000, 365 * kDay, 0.12, 120'000},
      {500, 365 * kDay, 0.12, 60},
      {1000, 1, 0.12, 0},
      {1000, 0, 0.12, 0},
      {1000, -kDay, 0.12, 0},
      {0, 365 * kDay, 0.12, 0},
      {1000, 365 * kDay, 0, 0},
      {1000, 365 * kDay, -0.12, 0},
      {std::numeric_limits<uint64_t>::max(), 365 * kDay, 1e10,
       std::numeric_limits<uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CalculateRewards(c.amount, kNow - c.elapsed, c.apr, clock), c.reward)
        << c.amount << " for " << c.elapsed << "s at " << c.apr;
  }
}

TEST(CalculateRewardsTest, ExtremeStartTimesDoNotWrap) {
  FakeClock clock(kNow);
  // now - INT64_MIN does not fit int64; it must count as a very long time,
  // not wrap into a negative one.
  uint64_t ancient = CalculateRewards(1000, std::numeric_limits<int64_t>::min(), 0.12, clock);
  EXPECT_GT(ancient, 35'000'000'000'000u);  // about 1.07e14 days at 1000 * 0.12 / 365 a day
  EXPECT_LT(ancient, 35'200'000'000'000u);
  EXPECT_EQ(CalculateRewards(1000, std::numeric_limits<int64_t>::max(), 0.12, clock), 0u);
}

}  // namespace
}  // namespace kavo::staking
