// The journal against the in-memory file system, whose Crash() loses what
// was not synced: an apply cut short between two files' saves must come
// back as the state before the entry (so applying it again is applying it
// once), and a finished apply must never be undone.

#include "cluster/apply_journal.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypto/sha256.h"
#include "platform/files/files.h"
#include "platform/files/testing/memory_file_system.h"

namespace kavo::cluster {
namespace {

using kavo::testing::MemoryFileSystem;

bool IsBlock(std::string_view name) { return name.starts_with("block_"); }

// The files before any entry: two data files and the genesis block.
void Prepare(MemoryFileSystem& fs) {
  ASSERT_TRUE(fs.MakeDir("/d"));
  ASSERT_TRUE(fs.MakeDir("/b"));
  fs.Put("/d/state.gob", "balances-0");
  fs.Put("/d/staking.db", "stakes-0");
  fs.Put("/b/block_1.json", "genesis");
}

ApplyJournal JournalOver(MemoryFileSystem& fs) {
  return ApplyJournal(fs, "/d", {"/d/state.gob", "/d/staking.db", "/d/proposals.db"}, "/b",
                      IsBlock);
}

// The journal's own files left in the data and block directories.
std::set<std::string> JournalLeftovers(const MemoryFileSystem& fs) {
  std::set<std::string> left;
  for (const std::string& path : fs.Files()) {
    const std::string base = path.substr(path.rfind('/') + 1);
    if (base.starts_with("cluster.") && base != "cluster.index") left.insert(path);
  }
  return left;
}

class ApplyJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { Prepare(fs_); }

