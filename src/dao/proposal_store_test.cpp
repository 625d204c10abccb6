#include "dao/proposal_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/log.h"
#include "platform/files/testing/memory_file_system.h"
#include "platform/files/testing/scratch_dir.h"
#include "platform/testing/log_capture.h"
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

// A store's file on the operating system's file system.
StoreFile OnDisk(const std::string& path) { return StoreFile(path, PosixFileSystem()); }

// The number of listed proposals; fails the test (instead of aborting on
// an empty optional) when the store answers none.
size_t Listed(const ProposalStore& store) {
  auto list = store.List();
  if (!list) {
    ADD_FAILURE() << "the store lists no proposals";
    return 0;
  }
  return list->size();
}

// Creates a proposal durably; its id, or 0 after a failure.
uint64_t Create(ProposalStore& store, const std::string& title = "t", int64_t duration = 60,
                const std::string& type = "TEXT", const std::string& content = "") {
  auto created = store.CreateAndSave(title, content, "creator", type, duration);
  EXPECT_TRUE(created) << created.error().text;
  return created ? (*created)->ID() : 0;
}

TEST(ProposalStore, GivesIdsFromOneInCreationOrder) {
  kavo::testing::MemoryFileSystem fs;
  FakeClock clock(kStart);
  ProposalStore store(clock, StoreFile("proposals.db", fs));
  auto first = store.CreateAndSave("a", "", "alice", "TEXT", 60);
  clock.Advance(5);
  auto second = store.CreateAndSave("b", "", "bob", "TEXT", 60);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->ID(), 1u);
  EXPECT_EQ((*second)->ID(), 2u);
  EXPECT_EQ((*first)->Record().CreatedAt, kStart);
  EXPECT_EQ((*second)->Record().CreatedAt, kStart + 5);
  EXPECT_EQ((*second)->Record().Creator, "bob");
  EXPECT_EQ((*second)->Record().Type, "TEXT");
}

