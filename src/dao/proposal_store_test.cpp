#include "dao/proposal_store.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"
#include "platform/testing/memory_file_system.h"
#include "platform/testing/scratch_dir.h"
#include "recordfile/recordfile.h"

namespace kavo::dao {
namespace {

constexpr int64_t kStart = 1'700'000'000;

// The weights a vote is given: `stakes`, whenever asked.
StakeWeights Weights(std::map<std::string, uint64_t> stakes = {}) {
  return [stakes] { return stakes; };
}

// Fails every operation of the file system while `blocked` is set.
kavo::testing::MemoryFileSystem::Hook FailWhile(const bool& blocked) {
  return [&blocked](kavo::testing::FsOp, const std::string&) -> Status {
    if (blocked) return Fail(ErrorKind::kIo, "input/output error");
    return {};
  };
}

void expectSameFields(const Proposal& gotProposal, const Proposal& wantProposal) {
  const ProposalRecord got = gotProposal.Record();
  const ProposalRecord want = wantProposal.Record();
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Title, want.Title);
  EXPECT_EQ(got.Content, want.Content);
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.Creator, want.Creator);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.Duration, want.Duration);
  EXPECT_EQ(got.Votes, want.Votes);
  EXPECT_EQ(got.Closed, want.Closed);
  EXPECT_EQ(got.Approved, want.Approved);
}

TEST(ProposalStore, GivesIdsFromOneInCreationOrder) {
  FakeClock clock(kStart);
  ProposalStore store(clock);
  auto first = store.Create("a", "", "alice", "TEXT", 60);
  clock.Advance(5);
  auto second = store.Create("b", "", "bob", "TEXT", 60);
  EXPECT_EQ(first->ID(), 1u);
  EXPECT_EQ(second->ID(), 2u);
  EXPECT_EQ(first->Record().CreatedAt, kStart);
  EXPECT_EQ(second->Record().CreatedAt, kStart + 5);
  EXPECT_EQ(second->Record().Creator, "bob");
  EXPECT_EQ(second->Record().Type, "TEXT");
  EXPECT_EQ(NewProposalStore()->Create("", "", "", "", 0)->ID(), 1u);
}

