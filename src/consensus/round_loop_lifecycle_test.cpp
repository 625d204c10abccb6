// The round loop's start and stop: a node that is no validator ends before
// its first tick and writes nothing, and a stop ends the loop in any phase.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "consensus/messages.h"
#include "consensus/round_loop_testing.h"
#include "consensus/ticker.h"
#include "platform/base/clock.h"
#include "platform/files/testing/scratch_dir.h"
#include "platform/testing/log_capture.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "storage/block_store.h"
#include "transactions/block.h"

namespace kavo::consensus {
namespace {

using namespace round_loop_testing;
namespace fs = std::filesystem;
using kavo::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using transactions::Block;

// Each case leaves node-A out of the validator set for a different reason, and all must end alike.
// RunLoop is called on the test's own thread with no tick released, so it returns only because Run
// ends by itself.
TEST(RoundLoopStartTest, NonValidatorEndsBeforeTheFirstTick) {
  struct Case {
    const char* name;
    std::function<void(staking::StakingStore&)> stakes;
  };
  const Case cases[] = {
      {"no stake at all", [](staking::StakingStore&) {}},
      {"only others staked",
       [](staking::StakingStore& s) { ASSERT_TRUE(s.Stake("node-B", 1000, 3600)); }},
      {"below the minimum",
       [](staking::StakingStore& s) { ASSERT_TRUE(s.Stake("node-A", 99, 3600)); }},
      // Only a file can hold a stake that is not locked.
      {"unlocked stake",
       [](staking::StakingStore& s) {
         // The stake of 1000 is ten times the default minimum of 100, so the amount cannot be what
         // excludes node-A. Only the last field, false, can.
         const std::map<std::string, staking::StakeEntry> file{
             {"node-A", staking::StakeEntry{1000, kNow, 3600, false}}};
         ASSERT_TRUE(recordfile::SaveFile(PosixFileSystem(), s.Path(), file));
         ASSERT_TRUE(s.LoadFromDisk());
       }},
      {"id differs in case",
       [](staking::StakingStore& s) { ASSERT_TRUE(s.Stake("Node-A", 1000, 3600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavo::testing::ScratchDir dir{"kavo-consensus-"};
    FakeClock clock(kNow);
    // The store is given a path because the unlocked case writes its record file to s.Path() and
    // loads it back from there.
    staking::StakingStore stakes(clock, OnDisk(dir / "staking.db"));
    c.stakes(stakes);
    storage::BlockStore store(dir / "blocks", PosixFileSystem());
    auto round = NewRoundState(1);
    ManualTicker ticker;
    LogCapture log;
    // Message types and the "finalized" mark go into one list, so a single emptiness check covers
    // both broadcasts and finalisation.
    std::vector<std::string> sent;
    int created = 0;
    LoopOptions options;
    options.makeTicker = ticker.Factory();
    options.onFinalized = [&](const Block&) { sent.push_back("finalized"); };

    options.createBlock = [&] {
      ++created;
      return transactions::CreateBlock("genesis", {}, 1, clock);
    };

    RunLoop(
        std::stop_token(), "node-A", *round,
        [&](std::shared_ptr<const ConsensusMessage> m) { sent.push_back(m->Type()); }, store,
        stakes, OnDisk(dir / "state.gob"), options);

    EXPECT_THAT(log.Lines(), ElementsAre(kStart, kNotValidator));
    // The ticker is built before the set is, so this early way out has to stop it even though the
    // loop never waited on it.
    EXPECT_EQ(ticker.Waits(), 0u);
    EXPECT_TRUE(ticker.Stopped());
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(fs::exists(dir / "state.gob"));
    EXPECT_TRUE(IsEmptyDir(dir / "blocks"));
    EXPECT_TRUE(IsFree(round->Mu()));
  }
}

// The stop signal ends the loop in whatever phase it waits.
TEST(RoundLoopStopTest, StopSignalEndsTheLoopInAnyPhase) {
  const std::vector<std::string> phaseLines = {kProposing, kPrevoting, kPrecommitting};
  // The loop waits once before each of its three phases, so 0, 1 and 2 released ticks cover every
  // wait. A third tick would let the sole validator reach its quorum and end without the stop.
  for (int ticks = 0; ticks < 3; ++ticks) {
    SCOPED_TRACE(ticks);
    kavo::testing::ScratchDir dir{"kavo-consensus-"};
    FakeClock clock(kNow);
    staking::StakingStore stakes(clock);
    ASSERT_TRUE(stakes.Stake("node-A", 100, 3600));
    storage::BlockStore store(dir / "blocks", PosixFileSystem());
    // Heights 1, 2 and 3 are used in turn, which shows that the start line and the messages take
    // the height from the round state.
    const uint64_t height = 1 + static_cast<uint64_t>(ticks);
    auto round = NewRoundState(height);
    ManualTicker ticker;
    LogCapture log;
    std::vector<uint64_t> heights;
    LoopOptions options;
    options.makeTicker = ticker.Factory();
    options.clock = &clock;
    options.createBlock = GenesisBlockFactory(clock);
    std::jthread loop([&](std::stop_token stop) {
      RunLoop(
          stop, "node-A", *round,
          [&](std::shared_ptr<const ConsensusMessage> m) { heights.push_back(m->Height()); }, store,
          stakes, OnDisk(dir / "state.gob"), options);
    });
    ASSERT_TRUE(ticker.AwaitWaiting(1));
    for (int i = 0; i < ticks; ++i) {
      ticker.Tick();
      // The wait before the first tick was number 1, so after tick i (from 0) the loop must reach
      // wait i + 2. Only then is that phase's work complete.
      ASSERT_TRUE(ticker.AwaitWaiting(static_cast<std::size_t>(i) + 2));
    }
    loop.request_stop();
    // The loop's thread fills `heights` without a lock, so it may be read only after the join.
    loop.join();

    std::vector<std::string> expected = {"🚀 Iniciando loop de consenso para altura " +
                                         std::to_string(height)};
    expected.insert(expected.end(), phaseLines.begin(), phaseLines.begin() + ticks);
    expected.push_back(kStopped);
    EXPECT_THAT(log.Lines(), ElementsAreArray(expected));
    // Each released tick sends one message here, a proposal and then a prevote. With ticks = 2 the
    // height is 3 and the list is {3, 3}.
    EXPECT_EQ(heights, std::vector<uint64_t>(static_cast<std::size_t>(ticks), height));
    EXPECT_TRUE(ticker.Stopped());
    EXPECT_FALSE(fs::exists(dir / "state.gob"));
    EXPECT_TRUE(IsEmptyDir(dir / "blocks"));
    EXPECT_TRUE(IsFree(round->Mu()));
  }
}

}  // namespace
}  // namespace kavo::consensus