TEST(ProposalStore, GetFailsForIdsNeverGiven) {
  kavo::testing::MemoryFileSystem fs;
  ProposalStore store(SystemClock(), StoreFile("proposals.db", fs));
  ASSERT_EQ(Create(store), 1u);
  for (uint64_t id : {uint64_t{0}, uint64_t{2}, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(id);
    auto got = store.Get(id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "proposta não encontrada");
  }
}

TEST(ProposalStore, ListIsAbsentWhenEmptyAndHoldsEveryStoredRecord) {
  kavo::testing::MemoryFileSystem fs;
  ProposalStore store(SystemClock(), StoreFile("proposals.db", fs));
  EXPECT_FALSE(store.List().has_value());

  std::set<Proposal*> created;
  for (int i = 0; i < 3; ++i) created.insert(store.CreateAndSave("t", "", "c", "TEXT", 60)->get());
  auto list = store.List();
  ASSERT_TRUE(list.has_value());
  std::set<Proposal*> listed;
  for (const auto& p : *list) listed.insert(p.get());
  EXPECT_EQ(listed, created);
  EXPECT_EQ(list->size(), 3u);
}

// Every answer hands out the stored proposal itself, which shows each vote
// once it is saved.
TEST(ProposalStore, HandsOutTheStoredRecordItself) {
  kavo::testing::MemoryFileSystem fs;
  ProposalStore store(SystemClock(), StoreFile("proposals.db", fs));
  auto created = store.CreateAndSave("t", "", "c", "TEXT", 60);
  ASSERT_TRUE(created);
  auto got = store.Get(1);
  ASSERT_TRUE(got.has_value());
  auto voted = store.VoteAndSave(1, "alice", true, Weights(), SystemClock());
  ASSERT_TRUE(voted);

  EXPECT_EQ(created->get(), got->get());
  EXPECT_EQ(voted->get(), got->get());
  EXPECT_EQ((*got)->Record().Votes, (std::map<std::string, bool>{{"alice", true}}));
  EXPECT_EQ(store.List().value().at(0).get(), got->get());
}

// The durable writes: a created proposal and a vote are in the file when they
// are answered; a closing vote closes on disk first and only then executes.
TEST(ProposalStore, DurableWritesAreInTheFileWhenAnswered) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  FakeClock clock(kStart);
  ProposalStore store(clock, OnDisk(path));
  kavo::testing::LogCapture logs;

  auto created =
      store.CreateAndSave("t", R"({"target":"fee","value":3})", "alice", "PARAM_CHANGE", 10);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->ID(), 1u);
  EXPECT_EQ((*created)->Record().CreatedAt, kStart);
  {
    ProposalStore loaded(clock, OnDisk(path));
    ASSERT_TRUE(loaded.LoadFromDisk());
    ASSERT_TRUE(loaded.Get(1));
    EXPECT_EQ((*loaded.Get(1))->Record(), (*created)->Record());
  }

  const std::map<std::string, uint64_t> stakes{{"bob", 100}};
  auto voted = store.VoteAndSave(1, "bob", true, Weights(stakes), clock);
  ASSERT_TRUE(voted);
  EXPECT_EQ(voted->get(), created->get());
  EXPECT_EQ((*voted)->Record().Votes, (std::map<std::string, bool>{{"bob", true}}));
  EXPECT_FALSE((*voted)->Record().Closed);
  EXPECT_TRUE(logs.Lines().empty());

  clock.Advance(10);
  ASSERT_TRUE(store.VoteAndSave(1, "carol", false, Weights(stakes), clock));
  EXPECT_TRUE((*created)->Record().Closed);
  EXPECT_TRUE((*created)->Record().Approved);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"⚙️ Aplicando PARAM_CHANGE: fee = 3"});
  // Closed for good: a later vote changes nothing and executes nothing again.
  ASSERT_TRUE(store.VoteAndSave(1, "dave", true, Weights(stakes), clock));
  EXPECT_EQ((*created)->Record().Votes.size(), 2u);
  EXPECT_EQ(logs.Lines().size(), 1u);

  ProposalStore loaded(clock, OnDisk(path));
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ((*loaded.Get(1))->Record(), (*created)->Record());
  EXPECT_EQ(Create(loaded), 2u);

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
      EXPECT_EQ(Listed(store), stored);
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
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ(Listed(loaded), 5u);
  EXPECT_EQ((*loaded.Get(1))->Record(), (*store.Get(1))->Record());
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
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_TRUE((*loaded.Get(1))->Record().Votes.empty());
  EXPECT_FALSE((*loaded.Get(1))->Record().Closed);
  EXPECT_EQ(Listed(loaded), 2u);
}

// Runs `changes` as one batch of the group commit, whose save fails at its
// rename: an opening creation's save is held at its rename while the
// changes queue behind it one after the other (the queue hook tells when
// each has joined), so the next commit takes them all, in order.
std::vector<ProposalOutcome> FailedBatch(
    kavo::testing::MemoryFileSystem& fs, ProposalStore& store, const std::string& path,
    const std::vector<std::function<ProposalOutcome()>>& changes) {
  std::mutex mu;
  std::condition_variable joined;
  size_t queued = 0;
  store.SetQueueHook([&](size_t n) {
    std::lock_guard lock(mu);
    queued = n;
    joined.notify_all();
  });
  kavo::testing::Pause pause(kavo::testing::FsOp::kRename, path);
  fs.SetHook(pause.Hook());
  std::thread opener([&] { EXPECT_TRUE(store.CreateAndSave("opener", "", "o", "TEXT", 3600)); });
  EXPECT_TRUE(pause.WaitUntilReached());
  std::vector<ProposalOutcome> outcomes(changes.size(), nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < changes.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = changes[i](); });
    std::unique_lock lock(mu);
    EXPECT_TRUE(joined.wait_for(lock, std::chrono::seconds(5), [&] { return queued == i + 2; }))
        << "change " << i << " never queued";
  }
  fs.SetHook([](kavo::testing::FsOp op, const std::string&) -> Status {
    if (op == kavo::testing::FsOp::kRename) return Fail(ErrorKind::kIo, "input/output error");
    return {};
  });
  pause.Release();
  opener.join();
  for (auto& t : threads) t.join();
  fs.SetHook(nullptr);
  store.SetQueueHook(nullptr);
  return outcomes;
}

