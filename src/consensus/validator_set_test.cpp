/*
 * Checks how stake entries become an ordered validator set and how votes weighted by that set
 * reach a quorum. Entries come either from a StakingStore driven by a FakeClock or from maps built
 * with Locked, Unlocked and SetOf. The quorum cases join both halves: each builds a set, passes
 * its votes to CheckQuorumWeighted and expects a flag together with a hash. Sums are 128-bit and
 * are compared as decimal text through Describe.
 */
#include "consensus/validator_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "consensus/quorum.h"
#include "platform/base/clock.h"
#include "staking/staking_store.h"

namespace kavo::consensus {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Two stakes of this size already add up to more than 64 bits can hold, which the overflow cases
// rely on.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The set builder reads just the amount and the final flag, so the two middle values do not affect
// these tests.
staking::StakeEntry Locked(uint64_t amount) { return {amount, 1'700'000'000, 3600, true}; }
staking::StakeEntry Unlocked(uint64_t amount) { return {amount, 1'700'000'000, 3600, false}; }

// A set over locked stakes, all of them members (minStake 0).
std::unique_ptr<ValidatorSet> SetOf(const std::map<std::string, uint64_t>& stakes) {
  std::map<std::string, staking::StakeEntry> entries;
  for (const auto& [address, amount] : stakes) entries[address] = Locked(amount);
  return NewValidatorSetFromStakes(entries, 0);
}

// Standard streams have no output operator for unsigned __int128, so sums are turned into decimal
// text. Each remainder is put in front of the earlier digits, and the do-while runs once even for
// 0, which gives "0" rather than an empty string.
std::string Describe(StakeSum value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

TEST(ValidatorSetTest, OrdersByStakeHighestFirst) {
  FakeClock clock(1'700'000'000);
  staking::StakingStore store(clock);
  ASSERT_TRUE(store.Stake("a", 300, 3600));
  ASSERT_TRUE(store.Stake("b", 500, 3600));
  ASSERT_TRUE(store.Stake("c", 200, 3600));

  auto set = NewValidatorSetFromStaking(store, 100);
  EXPECT_THAT(set->Validators,
              ElementsAre(Validator{"b", 500}, Validator{"a", 300}, Validator{"c", 200}));
  EXPECT_THAT(set->IndexMap, UnorderedElementsAre(Pair("b", 0), Pair("a", 1), Pair("c", 2)));
  EXPECT_EQ(Describe(set->TotalStake()), "1000");

  // Height mod 3 picks the position.
  const std::pair<uint64_t, std::string> proposers[] = {
      {0, "b"}, {1, "a"}, {2, "c"}, {3, "b"}, {kMax, "b"} /* 2^64-1 is divisible by 3 */};
  for (const auto& [height, address] : proposers) {
    // ASSERT ends the test here on a null proposer, before the next line would dereference it.
    ASSERT_NE(set->SelectProposer(height), nullptr);
    EXPECT_EQ(set->SelectProposer(height)->Address, address) << height;
  }
  ASSERT_NE(set->ValidatorByAddress("a"), nullptr);
  EXPECT_EQ(*set->ValidatorByAddress("a"), (Validator{"a", 300}));
  EXPECT_EQ(set->ValidatorByAddress("A"), nullptr);  // addresses are case-sensitive
}

// The later stake of 900 is well above the minimum of 100, so "b" would be a member if the set
// looked at the store again after being built.
TEST(ValidatorSetTest, SetIsASnapshotOfTheStore) {
  FakeClock clock(1'700'000'000);
  staking::StakingStore store(clock);
  ASSERT_TRUE(store.Stake("a", 100, 3600));
  auto set = NewValidatorSetFromStaking(store, 100);
  ASSERT_TRUE(store.Stake("b", 900, 3600));
  EXPECT_TRUE(set->IsValidator("a"));
  EXPECT_FALSE(set->IsValidator("b"));
}

// The entries sit on both sides of each condition: 99 misses the minimum by one, 100 meets it
// exactly, and even the largest amount does not make up for a missing lock. The empty address is
// treated as an ordinary key.
TEST(ValidatorSetTest, MembershipNeedsALockedStakeOfAtLeastMinStake) {
  const std::map<std::string, staking::StakeEntry> entries = {
      {"ninety-nine", Locked(99)},      {"hundred", Locked(100)},
      {"unlocked-big", Unlocked(kMax)}, {"unlocked-hundred", Unlocked(100)},
      {"thousand", Locked(1000)},       {"", Locked(150)},
  };
  auto set = NewValidatorSetFromStakes(entries, 100);
  EXPECT_THAT(set->Validators, ElementsAre(Validator{"thousand", 1000}, Validator{"", 150},
                                           Validator{"hundred", 100}));
  for (const char* outsider : {"ninety-nine", "unlocked-big", "unlocked-hundred", "nobody"}) {
    EXPECT_FALSE(set->IsValidator(outsider)) << outsider;
    EXPECT_EQ(set->ValidatorByAddress(outsider), nullptr) << outsider;
  }
  EXPECT_TRUE(set->IsValidator(""));
}

TEST(ValidatorSetTest, EqualStakesAreOrderedByAddress) {
  auto set = SetOf({{"m", 10}, {"b", 10}, {"z", 20}, {"a", 10}});
  EXPECT_THAT(set->Validators, ElementsAre(Validator{"z", 20}, Validator{"a", 10},
                                           Validator{"b", 10}, Validator{"m", 10}));
}

// A store with no entries and one whose sole stake is filtered out must behave alike. In both,
// votes carry no weight and the proposer lookup must return before it takes a remainder by zero.
TEST(ValidatorSetTest, EmptySetHasNoProposerAndNoQuorum) {
  FakeClock clock(1'700'000'000);
  staking::StakingStore emptyStore(clock);
  staking::StakingStore belowMinimum(clock);
  ASSERT_TRUE(belowMinimum.Stake("a", 99, 3600));
  for (const staking::StakingStore* store : {&emptyStore, &belowMinimum}) {
    auto set = NewValidatorSetFromStaking(*store, 100);
    EXPECT_THAT(set->Validators, IsEmpty());
    EXPECT_THAT(set->IndexMap, IsEmpty());
    EXPECT_EQ(Describe(set->TotalStake()), "0");
    EXPECT_FALSE(set->IsValidator("a"));
    EXPECT_FALSE(set->IsValidator(""));
    EXPECT_EQ(set->SelectProposer(0), nullptr);
    EXPECT_EQ(set->SelectProposer(1), nullptr);
    EXPECT_EQ(CheckQuorumWeighted({{"a", "H"}, {"b", ""}}, *set),
              std::make_pair(false, std::string()));
    EXPECT_EQ(CheckQuorumWeighted({}, *set), std::make_pair(false, std::string()));
  }
}

// The threshold is 2 × total / 3 in integer division: a total of 100 gives 200 / 3 = 66, and 1100
// gives 2200 / 3 = 733. The last two rows need the doubling done in 128 bits.
TEST(QuorumTest, ThresholdIsTwoThirdsRoundedDown) {
  const StakeSum max = kMax;
  const std::pair<StakeSum, StakeSum> cases[] = {
      {0, 0},
      {1, 0},
      {3, 2},
      {100, 66},
      {150, 100},
      {1100, 733},
      {max, 2 * max / 3} /* doubling passes 2^64 */,
      {3 * max, 2 * max},
  };
  for (const auto& [total, threshold] : cases) {
    EXPECT_EQ(Describe(QuorumThreshold(total)), Describe(threshold)) << Describe(total);
  }
}

TEST(QuorumTest, SumsStakePerHashAndNeedsMoreThanTwoThirds) {
  struct Case {
    const char* name;
    std::map<std::string, uint64_t> stakes;
    std::map<std::string, std::string> votes;
    bool reached;
    std::string hash;
  };
  // The sum for one hash must exceed the threshold, not just equal it. Stakes of 100 and 50 give a
  // threshold of 100, so a vote of 100 fails; with a total of 1100 the threshold is 733, so 734
  // passes and 733 does not. Since an empty hash can win, the flag is what tells a win on "" from
  // no quorum.
  const Case cases[] = {
      {"single member", {{"a", 100}}, {{"a", "H"}}, true, "H"},
      {"both members", {{"a", 100}, {"b", 50}}, {{"a", "H"}, {"b", "H"}}, true, "H"},
      {"exactly the threshold", {{"a", 100}, {"b", 50}}, {{"a", "H"}}, false, ""},
      {"non-member adds nothing", {{"a", 100}, {"b", 50}}, {{"a", "H"}, {"x", "H"}}, false, ""},
      {"split votes", {{"a", 60}, {"b", 40}}, {{"a", "H1"}, {"b", "H2"}}, false, ""},
      {"nobody voted", {{"a", 60}, {"b", 40}}, {}, false, ""},
      {"empty hash is a hash", {{"a", 1000}, {"b", 100}}, {{"a", ""}}, true, ""},
      {"minority on empty hash", {{"a", 1000}, {"b", 100}}, {{"b", ""}}, false, ""},
      {"smallest passing sum", {{"a", 734}, {"b", 366}}, {{"a", "H"}}, true, "H"},
      {"one short", {{"a", 733}, {"b", 367}}, {{"a", "H"}}, false, ""},
      {"three of three huge",
       {{"a", kMax}, {"b", kMax}, {"c", kMax}},
       {{"a", "H"}, {"b", "H"}, {"c", "H"}},
       true,
       "H"},
      {"two of three huge",
       {{"a", kMax}, {"b", kMax}, {"c", kMax}},
       {{"a", "H"}, {"b", "H"}},
       false,
       ""},
      // In 64 bits the total and its double wrap to a tiny threshold that a
      // single huge vote would pass.
      {"two huge split", {{"a", kMax}, {"b", kMax}}, {{"a", "H1"}, {"b", "H2"}}, false, ""},
      {"huge sum per hash",
       {{"a", kMax}, {"b", kMax}, {"c", 1}},
       {{"a", "H"}, {"b", "H"}},
       true,
       "H"},
  };
  for (const Case& c : cases) {
    auto set = SetOf(c.stakes);
    EXPECT_EQ(CheckQuorumWeighted(c.votes, *set), std::make_pair(c.reached, c.hash)) << c.name;
  }
}

// The sum is 3 × (2^64 − 1) + 5 = 3 × 2^64 + 2, which 64-bit arithmetic would reduce to 2. The
// literal on the last line also checks Describe itself, which the comparison before it uses on
// both sides.
TEST(QuorumTest, TotalStakeBeyondSixtyFourBitsDoesNotWrap) {
  auto set = SetOf({{"a", kMax}, {"b", kMax}, {"c", kMax}, {"d", 5}});
  EXPECT_EQ(Describe(set->TotalStake()), Describe(StakeSum(kMax) * 3 + 5));
  EXPECT_EQ(Describe(set->TotalStake()), "55340232221128654850");
}

}  // namespace
}  // namespace kavo::consensus
