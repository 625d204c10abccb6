// FinalizeBlock, the step that turns a quorum into files: the rewards, the
// balances and the block saved in that order, each failure logged without
// stopping the next, and both saves durable once it returns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "consensus/round_loop.h"
#include "consensus/round_loop_testing.h"
#include "consensus/validator_set.h"
#include "platform/base/clock.h"
#include "platform/files/testing/memory_file_system.h"
#include "platform/files/testing/scratch_dir.h"
#include "platform/testing/log_capture.h"
#include "recordfile/recordfile.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/block.h"

namespace kavo::consensus {
namespace {

using kavo::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using transactions::Block;
using namespace round_loop_testing;

std::map<std::string, uint64_t> LoadBalances(const StoreFile& file) {
  state::State loaded(file);
  EXPECT_TRUE(loaded.LoadFromDisk());
  return loaded.Balances();
}
std::map<std::string, uint64_t> LoadBalances(const std::string& path) {
  return LoadBalances(OnDisk(path));
}

// Rewards go to validators whose precommit names the finalised block, and to
// no one else, whatever a precommit map holds.
class FinalizeBlockTest : public ::testing::Test {
 protected:
  FinalizeBlockTest()
      : clock_(kNow),
        validators_(NewValidatorSetFromStakes({{"a", {1000, kNow, 60, true}},
                                               {"b", {100, kNow, 60, true}},
                                               {"c", {100, kNow, 60, true}}},
                                              100)),
        block_(transactions::CreateBlock("genesis", {}, 1, clock_)) {}

  kavo::testing::ScratchDir dir_{"kavo-consensus-"};
  FakeClock clock_;
  std::unique_ptr<ValidatorSet> validators_;
  std::shared_ptr<Block> block_;
  LogCapture log_;
};

TEST_F(FinalizeBlockTest, RewardsOnlyValidatorsBackingTheBlock) {
  storage::BlockStore store(dir_ / "blocks", PosixFileSystem());
  state::State state(OnDisk(dir_ / "state.gob"));
  state.Mint("b", 1);
  const std::map<std::string, std::string> precommits = {
      {"a", block_->Hash}, {"b", block_->Hash}, {"c", "other"}, {"x", block_->Hash}, {"y", ""}};

  ASSERT_TRUE(FinalizeBlock(*block_, precommits, *validators_, state, store));

  EXPECT_THAT(state.Balances(), UnorderedElementsAre(Pair("a", 5), Pair("b", 6)));
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(
      std::vector<std::string>(lines.begin(), lines.begin() + 2),
      UnorderedElementsAre("💸 Recompensa de 5 tokens para a", "💸 Recompensa de 5 tokens para b"));
  EXPECT_EQ(lines[2], kPersisted);
  EXPECT_THAT(LoadBalances(dir_ / "state.gob"), UnorderedElementsAre(Pair("a", 5), Pair("b", 6)));
}

TEST_F(FinalizeBlockTest, BalancesThatCannotBeWrittenDoNotStopTheBlock) {
  storage::BlockStore store(dir_ / "blocks", PosixFileSystem());
  const std::string path = dir_ / "missing/state.gob";
  state::State state(OnDisk(path));
  ASSERT_TRUE(FinalizeBlock(*block_, {{"a", block_->Hash}}, *validators_, state, store));
  EXPECT_THAT(log_.Lines(), ElementsAre("💸 Recompensa de 5 tokens para a",
                                        "❌ Erro ao salvar " + path + ": open " + path +
                                            ": no such file or directory",
                                        kPersisted));
  EXPECT_EQ(store.LoadAll().size(), 1u);
}

TEST_F(FinalizeBlockTest, BlockThatCannotBeSavedIsLogged) {
  const std::string notADir = dir_ / "plain-file";
  std::ofstream(notADir) << "x";
  storage::BlockStore store(notADir, PosixFileSystem());
  state::State state(OnDisk(dir_ / "state.gob"));
  auto saved = FinalizeBlock(*block_, {{"a", block_->Hash}}, *validators_, state, store);
  ASSERT_FALSE(saved);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "💸 Recompensa de 5 tokens para a");
  EXPECT_EQ(lines[1], "❌ Erro ao persistir bloco: " + saved.error().text);
  EXPECT_THAT(saved.error().text, StartsWith("open "));
  // The balances were written before the block was tried.
  EXPECT_THAT(LoadBalances(dir_ / "state.gob"), ElementsAre(Pair("a", 5)));
}

// Each save is reported with its outcome, a failed one too, and the block's
// save is reported even when the balances' failed.
TEST_F(FinalizeBlockTest, ReportsBothSavesWithTheirOutcome) {
  const std::string plainFile = dir_ / "plain-file";
  std::ofstream(plainFile) << "x";
  struct Case {
    const char* name;
    std::string statePath;
    std::string blockDir;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"both saved", dir_ / "state.gob", dir_ / "blocks", {"state ok", "block ok"}},
      {"balances fail", dir_ / "missing/state.gob", dir_ / "blocks", {"state failed", "block ok"}},
      {"block fails", dir_ / "state.gob", plainFile, {"state ok", "block failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::BlockStore store(c.blockDir, PosixFileSystem());
    std::vector<std::string> saves;
    auto observe = [&saves](const char* what) {
      return [&saves, what](double seconds, bool ok) {
        EXPECT_GE(seconds, 0.0);
        saves.push_back(std::string(what) + (ok ? " ok" : " failed"));
      };
    };
    state::State state(OnDisk(c.statePath, observe("state")));
    (void)FinalizeBlock(*block_, {{"a", block_->Hash}}, *validators_, state, store,
                        observe("block"));
    EXPECT_EQ(saves, c.want);
  }
}

// A finalised block is acknowledged ("💾 Bloco persistido") only once its
// balances and its block file are on disk: a power cut right after it keeps
// both, the rewards included. A save that skipped a sync, or a file written
// around the file system it was given, loses them here.
TEST_F(FinalizeBlockTest, TheFinalisedBalancesAndBlockSurviveACrash) {
  kavo::testing::MemoryFileSystem memory;
  ASSERT_TRUE(memory.MakeDir("/data"));
  const StoreFile stateFile("/data/state.gob", memory);
  memory.Put("/data/state.gob", *recordfile::Encode(std::map<std::string, uint64_t>{{"a", 10}}));
  storage::BlockStore store("/blocks", memory);
  state::State state(stateFile);
  ASSERT_TRUE(state.LoadFromDisk());

  ASSERT_TRUE(FinalizeBlock(*block_, {{"a", block_->Hash}}, *validators_, state, store));
  memory.Crash();

  EXPECT_THAT(LoadBalances(stateFile), ElementsAre(Pair("a", 15)));
  storage::BlockStore reopened("/blocks", memory);
  auto blocks = reopened.LoadAll();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->Hash, block_->Hash);
}

}  // namespace
}  // namespace kavo::consensus
