/*
 * Drives the consensus loop through whole rounds and checks its log lines, messages, round state,
 * observers and the files it leaves behind. Most tests release ticks by hand: a tick lets one
 * phase run, and the test looks at the results once the loop waits again or has ended. RunLoop
 * wires a loop to a ledger of its own, while the fixture runs it on a second thread and gathers
 * what the callbacks report under one mutex. Stakes must be in place before a loop starts, because
 * it takes its validator set only once. The later tests call Receive directly, join three loops
 * through a shared in-process transport, and run one round on the default ticker.
 */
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

#include "consensus/log_capture.h"
#include "consensus/messages.h"
#include "consensus/network.h"
#include "consensus/ticker.h"
#include "consensus/validator_set.h"
#include "dao/proposal_store.h"
#include "ledger/applier.h"
#include "ledger/log.h"
#include "platform/base/clock.h"
#include "platform/files/testing/scratch_dir.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/block.h"
#include "transactions/mempool.h"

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
// This is a prefix that ends in a space; the tests append the block's hash, which may be empty.
const char kQuorum[] = "🎉 Quórum alcançado! Bloco finalizado: ";
const char kNoQuorum[] = "⚠️ Quórum NÃO alcançado - iniciando nova rodada";
const char kStopped[] = "🛑 Loop de consenso encerrado";
const char kPersisted[] = "💾 Bloco persistido com sucesso! Height: 1";

bool IsEmptyDir(const std::string& path) {
  std::error_code ec;
  // On an error such as a missing path the result is false, so a check that uses this also
  // requires the directory to exist.
  return fs::is_empty(path, ec) && !ec;
}

std::map<std::string, uint64_t> LoadBalances(const std::string& path) {
  state::State loaded;
  // EXPECT is used because ASSERT needs a function that returns void. After a failed load the
  // caller still gets whatever the fresh State holds.
  EXPECT_TRUE(loaded.LoadFromDisk(path));
  return loaded.Balances();
}

void WriteBalances(const std::string& path, const std::map<std::string, uint64_t>& balances) {
  state::State prior;
  // Minting into a fresh State makes each balance equal the given amount. A failed save ends only
  // this helper, and the calling test goes on.
  for (const auto& [address, amount] : balances) prior.Mint(address, amount);
  ASSERT_TRUE(prior.SaveToDisk(path));
}

