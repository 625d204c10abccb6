#include "consensus/round_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "consensus/messages.h"
#include "consensus/network.h"
#include "consensus/ticker.h"
#include "consensus/validator_set.h"
#include "platform/base/clock.h"
#include "platform/files/testing/memory_file_system.h"
#include "platform/files/testing/scratch_dir.h"
#include "platform/testing/log_capture.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/block.h"

namespace kavo::consensus {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using transactions::Block;
using transactions::Transaction;

constexpr int64_t kNow = 1'700'000'000;

const char kStart[] = "🚀 Iniciando loop de consenso para altura 1";
const char kNotValidator[] =
    "⚠️ Este nó não é validador ativo — encerrando consenso nesta altura";
const char kProposing[] = "📤 Fase de PROPOSTA - propondo bloco";
const char kPrevoting[] = "🗳️ Fase de PREVOTE";
const char kPrecommitting[] = "🔐 Fase de PRECOMMIT";
const char kQuorum[] = "🎉 Quórum alcançado! Bloco finalizado: ";
const char kNoQuorum[] = "⚠️ Quórum NÃO alcançado - iniciando nova rodada";
const char kStopped[] = "🛑 Loop de consenso encerrado";
const char kPersisted[] = "💾 Bloco persistido com sucesso! Height: 1";

bool IsEmptyDir(const std::string& path) {
  std::error_code ec;
  return fs::is_empty(path, ec) && !ec;
}

// A file of the operating system's file system.
StoreFile OnDisk(const std::string& path, SaveObserver onSave = {}) {
  return StoreFile(path, PosixFileSystem(), std::move(onSave));
}

std::map<std::string, uint64_t> LoadBalances(const StoreFile& file) {
  state::State loaded(file);
  EXPECT_TRUE(loaded.LoadFromDisk());
  return loaded.Balances();
}
std::map<std::string, uint64_t> LoadBalances(const std::string& path) {
  return LoadBalances(OnDisk(path));
}

void WriteBalances(const std::string& path, const std::map<std::string, uint64_t>& balances) {
  state::State prior(OnDisk(path));
  for (const auto& [address, amount] : balances) prior.Mint(address, amount);
  ASSERT_TRUE(prior.SaveToDisk());
}

// What a sent message carried, read through the interface and the record kind.
struct Sent {
  std::string kind;  // the record kind
  MessageType type;
  uint64_t height;
  uint64_t round;
  std::string validator;
  std::string hash;
  std::chrono::system_clock::time_point time;
};

std::string KindOf(const ConsensusMessage& msg) {
  if (dynamic_cast<const ProposalMsg*>(&msg)) return "ProposalMsg";
  if (dynamic_cast<const PrevoteMsg*>(&msg)) return "PrevoteMsg";
  if (dynamic_cast<const PrecommitMsg*>(&msg)) return "PrecommitMsg";
  return "other";
}

// True when nobody holds `mu`; leaves it free.
bool IsFree(SharedMutex& mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

// Runs a loop as the node does: its own State over `stakes`, loaded from
// its balances file before the loop starts.
void RunLoop(std::stop_token stop, const std::string& nodeID, RoundState& round,
             BroadcastFn broadcast, storage::BlockStore& blocks, staking::StakingStore& stakes,
             StoreFile stateFile, LoopOptions options) {
  state::State state(stakes, std::move(stateFile));
  static_cast<void>(state.LoadFromDisk());
  RoundLoop loop(nodeID,
                 LoopParts{.broadcast = std::move(broadcast),
                           .blocks = blocks,
                           .roundState = round,
                           .state = state,
                           .stakes = stakes},
                 std::move(options));
  loop.Run(stop);
}

// Drives a RoundLoop on a thread of its own with a manual ticker, so
// a test releases ticks one by one and looks at the round state between
// them, while the loop waits and holds no lock.
class RoundLoopTest : public ::testing::Test {
 protected:
  RoundLoopTest()
      : clock_(kNow),
        staking_(clock_),
        statePath_(dir_ / "state.gob"),
        blockDir_(dir_ / "blocks"),
        store_(blockDir_, PosixFileSystem()),
        round_(NewRoundState(1)) {}

  void TearDown() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }

  void StakeOf(const std::string& address, uint64_t amount) {
    ASSERT_TRUE(staking_.Stake(address, amount, 3600));
  }

  // The genesis factory on the test's clock, counting its calls.
  CreateBlockFn CountingGenesis(bool advanceClock) {
    return [this, advanceClock, genesis = GenesisBlockFactory(clock_)] {
      ++created_;
      if (advanceClock) clock_.Advance(1);
      return genesis();
    };
  }

  void Start(const std::string& nodeID, CreateBlockFn create = nullptr) {
    if (!create) create = CountingGenesis(false);
    loop_ = std::jthread([this, nodeID, create](std::stop_token stop) {
      LoopOptions options;
      options.makeTicker = ticker_.Factory();
      options.onFinalized = [this](const Block& block) {
        MutexLock lock(mu_);
        finalized_.push_back(block.Hash);
      };
      options.clock = &clock_;
      options.onPosition = [this](uint64_t height, uint64_t round) {
        MutexLock lock(mu_);
        positions_.emplace_back(height, round);
      };
      options.onValidatorSet = [this](const ValidatorSet& set) {
        MutexLock lock(mu_);
        validatorSets_.emplace_back(set.Validators.size(), static_cast<uint64_t>(set.TotalStake()));
      };
      options.onBlockSaved = [this](double seconds, bool ok) {
        MutexLock lock(mu_);
        EXPECT_GE(seconds, 0.0);
        saves_.push_back(ok ? "block ok" : "block failed");
      };
      auto broadcast = [this](std::shared_ptr<const ConsensusMessage> msg) {
        MutexLock lock(mu_);
        const std::string* hash = BlockHashOf(*msg);
        sent_.push_back(Sent{KindOf(*msg), msg->Type(), msg->Height(), msg->Round(),
                             msg->ValidatorID(), hash ? *hash : "?", msg->Timestamp()});
      };
      options.createBlock = create;
      auto onStateSaved = [this](double seconds, bool ok) {
        MutexLock lock(mu_);
        EXPECT_GE(seconds, 0.0);
        saves_.push_back(ok ? "state ok" : "state failed");
      };
      RunLoop(stop, nodeID, *round_, broadcast, store_, staking_, OnDisk(statePath_, onStateSaved),
              std::move(options));
    });
  }

  // Releases one tick; true once the loop waits for the next one, false
  // when the loop ended instead.
  bool Step() {
    const std::size_t waits = ticker_.Waits();
    ticker_.Tick();
    return ticker_.AwaitWaiting(waits + 1);
  }

  std::vector<Sent> SentMessages() {
    MutexLock lock(mu_);
    return sent_;
  }
  std::vector<std::string> Finalized() {
    MutexLock lock(mu_);
    return finalized_;
  }
  // What the loop reported through its observers.
  std::vector<std::pair<uint64_t, uint64_t>> Positions() {
    MutexLock lock(mu_);
    return positions_;
  }
  std::vector<std::pair<size_t, uint64_t>> ValidatorSets() {
    MutexLock lock(mu_);
    return validatorSets_;
  }
  std::vector<std::string> Saves() {
    MutexLock lock(mu_);
    return saves_;
  }

  // The round state as the loop left it at the end of its last tick.
  struct Snapshot {
    uint64_t round;
    std::string proposal;
    std::map<std::string, std::string> prevotes, precommits;
  };
  Snapshot Inspect() {
    ReaderLock lock(round_->Mu());
    return {round_->Round, round_->Proposal, round_->Prevotes, round_->Precommits};
  }

  // Mu is free once the loop waits or has ended.
  void ExpectMuFree() { EXPECT_TRUE(IsFree(round_->Mu())); }

  void ExpectNothingWritten() {
    EXPECT_FALSE(fs::exists(statePath_));
    EXPECT_TRUE(IsEmptyDir(blockDir_));
  }

  kavo::testing::ScratchDir dir_{"kavo-consensus-"};
  FakeClock clock_;
  staking::StakingStore staking_;
  std::string statePath_;
  std::string blockDir_;
  storage::BlockStore store_;
  std::unique_ptr<RoundState> round_;
  ManualTicker ticker_;
  LogCapture log_;
  std::atomic<int> created_{0};
  Mutex mu_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  std::vector<std::string> finalized_ GUARDED_BY(mu_);
  std::vector<std::pair<uint64_t, uint64_t>> positions_ GUARDED_BY(mu_);    // height, round
  std::vector<std::pair<size_t, uint64_t>> validatorSets_ GUARDED_BY(mu_);  // count, stake
  std::vector<std::string> saves_ GUARDED_BY(mu_);
  std::jthread loop_;  // last, so it ends before the rest goes
};

TEST_F(RoundLoopTest, SoleValidatorFinalisesTheGenesisBlockInOneRound) {
  StakeOf("node-A", 100);
  WriteBalances(statePath_, {{"node-A", 42}, {"carol", 7}});
  Start("node-A");

  ASSERT_TRUE(ticker_.AwaitWaiting(1));
  EXPECT_THAT(log_.Lines(), ElementsAre(kStart));
  EXPECT_THAT(SentMessages(), IsEmpty());

  ASSERT_TRUE(Step());  // proposal
  ASSERT_EQ(SentMessages().size(), 1u);
  const std::string hash = SentMessages()[0].hash;
  auto expectedBlock = transactions::CreateBlock("genesis", {}, 1, clock_);
  EXPECT_EQ(hash, expectedBlock->Hash);
  Snapshot afterProposal = Inspect();
  EXPECT_EQ(afterProposal.proposal, hash);
  EXPECT_THAT(afterProposal.prevotes, IsEmpty());
  ExpectMuFree();

  ASSERT_TRUE(Step());  // prevote
  EXPECT_THAT(Inspect().prevotes, ElementsAre(Pair("node-A", hash)));
  EXPECT_THAT(Inspect().precommits, IsEmpty());

  ASSERT_FALSE(Step());  // precommit, quorum, finalisation, end
  loop_.join();
  ExpectMuFree();
  EXPECT_TRUE(ticker_.Stopped());
  EXPECT_EQ(ticker_.Waits(), 3u);

  EXPECT_THAT(log_.Lines(),
              ElementsAre(kStart, kProposing, kPrevoting, kPrecommitting, kQuorum + hash,
                          "💸 Recompensa de 5 tokens para node-A", kPersisted));
  EXPECT_EQ(created_.load(), 1);

  const auto time = clock_.Now();
  const std::vector<std::tuple<std::string, std::string>> kinds = {
      {"ProposalMsg", "PROPOSAL"}, {"PrevoteMsg", "PREVOTE"}, {"PrecommitMsg", "PRECOMMIT"}};
  auto sent = SentMessages();
  ASSERT_EQ(sent.size(), 3u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].kind, std::get<0>(kinds[i]));
    EXPECT_EQ(sent[i].type, std::get<1>(kinds[i]));
    EXPECT_EQ(sent[i].height, 1u);
    EXPECT_EQ(sent[i].round, 0u);
    EXPECT_EQ(sent[i].validator, "node-A");
    EXPECT_EQ(sent[i].hash, hash);
    EXPECT_EQ(sent[i].time, time);
  }
  EXPECT_THAT(Inspect().precommits, ElementsAre(Pair("node-A", hash)));

  EXPECT_THAT(LoadBalances(statePath_), UnorderedElementsAre(Pair("node-A", 47), Pair("carol", 7)));
  EXPECT_TRUE(fs::exists(blockDir_ + "/block_1.gob"));
  auto blocks = store_.LoadAll();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->Index, 1u);
  EXPECT_EQ(blocks[0]->PrevHash, "genesis");
  EXPECT_THAT(blocks[0]->Txns, IsEmpty());
  EXPECT_EQ(blocks[0]->Timestamp, kNow);
  EXPECT_EQ(blocks[0]->Nonce, 0u);
  EXPECT_EQ(blocks[0]->Hash, hash);
  EXPECT_THAT(Finalized(), ElementsAre(hash));
}