TEST(ProposalStore, GetFailsForIdsNeverGiven) {
  ProposalStore store;
  store.Create("a", "", "alice", "TEXT", 60);
  for (uint64_t id : {uint64_t{0}, uint64_t{2}, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(id);
    auto got = store.Get(id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "proposta não encontrada");
  }
}

TEST(ProposalStore, ListIsAbsentWhenEmptyAndHoldsEveryStoredRecord) {
  ProposalStore store;
  EXPECT_FALSE(store.List().has_value());

  std::set<Proposal*> created;
  for (int i = 0; i < 3; ++i) created.insert(store.Create("t", "", "c", "TEXT", 60).get());
  auto list = store.List();
  ASSERT_TRUE(list.has_value());
  std::set<Proposal*> listed;
  for (const auto& p : *list) listed.insert(p.get());
  EXPECT_EQ(listed, created);
  EXPECT_EQ(list->size(), 3u);
}

TEST(ProposalStore, HandsOutTheStoredRecordItself) {
  ProposalStore store;
  auto created = store.Create("t", "", "c", "TEXT", 60);
  auto got = store.Get(1);
  ASSERT_TRUE(got.has_value());
  (*got)->Vote("alice", true);

  EXPECT_EQ(store.Get(1).value()->Record().Votes, (std::map<std::string, bool>{{"alice", true}}));
  EXPECT_EQ(store.List().value().at(0)->Record().Votes,
            (std::map<std::string, bool>{{"alice", true}}));
  EXPECT_EQ(created.get(), got->get());
}

// The durable writes: a created proposal and a vote are in the file when they
// are answered; a closing vote closes on disk first and only then executes.
TEST(ProposalStore, DurableWritesAreInTheFileWhenAnswered) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  FakeClock clock(kStart);
  ProposalStore store(clock, StoreFile(path));
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });

  auto created =
      store.CreateAndSave("t", R"({"target":"fee","value":3})", "alice", "PARAM_CHANGE", 10);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->ID(), 1u);
  EXPECT_EQ((*created)->Record().CreatedAt, kStart);
  {
    ProposalStore loaded;
    ASSERT_TRUE(loaded.LoadFromDisk(path));
    ASSERT_TRUE(loaded.Get(1));
    expectSameFields(**loaded.Get(1), **created);
  }

  const std::map<std::string, uint64_t> stakes{{"bob", 100}};
  auto voted = store.VoteAndSave(1, "bob", true, Weights(stakes), clock);
  ASSERT_TRUE(voted);
  EXPECT_EQ(voted->get(), created->get());
  EXPECT_EQ((*voted)->Record().Votes, (std::map<std::string, bool>{{"bob", true}}));
  EXPECT_FALSE((*voted)->Record().Closed);
  EXPECT_TRUE(lines.empty());

  clock.Advance(10);
  ASSERT_TRUE(store.VoteAndSave(1, "carol", false, Weights(stakes), clock));
  EXPECT_TRUE((*created)->Record().Closed);
  EXPECT_TRUE((*created)->Record().Approved);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("⚙️ Aplicando PARAM_CHANGE: fee = 3"), std::string::npos) << lines[0];
  // Closed for good: a later vote changes nothing and executes nothing again.
  ASSERT_TRUE(store.VoteAndSave(1, "dave", true, Weights(stakes), clock));
  EXPECT_EQ((*created)->Record().Votes.size(), 2u);
  EXPECT_EQ(lines.size(), 1u);
  log::SetSink(nullptr);

  ProposalStore loaded;
  ASSERT_TRUE(loaded.LoadFromDisk(path));
  expectSameFields(**loaded.Get(1), **created);
  EXPECT_EQ(loaded.Create("", "", "", "", 0)->ID(), 2u);

  auto missing = store.VoteAndSave(9, "bob", true, Weights(stakes), clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().text, "proposta não encontrada");
}

// A vote reads the stakes only when it finds the proposal's period over,
// and is weighed with the stakes as they are at that closing check, not as
// they were when an earlier vote came.
TEST(ProposalStore, AVoteReadsTheStakesOnlyWhenItCanClose) {
  kavo::testing::MemoryFileSystem fs;
  FakeClock clock(kStart);
  ProposalStore store(clock, StoreFile("proposals.db", fs));
  ASSERT_TRUE(store.CreateAndSave("t", "", "alice", "TEXT", 60));
  int reads = 0;
  std::map<std::string, uint64_t> stakes{{"bob", 10}, {"carol", 100}};
  StakeWeights weights = [&] {
    ++reads;
    return stakes;
  };
  ASSERT_TRUE(store.VoteAndSave(1, "bob", true, weights, clock));
  ASSERT_TRUE(store.VoteAndSave(1, "carol", false, weights, clock));
  EXPECT_EQ(reads, 0) << "an open proposal's vote read the stakes";

  // Carol's stake is gone by the closing: bob's yes alone decides.
  stakes.erase("carol");
  clock.Advance(60);
  auto closing = store.VoteAndSave(1, "bob", true, weights, clock);
  ASSERT_TRUE(closing);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE((*closing)->Record().Closed);
  EXPECT_TRUE((*closing)->Record().Approved);
  ASSERT_TRUE(store.VoteAndSave(1, "carol", false, weights, clock));
  EXPECT_EQ(reads, 1) << "a closed proposal's vote read the stakes";
}

