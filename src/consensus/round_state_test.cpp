#include "consensus/round_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kavo::consensus {
namespace {

using ::testing::IsEmpty;

// True when nobody holds `mu`; leaves it free.
bool IsFree(SharedMutex& mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

TEST(RoundStateTest, ResetRoundKeepsHeightAndLockedBlockAndForgetsTheRest) {
  auto rs = NewRoundState(3);
  {
    WriterLock lock(rs->Mu());
    rs->Round = 4;
    rs->LockedBlock = "locked";
    rs->Proposal = "p";
    rs->Prevotes = {{"a", "p"}, {"b", ""}};
    rs->Precommits = {{"a", "p"}};
  }

  rs->ResetRound(9);

  // ResetRound released Mu on its way out.
  EXPECT_TRUE(IsFree(rs->Mu()));
  ReaderLock lock(rs->Mu());
  EXPECT_EQ(rs->Height, 3u);
  EXPECT_EQ(rs->Round, 9u);
  EXPECT_EQ(rs->LockedBlock, "locked");
  EXPECT_EQ(rs->Proposal, "");
  EXPECT_THAT(rs->Prevotes, IsEmpty());
  EXPECT_THAT(rs->Precommits, IsEmpty());
}

}  // namespace
}  // namespace kavo::consensus