// A block with transactions, applied by the loop under its lock: the stake
// rule reaches the staking store through the state (the documented order).
TEST_F(RoundLoopTest, FinalisationAppliesTransactionsAndGoesOnAfterAFailure) {
  StakeOf("node-A", 500);
  WriteBalances(statePath_, {{"alice", 15}});
  auto tx = [](std::string type, std::string from, std::string to, double value, uint64_t nonce) {
    return std::make_shared<const Transaction>(
        Transaction{std::move(type), std::move(from), std::move(to), value, nonce, 0, ""});
  };
  Start("node-A", [&] {
    return transactions::CreateBlock(
        "genesis",
        {tx("TRANSFER", "alice", "bob", 10, 1), tx("transfer", "alice", "bob", 1, 0),
         tx("TRANSFER", "alice", "bob", 6, 2), tx("STAKE", "carol", "", 50, 60)},
        1, clock_);
  });
  ASSERT_TRUE(ticker_.AwaitWaiting(1));
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  ASSERT_FALSE(Step());
  loop_.join();

  const std::string hash = SentMessages().at(0).hash;
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(kStart, kProposing, kPrevoting, kPrecommitting, kQuorum + hash,
                  "❌ Tx inválida ignorada: &{Type:transfer From:alice To:bob Value:1 Nonce:0 "
                  "Gas:0 Signature:} (tipo de transação não suportado: transfer)",
                  "❌ Tx inválida ignorada: &{Type:TRANSFER From:alice To:bob Value:6 Nonce:2 "
                  "Gas:0 Signature:} (saldo insuficiente)",
                  "💸 Recompensa de 5 tokens para node-A", kPersisted));
  EXPECT_THAT(LoadBalances(statePath_),
              UnorderedElementsAre(Pair("alice", 5), Pair("bob", 10), Pair("node-A", 5)));
  auto carol = staking_.GetStakeInfo("carol");
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(carol->Amount, 50u);
  EXPECT_EQ(carol->Duration, 60);
  auto blocks = store_.LoadAll();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]->Txns.size(), 4u);
}