// Held at each step of its save, a durable creation or vote is in no
// answer yet; once answered it survives a crash.
TEST(ProposalStore, ConcurrentReadersSeeNothingBeforeItsSaveAndTheAnsweredSurvivesACrash) {
  using kavo::testing::FsOp;
  kavo::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MakeDir("/data"));
  FakeClock clock(kStart);
  ProposalStore store(clock, StoreFile("/data/proposals.db", fs));
  ASSERT_TRUE(store.CreateAndSave("first", "", "alice", "TEXT", 3600));
  size_t stored = 1;
  for (FsOp at : {FsOp::kAppend, FsOp::kSync, FsOp::kRename, FsOp::kSyncDir}) {
    SCOPED_TRACE(static_cast<int>(at));
    const std::string voter = "voter-" + std::to_string(static_cast<int>(at));
    {
      kavo::testing::Pause pause(at, "");
      fs.SetHook(pause.Hook());
      std::thread creator([&] { EXPECT_TRUE(store.CreateAndSave(voter, "", voter, "TEXT", 60)); });
      EXPECT_TRUE(pause.WaitUntilReached());
      EXPECT_EQ(store.List()->size(), stored);
      EXPECT_EQ(store.CountByState().open, stored);
      pause.Release();
      creator.join();
      ++stored;
    }
    {
      kavo::testing::Pause pause(at, "");
      fs.SetHook(pause.Hook());
      std::thread votes([&] { EXPECT_TRUE(store.VoteAndSave(1, voter, true, Weights(), clock)); });
      EXPECT_TRUE(pause.WaitUntilReached());
      EXPECT_FALSE((*store.Get(1))->Record().Votes.contains(voter));
      pause.Release();
      votes.join();
    }
    fs.SetHook(nullptr);
  }
  EXPECT_EQ((*store.Get(1))->Record().Votes.size(), 4u);
  fs.Crash();
  ProposalStore loaded(clock, StoreFile("/data/proposals.db", fs));
  ASSERT_TRUE(loaded.LoadFromDisk("/data/proposals.db"));
  EXPECT_EQ(loaded.List()->size(), 5u);
  expectSameFields(**loaded.Get(1), **store.Get(1));
}

// A save that fails changes nothing: no proposal, no id used up, no vote,
// the file as it was.
TEST(ProposalStore, FailedDurableWritesChangeNothing) {
  kavo::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MakeDir("/data"));
  const std::string path = "/data/proposals.db";
  bool blocked = false;
  fs.SetHook(FailWhile(blocked));
  FakeClock clock(kStart);
  ProposalStore store(clock, StoreFile(path, fs));
  ASSERT_TRUE(store.CreateAndSave("t", "", "alice", "TEXT", 0));
  const std::string before = *fs.Contents(path);

  blocked = true;
  auto created = store.CreateAndSave("u", "", "bob", "TEXT", 60);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ErrorKind::kIo);
  EXPECT_EQ(created.error().text, "open " + path + ": input/output error");
  EXPECT_FALSE(store.Get(2));
  // A vote that would close and approve the proposal, and one more on it.
  auto voted = store.VoteAndSave(1, "bob", true, Weights({{"bob", 5}}), clock);
  ASSERT_FALSE(voted);
  EXPECT_EQ(voted.error().kind, ErrorKind::kIo);
  const ProposalRecord kept = (*store.Get(1))->Record();
  EXPECT_TRUE(kept.Votes.empty());
  EXPECT_FALSE(kept.Closed);
  EXPECT_EQ(store.CountByState().closed, 0u);

  blocked = false;
  EXPECT_EQ(*fs.Contents(path), before);
  auto next = store.CreateAndSave("v", "", "carol", "TEXT", 60);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->ID(), 2u) << "the failed creation used up no id";
  // The staged records were rolled back too: this save carries none of it.
  ProposalStore loaded(SystemClock(), StoreFile(path, fs));
  ASSERT_TRUE(loaded.LoadFromDisk(path));
  EXPECT_TRUE((*loaded.Get(1))->Record().Votes.empty());
  EXPECT_FALSE((*loaded.Get(1))->Record().Closed);
  EXPECT_EQ(loaded.List()->size(), 2u);
}

