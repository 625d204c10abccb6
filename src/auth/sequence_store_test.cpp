#include "auth/sequence_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/files/testing/memory_file_system.h"
#include "recordfile/recordfile.h"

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

// The file is written from an encoding kept between saves. Whatever moves
// (a new address anywhere in the order, a higher sequence, a save that
// fails and is taken back, a reload), every save must write exactly the
// bytes of the whole map encoded afresh; a kept run that missed a change
// would write a stale or rolled-back sequence.
TEST_F(SequenceStoreTest, EverySaveWritesTheWholeMapAsEncodedAfresh) {
  std::mt19937_64 rng(7);
  auto newAddress = [&] {
    char text[65];
    std::snprintf(text, sizeof text, "%016llx%016llx%016llx%016llx",
                  static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()), static_cast<unsigned long long>(rng()));
    return std::string(text);
  };
  // Enough addresses for many runs of kept bytes.
  std::map<std::string, uint64_t> model;
  for (int i = 0; i < 1000; ++i) model.emplace(newAddress(), 1 + rng() % 1000);
  fs_.Put(kPath, *recordfile::Encode(model));
  ASSERT_TRUE(store_.LoadFromDisk());

  auto failSaves = [&](bool failing) {
    if (!failing) return fs_.SetHook(nullptr);
    fs_.SetHook([](FsOp op, const std::string&) -> Status {
      if (op == FsOp::kRename) return Fail(ErrorKind::kIo, "input/output error");
      return {};
    });
  };
  for (int step = 0; step < 300; ++step) {
    const bool failing = rng() % 5 == 0;
    std::string address;
    if (rng() % 2 == 0) {
      address = newAddress();
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(rng() % model.size()));
      address = it->first;
    }
    const uint64_t last = model.contains(address) ? model[address] : 0;
    // Now and then a refused replay, which writes nothing.
    const uint64_t sequence = rng() % 8 == 0 ? last : last + 1 + rng() % 300;
    failSaves(failing);
    Status spent = store_.Spend(address, sequence);
    failSaves(false);
    ASSERT_EQ(spent.has_value(), sequence > last && !failing) << "step " << step;
    if (spent) model[address] = sequence;
    if (step == 150) {
      ASSERT_TRUE(store_.LoadFromDisk());
    }
    ASSERT_EQ(fs_.Contents(kPath), *recordfile::Encode(model)) << "step " << step;
  }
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