// The observers: the position as the loop starts and after each new round,
// the validator set once, and the finalisation's two saves.
TEST_F(RoundLoopTest, ReportsPositionValidatorSetAndSaves) {
  using Reported = std::vector<std::pair<uint64_t, uint64_t>>;
  StakeOf("node-A", 100);
  StakeOf("node-B", 1000);
  Start("node-A");
  ASSERT_TRUE(ticker_.AwaitWaiting(1));
  EXPECT_EQ(Positions(), (Reported{{1, 0}}));
  EXPECT_EQ(ValidatorSets(), (std::vector<std::pair<size_t, uint64_t>>{{2, 1100}}));
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(Step());
  EXPECT_EQ(Positions(), (Reported{{1, 0}, {1, 1}}));
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(Step());
  EXPECT_EQ(Positions(), (Reported{{1, 0}, {1, 1}, {1, 2}}));
  loop_.request_stop();
  loop_.join();
  EXPECT_EQ(Positions().size(), 3u);
  EXPECT_THAT(Saves(), IsEmpty());
}

TEST_F(RoundLoopTest, FinalisationReportsItsTwoSaves) {
  StakeOf("node-A", 100);
  Start("node-A");
  ASSERT_TRUE(ticker_.AwaitWaiting(1));
  ASSERT_TRUE(Step());
  ASSERT_TRUE(Step());
  ASSERT_FALSE(Step());
  loop_.join();
  EXPECT_THAT(Positions(), ElementsAre(Pair(1, 0)));
  EXPECT_THAT(ValidatorSets(), ElementsAre(Pair(1, 100)));
  EXPECT_THAT(Saves(), ElementsAre("state ok", "block ok"));
}

