// The journal against the in-memory file system, whose Crash() loses what
// was not synced: an apply cut short between two files' saves must come
// back as the state before the entry (so applying it again is applying it
// once), and a finished apply must never be undone.

#include "cluster/apply_journal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/crypto/sha256.h"
#include "platform/files/files.h"
#include "platform/files/testing/memory_file_system.h"

namespace kavo::cluster {
namespace {

using kavo::testing::MemoryFileSystem;

bool IsBlock(std::string_view name) { return name.starts_with("block_"); }

class ApplyJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs_.MakeDir("/d"));
    ASSERT_TRUE(fs_.MakeDir("/b"));
    fs_.Put("/d/state.gob", "balances-0");
    fs_.Put("/d/staking.db", "stakes-0");
    fs_.Put("/b/block_1.json", "genesis");
  }

  ApplyJournal Journal() {
    return ApplyJournal(fs_, "/d", {"/d/state.gob", "/d/staking.db", "/d/proposals.db"}, "/b",
                        IsBlock);
  }

  // What one entry's apply does: every file it changes, one save each,
  // through the journal's file system as the stores write.
  void ApplyEntry(ApplyJournal& journal, int step) {
    const std::string n = std::to_string(step);
    FileSystem& files = journal.Files();
    ASSERT_TRUE(WriteFileAtomically(files, "/d/state.gob", "balances-" + n));
    ASSERT_TRUE(WriteFileAtomically(files, "/d/staking.db", "stakes-" + n));
    ASSERT_TRUE(WriteFileAtomically(files, "/d/proposals.db", "proposals-" + n));
    ASSERT_TRUE(WriteFileAtomically(files, "/b/block_" + std::to_string(step + 1) + ".json", "b"));
  }

  std::optional<std::string> At(const std::string& path) { return fs_.Contents(path); }

  MemoryFileSystem fs_;
};

TEST_F(ApplyJournalTest, ACrashBetweenTwoSavesComesBackAsTheStateBeforeTheEntry) {
  ApplyJournal journal = Journal();
  ASSERT_EQ(journal.Recover(), int64_t{0});
  ASSERT_TRUE(journal.Begin(7));
  // Half the entry reached the disk: the balances and a new block, not the
  // stakes, and proposals.db did not exist before.
  ASSERT_TRUE(WriteFileAtomically(journal.Files(), "/d/state.gob", "balances-7"));
  ASSERT_TRUE(WriteFileAtomically(journal.Files(), "/d/proposals.db", "proposals-7"));
  ASSERT_TRUE(WriteFileAtomically(journal.Files(), "/b/block_2.json", "b"));
  fs_.Crash();

  ApplyJournal restarted = Journal();
  auto applied = restarted.Recover();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(*applied, 0);
  EXPECT_EQ(At("/d/state.gob"), "balances-0");
  EXPECT_EQ(At("/d/staking.db"), "stakes-0");
  EXPECT_EQ(At("/d/proposals.db"), std::nullopt);
  EXPECT_EQ(At("/b/block_2.json"), std::nullopt);
  EXPECT_EQ(At("/b/block_1.json"), "genesis");
  // The restore itself was durable.
  fs_.Crash();
  EXPECT_EQ(At("/d/state.gob"), "balances-0");
  EXPECT_EQ(At("/b/block_2.json"), std::nullopt);
}

TEST_F(ApplyJournalTest, TheDataDirectorySpelledAnotherWayStillFindsItsFiles) {
  ApplyJournal journal = Journal();
  ASSERT_TRUE(journal.Begin(5));
  ASSERT_TRUE(WriteFileAtomically(journal.Files(), "/d/state.gob", "balances-5"));
  fs_.Crash();
  ApplyJournal respelled(fs_, "/d/", {"/d/./state.gob", "/d//staking.db", "/d/proposals.db"}, "/b",
                         IsBlock);
  auto applied = respelled.Recover();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(At("/d/state.gob"), "balances-0");
}