// Many writers at once (for ThreadSanitizer too): every answered creation
// and vote is in the file, and ids are given once each.
TEST(ProposalStore, ConcurrentDurableWriters) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  ProposalStore store(SystemClock(), StoreFile(path));
  ASSERT_TRUE(store.CreateAndSave("t", "", "alice", "TEXT", 3600));
  constexpr int kWriters = 16;
  constexpr int kEach = 10;
  std::mutex idsMu;
  std::set<uint64_t> ids;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string voter = "v" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(store.VoteAndSave(1, voter, true, Weights(), SystemClock()));
        auto p = store.CreateAndSave(voter, "", voter, "TEXT", 3600);
        ASSERT_TRUE(p);
        std::lock_guard lock(idsMu);
        EXPECT_TRUE(ids.insert((*p)->ID()).second);
      }
    });
  }
  for (auto& t : writers) t.join();
  ProposalStore loaded;
  ASSERT_TRUE(loaded.LoadFromDisk(path));
  EXPECT_EQ((*loaded.Get(1))->Record().Votes.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(loaded.List()->size(), static_cast<size_t>(kWriters * kEach + 1));
  EXPECT_EQ(*ids.rbegin(), static_cast<uint64_t>(kWriters * kEach + 1));
}

// The open/closed counts follow creations, the votes that close, loads and
// failed saves (which count nothing); the save observer hears of each file
// write, failed ones included, and of nothing that wrote no file.
TEST(ProposalStore, CountsByStateAndReportsEachFileWrite) {
  kavo::testing::MemoryFileSystem fs;
  bool blocked = false;
  fs.SetHook(FailWhile(blocked));
  FakeClock clock(kStart);
  std::vector<bool> saves;
  ProposalStore store(clock, StoreFile("proposals.db", fs, [&](double seconds, bool ok) {
                        EXPECT_GE(seconds, 0.0);
                        saves.push_back(ok);
                      }));
  auto counts = [&store] {
    ProposalStore::StateCounts c = store.CountByState();
    return std::pair{c.open, c.closed};
  };
  using Counts = std::pair<size_t, size_t>;
  EXPECT_EQ(counts(), Counts(0, 0));

  ASSERT_TRUE(store.CreateAndSave("long", "", "alice", "TEXT", 3600));
  ASSERT_TRUE(store.CreateAndSave("due", "", "alice", "TEXT", 0));
  EXPECT_EQ(counts(), Counts(2, 0));
  ASSERT_TRUE(store.VoteAndSave(1, "bob", true, Weights(), clock));  // not due: stays open
  EXPECT_EQ(counts(), Counts(2, 0));
  ASSERT_TRUE(store.VoteAndSave(2, "bob", true, Weights(), clock));  // due: closes
  EXPECT_EQ(counts(), Counts(1, 1));
  EXPECT_EQ(saves, std::vector<bool>(4, true));

  // Neither a vote on a closed proposal nor one on a missing proposal
  // writes the file.
  ASSERT_TRUE(store.VoteAndSave(2, "carol", false, Weights(), clock));
  ASSERT_FALSE(store.VoteAndSave(9, "carol", false, Weights(), clock));
  EXPECT_EQ(saves.size(), 4u);
  EXPECT_EQ(counts(), Counts(1, 1));

  blocked = true;
  ASSERT_FALSE(store.CreateAndSave("lost", "", "alice", "TEXT", 0));
  clock.Advance(3600);
  ASSERT_FALSE(store.VoteAndSave(1, "bob", true, Weights(), clock));
  EXPECT_EQ(counts(), Counts(1, 1));
  blocked = false;
  ASSERT_TRUE(store.SaveToDisk("proposals.db"));
  EXPECT_EQ(saves, (std::vector<bool>{true, true, true, true, false, false, true}));

  // A creation and the vote that closes it move one proposal through both
  // states; a creation in memory only counts too.
  ASSERT_TRUE(store.CreateAndSave("short", "", "alice", "TEXT", 0));
  ASSERT_TRUE(store.VoteAndSave(3, "bob", true, Weights(), clock));
  EXPECT_EQ(counts(), Counts(1, 2));
  store.Create("memory only", "", "alice", "TEXT", 60);
  EXPECT_EQ(counts(), Counts(2, 2));

  ProposalStore loaded(SystemClock(), StoreFile("proposals.db", fs));
  ASSERT_TRUE(loaded.LoadFromDisk("proposals.db"));
  ProposalStore::StateCounts fromFile = loaded.CountByState();
  EXPECT_EQ(fromFile.open, 1u);
  EXPECT_EQ(fromFile.closed, 2u);
  // A second load replaces records instead of adding to the counts.
  ASSERT_TRUE(loaded.LoadFromDisk("proposals.db"));
  EXPECT_EQ(loaded.CountByState().open, 1u);
  EXPECT_EQ(loaded.CountByState().closed, 2u);
}