// A node outside the set still reports where it was and the set it saw.
TEST_F(RoundLoopTest, NonValidatorReportsItsPositionAndTheSet) {
  StakeOf("node-B", 1000);
  Start("node-A");
  loop_.join();
  EXPECT_THAT(Positions(), ElementsAre(Pair(1, 0)));
  EXPECT_THAT(ValidatorSets(), ElementsAre(Pair(1, 1000)));
  EXPECT_THAT(Saves(), IsEmpty());
}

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
    staking::StakingStore stakes(clock, OnDisk(dir / "staking.db"));
    c.stakes(stakes);
    storage::BlockStore store(dir / "blocks", PosixFileSystem());
    auto round = NewRoundState(1);
    ManualTicker ticker;
    LogCapture log;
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
    EXPECT_EQ(ticker.Waits(), 0u);
    EXPECT_TRUE(ticker.Stopped());
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(fs::exists(dir / "state.gob"));
    EXPECT_TRUE(IsEmptyDir(dir / "blocks"));
    EXPECT_TRUE(IsFree(round->Mu()));
  }
}

TEST_F(RoundLoopTest, DominantNonProposerReachesQuorumOnTheEmptyHash) {
  StakeOf("node-A", 1000);
  StakeOf("node-B", 100);
  Start("node-A");
  ASSERT_TRUE(ticker_.AwaitWaiting(1));
  ASSERT_TRUE(Step());
  EXPECT_EQ(Inspect().proposal, "");
  ASSERT_TRUE(Step());
  EXPECT_THAT(Inspect().prevotes, ElementsAre(Pair("node-A", "")));
  ASSERT_FALSE(Step());
  loop_.join();

  EXPECT_THAT(log_.Lines(), ElementsAre(kStart, "⏳ Aguardando proposta do propositor node-B",
                                        kPrevoting, kPrecommitting, kQuorum));
  EXPECT_THAT(log_.RawLines().back(), ::testing::EndsWith("finalizado: \n"));
  auto sent = SentMessages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, "PREVOTE");
  EXPECT_EQ(sent[0].hash, "");
  EXPECT_EQ(sent[1].type, "PRECOMMIT");
  EXPECT_EQ(sent[1].hash, "");
  EXPECT_EQ(created_.load(), 0);
  EXPECT_THAT(Finalized(), IsEmpty());
  ExpectNothingWritten();
  EXPECT_TRUE(ticker_.Stopped());
  ExpectMuFree();
}

