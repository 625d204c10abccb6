// Signed entries at apply time: the sequence an entry claims is spent when
// it is applied, before its change and durably, so two replicas applying
// the same entries refuse a replay alike, and no change is ever on disk
// without its sequence.

#include <gtest/gtest.h>

#include "auth/sequence_store.h"
#include "ledger/applier.h"
#include "platform/base/clock.h"
#include "platform/files/testing/memory_file_system.h"

namespace kavo::ledger {
namespace {

using kavo::testing::FsOp;

// One replica's stores over its own in-memory files.
struct Replica {
  Replica() { EXPECT_TRUE(fs.MakeDir("/data")); }
  kavo::testing::MemoryFileSystem fs;
  FakeClock clock{1'800'000'000};
  transactions::Mempool mempool;
  staking::StakingStore stakes{clock, StoreFile("/data/staking.db", fs)};
  dao::ProposalStore proposals{clock, StoreFile("/data/proposals.db", fs)};
  state::State balances{stakes, StoreFile("/data/state.gob", fs)};
  storage::BlockStore blocks{"/blocks", fs, clock};
  auth::SequenceStore sequences{StoreFile("/data/sequences.db", fs)};
  Applier applier{ApplierParts{.mempool = mempool,
                               .stakes = stakes,
                               .proposals = proposals,
                               .balances = balances,
                               .blocks = blocks,
                               .sequences = &sequences},
                  Options()};
  static ApplierOptions Options() { return ApplierOptions{}; }
};

Entry SignedStake(std::string address, uint64_t amount, uint64_t sequence) {
  Entry entry{.request = Stake{address, amount, 60},
              .takenAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)),
              .replica = "node-A",
              .serial = 0,
              .authorization = Authorization{address, sequence}};
  return entry;
}

ErrorKind KindOf(const Outcome& outcome) {
  return outcome.answer ? ErrorKind::kInvalidInput : outcome.answer.error().kind;
}

TEST(AuthorizationTest, ReplicasRefuseAReplayAlike) {
  const std::vector<Entry> entries = {
      SignedStake("a", 10, 1), SignedStake("a", 20, 1),  // replayed sequence, another body
      SignedStake("b", 5, 3),  SignedStake("b", 6, 2),   // lower
      SignedStake("a", 30, 2),  // refused by the rule (a stake exists), sequence spent
      SignedStake("a", 30, 2),  // the same again: now a replay
  };
  Replica one, two;
  for (Replica* replica : {&one, &two}) {
    std::vector<std::string> outcomes;
    for (const Entry& e : entries) {
      const Outcome outcome = replica->applier.Apply(e);
      outcomes.push_back(outcome.answer ? "ok" : outcome.answer.error().text);
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "sequência já usada (última aceita: 1)",
                                                  "ok", "sequência já usada (última aceita: 3)",
                                                  "stake já existente — use Unstake primeiro",
                                                  "sequência já usada (última aceita: 2)"}));
  }
  EXPECT_EQ(KindOf(one.applier.Apply(SignedStake("a", 1, 2))), ErrorKind::kConflict);
  EXPECT_EQ(one.stakes.GetStakeInfo("a")->Amount, 10u);
  EXPECT_EQ(one.fs.Contents("/data/sequences.db"), two.fs.Contents("/data/sequences.db"));
  EXPECT_EQ(one.fs.Contents("/data/staking.db"), two.fs.Contents("/data/staking.db"));
}

// The change's save is held before its rename: by then the sequence is
// on disk, so a crash at that moment keeps the sequence and loses the
// change (the client's retry is refused, and it signs a new one), never
// the reverse.
TEST(AuthorizationTest, TheSequenceIsDurableBeforeTheChange) {
  Replica r;
  kavo::testing::Pause pause(FsOp::kRename, "staking.db");
  r.fs.SetHook(pause.Hook());
  std::thread writer([&] { EXPECT_TRUE(r.applier.Apply(SignedStake("a", 10, 7)).answer); });
  ASSERT_TRUE(pause.WaitUntilReached());
  kavo::testing::MemoryFileSystem& fs = r.fs;
  auth::SequenceStore reloaded(StoreFile("/data/sequences.db", fs));
  ASSERT_TRUE(reloaded.LoadFromDisk());
  EXPECT_EQ(reloaded.Last("a"), 7u);
  EXPECT_FALSE(fs.Contents("/data/staking.db")) << "the change is not in place yet";
  pause.Release();
  writer.join();
}

// A change whose save fails keeps its sequence spent: the retry of the
// same request is refused, a new sequence passes.
TEST(AuthorizationTest, AFailedChangeCostsItsSequence) {
  Replica r;
  r.fs.SetHook([](FsOp op, const std::string& path) -> Status {
    if (op == FsOp::kRename && path.ends_with("staking.db")) {
      return Fail(ErrorKind::kIo, "input/output error");
    }
    return {};
  });
  const Outcome failed = r.applier.Apply(SignedStake("a", 10, 1));
  ASSERT_FALSE(failed.answer);
  EXPECT_EQ(failed.answer.error().kind, ErrorKind::kIo);
  EXPECT_EQ(failed.unsavedFile, "/data/staking.db");
  r.fs.SetHook(nullptr);
  EXPECT_EQ(KindOf(r.applier.Apply(SignedStake("a", 10, 1))), ErrorKind::kConflict);
  EXPECT_TRUE(r.applier.Apply(SignedStake("a", 10, 2)).answer);
}

// A failed save of the sequence applies nothing and spends nothing.
TEST(AuthorizationTest, AFailedSequenceSaveAppliesNothing) {
  Replica r;
  r.fs.SetHook([](FsOp op, const std::string& path) -> Status {
    if (op == FsOp::kSync && path.find("sequences.db") != std::string::npos) {
      return Fail(ErrorKind::kIo, "input/output error");
    }
    return {};
  });
  const Outcome failed = r.applier.Apply(SignedStake("a", 10, 1));
  ASSERT_FALSE(failed.answer);
  EXPECT_EQ(failed.unsavedFile, "/data/sequences.db");
  EXPECT_EQ(r.stakes.GetStakeInfo("a"), nullptr);
  r.fs.SetHook(nullptr);
  EXPECT_TRUE(r.applier.Apply(SignedStake("a", 10, 1)).answer);
}

TEST(AuthorizationTest, ASignedEntryWithoutSequencesIsRefused) {
  Replica r;
  Applier unsigned_(ApplierParts{.mempool = r.mempool,
                                 .stakes = r.stakes,
                                 .proposals = r.proposals,
                                 .balances = r.balances,
                                 .blocks = r.blocks});
  EXPECT_EQ(KindOf(unsigned_.Apply(SignedStake("a", 10, 1))), ErrorKind::kConflict);
  EXPECT_EQ(r.stakes.GetStakeInfo("a"), nullptr);
}

}  // namespace
}  // namespace kavo::ledger
