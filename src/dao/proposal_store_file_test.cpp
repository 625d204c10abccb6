// The proposals file: what a save writes comes back whole from a load, a
// load that fails changes nothing, and a file's next id, whatever it says,
// never makes the store give an id twice.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "dao/proposal_store.h"
#include "platform/base/clock.h"
#include "platform/files/testing/memory_file_system.h"
#include "recordfile/recordfile.h"

namespace kavo::dao {
namespace {

constexpr int64_t kStart = 1'700'000'000;

StakeWeights Weights(Stakes stakes = {}) {
  return [stakes] { return stakes; };
}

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

TEST(ProposalStore, SaveAndLoadGiveEveryFieldBack) {
  kavo::testing::MemoryFileSystem fs;
  const std::string path = "proposals.db";
  FakeClock clock(kStart);
  ProposalStore store(clock, StoreFile(path, fs));

  ASSERT_EQ(Create(store, "Mudar stake mínimo", 0, "PARAM_CHANGE",
                   R"({"target":"minStake","value":500})"),
            1u);
  ASSERT_TRUE(store.VoteAndSave(1, "alice", true, Weights({{"alice", 100}}), clock));
  clock.Advance(30);
  ASSERT_EQ(Create(store, "Dividida", 3600, "TEXT", "texto livre"), 2u);
  for (auto [voter, approve] : {std::pair{"alice", true}, {"bob", false}, {"carol", false}}) {
    ASSERT_TRUE(store.VoteAndSave(2, voter, approve, Weights(), clock));
  }
  auto bare = store.CreateAndSave("", "", "", "", -7);  // every zero value, empty vote map
  ASSERT_TRUE(bare);
  ASSERT_TRUE((*store.Get(1))->Record().Closed && (*store.Get(1))->Record().Approved);

  FakeClock later(kStart + 86400);
  ProposalStore loaded(later, StoreFile(path, fs));
  ASSERT_TRUE(loaded.LoadFromDisk().has_value());
  for (uint64_t id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    auto got = loaded.Get(id);
    ASSERT_TRUE(got.has_value());
    EXPECT_NE(got->get(), store.Get(id)->get());
    EXPECT_EQ((*got)->Record(), (*store.Get(id))->Record());
  }
  EXPECT_EQ(Listed(loaded), 3u);

  // Loaded records are live: the split one still takes votes, and ids go on.
  ASSERT_TRUE(loaded.VoteAndSave(2, "dave", true, Weights(), later));
  EXPECT_EQ(loaded.Get(2).value()->Record().Votes.size(), 4u);
  auto next = loaded.CreateAndSave("next", "", "c", "TEXT", 60);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->ID(), 4u);
  EXPECT_EQ((*next)->Record().CreatedAt, kStart + 86400);
}

TEST(ProposalStore, LoadingAMissingFileLeavesTheStoreEmpty) {
  kavo::testing::MemoryFileSystem fs;
  ProposalStore store(SystemClock(), StoreFile("absent.db", fs));
  ASSERT_TRUE(store.LoadFromDisk().has_value());
  EXPECT_FALSE(store.List().has_value());
  EXPECT_EQ(Create(store), 1u);
  ProposalStore fileless;
  EXPECT_TRUE(fileless.LoadFromDisk().has_value());
}

// A failed load must not leave half a file's worth of proposals behind; at
// start-up the node stops on it anyway, but the store stays consistent.
TEST(ProposalStore, FailedLoadReportsAndChangesNothing) {
  kavo::testing::MemoryFileSystem fs;
  const std::string path = "proposals.db";
  ProposalStore store(SystemClock(), StoreFile(path, fs));
  ASSERT_EQ(Create(store), 1u);
  auto kept = store.Get(1);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // "" when any error will do
  };
  const Case cases[] = {
      {"empty file", "", "EOF"},
      {"not a record file", "definitely not a record file", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.Put(path, c.bytes);
    auto loaded = store.LoadFromDisk();
    ASSERT_FALSE(loaded.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(loaded.error().text, c.error);
    }
    EXPECT_EQ(store.Get(1).value().get(), kept->get());
    EXPECT_EQ(Listed(store), 1u);
  }
  ProposalStore onADirectory(SystemClock(), StoreFile(".", fs));
  auto loaded = onADirectory.LoadFromDisk();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().text, "open .: not a regular file");
  EXPECT_EQ(Create(store), 2u);
}