TEST_F(RoundLoopTest, MinorityProposerStartsANewRoundEveryThreeTicks) {
  StakeOf("node-A", 100);
  StakeOf("node-B", 1000);
  Start("node-A", CountingGenesis(/*advanceClock=*/true));
  ASSERT_TRUE(ticker_.AwaitWaiting(1));

  std::vector<std::string> expectedLines = {kStart};
  std::vector<std::string> proposals;
  for (uint64_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Step());  // proposal
    const Snapshot proposed = Inspect();
    EXPECT_EQ(proposed.round, round);
    ASSERT_NE(proposed.proposal, "");
    EXPECT_THAT(proposals, ::testing::Not(::testing::Contains(proposed.proposal)));
    proposals.push_back(proposed.proposal);
    EXPECT_THAT(proposed.prevotes, IsEmpty());

    ASSERT_TRUE(Step());  // prevote
    EXPECT_THAT(Inspect().prevotes, ElementsAre(Pair("node-A", proposed.proposal)));

    ASSERT_TRUE(Step());  // precommit without quorum, then the reset
    const Snapshot reset = Inspect();
    EXPECT_EQ(reset.round, round + 1);
    EXPECT_EQ(reset.proposal, "");
    EXPECT_THAT(reset.prevotes, IsEmpty());
    EXPECT_THAT(reset.precommits, IsEmpty());
    ExpectMuFree();

    expectedLines.insert(expectedLines.end(), {kProposing, kPrevoting, kPrecommitting, kNoQuorum});
    EXPECT_THAT(log_.Lines(), ElementsAreArray(expectedLines));
  }
  EXPECT_EQ(created_.load(), 3);

  const char* const kTypes[] = {"PROPOSAL", "PREVOTE", "PRECOMMIT"};
  auto sent = SentMessages();
  ASSERT_EQ(sent.size(), 9u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].round, i / 3) << i;
    EXPECT_EQ(sent[i].hash, proposals[i / 3]) << i;
    EXPECT_EQ(sent[i].type, kTypes[i % 3]) << i;
  }

  loop_.request_stop();
  loop_.join();
  EXPECT_EQ(log_.Lines().back(), kStopped);
  EXPECT_THAT(Finalized(), IsEmpty());
  ExpectNothingWritten();
  EXPECT_TRUE(ticker_.Stopped());
  ExpectMuFree();
}

