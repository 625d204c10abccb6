#include "auth/sequence_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/files/testing/memory_file_system.h"

namespace kavo::auth {
namespace {

using kavo::testing::FsOp;

class SequenceStoreTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/data/sequences.db";
  void SetUp() override { ASSERT_TRUE(fs_.MakeDir("/data")); }

  // What a node started on the file as it is now would know.
  uint64_t OnDisk(const std::string& address) {
    SequenceStore loaded(StoreFile(kPath, fs_));
    EXPECT_TRUE(loaded.LoadFromDisk());
    return loaded.Last(address);
  }

  kavo::testing::MemoryFileSystem fs_;
  SequenceStore store_{StoreFile(kPath, fs_)};
};

TEST_F(SequenceStoreTest, OnlyAHigherSequencePasses) {
  struct Step {
    std::string address;
    uint64_t sequence;
    bool accepted;
    uint64_t lastAfter;
  };
  const Step steps[] = {
      {"a", 0, false, 0},  // nothing is below the first
      {"a", 1, true, 1},
      {"a", 1, false, 1},  // replayed
      {"a", 5, true, 5},   // gaps are allowed
      {"a", 3, false, 5},  // lower
      {"b", 2, true, 2},   // addresses are apart
      {"a", UINT64_MAX, true, UINT64_MAX},
      {"a", UINT64_MAX, false, UINT64_MAX},
  };
  for (const Step& s : steps) {
    Status spent = store_.Spend(s.address, s.sequence);
    EXPECT_EQ(spent.has_value(), s.accepted) << s.address << " " << s.sequence;
    if (!spent) {
      EXPECT_EQ(spent.error().kind, ErrorKind::kConflict);
      EXPECT_EQ(spent.error().text,
                "sequência já usada (última aceita: " + std::to_string(s.lastAfter) + ")");
    }
    EXPECT_EQ(store_.Last(s.address), s.lastAfter);
  }
}

// A sequence answered as spent is on disk: a crash right after it, and a
// restart, still refuse it.
TEST_F(SequenceStoreTest, SpentSequencesSurviveACrash) {
  ASSERT_TRUE(store_.Spend("a", 4));
  ASSERT_TRUE(store_.Spend("b", 9));
  fs_.Crash();
  EXPECT_EQ(OnDisk("a"), 4u);
  EXPECT_EQ(OnDisk("b"), 9u);
  SequenceStore restarted(StoreFile(kPath, fs_));
  ASSERT_TRUE(restarted.LoadFromDisk());
  EXPECT_FALSE(restarted.Spend("a", 4));
  EXPECT_TRUE(restarted.Spend("a", 5));
}

// A save that fails spends nothing: the sequence stays where it was in
// memory and on disk, and the same sequence passes once saving works.
TEST_F(SequenceStoreTest, AFailedSaveSpendsNothing) {
  ASSERT_TRUE(store_.Spend("a", 1));
  for (FsOp failing : {FsOp::kCreate, FsOp::kAppend, FsOp::kSync, FsOp::kRename}) {
    fs_.SetHook([failing](FsOp op, const std::string&) -> Status {
      if (op == failing) return Fail(ErrorKind::kIo, "input/output error");
      return {};
    });
    Status spent = store_.Spend("a", 2);
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().kind, ErrorKind::kIo);
    EXPECT_EQ(store_.Last("a"), 1u);
    EXPECT_EQ(OnDisk("a"), 1u);
  }
  fs_.SetHook(nullptr);
  EXPECT_TRUE(store_.Spend("a", 2));
  EXPECT_EQ(OnDisk("a"), 2u);
}

// Many threads sending the same sequences for one address: each sequence
// passes exactly once, however the group commit batches them.
TEST_F(SequenceStoreTest, ConcurrentReplaysPassOnce) {
  constexpr int kThreads = 8;
  constexpr uint64_t kSequences = 40;
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (uint64_t s = 1; s <= kSequences; ++s) {
        if (store_.Spend("a", s)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // A thread behind may find a sequence already passed by a higher one, so
  // at most one acceptance per sequence, and the last one always passes
  // or was passed.
  EXPECT_LE(accepted.load(), static_cast<int>(kSequences));
  EXPECT_GE(accepted.load(), 1);
  EXPECT_EQ(store_.Last("a"), kSequences);
  EXPECT_EQ(OnDisk("a"), kSequences);
}

TEST_F(SequenceStoreTest, ACorruptFileIsAnError) {
  fs_.Put(kPath, "not a record file");
  SequenceStore loaded(StoreFile(kPath, fs_));
  EXPECT_FALSE(loaded.LoadFromDisk());
  SequenceStore missing(StoreFile("/data/none.db", fs_));
  EXPECT_TRUE(missing.LoadFromDisk());
  EXPECT_EQ(missing.Last("a"), 0u);
}

}  // namespace
}  // namespace kavo::auth