TEST_F(ApplyJournalTest, AFinishedEntryIsNeverUndone) {
  ApplyJournal journal = Journal();
  ASSERT_TRUE(journal.Recover());
  for (int step = 1; step <= 3; ++step) {
    ASSERT_TRUE(journal.Begin(step * 10));
    ApplyEntry(journal, step);
    ASSERT_TRUE(journal.Commit(step * 10));
  }
  fs_.Crash();
  ApplyJournal restarted = Journal();
  auto applied = restarted.Recover();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(*applied, 30);
  EXPECT_EQ(At("/d/state.gob"), "balances-3");
  EXPECT_EQ(At("/d/proposals.db"), "proposals-3");
  EXPECT_EQ(At("/b/block_4.json"), "b");
}

TEST_F(ApplyJournalTest, ACrashAtEveryStepOfAnApplyLeavesBeforeOrAfterNeverBetween) {
  // Each run crashes after `cut` file operations of the second entry's
  // apply (intent, saves, index): the state after recovery is that of the
  // first entry (index 1) or of the second (index 2), whole.
  for (int cut = 0; cut < 40; ++cut) {
    MemoryFileSystem fs;
    ASSERT_TRUE(fs.MakeDir("/d"));
    ASSERT_TRUE(fs.MakeDir("/b"));
    // Files from before the first entry: its apply keeps them aside, and
    // what it kept must never come back once it is committed.
    fs.Put("/d/state.gob", "s0");
    fs.Put("/d/staking.db", "k0");
    ApplyJournal journal(fs, "/d", {"/d/state.gob", "/d/staking.db"}, "/b", IsBlock);
    FileSystem& files = journal.Files();
    ASSERT_TRUE(journal.Begin(1));
    ASSERT_TRUE(WriteFileAtomically(files, "/d/state.gob", "s1"));
    ASSERT_TRUE(WriteFileAtomically(files, "/d/staking.db", "k1"));
    ASSERT_TRUE(journal.Commit(1));
    int ops = 0;
    bool cutReached = false;
    fs.SetHook([&](kavo::testing::FsOp, const std::string&) -> Status {
      if (ops++ >= cut) {
        cutReached = true;
        return Fail(ErrorKind::kIo, "crashed");
      }
      return {};
    });
    // The apply stops at its first failure, as the apply thread does.
    [&] {
      if (!journal.Begin(2)) return;
      if (!WriteFileAtomically(files, "/d/state.gob", "s2")) return;
      if (!WriteFileAtomically(files, "/b/block_2.json", "b2")) return;
      if (!WriteFileAtomically(files, "/d/staking.db", "k2")) return;
      (void)journal.Commit(2);
    }();
    fs.SetHook(nullptr);
    fs.Crash();
    ApplyJournal restarted(fs, "/d", {"/d/state.gob", "/d/staking.db"}, "/b", IsBlock);
    auto applied = restarted.Recover();
    ASSERT_TRUE(applied) << "cut " << cut << ": " << applied.error().text;
    if (*applied == 1) {
      EXPECT_EQ(fs.Contents("/d/state.gob"), "s1") << "cut " << cut;
      EXPECT_EQ(fs.Contents("/d/staking.db"), "k1") << "cut " << cut;
      EXPECT_EQ(fs.Contents("/b/block_2.json"), std::nullopt) << "cut " << cut;
    } else {
      EXPECT_EQ(*applied, 2) << "cut " << cut;
      EXPECT_EQ(fs.Contents("/d/state.gob"), "s2") << "cut " << cut;
      EXPECT_EQ(fs.Contents("/d/staking.db"), "k2") << "cut " << cut;
      EXPECT_EQ(fs.Contents("/b/block_2.json"), "b2") << "cut " << cut;
    }
    if (!cutReached) break;  // the apply ran to its end: every cut was tried
  }
}