// Concurrent creations and closing votes leave the counts exact.
TEST(ProposalStore, CountsStayExactUnderConcurrentWriters) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  ProposalStore store(SystemClock(), StoreFile(path));
  constexpr int kWriters = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto open = store.CreateAndSave("open", "", "a", "TEXT", 3600);
        auto due = store.CreateAndSave("due", "", "a", "TEXT", 0);
        ASSERT_TRUE(open && due);
        ASSERT_TRUE(store.VoteAndSave((*due)->ID(), "a", true, Weights(), SystemClock()));
      }
    });
  }
  for (auto& t : writers) t.join();
  const ProposalStore::StateCounts counts = store.CountByState();
  EXPECT_EQ(counts.open, static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(counts.closed, static_cast<size_t>(kWriters * kEach));
}

TEST(ProposalStore, SaveAndLoadGiveEveryFieldBack) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  FakeClock clock(kStart);
  ProposalStore store(clock);

  auto approved = store.Create("Mudar stake mínimo", R"({"target":"minStake","value":500})",
                               "alice", "PARAM_CHANGE", 0);
  approved->Vote("alice", true);
  approved->CheckAndClose({{"alice", 100}}, clock);
  ASSERT_TRUE(approved->Record().Closed && approved->Record().Approved);

  clock.Advance(30);
  auto split = store.Create("Dividida", "texto livre", "bob", "TEXT", 3600);
  split->Vote("alice", true);
  split->Vote("bob", false);
  split->Vote("carol", false);

  auto bare = store.Create("", "", "", "", -7);  // every zero value, empty vote map

  ASSERT_TRUE(store.SaveToDisk(path).has_value());

  FakeClock later(kStart + 86400);
  ProposalStore loaded(later);
  ASSERT_TRUE(loaded.LoadFromDisk(path).has_value());
  for (const auto& want : {approved, split, bare}) {
    SCOPED_TRACE(want->ID());
    auto got = loaded.Get(want->ID());
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->get(), want.get());
    expectSameFields(**got, *want);
  }
  EXPECT_EQ(loaded.List()->size(), 3u);

  // Loaded records are live: their locks are usable and the split one still
  // takes votes.
  loaded.Get(2).value()->Vote("dave", true);
  EXPECT_EQ(loaded.Get(2).value()->Record().Votes.size(), 4u);

  auto next = loaded.Create("next", "", "c", "TEXT", 60);
  EXPECT_EQ(next->ID(), 4u);
  EXPECT_EQ(next->Record().CreatedAt, kStart + 86400);
}

TEST(ProposalStore, LoadingAMissingFileLeavesTheStoreEmpty) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  ProposalStore store;
  ASSERT_TRUE(store.LoadFromDisk(dir / "absent.db").has_value());
  EXPECT_FALSE(store.List().has_value());
  EXPECT_EQ(store.Create("t", "", "c", "TEXT", 60)->ID(), 1u);
}