// A failed batch of several changes is taken back newest first, so the
// staged records end as they began. Taken back oldest first, two votes of
// one voter leave a phantom vote or drop an acknowledged one, two
// creations use up an id, and the next successful save writes that into
// the file.
TEST(ProposalStore, AFailedBatchOfSeveralChangesLeavesNoTrace) {
  struct Case {
    const char* name;
    std::vector<std::function<ProposalOutcome(ProposalStore&)>> changes;
  };
  auto vote = [](const char* voter, bool approve) {
    return [voter, approve](ProposalStore& store) {
      return store.VoteAndSave(1, voter, approve, Weights({{voter, 1}}), SystemClock());
    };
  };
  auto create = [](ProposalStore& store) {
    return store.CreateAndSave("batch", "", "c", "TEXT", 3600);
  };
  const Case cases[] = {
      {"a new voter's vote, then its change", {vote("bob", true), vote("bob", false)}},
      {"a changed vote, then its change back", {vote("alice", false), vote("alice", true)}},
      {"two creations", {create, create}},
      {"a creation, a vote and a creation", {create, vote("carol", true), create}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavo::testing::MemoryFileSystem fs;
    const std::string path = "proposals.db";
    ProposalStore store(SystemClock(), StoreFile(path, fs));
    ASSERT_EQ(Create(store, "voted on", 3600), 1u);
    ASSERT_TRUE(store.VoteAndSave(1, "alice", true, Weights(), SystemClock()));
    const ProposalRecord before = (*store.Get(1))->Record();

    std::vector<std::function<ProposalOutcome()>> changes;
    for (const auto& change : c.changes) changes.push_back([&] { return change(store); });
    for (const ProposalOutcome& outcome : FailedBatch(fs, store, path, changes)) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, ErrorKind::kIo);
    }
    EXPECT_EQ((*store.Get(1))->Record().Votes, before.Votes);
    EXPECT_EQ(Listed(store), 2u) << "only the opener was added";

    EXPECT_EQ(Create(store, "later"), 3u) << "the failed creations used up no id";
    ProposalStore loaded(SystemClock(), StoreFile(path, fs));
    ASSERT_TRUE(loaded.LoadFromDisk());
    EXPECT_EQ((*loaded.Get(1))->Record().Votes, before.Votes);
    EXPECT_EQ(Listed(loaded), 3u);
  }
}