  ApplyJournal Journal() { return JournalOver(fs_); }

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

std::string U64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string Field(std::string_view b) { return U64(b.size()) + std::string(b); }

// An intent as earlier versions wrote it, for the group at `index`:
// "KAVOINT1" holds each data file's bytes (`files` maps a name to its
// bytes, nullopt for one absent), "KAVOINT2" only whether it existed.
std::string EarlierIntent(
    std::string_view magic, uint64_t index,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& files,
    const std::vector<std::string>& blocks) {
  std::string intent = std::string(magic) + U64(index) + U64(files.size());
  for (const auto& [name, bytes] : files) {
    intent += Field(name) + U64(bytes ? 1 : 0);
    if (magic == "KAVOINT1") intent += Field(bytes.value_or(""));
  }
  intent += U64(blocks.size());
  for (const std::string& block : blocks) intent += Field(block);
  const Sha256Digest digest = Sha256Of(intent);
  intent.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return intent;
}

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

// Fails every file operation from the `cut`-th on, as if the process died
// there; `reached` tells whether the cut came before the work's end.
MemoryFileSystem::Hook CutAfter(int cut, bool& reached) {
  reached = false;
  // Shared: the file system calls a copy of the hook each time.
  auto ops = std::make_shared<int>(0);
  return [cut, &reached, ops](kavo::testing::FsOp, const std::string&) -> Status {
    if ((*ops)++ < cut) return {};
    reached = true;
    return Fail(ErrorKind::kIo, "crashed");
  };
}

TEST(ApplyJournalCrashTest, ACrashAtEveryStepOfAGroupOrOfItsRecoveryLeavesBeforeOrAfter) {
  // Each run crashes after `cut` file operations of the second group's
  // apply (keeping, marking, saves, index), then again after `recoverCut`
  // operations of the recovery, then recovers in full: the state is that of
  // the first group (index 1) or of the second (index 2), whole, and
  // nothing of the journal's is left.
  const std::vector<std::string> dataFiles = {"/d/state.gob", "/d/staking.db", "/d/proposals.db"};
  bool cutReached = true;
  for (int cut = 0; cutReached; ++cut) {
    bool recoverCutReached = true;
    for (int recoverCut = 0; recoverCutReached; ++recoverCut) {
      SCOPED_TRACE("cut " + std::to_string(cut) + ", recovery cut " + std::to_string(recoverCut));
      MemoryFileSystem fs;
      ASSERT_TRUE(fs.MakeDir("/d"));
      ASSERT_TRUE(fs.MakeDir("/b"));
      // Files from before the first group: it keeps them aside, and what it
      // kept must never come back once it is committed.
      fs.Put("/d/state.gob", "s0");
      fs.Put("/d/staking.db", "k0");
      ApplyJournal journal(fs, "/d", dataFiles, "/b", IsBlock);
      FileSystem& files = journal.Files();
      ASSERT_TRUE(journal.Begin(1));
      ASSERT_TRUE(WriteFileAtomically(files, "/d/state.gob", "s1"));
      ASSERT_TRUE(WriteFileAtomically(files, "/d/staking.db", "k1"));
      ASSERT_TRUE(journal.Commit(1));
      fs.SetHook(CutAfter(cut, cutReached));
      // The apply stops at its first failure, as the apply thread does. A
      // file replaced twice, a data file and a block file created.
      [&] {
        if (!journal.Begin(2)) return;
        if (!WriteFileAtomically(files, "/d/state.gob", "s2-draft")) return;
        if (!WriteFileAtomically(files, "/b/block_2.json", "b2")) return;
        if (!WriteFileAtomically(files, "/d/proposals.db", "p2")) return;
        if (!WriteFileAtomically(files, "/d/state.gob", "s2")) return;
        if (!WriteFileAtomically(files, "/d/staking.db", "k2")) return;
        (void)journal.Commit(2);
      }();
      fs.SetHook(nullptr);
      fs.Crash();
      fs.SetHook(CutAfter(recoverCut, recoverCutReached));
      (void)ApplyJournal(fs, "/d", dataFiles, "/b", IsBlock).Recover();
      fs.SetHook(nullptr);
      fs.Crash();

      auto applied = ApplyJournal(fs, "/d", dataFiles, "/b", IsBlock).Recover();
      ASSERT_TRUE(applied) << applied.error().text;
      if (*applied == 1) {
        EXPECT_EQ(fs.Contents("/d/state.gob"), "s1");
        EXPECT_EQ(fs.Contents("/d/staking.db"), "k1");
        EXPECT_EQ(fs.Contents("/d/proposals.db"), std::nullopt);
        EXPECT_EQ(fs.Contents("/b/block_2.json"), std::nullopt);
      } else {
        EXPECT_EQ(*applied, 2);
        EXPECT_EQ(fs.Contents("/d/state.gob"), "s2");
        EXPECT_EQ(fs.Contents("/d/staking.db"), "k2");
        EXPECT_EQ(fs.Contents("/d/proposals.db"), "p2");
        EXPECT_EQ(fs.Contents("/b/block_2.json"), "b2");
      }
      EXPECT_EQ(JournalLeftovers(fs), std::set<std::string>{});
      if (!cutReached) break;  // the group ran to its end: nothing to recover
    }
  }
}

TEST_F(ApplyJournalTest, WhatACommittedGroupKeptNeverComesBack) {
  // The commit drops the file it kept without syncing the directory, so a
  // crash right after brings it back; the next group, cut short after
  // keeping the same file in turn, must put back its own, never that one.
  {
    ApplyJournal journal = Journal();
    ASSERT_TRUE(journal.Recover());
    ASSERT_TRUE(journal.Begin(1));
    ASSERT_TRUE(WriteFileAtomically(journal.Files(), "/d/state.gob", "balances-1"));
    ASSERT_TRUE(journal.Commit(1));
    EXPECT_EQ(At("/d/cluster.prev.1.state.gob"), std::nullopt);
  }
  fs_.Crash();
  ASSERT_EQ(At("/d/cluster.prev.1.state.gob"), "balances-0");
  {
    ApplyJournal journal = Journal();
    ASSERT_EQ(journal.Recover(), int64_t{1});
    EXPECT_EQ(At("/d/cluster.prev.1.state.gob"), std::nullopt) << "dropped at start";
    fs_.Put("/d/cluster.prev.1.state.gob", "balances-0");  // as if the drop was lost again
    ASSERT_TRUE(journal.Begin(2));
    ASSERT_TRUE(WriteFileAtomically(journal.Files(), "/d/state.gob", "balances-2"));
    ASSERT_TRUE(WriteFileAtomically(journal.Files(), "/d/staking.db", "stakes-2"));
  }
  fs_.Crash();
  auto applied = Journal().Recover();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(*applied, 1);
  EXPECT_EQ(At("/d/state.gob"), "balances-1");
  EXPECT_EQ(At("/d/staking.db"), "stakes-0");
  EXPECT_EQ(JournalLeftovers(fs_), std::set<std::string>{});
}

TEST_F(ApplyJournalTest, AGroupMustFollowTheIndex) {
  // Its number is what tells its kept files from a committed group's.
  ApplyJournal journal = Journal();
  fs_.Put("/d/cluster.index", "8\n");
  ASSERT_EQ(journal.Recover(), int64_t{8});
  auto early = journal.Begin(8);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::kInvalidInput);
  ASSERT_TRUE(journal.Begin(9));
  ASSERT_TRUE(journal.Commit(12));
  EXPECT_FALSE(journal.Begin(12));
  EXPECT_TRUE(journal.Begin(13));
}

// Intents of the earlier forms, as a node cut short before an upgrade left
// them: undone at the next start when newer than the index, dropped when
// not, and gone afterwards either way.
TEST(ApplyJournalUpgradeTest, AnIntentOfAnEarlierFormIsStillUndone) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> files = {
      {"state.gob", "balances-0"}, {"proposals.db", std::nullopt}};
  struct Case {
    const char* name;
    std::string intent;
    // What the earlier version kept aside by rename.
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"bytes of every file", EarlierIntent("KAVOINT1", 4, files, {"block_1.json"}), std::nullopt},
      {"replaced files kept by rename", EarlierIntent("KAVOINT2", 4, files, {"block_1.json"}),
       "balances-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem fs;
    Prepare(fs);
    fs.Put("/d/cluster.index", "3\n");
    fs.Put("/d/cluster.intent", c.intent);
    if (c.kept) fs.Put("/d/cluster.prev.state.gob", *c.kept);
    // What the cut-short entry 4 had written.
    fs.Put("/d/state.gob", "balances-4");
    fs.Put("/d/proposals.db", "proposals-4");
    fs.Put("/b/block_2.json", "b");

    auto applied = JournalOver(fs).Recover();
    ASSERT_TRUE(applied) << applied.error().text;
    EXPECT_EQ(*applied, 3);
    EXPECT_EQ(fs.Contents("/d/state.gob"), "balances-0");
    EXPECT_EQ(fs.Contents("/d/staking.db"), "stakes-0");
    EXPECT_EQ(fs.Contents("/d/proposals.db"), std::nullopt);
    EXPECT_EQ(fs.Contents("/b/block_2.json"), std::nullopt);
    EXPECT_EQ(fs.Contents("/b/block_1.json"), "genesis");
    EXPECT_EQ(JournalLeftovers(fs), std::set<std::string>{});
    // All of it durable: a crash now changes nothing.
    fs.Crash();
    EXPECT_EQ(fs.Contents("/d/state.gob"), "balances-0");
    EXPECT_EQ(fs.Contents("/d/proposals.db"), std::nullopt);
    EXPECT_EQ(JournalLeftovers(fs), std::set<std::string>{});
  }
  // One at or below the index is of a group applied in full: only dropped,
  // with what it kept.
  MemoryFileSystem fs;
  Prepare(fs);
  fs.Put("/d/cluster.index", "4\n");
  fs.Put("/d/cluster.intent", EarlierIntent("KAVOINT2", 4, files, {"block_1.json"}));
  fs.Put("/d/cluster.prev.state.gob", "balances-0");
  fs.Put("/d/state.gob", "balances-4");
  fs.Put("/b/block_2.json", "b");
  auto applied = JournalOver(fs).Recover();
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(*applied, 4);
  EXPECT_EQ(fs.Contents("/d/state.gob"), "balances-4");
  EXPECT_EQ(fs.Contents("/b/block_2.json"), "b");
  EXPECT_EQ(JournalLeftovers(fs), std::set<std::string>{});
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
  // A flipped byte anywhere in an intent is caught by its checksum.
  std::string intent = EarlierIntent("KAVOINT2", 3, {{"state.gob", "s"}}, {});
  intent[intent.size() / 2] ^= 1;
  fs_.Put("/d/cluster.intent", intent);
  auto applied = Journal().Recover();
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "erro ao ler cluster.intent: soma de verificação não confere");
  EXPECT_EQ(At("/d/cluster.intent"), intent) << "left for the operator to look at";
}

}  // namespace
}  // namespace kavo::cluster