// What a sent message carried, read through the interface and the record kind.
struct Sent {
  // The kind comes from the message's class and `type` from its Type(), so a test can tell when
  // the two disagree.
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
  // An exclusive try fails while a reader or a writer holds the mutex, so success means that
  // nobody held it. Call it only from a thread that does not hold `mu` itself.
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

// Runs a loop as the node does: the ledger's State over `stakes`, loaded
// from the ledger's balances file before the loop starts, and the loop's
// finalisations applied through a LocalLog.
void RunLoop(std::stop_token stop, const std::string& nodeID, RoundState& round,
             BroadcastFn broadcast, storage::BlockStore& blocks, staking::StakingStore& stakes,
             LoopOptions options, ledger::ApplierOptions ledgerOptions) {
  // The State is built over the same staking store the loop reads, so a STAKE transaction applied
  // by the ledger ends up in the store the test inspects.
  state::State state(stakes);
  // The result is dropped because many tests write no balances file and start from empty balances.
  // The path is read here, before ledgerOptions is moved into the applier.
  static_cast<void>(state.LoadFromDisk(ledgerOptions.balancesPath));
  transactions::Mempool mempool;
  dao::ProposalStore proposals;
  ledger::Applier applier(ledger::ApplierParts{.mempool = mempool,
                                               .stakes = stakes,
                                               .proposals = proposals,
                                               .balances = state,
                                               .blocks = blocks},
                          std::move(ledgerOptions));
  // The log refers to the applier and the loop refers to the log, so they are declared in that
  // order and destroyed in the reverse one. Run blocks, so all of them outlive the loop's work.
  ledger::LocalLog log(applier, nodeID);
  RoundLoop loop(
      nodeID,
      LoopParts{
          .broadcast = std::move(broadcast), .roundState = round, .stakes = stakes, .ledger = log},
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
        store_(blockDir_),
        round_(NewRoundState(1)) {}

  void TearDown() override {
    // A test that failed an ASSERT leaves the loop waiting for a tick that will not come, so it is
    // stopped here. The check is needed because joining a thread that was already joined throws.
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }

  void StakeOf(const std::string& address, uint64_t amount) {
    // Call this before Start: the loop builds its validator set once as it starts, and a stake
    // added later would not be part of it.
    ASSERT_TRUE(staking_.Stake(address, amount, 3600));
  }

  // The genesis factory on the test's clock, counting its calls.
  CreateBlockFn CountingGenesis(bool advanceClock) {
    return [this, advanceClock, genesis = GenesisBlockFactory(clock_)] {
      // The count is atomic because the source runs on the loop's thread while the test's thread
      // may read it.
      ++created_;
      // The clock moves before the block is stamped, so every call gives a block with a later
      // timestamp and thus another hash. Without this, each round would propose the same block.
      if (advanceClock) clock_.Advance(1);
      return genesis();
    };
  }

  void Start(const std::string& nodeID, CreateBlockFn create = nullptr) {
    // Only the counting factory increments created_; a source that a test passes in is not
    // counted.
    if (!create) create = CountingGenesis(false);
    // The id and the block source are captured by value because Start returns while the thread is
    // still running.
    loop_ = std::jthread([this, nodeID, create](std::stop_token stop) {
      LoopOptions options;
      ledger::ApplierOptions ledgerOptions;
      ledgerOptions.balancesPath = statePath_;
      options.makeTicker = ticker_.Factory();
      options.onFinalized = [this](const Block& block) {
        // The observers run on the loop's thread while the test may be reading the lists, so each
        // of them takes mu_ before it appends.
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
        // Recorded as member count and total stake: stakes of 100 and 1000 give {2, 1100}.
        validatorSets_.emplace_back(set.Validators.size(), static_cast<uint64_t>(set.TotalStake()));
      };
      ledgerOptions.onBalancesSaved = [this](double seconds, bool ok) {
        MutexLock lock(mu_);
        EXPECT_GE(seconds, 0.0);
        saves_.push_back(ok ? "state ok" : "state failed");
      };
      ledgerOptions.onBlockSaved = [this](double seconds, bool ok) {
        MutexLock lock(mu_);
        EXPECT_GE(seconds, 0.0);
        saves_.push_back(ok ? "block ok" : "block failed");
      };
      auto broadcast = [this](std::shared_ptr<const ConsensusMessage> msg) {
        // The loop broadcasts while it holds the round state's Mu, so the lock order is Mu first,
        // then mu_. The accessors below take just one of the two, which keeps a test from locking
        // them the other way round.
        MutexLock lock(mu_);
        const std::string* hash = BlockHashOf(*msg);
        // A message for which BlockHashOf yields null is recorded as "?", so it cannot be mistaken
        // for a vote on the empty hash.
        sent_.push_back(Sent{KindOf(*msg), msg->Type(), msg->Height(), msg->Round(),
                             msg->ValidatorID(), hash ? *hash : "?", msg->Timestamp()});
      };
      options.createBlock = create;
      RunLoop(stop, nodeID, *round_, broadcast, store_, staking_, std::move(options),
              std::move(ledgerOptions));
    });
  }

  // Releases one tick; true once the loop waits for the next one, false
  // when the loop ended instead.
  bool Step() {
    // The count must be read before the tick is released. Read afterwards, it might already
    // include the next wait, and the call would then expect one wait too many. On the first step
    // it reads 1 and awaits 2.
    const std::size_t waits = ticker_.Waits();
    ticker_.Tick();
    return ticker_.AwaitWaiting(waits + 1);
  }

  std::vector<Sent> SentMessages() {
    MutexLock lock(mu_);
    // A copy is returned under the lock, so the test can index it while the loop keeps appending.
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
    // All four values are copied under one shared lock, so they belong to the same moment. The
    // lock is available because the loop holds Mu neither while it waits nor after it ends.
    ReaderLock lock(round_->Mu());
    return {round_->Round, round_->Proposal, round_->Prevotes, round_->Precommits};
  }

  // Mu is free once the loop waits or has ended.
  void ExpectMuFree() { EXPECT_TRUE(IsFree(round_->Mu())); }

  void ExpectNothingWritten() {
    // This suits only tests that did not call WriteBalances, since that helper creates the very
    // file whose absence is checked.
    EXPECT_FALSE(fs::exists(statePath_));
    EXPECT_TRUE(IsEmptyDir(blockDir_));
  }

  // Members are initialised in declaration order, so the directory comes before the paths made
  // from it and the clock before the staking store that takes it.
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
  // Guards the lists the callbacks fill. The round state is not covered by it and has its own Mu.
  Mutex mu_;
  std::vector<Sent> sent_ GUARDED_BY(mu_);
  std::vector<std::string> finalized_ GUARDED_BY(mu_);
  std::vector<std::pair<uint64_t, uint64_t>> positions_ GUARDED_BY(mu_);    // height, round
  std::vector<std::pair<size_t, uint64_t>> validatorSets_ GUARDED_BY(mu_);  // count, stake
  std::vector<std::string> saves_ GUARDED_BY(mu_);
  std::jthread loop_;  // last, so it ends before the rest goes
};

// Holding 100 of 100 stake, node-A is both the proposer and more than two thirds of the set, so
// its own votes carry the height through in three ticks with nothing received.
TEST_F(RoundLoopTest, SoleValidatorFinalisesTheGenesisBlockInOneRound) {
  StakeOf("node-A", 100);
  WriteBalances(statePath_, {{"node-A", 42}, {"carol", 7}});
  Start("node-A");

  // Reaching the first wait means that the loop has joined the set but run no phase, so only the
  // start line is logged and nothing is sent.
  ASSERT_TRUE(ticker_.AwaitWaiting(1));
  EXPECT_THAT(log_.Lines(), ElementsAre(kStart));
  EXPECT_THAT(SentMessages(), IsEmpty());

  ASSERT_TRUE(Step());  // proposal
  ASSERT_EQ(SentMessages().size(), 1u);
  const std::string hash = SentMessages()[0].hash;
  // The test's clock has not moved, so building the same block again gives the same hash as the
  // proposed one.
  auto expectedBlock = transactions::CreateBlock("genesis", {}, 1, clock_);
  EXPECT_EQ(hash, expectedBlock->Hash);
  Snapshot afterProposal = Inspect();
  EXPECT_EQ(afterProposal.proposal, hash);
  EXPECT_THAT(afterProposal.prevotes, IsEmpty());
  ExpectMuFree();

  ASSERT_TRUE(Step());  // prevote
  EXPECT_THAT(Inspect().prevotes, ElementsAre(Pair("node-A", hash)));
  EXPECT_THAT(Inspect().precommits, IsEmpty());

  // The step returns false because the third tick ends the loop instead of leading to a fourth
  // wait.
  ASSERT_FALSE(Step());  // precommit, quorum, finalisation, end
  loop_.join();
  ExpectMuFree();
  EXPECT_TRUE(ticker_.Stopped());
  // One wait preceded each phase, and none followed the quorum.
  EXPECT_EQ(ticker_.Waits(), 3u);

  EXPECT_THAT(log_.Lines(),
              ElementsAre(kStart, kProposing, kPrevoting, kPrecommitting, kQuorum + hash,
                          "💸 Recompensa de 5 tokens para node-A", kPersisted));
  EXPECT_EQ(created_.load(), 1);

  // The fake clock stands still in this test, so every message must carry exactly this time.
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
  // A quorum ends the loop without starting another round, so the precommits stay in the round
  // state.
  EXPECT_THAT(Inspect().precommits, ElementsAre(Pair("node-A", hash)));

  // The reward is added to the loaded balance, 42 + 5 = 47, and carol's 7 is carried over
  // unchanged.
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
  // The two trailing arguments fill Gas and Signature, which show as 0 and empty in the expected
  // log lines.
  auto tx = [](std::string type, std::string from, std::string to, double value, uint64_t nonce) {
    return std::make_shared<const Transaction>(
        Transaction{std::move(type), std::move(from), std::move(to), value, nonce, 0, ""});
  };
  Start("node-A", [&] {
    // Alice starts with 15. The first transfer leaves her 5 and gives bob 10, the lower-case type
    // is refused as unsupported, and the transfer of 6 exceeds the remaining 5. The STAKE after
    // both refusals still applies, with its nonce of 60 serving as the duration.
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
  // Refused transactions are logged in block order, before the reward line, while applied ones
  // leave no line of their own.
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
  // Refused transactions stay in the saved block: all four are there although only two took
  // effect.
  EXPECT_EQ(blocks[0]->Txns.size(), 4u);
}

// The observers: the position as the loop starts and after each new round,
// the validator set once, and the finalisation's two saves.
TEST_F(RoundLoopTest, ReportsPositionValidatorSetAndSaves) {
  using Reported = std::vector<std::pair<uint64_t, uint64_t>>;
  StakeOf("node-A", 100);
  // Node-A holds 100 of 1100, far from two thirds, so its rounds fail one after another and the
  // position keeps changing.
  StakeOf("node-B", 1000);
  Start("node-A");
  ASSERT_TRUE(ticker_.AwaitWaiting(1));
  EXPECT_EQ(Positions(), (Reported{{1, 0}}));
  EXPECT_EQ(ValidatorSets(), (std::vector<std::pair<size_t, uint64_t>>{{2, 1100}}));
  // Three ticks make one round without a quorum. The new position is reported before the loop
  // waits again, so it can be read as soon as the third step returns.
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(Step());
  EXPECT_EQ(Positions(), (Reported{{1, 0}, {1, 1}}));
  for (int tick = 0; tick < 3; ++tick) ASSERT_TRUE(Step());
  EXPECT_EQ(Positions(), (Reported{{1, 0}, {1, 1}, {1, 2}}));
  loop_.request_stop();
  loop_.join();
  // Stopping the loop reports no further position.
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
  // The balances are saved before the block file, and each save is reported once.
  EXPECT_THAT(Saves(), ElementsAre("state ok", "block ok"));
}

// A node outside the set still reports where it was and the set it saw.
TEST_F(RoundLoopTest, NonValidatorReportsItsPositionAndTheSet) {
  StakeOf("node-B", 1000);
  Start("node-A");
  // The join needs neither a tick nor a stop request, since the loop ends by itself when node-A is
  // not in the set.
  loop_.join();
  EXPECT_THAT(Positions(), ElementsAre(Pair(1, 0)));
  EXPECT_THAT(ValidatorSets(), ElementsAre(Pair(1, 1000)));
  EXPECT_THAT(Saves(), IsEmpty());
}

// Each case gives the store a different reason to leave node-A out, and every one must end with
// the same two log lines and no side effects. The loop runs on the test's thread, so returning
// from RunLoop already shows that it needed no tick.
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
      {"unlocked stake",
       [](staking::StakingStore& s) {
         // The entry is put in directly so that its last field can be false. Its 1000 is well
         // above the minimum of 100, which leaves that field as the only ground for exclusion.
         ASSERT_TRUE(s.RestoreEntry("node-A", std::make_shared<const staking::StakeEntry>(
                                                  staking::StakeEntry{1000, kNow, 3600, false})));
       }},
      {"id differs in case",
       [](staking::StakingStore& s) { ASSERT_TRUE(s.Stake("Node-A", 1000, 3600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavo::testing::ScratchDir dir{"kavo-consensus-"};
    FakeClock clock(kNow);
    staking::StakingStore stakes(clock);
    c.stakes(stakes);
    storage::BlockStore store(dir / "blocks");
    auto round = NewRoundState(1);
    ManualTicker ticker;
    LogCapture log;
    // Finalisations are noted in the same list as message types, so one check for emptiness rules
    // out both.
    std::vector<std::string> sent;
    int created = 0;
    LoopOptions options;
    ledger::ApplierOptions ledgerOptions;
    ledgerOptions.balancesPath = dir / "state.gob";
    options.makeTicker = ticker.Factory();
    options.onFinalized = [&](const Block&) { sent.push_back("finalized"); };

    options.createBlock = [&] {
      ++created;
      return transactions::CreateBlock("genesis", {}, 1, clock);
    };

    RunLoop(
        std::stop_token(), "node-A", *round,
        [&](std::shared_ptr<const ConsensusMessage> m) { sent.push_back(m->Type()); }, store,
        stakes, options, ledgerOptions);

    EXPECT_THAT(log.Lines(), ElementsAre(kStart, kNotValidator));
    EXPECT_EQ(ticker.Waits(), 0u);
    // The ticker exists before membership is checked, so leaving early must still stop it.
    EXPECT_TRUE(ticker.Stopped());
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_EQ(created, 0);
    EXPECT_FALSE(fs::exists(dir / "state.gob"));
    EXPECT_TRUE(IsEmptyDir(dir / "blocks"));
    EXPECT_TRUE(IsFree(round->Mu()));
  }
}

// Node-B is the proposer of height 1 but is never heard from, so node-A votes for the empty hash.
// Its 1000 of 1100 stake is more than two thirds on its own, which ends the height; nothing is
// finalised because the quorum backs no block of node-A's.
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
  // The raw output shows that the line ends right after the prefix's space, with no hash before
  // the newline.
  EXPECT_THAT(log_.RawLines().back(), ::testing::EndsWith("finalizado: \n"));
  auto sent = SentMessages();
  // There are only two messages because a node that is not the proposer sends no proposal; nor
  // does it ask its block source for a block.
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

// Node-A is the proposer but holds only 100 of 1100 stake, so each precommit phase fails and the
// next round starts with a fresh block.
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
    // The advancing clock gives every round its own block, so a hash seen in an earlier round
    // would mean that a stale proposal was used again.
    EXPECT_THAT(proposals, ::testing::Not(::testing::Contains(proposed.proposal)));
    proposals.push_back(proposed.proposal);
    EXPECT_THAT(proposed.prevotes, IsEmpty());

    ASSERT_TRUE(Step());  // prevote
    EXPECT_THAT(Inspect().prevotes, ElementsAre(Pair("node-A", proposed.proposal)));

    ASSERT_TRUE(Step());  // precommit without quorum, then the reset
    // The reset happens within the same tick as the precommit phase, so node-A's precommit can no
    // longer be seen here. The sent messages checked further down show it instead.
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
    // Three messages per round make i / 3 the round and i % 3 the phase: message 5 is the
    // PRECOMMIT of round 1. It must still carry round 1 and that round's hash, although the reset
    // follows in the same tick.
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
  // With 0, 1 or 2 ticks released, the loop is waiting for its proposal, prevote or precommit
  // phase. A third tick would finalise the block, since node-A is the only validator.
  for (int ticks = 0; ticks < 3; ++ticks) {
    SCOPED_TRACE(ticks);
    kavo::testing::ScratchDir dir{"kavo-consensus-"};
    FakeClock clock(kNow);
    staking::StakingStore stakes(clock);
    ASSERT_TRUE(stakes.Stake("node-A", 100, 3600));
    storage::BlockStore store(dir / "blocks");
    // The height changes with each pass, so a message that carried a fixed height would be
    // noticed.
    const uint64_t height = 1 + static_cast<uint64_t>(ticks);
    auto round = NewRoundState(height);
    ManualTicker ticker;
    LogCapture log;
    std::vector<uint64_t> heights;
    LoopOptions options;
    ledger::ApplierOptions ledgerOptions;
    ledgerOptions.balancesPath = dir / "state.gob";
    options.makeTicker = ticker.Factory();
    options.clock = &clock;
    options.createBlock = GenesisBlockFactory(clock);
    std::jthread loop([&](std::stop_token stop) {
      RunLoop(
          stop, "node-A", *round,
          [&](std::shared_ptr<const ConsensusMessage> m) { heights.push_back(m->Height()); }, store,
          stakes, options, ledgerOptions);
    });
    ASSERT_TRUE(ticker.AwaitWaiting(1));
    for (int i = 0; i < ticks; ++i) {
      ticker.Tick();
      // Waiting for number i + 2 makes sure that the phase released by tick i has finished before
      // the next tick or the stop request.
      ASSERT_TRUE(ticker.AwaitWaiting(static_cast<std::size_t>(i) + 2));
    }
    loop.request_stop();
    // The join comes before `heights` is read, because the loop's thread appends to it without a
    // lock.
    loop.join();

    std::vector<std::string> expected = {"🚀 Iniciando loop de consenso para altura " +
                                         std::to_string(height)};
    // Only the phases that were released have logged a line, so the first `ticks` entries are
    // expected, followed by the stop line.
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
TEST(RewardedValidatorsTest, OnlyMembersBackingTheBlock) {
  // With a minimum of 100, b and c are members at exactly that stake. Of the others, x backs the
  // block without being a member and c is a member that backs another hash, so neither is
  // rewarded.
  auto validators = NewValidatorSetFromStakes(
      {{"a", {1000, kNow, 60, true}}, {"b", {100, kNow, 60, true}}, {"c", {100, kNow, 60, true}}},
      100);
  const std::map<std::string, std::string> precommits = {
      {"a", "H"}, {"b", "H"}, {"c", "other"}, {"x", "H"}, {"y", ""}};
  EXPECT_THAT(RewardedValidators(precommits, "H", *validators), ElementsAre("a", "b"));
  // The only precommit for the empty hash comes from y, which is not in the set.
  EXPECT_THAT(RewardedValidators(precommits, "", *validators), IsEmpty());
}

// What Receive takes into the round: only messages of this height and round
// from members of the validator set other than this node, and a proposal
// only from this height's proposer. node-A 1000, node-B 500, node-C 200:
// the proposer of height 1 is node-B; node-X holds no stake.
TEST(RoundLoopReceiveTest, TakesOnlyThisRoundsMessagesOfValidators) {
  struct Case {
    const char* name;
    MessageType type;
    std::string validator;
    uint64_t height, round;
    // The last three fields are the round state expected after the single message; empty values
    // mean that it was ignored.
    std::string proposal;
    std::map<std::string, std::string> prevotes, precommits;
  };
  const std::string H = "H";
  const Case cases[] = {
      {"the proposer's proposal", "PROPOSAL", "node-B", 1, 0, H, {}, {}},
      {"another validator's proposal", "PROPOSAL", "node-C", 1, 0, "", {}, {}},
      {"a prevote", "PREVOTE", "node-C", 1, 0, "", {{"node-C", H}}, {}},
      {"a precommit", "PRECOMMIT", "node-B", 1, 0, "", {}, {{"node-B", H}}},
      {"a precommit of no validator", "PRECOMMIT", "node-X", 1, 0, "", {}, {}},
      {"a precommit of another height", "PRECOMMIT", "node-B", 2, 0, "", {}, {}},
      {"a precommit of another round", "PRECOMMIT", "node-B", 1, 1, "", {}, {}},
      {"this node's own precommit", "PRECOMMIT", "node-A", 1, 0, "", {}, {}},
      {"a message of an unknown type", "COMMIT", "node-B", 1, 0, "", {}, {}},
  };
  // Every case gets a new loop and round state, so an accepted message cannot affect the next
  // case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(kNow);
    staking::StakingStore stakes(clock);
    ASSERT_TRUE(stakes.Stake("node-A", 1000, 3600));
    ASSERT_TRUE(stakes.Stake("node-B", 500, 3600));
    ASSERT_TRUE(stakes.Stake("node-C", 200, 3600));
    auto round = NewRoundState(1);
    ManualTicker ticker;
    LoopOptions options;
    options.makeTicker = ticker.Factory();
    // No tick is released here, so no finalisation is submitted; this ledger only fills the
    // reference that LoopParts requires. It is declared before the loop because it must outlive
    // it.
    struct NoLedger final : ledger::Log {
      ledger::Outcome Submit(ledger::Entry) override { return {}; }
    } noLedger;
    RoundLoop loop(
        "node-A",
        LoopParts{.broadcast = {}, .roundState = *round, .stakes = stakes, .ledger = noLedger},
        std::move(options));
    // Declared after the loop, so the thread is joined before the loop it runs on is destroyed.
    std::jthread thread([&loop](std::stop_token stop) { loop.Run(stop); });
    ASSERT_TRUE(ticker.AwaitWaiting(1));  // joined the set, waiting for the first tick
    const BaseMsg header(c.type, c.height, c.round, c.validator, clock.Now());
    if (c.type == "PROPOSAL") {
      loop.Receive(ProposalMsg(header, H));
    } else if (c.type == "PREVOTE") {
      loop.Receive(PrevoteMsg(header, H));
    } else {
      // The unknown type "COMMIT" is sent in a PrecommitMsg too, which shows that the class alone
      // does not make a message count as a precommit.
      loop.Receive(PrecommitMsg(header, H));
    }
    {
      // Receive does its work on the calling thread, so the result can be read at once. The block
      // releases the lock before the thread is stopped and joined, as holding it could keep the
      // loop from finishing.
      ReaderLock lock(round->Mu());
      EXPECT_EQ(round->Proposal, c.proposal);
      EXPECT_EQ(round->Prevotes, c.prevotes);
      EXPECT_EQ(round->Precommits, c.precommits);
    }
    thread.request_stop();
  }
}

// A transport shared by several round loops, as the replicated log is: every
// message reaches every handler, one at a time, in the order broadcast, on a
// thread of its own (a handler takes its loop's lock, which the
// broadcasting loop of another validator may hold).
class SharedTransport {
 public:
  SharedTransport() : worker_([this](std::stop_token stop) { deliver(stop); }) {}
  ~SharedTransport() {
    worker_.request_stop();
    {
      // The worker tests its condition and goes to sleep under this mutex, so taking it here keeps
      // the wake-up from falling between the two. The worker is then joined as the member is
      // destroyed.
      MutexLock lock(mu_);
      changed_.NotifyAll();
    }
  }

  void Register(MessageHandler handler) {
    MutexLock lock(mu_);
    handlers_.push_back(std::move(handler));
  }
  void Broadcast(std::shared_ptr<const ConsensusMessage> msg) {
    // This only queues the message, because the caller may hold its loop's Mu. Calling the
    // handlers from here would make that loop's own Receive ask for the same lock.
    MutexLock lock(mu_);
    queue_.push_back(std::move(msg));
    changed_.NotifyAll();
  }
  // Returns once every message broadcast so far has reached every handler.
  void Drain() {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [this] {
      mu_.AssertHeld();
      // An empty queue is not enough: the message being handed out has already left it, so
      // delivering_ must be false as well.
      return queue_.empty() && !delivering_;
    });
  }

 private:
  void deliver(std::stop_token stop) {
    MutexLock lock(mu_);
    while (true) {
      changed_.Wait(mu_, [this, &stop] {
        mu_.AssertHeld();
        return stop.stop_requested() || !queue_.empty();
      });
      // A stop does not drop queued messages. The worker leaves only once the queue is empty.
      if (queue_.empty()) return;
      auto msg = std::move(queue_.front());
      queue_.erase(queue_.begin());
      // Set under the same lock as the removal from the queue, so Drain can never find the queue
      // empty while this message is still on its way.
      delivering_ = true;
      // The list is copied so that Register can add to it while the handlers run unlocked.
      const std::vector<MessageHandler> handlers = handlers_;
      // Handlers take their loop's Mu, and a loop holding its Mu may be waiting for mu_ in
      // Broadcast. Keeping mu_ across the calls could deadlock the two.
      mu_.Unlock();
      for (const MessageHandler& handler : handlers) handler(*msg);
      mu_.Lock();
      delivering_ = false;
      changed_.NotifyAll();
    }
  }

  Mutex mu_;
  CondVar changed_;
  std::vector<MessageHandler> handlers_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const ConsensusMessage>> queue_ GUARDED_BY(mu_);
  bool delivering_ GUARDED_BY(mu_) = false;
  std::jthread worker_;  // last: it uses everything above
};

// Three validators on one shared transport and one ledger, with different
// stakes so that the proposer of height 1 is not the first of the set
// (node-B 500, node-A 300, node-C 200: position 1 is node-A). Their
// precommits go out one tick at a time, node-B first: node-B alone is no
// quorum and starts round 1, node-C sees node-B's and its own, node-A all
// three and finalises; node-B learns of the quorum from the late precommits
// and ends at its next tick. The block is finalised once, and every
// validator whose precommit backed it is rewarded.
TEST(RoundLoopValidatorsTest, ThreeValidatorsFinaliseHeightOneOnce) {
  kavo::testing::ScratchDir dir{"kavo-consensus-"};
  FakeClock clock(kNow);
  staking::StakingStore stakes(clock);
  for (const auto& [id, amount] :
       std::map<std::string, uint64_t>{{"node-A", 300}, {"node-B", 500}, {"node-C", 200}}) {
    ASSERT_TRUE(stakes.Stake(id, amount, 3600));
  }
  storage::BlockStore blocks(dir / "blocks");
  // All three loops submit to one ledger over these balances, which start empty, so the final file
  // shows the rewards alone.
  state::State balances(stakes);
  transactions::Mempool mempool;
  dao::ProposalStore proposals;
  std::atomic<int> blockSaves{0};
  ledger::ApplierOptions ledgerOptions;
  ledgerOptions.balancesPath = dir / "state.gob";
  ledgerOptions.onBlockSaved = [&blockSaves](double, bool) { ++blockSaves; };
  ledger::Applier applier(ledger::ApplierParts{.mempool = mempool,
                                               .stakes = stakes,
                                               .proposals = proposals,
                                               .balances = balances,
                                               .blocks = blocks},
                          std::move(ledgerOptions));
  ledger::LocalLog log(applier, "ledger");
  LogCapture lines;
  std::atomic<int> finalized{0};

  struct Validator {
    std::string id;
    std::unique_ptr<RoundState> round = NewRoundState(1);
    ManualTicker ticker;
    std::unique_ptr<RoundLoop> loop;
    // The thread comes last so that it is joined before the loop, ticker and round state it uses
    // are destroyed.
    std::jthread thread;
  };
  SharedTransport transport;
  std::map<std::string, Validator> validators;
  for (const char* id : {"node-A", "node-B", "node-C"}) {
    // A std::map never moves its elements, so the references to `v` held by the handler and the
    // thread stay valid as more validators are added.
    Validator& v = validators[id];
    v.id = id;
    LoopOptions options;
    options.makeTicker = v.ticker.Factory();
    options.clock = &clock;
    options.createBlock = GenesisBlockFactory(clock);
    options.onFinalized = [&finalized](const Block&) { ++finalized; };
    v.loop = std::make_unique<RoundLoop>(
        id,
        LoopParts{.broadcast =
                      [&transport](std::shared_ptr<const ConsensusMessage> m) {
                        transport.Broadcast(std::move(m));
                      },
                  .roundState = *v.round,
                  .stakes = stakes,
                  .ledger = log},
        std::move(options));
    // A loop also gets its own broadcasts back, and Receive ignores those. Every handler is
    // registered before the first loop runs, so no message misses one.
    transport.Register([&v](const ConsensusMessage& m) { v.loop->Receive(m); });
  }
  for (auto& entry : validators) {
    Validator& v = entry.second;
    v.thread = std::jthread([&v](std::stop_token stop) { v.loop->Run(stop); });
    // A loop ignores messages until it has joined the set, so all three must be waiting before the
    // first tick is released.
    ASSERT_TRUE(v.ticker.AwaitWaiting(1));
  }
  // One tick to one validator; true when it waits for the next.
  auto step = [&](const std::string& id) {
    ManualTicker& ticker = validators.at(id).ticker;
    const std::size_t waits = ticker.Waits();
    ticker.Tick();
    const bool waiting = ticker.AwaitWaiting(waits + 1);
    // Draining after every tick makes the outcome repeatable: whatever this validator sent has
    // reached the others before one of them moves on.
    transport.Drain();
    return waiting;
  };
  // The proposal reaches node-B and node-C during the first pass, so in the second all three
  // prevote for node-A's block.
  for (int phase = 0; phase < 2; ++phase) {  // proposal, prevote
    for (const char* id : {"node-A", "node-B", "node-C"}) ASSERT_TRUE(step(id));
  }
  {
    ReaderLock lock(validators.at("node-C").round->Mu());
    EXPECT_EQ(validators.at("node-C").round->Prevotes.size(), 3u);
  }
  // The stakes total 1000, so a quorum needs at least 667. Node-B has 500, node-C sees 500 + 200 =
  // 700 and node-A sees all 1000. Had node-A gone second, its 800 would have been enough, but
  // node-C would have missed its reward.
  EXPECT_TRUE(step("node-B"));   // alone: no quorum, round 1
  EXPECT_FALSE(step("node-C"));  // node-B's and its own: quorum, not its block
  EXPECT_FALSE(step("node-A"));  // all three: quorum on its block, finalised
  EXPECT_FALSE(step("node-B"));  // the late precommits complete round 0
  // Each has ended already unless the round went wrong; then the stop ends
  // it, and the checks below fail instead of the test hanging.
  for (auto& [id, v] : validators) {
    v.thread.request_stop();
    v.thread.join();
  }

  // Three loops reach the quorum, but only node-A proposed the block, so only one finalisation
  // goes to the ledger.
  EXPECT_EQ(blockSaves.load(), 1);
  EXPECT_EQ(finalized.load(), 1);
  auto saved = blocks.LoadAll();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->Index, 1u);
  // Each validator gets 5 although their stakes are 300, 500 and 200, because the reward does not
  // depend on stake.
  EXPECT_THAT(LoadBalances(dir / "state.gob"),
              ElementsAre(Pair("node-A", 5), Pair("node-B", 5), Pair("node-C", 5)));
  int quorumLines = 0;
  // Each match adds 1. All three loops must log the same hash, including the two that did not
  // propose the block.
  for (const std::string& line : lines.Lines()) quorumLines += line == kQuorum + saved[0]->Hash;
  EXPECT_EQ(quorumLines, 3);
}

// The node's own wiring, end to end: the real two-second ticker and the real
// transport with the message-logging handler. One round, about 6 seconds.
TEST(RoundLoopRealTickerTest, SoleValidatorFinalisesWithTheDefaultTicker) {
  kavo::testing::ScratchDir dir{"kavo-consensus-"};
  staking::StakingStore stakes;
  ASSERT_TRUE(stakes.Stake("node-A", 100, 3600));
  storage::BlockStore store(dir / "blocks");
  auto round = NewRoundState(1);
  LogCapture log;
  {
    auto transport = NewTransport();
    // These handlers only log and feed nothing back into the loop, which needs no outside votes
    // when one node holds all the stake.
    for (const char* type : {"PROPOSAL", "PREVOTE", "PRECOMMIT"}) {
      transport->Register(type, LogMessage);
    }
    LoopOptions options;
    ledger::ApplierOptions ledgerOptions;
    ledgerOptions.balancesPath = dir / "state.gob";
    options.createBlock = GenesisBlockFactory();
    // No ticker is set in the options, so the loop builds its periodic default. The stop token can
    // never be raised, so the call returns only once the quorum is reached.
    RunLoop(
        std::stop_token(), "node-A", *round,
        [&](std::shared_ptr<const ConsensusMessage> m) { transport->Broadcast(std::move(m)); },
        store, stakes, options, ledgerOptions);
  }  // the transport's deliveries have all run

  auto blocks = store.LoadAll();
  ASSERT_EQ(blocks.size(), 1u);
  // The block is stamped by the system clock, so its hash cannot be computed beforehand and is
  // taken from the saved file.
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