// The stop signal ends the loop in whatever phase it waits.
TEST(RoundLoopStopTest, StopSignalEndsTheLoopInAnyPhase) {
  const std::vector<std::string> phaseLines = {kProposing, kPrevoting, kPrecommitting};
  for (int ticks = 0; ticks < 3; ++ticks) {
    SCOPED_TRACE(ticks);
    kavo::testing::ScratchDir dir{"kavo-consensus-"};
    FakeClock clock(kNow);
    staking::StakingStore stakes(clock);
    ASSERT_TRUE(stakes.Stake("node-A", 100, 3600));
    storage::BlockStore store(dir / "blocks", PosixFileSystem());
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
      ASSERT_TRUE(ticker.AwaitWaiting(static_cast<std::size_t>(i) + 2));
    }
    loop.request_stop();
    loop.join();

    std::vector<std::string> expected = {"🚀 Iniciando loop de consenso para altura " +
                                         std::to_string(height)};
    expected.insert(expected.end(), phaseLines.begin(), phaseLines.begin() + ticks);
    expected.push_back(kStopped);
    EXPECT_THAT(log.Lines(), ElementsAreArray(expected));
    EXPECT_EQ(heights, std::vector<uint64_t>(static_cast<std::size_t>(ticks), height));
    EXPECT_TRUE(ticker.Stopped());
    EXPECT_FALSE(fs::exists(dir / "state.gob"));
    EXPECT_TRUE(IsEmptyDir(dir / "blocks"));
    EXPECT_TRUE(IsFree(round->Mu()));
  }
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

// The node's own wiring, end to end: the real two-second ticker and the real
// transport with the message-logging handler. One round, about 6 seconds.
TEST(RoundLoopRealTickerTest, SoleValidatorFinalisesWithTheDefaultTicker) {
  kavo::testing::ScratchDir dir{"kavo-consensus-"};
  staking::StakingStore stakes;
  ASSERT_TRUE(stakes.Stake("node-A", 100, 3600));
  storage::BlockStore store(dir / "blocks", PosixFileSystem());
  auto round = NewRoundState(1);
  LogCapture log;
  {
    auto transport = NewTransport();
    for (const char* type : {"PROPOSAL", "PREVOTE", "PRECOMMIT"}) {
      transport->Register(type, LogMessage);
    }
    LoopOptions options;
    options.createBlock = GenesisBlockFactory();
    RunLoop(
        std::stop_token(), "node-A", *round,
        [&](std::shared_ptr<const ConsensusMessage> m) { transport->Broadcast(std::move(m)); },
        store, stakes, OnDisk(dir / "state.gob"), options);
  }  // the transport's deliveries have all run

  auto blocks = store.LoadAll();
  ASSERT_EQ(blocks.size(), 1u);
  const std::string hash = blocks[0]->Hash;
  std::vector<std::string> loopLines, messageLines;
  for (const std::string& line : log.Lines()) {
    (line.starts_with("📩") ? messageLines : loopLines).push_back(line);
  }
  EXPECT_THAT(loopLines, ElementsAre(kStart, kProposing, kPrevoting, kPrecommitting, kQuorum + hash,
                                     "💸 Recompensa de 5 tokens para node-A", kPersisted));
  EXPECT_THAT(messageLines,
              UnorderedElementsAre("📩 Mensagem recebida: PROPOSAL de node-A para bloco " + hash,
                                   "📩 Mensagem recebida: PREVOTE de node-A para bloco " + hash,
                                   "📩 Mensagem recebida: PRECOMMIT de node-A para bloco " + hash));
  EXPECT_THAT(LoadBalances(dir / "state.gob"), ElementsAre(Pair("node-A", 5)));
}

}  // namespace
}  // namespace kavo::consensus