// A snapshot's install replaces the files under a store that holds
// proposals of its own: afterwards it holds the files' proposals, next id
// and tallies and no other, and goes on from them.
TEST(ProposalStore, ReplaceLeavesExactlyTheFilesProposals) {
  kavo::testing::MemoryFileSystem fs;
  FakeClock clock(kStart);
  // The image: one proposal, closed by bob, as another replica's store
  // saved it.
  ProposalStore image(clock, StoreFile("image.db", fs), StoreFile("image-tallies.db", fs));
  ASSERT_EQ(Create(image, "kept", 0), 1u);
  ASSERT_TRUE(image.VoteAndSave(1, "bob", false, Weights({{"bob", 5}}), clock));
  // The store: three proposals, the first closed by alice.
  ProposalStore store(clock, StoreFile("proposals.db", fs), StoreFile("tallies.db", fs));
  ASSERT_EQ(Create(store, "closing", 0), 1u);
  ASSERT_TRUE(store.VoteAndSave(1, "alice", true, Weights({{"alice", 100}}), clock));
  ASSERT_TRUE(store.ClosingTallyOf(1));
  ASSERT_EQ(Create(store, "gone"), 2u);
  ASSERT_EQ(Create(store, "gone too"), 3u);
  auto handedOut = store.Get(1).value();
  fs.Put("proposals.db", *fs.Contents("image.db"));
  fs.Put("tallies.db", *fs.Contents("image-tallies.db"));

  ASSERT_TRUE(store.ReplaceFromDisk().has_value());
  ASSERT_EQ(Listed(store), 1u);
  EXPECT_EQ(store.Get(1).value()->Record(), image.Get(1).value()->Record());
  EXPECT_FALSE(store.Get(2).has_value());
  EXPECT_EQ(store.NextID(), 2u);
  EXPECT_EQ(store.CountByState().open, 0u);
  EXPECT_EQ(store.CountByState().closed, 1u);
  ASSERT_TRUE(store.ClosingTallyOf(1));
  EXPECT_EQ(store.ClosingTallyOf(1)->Weights, (std::map<std::string, uint64_t>{{"bob", 5}}));
  // A record handed out stays the caller's.
  EXPECT_EQ(handedOut->Record().Title, "closing");
  // The store goes on from the image: its next id, and saves of its records.
  ASSERT_EQ(Create(store, "next"), 2u);
  ProposalStore reread(clock, StoreFile("proposals.db", fs));
  ASSERT_TRUE(reread.LoadFromDisk().has_value());
  ASSERT_EQ(Listed(reread), 2u);
  EXPECT_EQ(reread.Get(1).value()->Record(), image.Get(1).value()->Record());
}

TEST(ProposalStore, FailedReplaceChangesNothingAndMissingFilesEmptyTheStore) {
  kavo::testing::MemoryFileSystem fs;
  ProposalStore store(SystemClock(), StoreFile("proposals.db", fs), StoreFile("tallies.db", fs));
  ASSERT_EQ(Create(store), 1u);
  const std::string valid = *fs.Contents("proposals.db");
  auto kept = store.Get(1).value();
  struct Case {
    const char* name;
    std::string proposals, tallies;
  };
  const Case cases[] = {
      {"empty proposals file", "", ""},
      {"bad tallies file", valid, "not a record file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs.Put("proposals.db", c.proposals);
    fs.Put("tallies.db", c.tallies);
    EXPECT_FALSE(store.ReplaceFromDisk().has_value());
    EXPECT_EQ(store.Get(1).value().get(), kept.get());
    EXPECT_EQ(Listed(store), 1u);
  }
  ASSERT_TRUE(fs.Remove("proposals.db"));
  ASSERT_TRUE(fs.Remove("tallies.db"));
  ASSERT_TRUE(store.ReplaceFromDisk().has_value());
  EXPECT_FALSE(store.List().has_value());
  EXPECT_EQ(Create(store), 1u);
}

TEST(ProposalStore, SaveReportsTheOpenError) {
  kavo::testing::MemoryFileSystem fs;
  const std::string path = "no-such-dir/proposals.db";
  ProposalStore store(SystemClock(), StoreFile(path, fs));
  auto saved = store.SaveNow();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text, "open " + path + ": no such file or directory");
}

// A file is outside our control: one whose next id is 0 or names a stored
// proposal must not make a creation give an id twice and overwrite a
// proposal.
TEST(ProposalStore, InconsistentNextIdNeverReusesAnId) {
  for (uint64_t stored_next : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
    SCOPED_TRACE(stored_next);
    kavo::testing::MemoryFileSystem fs;
    ProposalStoreFile file;
    file.proposals[1].ID = 1;
    file.proposals[1].Title = "one";
    file.proposals[2].ID = 2;
    file.proposals[2].Title = "two";
    file.nextID = stored_next;
    fs.Put("proposals.db", *recordfile::Encode(file));

    ProposalStore store(SystemClock(), StoreFile("proposals.db", fs));
    ASSERT_TRUE(store.LoadFromDisk().has_value());
    EXPECT_EQ(Create(store, "three"), 3u);
    EXPECT_EQ(store.Get(1).value()->Record().Title, "one");
    EXPECT_EQ(store.Get(2).value()->Record().Title, "two");
  }
}

}  // namespace
}  // namespace kavo::dao
