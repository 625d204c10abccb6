// The round loop taking part in rounds with other validators: which
// messages of theirs it takes in, and three validators on one shared
// transport finalising one height once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "consensus/messages.h"
#include "consensus/round_loop.h"
#include "consensus/round_loop_testing.h"
#include "consensus/ticker.h"
#include "consensus/validator_set.h"
#include "dao/proposal_store.h"
#include "ledger/applier.h"
#include "ledger/log.h"
#include "platform/base/clock.h"
#include "platform/files/testing/scratch_dir.h"
#include "platform/testing/log_capture.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/block.h"
#include "transactions/mempool.h"

namespace kavo::consensus {
namespace {

using kavo::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using transactions::Block;

using namespace round_loop_testing;

std::map<std::string, uint64_t> LoadBalances(const std::string& path) {
  state::State loaded(OnDisk(path));
  EXPECT_TRUE(loaded.LoadFromDisk());
  return loaded.Balances();
}

// Rewards go to validators whose precommit names the finalised block, and to
// no one else, whatever a precommit map holds.
TEST(RewardedValidatorsTest, OnlyMembersBackingTheBlock) {
  auto validators = NewValidatorSetFromStakes(
      {{"a", {1000, kNow, 60, true}}, {"b", {100, kNow, 60, true}}, {"c", {100, kNow, 60, true}}},
      100);
  const std::map<std::string, std::string> precommits = {
      {"a", "H"}, {"b", "H"}, {"c", "other"}, {"x", "H"}, {"y", ""}};
  EXPECT_THAT(RewardedValidators(precommits, "H", *validators), ElementsAre("a", "b"));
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
    struct NoLedger final : ledger::Log {
      ledger::Outcome Submit(ledger::Entry) override { return {}; }
    } noLedger;
    RoundLoop loop(
        "node-A",
        LoopParts{.broadcast = {}, .roundState = *round, .stakes = stakes, .ledger = noLedger},
        std::move(options));
    std::jthread thread([&loop](std::stop_token stop) { loop.Run(stop); });
    ASSERT_TRUE(ticker.AwaitWaiting(1));  // joined the set, waiting for the first tick
    const BaseMsg header(c.type, c.height, c.round, c.validator, clock.Now());
    if (c.type == "PROPOSAL") {
      loop.Receive(ProposalMsg(header, H));
    } else if (c.type == "PREVOTE") {
      loop.Receive(PrevoteMsg(header, H));
    } else {
      loop.Receive(PrecommitMsg(header, H));
    }
    {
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
      MutexLock lock(mu_);
      changed_.NotifyAll();
    }
  }

  void Register(MessageHandler handler) {
    MutexLock lock(mu_);
    handlers_.push_back(std::move(handler));
  }
  void Broadcast(std::shared_ptr<const ConsensusMessage> msg) {
    MutexLock lock(mu_);
    queue_.push_back(std::move(msg));
    changed_.NotifyAll();
  }
  // Returns once every message broadcast so far has reached every handler.
  void Drain() {
    MutexLock lock(mu_);
    changed_.Wait(mu_, [this] {
      mu_.AssertHeld();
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
      if (queue_.empty()) return;
      auto msg = std::move(queue_.front());
      queue_.erase(queue_.begin());
      delivering_ = true;
      const std::vector<MessageHandler> handlers = handlers_;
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
  storage::BlockStore blocks(dir / "blocks", PosixFileSystem());
  state::State balances(stakes, OnDisk(dir / "state.gob"));
  transactions::Mempool mempool;
  dao::ProposalStore proposals;
  std::atomic<int> blockSaves{0};
  ledger::ApplierOptions ledgerOptions;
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
    std::jthread thread;
  };
  SharedTransport transport;
  std::map<std::string, Validator> validators;
  for (const char* id : {"node-A", "node-B", "node-C"}) {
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
    transport.Register([&v](const ConsensusMessage& m) { v.loop->Receive(m); });
  }
  for (auto& entry : validators) {
    Validator& v = entry.second;
    v.thread = std::jthread([&v](std::stop_token stop) { v.loop->Run(stop); });
    ASSERT_TRUE(v.ticker.AwaitWaiting(1));
  }
  // One tick to one validator; true when it waits for the next.
  auto step = [&](const std::string& id) {
    ManualTicker& ticker = validators.at(id).ticker;
    const std::size_t waits = ticker.Waits();
    ticker.Tick();
    const bool waiting = ticker.AwaitWaiting(waits + 1);
    transport.Drain();
    return waiting;
  };
  for (int phase = 0; phase < 2; ++phase) {  // proposal, prevote
    for (const char* id : {"node-A", "node-B", "node-C"}) ASSERT_TRUE(step(id));
  }
  {
    ReaderLock lock(validators.at("node-C").round->Mu());
    EXPECT_EQ(validators.at("node-C").round->Prevotes.size(), 3u);
  }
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

  EXPECT_EQ(blockSaves.load(), 1);
  EXPECT_EQ(finalized.load(), 1);
  auto saved = blocks.LoadAll();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->Index, 1u);
  EXPECT_THAT(LoadBalances(dir / "state.gob"),
              ElementsAre(Pair("node-A", 5), Pair("node-B", 5), Pair("node-C", 5)));
  int quorumLines = 0;
  for (const std::string& line : lines.Lines()) quorumLines += line == kQuorum + saved[0]->Hash;
  EXPECT_EQ(quorumLines, 3);
}

}  // namespace
}  // namespace kavo::consensus