// The file is written from encodings kept between saves (each record's
// fields, its votes in runs of voters); after any mix of creations, votes
// (new voters, changed votes, closing ones), refused votes, failed saves
// (single and batched, creations whose id comes back) and reloads, its
// bytes must be those of the plain encoder over the store's records. A
// stale kept record or run shows here even when the file still decodes.
TEST(ProposalStore, SavedBytesEqualThePlainEncodingOverRandomChanges) {
  kavo::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MakeDir("/data"));
  const std::string path = "/data/proposals.db";
  FakeClock clock(kStart);
  ProposalStore store(clock, StoreFile(path, fs), StoreFile("/data/tallies.db", fs));
  bool failing = false;
  std::mt19937 rng(11);
  auto plain = [&] {
    ProposalStoreFile file{.proposals = {}, .nextID = store.NextID()};
    for (const auto& p : store.List().value_or(std::vector<std::shared_ptr<Proposal>>{})) {
      file.proposals.emplace(p->ID(), p->Record());
    }
    auto bytes = recordfile::Encode(file);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  };
  auto vote = [&](uint64_t id) {
    return store.VoteAndSave(id, "voter-" + std::to_string(rng() % 600), rng() % 2 == 0,
                             Weights({{"voter-1", 5}}), clock);
  };
  for (int step = 0; step < 1200; ++step) {
    const uint32_t op = rng() % 20;
    const uint64_t id = 1 + rng() % std::max<uint64_t>(store.NextID(), 1);
    failing = rng() % 6 == 0;
    fs.SetHook(FailWhile(failing));
    if (op == 0) {
      // Short periods close while votes still come; long ones gather many.
      (void)store.CreateAndSave("t" + std::to_string(step), std::string(rng() % 40, 'c'), "me",
                                "TEXT", rng() % 2 == 0 ? int64_t{1} << 40 : rng() % 30);
    } else if (op < 17) {
      (void)vote(id);
    } else if (op == 17) {
      fs.SetHook(nullptr);
      (void)FailedBatch(fs, store, path,
                        {[&] { return vote(id); }, [&] { return vote(id); },
                         [&] { return store.CreateAndSave("x", "", "me", "TEXT", 5); },
                         [&] { return vote(store.NextID()); }});
    } else if (op == 18) {
      clock.Advance(static_cast<int64_t>(rng() % 10));
    } else if (rng() % 4 == 0) {
      // A reload merges a file's records into the store: here a file that
      // gives every record another title, as a file written elsewhere may.
      ProposalStoreFile other{.proposals = {}, .nextID = store.NextID()};
      for (const auto& p : store.List().value_or(std::vector<std::shared_ptr<Proposal>>{})) {
        ProposalRecord r = p->Record();
        r.Title += "'";
        other.proposals.emplace(r.ID, std::move(r));
      }
      fs.SetHook(nullptr);
      fs.Put(path, recordfile::Encode(other).value());
      ASSERT_TRUE(store.LoadFromDisk());
    }
    failing = false;
    // Every change is durable, so the file holds the records as they are
    // without a save of the test's; a save of its own now and then only
    // would hide a stale entry the next durable write would reuse.
    if (rng() % 8 == 0) {
      ASSERT_TRUE(store.SaveNow());
    }
    if (store.NextID() > 1) {
      ASSERT_EQ(fs.Contents(path), plain()) << "step " << step;
    }
  }
}

// Many writers at once (for ThreadSanitizer too): every answered creation
// and vote is in the file, and ids are given once each.
TEST(ProposalStore, ConcurrentDurableWriters) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  ProposalStore store(SystemClock(), OnDisk(path));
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
  ProposalStore loaded(SystemClock(), OnDisk(path));
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ((*loaded.Get(1))->Record().Votes.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(Listed(loaded), static_cast<size_t>(kWriters * kEach + 1));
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
  ASSERT_TRUE(store.SaveNow());
  EXPECT_EQ(saves, (std::vector<bool>{true, true, true, true, false, false, true}));

  // A creation and the vote that closes it move one proposal through both
  // states.
  ASSERT_TRUE(store.CreateAndSave("short", "", "alice", "TEXT", 0));
  ASSERT_TRUE(store.VoteAndSave(3, "bob", true, Weights(), clock));
  EXPECT_EQ(counts(), Counts(1, 2));

  ProposalStore loaded(SystemClock(), StoreFile("proposals.db", fs));
  ASSERT_TRUE(loaded.LoadFromDisk());
  ProposalStore::StateCounts fromFile = loaded.CountByState();
  EXPECT_EQ(fromFile.open, 1u);
  EXPECT_EQ(fromFile.closed, 2u);
  // A second load replaces records instead of adding to the counts.
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ(loaded.CountByState().open, 1u);
  EXPECT_EQ(loaded.CountByState().closed, 2u);
}

