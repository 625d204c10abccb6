// The apply thread's group of log batches (ApplyRevisions) over the
// in-memory file system, without etcd. A group applies every entry in
// memory and saves each file once; it must give each entry the outcome it
// gets one at a time and leave the same bytes, or replicas that group
// differently would drift apart. And a crash after any file operation of a
// group must come back, through the journal, as the state before the group
// (which applying it again then completes) or after it, never in between.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cluster/apply_journal.h"
#include "cluster/etcd_log.h"
#include "ledger/applier.h"
#include "ledger/encoding.h"
#include "platform/base/clock.h"
#include "platform/files/files.h"
#include "platform/files/testing/memory_file_system.h"
#include "storage/block_store.h"

namespace kavo::cluster {
namespace {

using kavo::testing::MemoryFileSystem;
using ledger::Entry;

constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kDay = 86'400;
constexpr const char* kMe = "r1";

const std::vector<std::string> kDataFiles = {"/data/state.gob", "/data/staking.db",
                                             "/data/proposals.db", "/data/closing_tallies.db",
                                             "/data/sequences.db"};

// One replica: its journal and stores over `fs`, every file written
// through the journal as the node's stores are.
struct Replica {
  explicit Replica(MemoryFileSystem& fs)
      : journal(fs, "/data", kDataFiles, "/blocks", storage::IsSavedBlockName),
        clock(kT0 + 12'345),
        stakes(clock, StoreFile("/data/staking.db", journal.Files())),
        proposals(clock, StoreFile("/data/proposals.db", journal.Files()),
                  StoreFile("/data/closing_tallies.db", journal.Files())),
        sequences(StoreFile("/data/sequences.db", journal.Files())),
        blocks("/blocks", journal.Files(), clock),
        balances(stakes, StoreFile("/data/state.gob", journal.Files())),
        applier(ledger::ApplierParts{.mempool = mempool,
                                     .stakes = stakes,
                                     .proposals = proposals,
                                     .balances = balances,
                                     .blocks = blocks,
                                     .sequences = &sequences},
                Options(fs)) {
    EXPECT_TRUE(stakes.LoadFromDisk());
    EXPECT_TRUE(proposals.LoadFromDisk());
    EXPECT_TRUE(sequences.LoadFromDisk());
    EXPECT_TRUE(balances.LoadFromDisk());
  }

  // As the node restores it at start: heights up to the highest block
  // file's are finalised.
  static ledger::ApplierOptions Options(MemoryFileSystem& fs) {
    ledger::ApplierOptions options;
    for (uint64_t h = 1; h <= 3; ++h) {
      if (fs.Contents("/blocks/block_" + std::to_string(h) + ".gob")) options.finalizedHeight = h;
    }
    return options;
  }

  ApplyJournal journal;
  FakeClock clock;
  transactions::Mempool mempool;
  staking::StakingStore stakes;
  dao::ProposalStore proposals;
  auth::SequenceStore sequences;
  storage::BlockStore blocks;
  state::State balances;
  ledger::Applier applier;
};

MemoryFileSystem& Fresh(MemoryFileSystem& fs) {
  EXPECT_TRUE(fs.MakeDir("/data"));
  EXPECT_TRUE(fs.MakeDir("/blocks"));
  return fs;
}

Entry At(int64_t seconds, ledger::Request request, const std::string& replica, uint64_t serial,
         std::optional<ledger::Authorization> authorization = std::nullopt) {
  FakeClock clock(seconds);
  Entry e = ledger::MakeEntry(std::move(request), clock);
  e.replica = replica;
  e.serial = serial;
  e.authorization = std::move(authorization);
  return e;
}

transactions::Block BlockAt(uint64_t index, int64_t seconds) {
  transactions::Block block;
  block.Index = index;
  block.PrevHash = "genesis";
  block.Txns = {std::make_shared<const transactions::Transaction>(
      transactions::Transaction{"TRANSFER", "alice", "bob", 30, 1, 0, ""})};
  block.Timestamp = seconds;
  block.Hash = block.CalculateHash();
  return block;
}

// Three log batches of entries whose outcomes depend on each other within
// one batch and across batches: a stake refused for an earlier one in the
// same batch, an unstake of a stake taken in the same batch, a vote that
// closes a proposal created in the same batch (its tally file written), a
// signed entry replayed, a block finalised twice; some taken by another
// replica, whose outcomes this one does not hand out.
std::vector<std::vector<Entry>> Batches() {
  return {
      {At(kT0, ledger::Genesis{{{"alice", 100}}, {{"node-A", {1000, kT0 - 10, 3600, true}}}}, "r2",
          1),
       At(kT0 + 1, ledger::Stake{"bob", 500'000, 0}, kMe, 1),
       At(kT0 + 2, ledger::Stake{"bob", 1, 1}, kMe, 2),
       At(kT0 + 3, ledger::Unstake{"bob"}, "r2", 2)},
      {At(kT0 + 4, ledger::Stake{"carol", 70, 60}, kMe, 3, ledger::Authorization{"carol", 1}),
       At(kT0 + 5, ledger::Stake{"carol", 70, 60}, kMe, 4, ledger::Authorization{"carol", 1}),
       At(kT0 + 6, ledger::CreateProposal{"p1", "c", "dave", "TEXT", 100}, kMe, 5),
       At(kT0 + 7, ledger::Vote{1, "node-A", true}, kMe, 6),
       At(kT0 + 8, ledger::Vote{1, "carol", true}, "r2", 3)},
      {At(kT0 + kDay, ledger::Unstake{"carol"}, kMe, 7),
       At(kT0 + kDay, ledger::FinalizeBlock{BlockAt(1, kT0 + kDay), {"node-A"}}, "r2", 4),
       At(kT0 + kDay + 1, ledger::FinalizeBlock{BlockAt(1, kT0 + kDay), {"node-A"}}, kMe, 8),
       At(kT0 + kDay + 2, ledger::Stake{"erin", 5, 5}, kMe, 9),
       At(kT0 + kDay + 3, ledger::Vote{1, "erin", false}, kMe, 10)},
  };
}

// The batches as the log holds them, from revision 10 on.
std::vector<KeyValue> Revisions() {
  std::vector<KeyValue> revisions;
  int64_t revision = 10;
  for (const std::vector<Entry>& batch : Batches()) {
    std::vector<std::string> encoded;
    for (const Entry& e : batch) encoded.push_back(ledger::EncodeEntry(e));
    KeyValue kv;
    kv.key = "/kavo/log/r/" + std::to_string(revision);
    kv.value = EncodeBatch(encoded);
    kv.modRevision = revision++;
    revisions.push_back(std::move(kv));
  }
  return revisions;
}

// What a client would be told, as one line.
std::string Describe(const ledger::Outcome& outcome) {
  if (!outcome.answer) {
    return "error " + std::to_string(static_cast<int>(outcome.answer.error().kind)) + " " +
           outcome.answer.error().text;
  }
  struct {
    std::string operator()(const ledger::Done&) const { return "done"; }
    std::string operator()(const ledger::TransactionAccepted& a) const { return "tx " + a.hash; }
    std::string operator()(const ledger::Staked&) const { return "staked"; }
    std::string operator()(const ledger::Unstaked& a) const {
      return "unstaked " + std::to_string(a.unstaked) + " reward " + std::to_string(a.reward);
    }
    std::string operator()(const ledger::ProposalAnswer& a) const {
      const dao::ProposalRecord r = a.proposal->Record();
      return "proposal " + std::to_string(r.ID) + " votes " + std::to_string(r.Votes.size()) +
             (r.Closed ? " closed" : " open");
    }
    std::string operator()(const ledger::BlockApplied& a) const {
      return a.finalized ? "finalized" : "already finalized";
    }
  } visit;
  return std::visit(visit, *outcome.answer);
}

using Answers = std::map<uint64_t, std::string>;

// The ledger's files (data and blocks): not the journal's own, nor a save's
// temporary file a crash left (the node removes those at start).
std::map<std::string, std::string> LedgerFiles(const MemoryFileSystem& fs) {
  std::map<std::string, std::string> files;
  for (const std::string& path : fs.Files()) {
    const std::string base = path.substr(path.rfind('/') + 1);
    if (base.starts_with("cluster.") || IsAtomicWriteTempName(base)) continue;
    files[path] = fs.Contents(path).value_or("");
  }
  return files;
}

// Applies `revisions` as one group; the answers to this replica's entries.
std::optional<Answers> ApplyGroup(Replica& replica, std::span<const KeyValue> revisions) {
  auto mine =
      ApplyRevisions(replica.journal, replica.applier, revisions, kMe, [] { return false; });
  if (!mine) return std::nullopt;
  Answers answers;
  for (const auto& [serial, outcome] : *mine) answers[serial] = Describe(outcome);
  return answers;
}

TEST(BatchApplyTest, AGroupGivesTheOutcomesAndBytesOfOneEntryAtATime) {
  // Each entry applied by itself, on the single-node path: the reference.
  MemoryFileSystem alone;
  Replica single(Fresh(alone));
  Answers expected;
  for (const std::vector<Entry>& batch : Batches()) {
    for (const Entry& e : batch) {
      const ledger::Outcome outcome = single.applier.Apply(e);
      if (e.replica == kMe) expected[e.serial] = Describe(outcome);
    }
  }
  // The history does what it says, so the comparison is over real outcomes.
  EXPECT_EQ(expected[2], "error 0 stake já existente — use Unstake primeiro");
  EXPECT_EQ(expected[4], "error 7 sequência já usada (última aceita: 1)");
  EXPECT_EQ(expected[6], "proposal 1 votes 1 open");
  EXPECT_EQ(expected[7], "unstaked 70 reward 0");
  EXPECT_EQ(expected[8], "already finalized");
  EXPECT_EQ(expected[10], "proposal 1 votes 3 closed");
  const auto expectedFiles = LedgerFiles(alone);
  ASSERT_TRUE(expectedFiles.contains("/data/closing_tallies.db"));
  ASSERT_TRUE(expectedFiles.contains("/blocks/block_1.gob"));

  const std::vector<KeyValue> revisions = Revisions();
  struct Case {
    const char* name;
    std::vector<size_t> groupSizes;
  };
  const Case cases[] = {
      {"one revision per group", {1, 1, 1}},
      {"every revision in one group", {3}},
      {"two, then one", {2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    Replica replica(Fresh(fs));
    Answers answers;
    size_t at = 0;
    for (size_t n : c.groupSizes) {
      auto group = ApplyGroup(replica, std::span(revisions).subspan(at, n));
      ASSERT_TRUE(group);
      answers.merge(*group);
      at += n;
    }
    EXPECT_EQ(answers, expected);
    EXPECT_TRUE(LedgerFiles(fs) == expectedFiles);
    EXPECT_EQ(fs.Contents("/data/cluster.index"), "12\n");
  }
}

TEST(BatchApplyTest, ASaveThatFailsIsTriedAgainUntilEveryFileIsWritten) {
  // Every data file's first write fails once: the group's saves are tried
  // again, never its entries, and each file ends as one entry at a time
  // leaves it.
  const std::vector<KeyValue> revisions = Revisions();
  MemoryFileSystem reference;
  {
    Replica replica(Fresh(reference));
    ASSERT_TRUE(ApplyGroup(replica, revisions));
  }
  MemoryFileSystem fs;
  Replica replica(Fresh(fs));
  std::set<std::string> failedOnce;
  fs.SetHook([&](kavo::testing::FsOp op, const std::string& path) -> Status {
    if (op != kavo::testing::FsOp::kCreate || !path.starts_with("/data/.")) return {};
    const std::string file = path.substr(0, path.find(".tmp"));
    if (!failedOnce.insert(file).second) return {};
    return Fail(ErrorKind::kIo, "disk full");
  });
  int tries = 0;
  auto mine = ApplyRevisions(replica.journal, replica.applier, revisions, kMe,
                             [&tries] { return ++tries < 20; });
  ASSERT_TRUE(mine) << mine.error().text;
  EXPECT_GE(failedOnce.size(), 5u);  // the index and the group's files
  EXPECT_TRUE(LedgerFiles(fs) == LedgerFiles(reference));
}

TEST(BatchApplyTest, ACrashAfterAnyOperationOfAGroupLeavesBeforeOrAfterNeverBetween) {
  const std::vector<KeyValue> revisions = Revisions();
  const std::span<const KeyValue> first = std::span(revisions).first(1);
  const std::span<const KeyValue> rest = std::span(revisions).subspan(1);

  // The state before and after the group of the last two revisions.
  MemoryFileSystem clean;
  std::map<std::string, std::string> before, after;
  Answers answers;
  {
    Replica replica(Fresh(clean));
    ASSERT_TRUE(ApplyGroup(replica, first));
    before = LedgerFiles(clean);
    auto applied = ApplyGroup(replica, rest);
    ASSERT_TRUE(applied);
    answers = *applied;
    after = LedgerFiles(clean);
  }
  ASSERT_NE(before, after);

  bool cutReached = true;
  for (int cut = 0; cutReached; ++cut) {
    SCOPED_TRACE("crash after " + std::to_string(cut) + " operations");
    MemoryFileSystem fs;
    {
      Replica replica(Fresh(fs));
      ASSERT_TRUE(ApplyGroup(replica, first));
      int ops = 0;
      cutReached = false;
      fs.SetHook([&](kavo::testing::FsOp, const std::string&) -> Status {
        if (ops++ < cut) return {};
        cutReached = true;
        return Fail(ErrorKind::kIo, "crashed");
      });
      // The group stops at its first failure, as the apply thread does when
      // the node stops.
      (void)ApplyGroup(replica, rest);
      fs.SetHook(nullptr);
    }
    fs.Crash();

    auto applied =
        ApplyJournal(fs, "/data", kDataFiles, "/blocks", storage::IsSavedBlockName).Recover();
    ASSERT_TRUE(applied) << applied.error().text;
    // Nothing the group kept or marked outlives the recovery.
    for (const std::string& path : fs.Files()) {
      EXPECT_FALSE(path.find("/cluster.prev.") != std::string::npos ||
                   path.find("/cluster.new.") != std::string::npos)
          << path;
    }
    if (*applied == 12) {
      EXPECT_TRUE(LedgerFiles(fs) == after);
      continue;
    }
    ASSERT_EQ(*applied, 10);
    EXPECT_TRUE(LedgerFiles(fs) == before);
    // Applied again from there, the group gives what it gave the first time.
    Replica restarted(fs);
    auto again = ApplyGroup(restarted, rest);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, answers);
    EXPECT_TRUE(LedgerFiles(fs) == after);
  }
}

}  // namespace
}  // namespace kavo::cluster