// A failed load must not leave half a file's worth of proposals behind; at
// start-up the node stops on it anyway, but the store stays consistent.
TEST(ProposalStore, FailedLoadReportsAndChangesNothing) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string empty = dir / "empty.db";
  std::ofstream(empty).close();
  const std::string garbage = dir / "garbage.db";
  std::ofstream(garbage) << "definitely not a record file";

  ProposalStore store;
  auto kept = store.Create("t", "", "c", "TEXT", 60);

  auto empty_load = store.LoadFromDisk(empty);
  ASSERT_FALSE(empty_load.has_value());
  EXPECT_EQ(empty_load.error().text, "EOF");
  EXPECT_FALSE(store.LoadFromDisk(garbage).has_value());
  auto dir_load = store.LoadFromDisk(dir / "");
  EXPECT_FALSE(dir_load.has_value());

  EXPECT_EQ(store.Get(1).value().get(), kept.get());
  EXPECT_EQ(store.List()->size(), 1u);
  EXPECT_EQ(store.Create("t", "", "c", "TEXT", 60)->ID(), 2u);
}

TEST(ProposalStore, SaveReportsTheOpenError) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  ProposalStore store;
  store.Create("t", "", "c", "TEXT", 60);
  const std::string path = dir / "no-such-dir/proposals.db";
  auto saved = store.SaveToDisk(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().text.starts_with("open " + path + ": ")) << saved.error().text;
}

// A file is outside our control: one whose next id is 0 or names a stored
// proposal must not make Create give an id twice and overwrite a proposal.
TEST(ProposalStore, InconsistentNextIdNeverReusesAnId) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  for (uint64_t stored_next : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
    SCOPED_TRACE(stored_next);
    ProposalStoreFile file;
    file.proposals[1].ID = 1;
    file.proposals[1].Title = "one";
    file.proposals[2].ID = 2;
    file.proposals[2].Title = "two";
    file.nextID = stored_next;
    ASSERT_TRUE(recordfile::SaveFile(path, file).has_value());

    ProposalStore store;
    ASSERT_TRUE(store.LoadFromDisk(path).has_value());
    EXPECT_EQ(store.Create("three", "", "c", "TEXT", 60)->ID(), 3u);
    EXPECT_EQ(store.Get(1).value()->Record().Title, "one");
    EXPECT_EQ(store.Get(2).value()->Record().Title, "two");
  }
}

// Request tasks create, vote and save at the same time, each saving after its
// own change, as the governance endpoints do. Every change whose save has
// returned must be in the file. Saves that overlapped could otherwise finish
// out of order: one that copied the store before a vote renames its file
// over the one of the vote's own save, and the vote is gone (this caught
// SaveToDisk without saveMu_ in most runs). Under ThreadSanitizer it also
// checks that the save reads votes only under each proposal's lock.
TEST(ProposalStore, ConcurrentChangesAndSavesKeepEveryChange) {
  constexpr int kThreads = 8;
  constexpr int kVotesPerThread = 10;
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  ProposalStore store;
  auto shared = store.Create("shared", "", "c", "TEXT", 3600);

  std::barrier step(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      step.arrive_and_wait();
      store.Create("own", "", "c", "TEXT", 60);
      EXPECT_TRUE(store.SaveToDisk(path).has_value());
      for (int i = 0; i < kVotesPerThread; ++i) {
        step.arrive_and_wait();  // so that saves overlap, the last ones too
        shared->Vote("v" + std::to_string(t) + "-" + std::to_string(i), i % 2 == 0);
        shared->CheckAndClose({});
        EXPECT_TRUE(store.SaveToDisk(path).has_value());
      }
    });
  }
  threads.clear();  // joins

  ProposalStore loaded;
  ASSERT_TRUE(loaded.LoadFromDisk(path).has_value());
  EXPECT_EQ(loaded.List()->size(), 1u + kThreads);
  EXPECT_EQ(loaded.Get(1).value()->Record().Votes.size(),
            static_cast<size_t>(kThreads * kVotesPerThread));
  EXPECT_EQ(loaded.Create("next", "", "c", "TEXT", 60)->ID(), 2u + kThreads);
}

}  // namespace
}  // namespace kavo::dao