TEST_F(ApplyJournalTest, WhatACommittedBatchKeptNeverComesBack) {
  // The commit drops the file it kept without syncing the directory, so a
  // crash right after brings it back; the next batch must not take it for
  // its own and put an old state back when it is cut short in turn.
  {
    ApplyJournal journal = Journal();
    ASSERT_TRUE(journal.Recover());
    ASSERT_TRUE(journal.Begin(1));
    ASSERT_TRUE(WriteFileAtomically(journal.Files(), "/d/state.gob", "balances-1"));
    ASSERT_TRUE(journal.Commit(1));
    EXPECT_EQ(At("/d/cluster.prev.state.gob"), std::nullopt);
  }
  fs_.Crash();
  ASSERT_EQ(At("/d/cluster.prev.state.gob"), "balances-0");
  {
    ApplyJournal journal = Journal();
    ASSERT_EQ(journal.Recover(), int64_t{1});
    ASSERT_TRUE(journal.Begin(2));
  }
  fs_.Crash();
  auto applied = Journal().Recover();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(*applied, 1);
  EXPECT_EQ(At("/d/state.gob"), "balances-1");
}

// An intent of the earlier form, which copied every data file's bytes, as a
// node cut short before an upgrade left it: still undone at the next start.
TEST_F(ApplyJournalTest, AnIntentOfTheEarlierFormIsStillUndone) {
  auto u64 = [](uint64_t v) {
    std::string out;
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  auto bytes = [&](std::string_view b) { return u64(b.size()) + std::string(b); };
  std::string intent = "KAVOINT1" + u64(4) + u64(2);
  intent += bytes("state.gob") + u64(1) + bytes("balances-0");
  intent += bytes("proposals.db") + u64(0) + bytes("");
  intent += u64(1) + bytes("block_1.json");
  const Sha256Digest digest = Sha256Of(intent);
  intent.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  fs_.Put("/d/cluster.index", "3\n");
  fs_.Put("/d/cluster.intent", intent);
  // What the cut-short entry 4 had written.
  fs_.Put("/d/state.gob", "balances-4");
  fs_.Put("/d/proposals.db", "proposals-4");
  fs_.Put("/b/block_2.json", "b");

  auto applied = Journal().Recover();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(*applied, 3);
  EXPECT_EQ(At("/d/state.gob"), "balances-0");
  EXPECT_EQ(At("/d/staking.db"), "stakes-0");
  EXPECT_EQ(At("/d/proposals.db"), std::nullopt);
  EXPECT_EQ(At("/b/block_2.json"), std::nullopt);
  EXPECT_EQ(At("/b/block_1.json"), "genesis");
}

TEST_F(ApplyJournalTest, AnUnreadableIndexOrIntentStopsTheStartInsteadOfGuessing) {
  struct Case {
    std::string file;
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/d/cluster.index", "12x\n", "erro ao ler cluster.index: índice ilegível"},
      {"/d/cluster.index", "-1\n", "erro ao ler cluster.index: índice ilegível"},
      {"/d/cluster.index", "", "erro ao ler cluster.index: índice ilegível"},
      {"/d/cluster.intent", "KAVOINT1", "erro ao ler cluster.intent: registro truncado"},
      {"/d/cluster.intent", std::string(80, 'x'), "erro ao ler cluster.intent: registro truncado"},
  };
  for (const Case& c : cases) {
    MemoryFileSystem fs;
    ASSERT_TRUE(fs.MakeDir("/d"));
    fs.Put("/d/state.gob", "s");
    fs.Put(c.file, c.bytes);
    ApplyJournal journal(fs, "/d", {"/d/state.gob"}, "/b", IsBlock);
    auto applied = journal.Recover();
    ASSERT_FALSE(applied) << c.file << " " << c.bytes;
    EXPECT_EQ(applied.error().text, c.text);
    EXPECT_EQ(fs.Contents("/d/state.gob"), "s");
  }
  // A flipped byte anywhere in a real intent is caught by its checksum.
  ApplyJournal journal = Journal();
  ASSERT_TRUE(journal.Begin(3));
  std::string intent = *At("/d/cluster.intent");
  intent[intent.size() / 2] ^= 1;
  fs_.Put("/d/cluster.intent", intent);
  auto applied = Journal().Recover();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "erro ao ler cluster.intent: soma de verificação não confere");
}

}  // namespace
}  // namespace kavo::cluster