// Concurrent creations and closing votes leave the counts exact.
TEST(ProposalStore, CountsStayExactUnderConcurrentWriters) {
  kavo::testing::ScratchDir dir{"kavo-dao-test-"};
  const std::string path = dir / "proposals.db";
  ProposalStore store(SystemClock(), OnDisk(path));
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

// SaveNow writes the store as it is when it starts. Should a durable vote
// be saved while a SaveNow stands between its encoding and its rename, the
// older copy would be renamed over the vote's file and an answered vote
// vanish from it; so SaveNow holds the write lock throughout and the vote
// waits. The wait for the vote is bounded: with the lock it cannot finish
// before the save is let go.
TEST(ProposalStore, SaveNowNeverRenamesAnOlderCopyOverADurableWrite) {
  using kavo::testing::FsOp;
  kavo::testing::MemoryFileSystem fs;
  const std::string path = "proposals.db";
  ProposalStore store(SystemClock(), StoreFile(path, fs));
  ASSERT_EQ(Create(store, "shared", 3600), 1u);

  kavo::testing::Pause pause(FsOp::kRename, path);
  fs.SetHook(pause.Hook());
  std::thread saver([&] { EXPECT_TRUE(store.SaveNow()); });
  ASSERT_TRUE(pause.WaitUntilReached());
  auto vote = std::async(std::launch::async, [&] {
    return store.VoteAndSave(1, "bob", true, Weights(), SystemClock()).has_value();
  });
  (void)vote.wait_for(std::chrono::milliseconds(200));
  pause.Release();
  saver.join();
  EXPECT_TRUE(vote.get());
  fs.SetHook(nullptr);

  ProposalStore loaded(SystemClock(), StoreFile(path, fs));
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ(loaded.Get(1).value()->Record().Votes, (std::map<std::string, bool>{{"bob", true}}));
}

// Only the vote whose save closed and approved a proposal executes it, once,
// after the save: not a rejecting close, not a vote on an open proposal,
// not the votes that come after the close.
TEST(ProposalStore, ExecutesOnceWhenAVoteClosesAndApproves) {
  constexpr std::string_view kApplied = "⚙️ Aplicando PARAM_CHANGE: ";
  struct Case {
    const char* name;
    int64_t duration;
    bool approve;
    size_t executed;
  };
  const Case cases[] = {
      {"closing vote approves", 0, true, 1},
      {"closing vote rejects", 0, false, 0},
      {"proposal still open", 60, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavo::testing::MemoryFileSystem fs;
    FakeClock clock(kStart);
    ProposalStore store(clock, StoreFile("proposals.db", fs));
    kavo::testing::LogCapture logs;
    ASSERT_EQ(Create(store, "t", c.duration, "PARAM_CHANGE", R"({"target":"x","value":1})"), 1u);
    ASSERT_TRUE(store.VoteAndSave(1, "a", c.approve, Weights({{"a", 1}, {"b", 1000}}), clock));
    EXPECT_EQ(logs.CountStartingWith(kApplied), c.executed);
    const ProposalRecord closed = (*store.Get(1))->Record();
    // Later votes, even ones that would turn the outcome, change nothing.
    ASSERT_TRUE(store.VoteAndSave(1, "b", !c.approve, Weights({{"a", 1}, {"b", 1000}}), clock));
    if (closed.Closed) {
      EXPECT_EQ((*store.Get(1))->Record(), closed);
    }
    EXPECT_EQ(logs.CountStartingWith(kApplied), c.executed);
  }
}

// Many request tasks vote at once on proposals that close at their first
// vote: exactly one vote closes each and it is executed once.
TEST(ProposalStore, ConcurrentClosingVotesExecuteOnce) {
  constexpr int kRounds = 10;
  constexpr int kThreads = 8;
  kavo::testing::MemoryFileSystem fs;
  ProposalStore store(SystemClock(), StoreFile("proposals.db", fs));
  kavo::testing::LogCapture logs;
  for (int round = 0; round < kRounds; ++round) {
    const uint64_t id = Create(store, "t", 0, "PARAM_CHANGE",
                               R"({"target":"round","value":)" + std::to_string(round) + "}");
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string voter = "voter" + std::to_string(t);
        EXPECT_TRUE(store.VoteAndSave(id, voter, true, Weights({{voter, 1}}), SystemClock()));
      });
    }
    threads.clear();  // joins
    EXPECT_TRUE((*store.Get(id))->Record().Closed);
    EXPECT_EQ((*store.Get(id))->Record().Votes.size(), 1u) << "votes after the close were kept";
  }
  const auto lines = logs.Lines();
  for (int round = 0; round < kRounds; ++round) {
    const std::string line = "⚙️ Aplicando PARAM_CHANGE: round = " + std::to_string(round);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
}

}  // namespace
}  // namespace kavo::dao
