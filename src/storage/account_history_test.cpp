// The account history must give, at every moment, what a walk over every
// block file would: these tests change the directory behind the node's back
// in every way a file can change (added, rewritten in place, replaced,
// renamed, removed, corrupted, the directory itself swapped, events lost)
// and compare each answer with that walk and with the answer expected. Each
// case runs with the directory watched and with the per-answer scan that
// stands in where no watch can be had.

#include "storage/account_history.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/testing/memory_file_system.h"
#include "platform/files/testing/scratch_dir.h"
#include "recordfile/recordfile.h"
#include "storage/block_store.h"

namespace kavo::storage {
namespace {

using transactions::Block;
using transactions::Transaction;

std::shared_ptr<const Transaction> Tx(std::string from, std::string to, uint64_t nonce) {
  return std::make_shared<const Transaction>(
      Transaction{"TRANSFER", std::move(from), std::move(to), 1.5, nonce, 0, ""});
}

// A block of Index `index` holding `txs`.
Block MakeBlock(uint64_t index, std::vector<std::shared_ptr<const Transaction>> txs) {
  FakeClock clock(1'700'000'000);
  return *transactions::CreateBlock("prev", std::move(txs), index, clock);
}

// "block:nonce" for each entry: which transactions, in which order.
std::vector<std::string> Summary(const AccountHistory::Transactions& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries.Entries()) {
    EXPECT_EQ(e.hash, e.tx->Hash());
    out.push_back(std::to_string(e.block) + ":" + std::to_string(e.tx->Nonce));
  }
  return out;
}

// The same, from a walk over every block as LoadAll gives them.
std::vector<std::string> Walk(const BlockStore& store, const std::string& address) {
  std::vector<std::string> out;
  for (const auto& block : store.LoadAll()) {
    for (const auto& tx : block->Txns) {
      if (tx->From == address || tx->To == address) {
        out.push_back(std::to_string(block->Index) + ":" + std::to_string(tx->Nonce));
      }
    }
  }
  return out;
}

using Strings = std::vector<std::string>;

class AccountHistoryTest : public ::testing::TestWithParam<AccountHistory::Watch> {
 public:
  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  // Writes the encoded block as another program would: in place, no rename.
  void WriteInPlace(const std::string& name, const Block& block) const {
    auto bytes = recordfile::Encode(block);
    ASSERT_TRUE(bytes.has_value());
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << *bytes;
  }
  // The answer for `address`, checked against the walk over every block.
  std::vector<std::string> Answer(const std::string& address) {
    auto got = Summary(history_.Of(address));
    EXPECT_EQ(got, Walk(store_, address)) << "for " << address;
    return got;
  }
  // The answer once it is `want`, or after 10 s: for the one change no event
  // tells of, which a watched history sees by its directory identity check
  // (AccountHistory::kIdentityCheck).
  std::vector<std::string> Settled(const std::string& address, const Strings& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Summary(history_.Of(address)) != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Answer(address);
  }

 protected:
  kavo::testing::ScratchDir scratch_{"kavo-history-test-"};
  // One level down, so that a test can swap the parent too.
  std::filesystem::path dir_ = scratch_.Path() / "top" / "blocks";
  BlockStore store_{dir_.string(), PosixFileSystem()};
  // Watched, the store's own: the one its saves tell.
  AccountHistory scan_{store_, AccountHistory::Watch::kNone};
  const AccountHistory& history_ =
      GetParam() == AccountHistory::Watch::kWatch ? store_.History() : scan_;
};

TEST_P(AccountHistoryTest, ListsInFileNameOrderThenBlockOrderEachTransactionOnce) {
  // block_10 sorts before block_2; a transaction to oneself is listed once.
  ASSERT_TRUE(store_.SaveBlock(MakeBlock(2, {Tx("ana", "bia", 1), Tx("caio", "ana", 2)})));
  ASSERT_TRUE(store_.SaveBlock(MakeBlock(10, {Tx("ana", "ana", 3), Tx("bia", "caio", 4)})));
  ASSERT_TRUE(store_.SaveBlock(MakeBlock(1, {Tx("bia", "ana", 5)})));
  EXPECT_EQ(Answer("ana"), (Strings{"1:5", "10:3", "2:1", "2:2"}));
  EXPECT_EQ(Answer("caio"), (Strings{"10:4", "2:2"}));
  EXPECT_EQ(Answer("nobody"), Strings{});
  EXPECT_EQ(history_.Watching(), GetParam() == AccountHistory::Watch::kWatch);
}

// One change behind the node's back, made after a first answer has been
// given (so that the index exists), and the answers it must lead to.
struct BehindTheBack {
  const char* name;
  std::function<void(AccountHistoryTest&, const std::filesystem::path& dir)> change;
  Strings ana;  // the answer for "ana" after the change
  // No event on the watched directory tells of it: seen within
  // AccountHistory::kIdentityCheck instead of by the next answer.
  bool eventless = false;
};

TEST_P(AccountHistoryTest, SeesEveryChangeMadeBehindItsBack) {
  namespace fs = std::filesystem;
  const std::vector<BehindTheBack> cases = {
      {"file added in place",
       [](AccountHistoryTest& t, const fs::path&) {
         t.WriteInPlace("block_3.gob", MakeBlock(3, {Tx("ana", "x", 30)}));
       },
       {"1:10", "2:20", "3:30"}},
      {"file rewritten in place",
       [](AccountHistoryTest& t, const fs::path&) {
         t.WriteInPlace("block_2.gob", MakeBlock(2, {Tx("x", "ana", 21), Tx("ana", "y", 22)}));
       },
       {"1:10", "2:21", "2:22"}},
      {"file replaced by a rename",
       [](AccountHistoryTest& t, const fs::path& dir) {
         t.WriteInPlace("other", MakeBlock(7, {Tx("ana", "x", 70)}));
         fs::rename(dir / "other", dir / "block_1.gob");
       },
       {"7:70", "2:20"}},
      {"file removed",
       [](AccountHistoryTest&, const fs::path& dir) { fs::remove(dir / "block_1.gob"); },
       {"2:20"}},
      {"file renamed out of the block names",
       [](AccountHistoryTest&, const fs::path& dir) {
         fs::rename(dir / "block_2.gob", dir / "block_2.gob.old");
       },
       {"1:10"}},
      {"file renamed into the block names",
       [](AccountHistoryTest& t, const fs::path& dir) {
         t.WriteInPlace("spare", MakeBlock(0, {Tx("ana", "x", 5)}));
         fs::rename(dir / "spare", dir / "block_0.gob");
       },
       {"0:5", "1:10", "2:20"}},
      {"file corrupted in place",
       [](AccountHistoryTest&, const fs::path& dir) {
         std::ofstream(dir / "block_2.gob", std::ios::binary | std::ios::trunc) << "garbage";
       },
       {"1:10"}},
      {"file truncated to nothing",
       [](AccountHistoryTest&, const fs::path& dir) { fs::resize_file(dir / "block_1.gob", 0); },
       {"2:20"}},
      {"directory removed",
       [](AccountHistoryTest&, const fs::path& dir) { fs::remove_all(dir); },
       {}},
      {"directory removed and made again with other files",
       [](AccountHistoryTest& t, const fs::path& dir) {
         fs::remove_all(dir);
         fs::create_directory(dir);
         t.WriteInPlace("block_9.gob", MakeBlock(9, {Tx("ana", "x", 90)}));
       },
       {"9:90"}},
      {"directory renamed away and another put in its place",
       [](AccountHistoryTest& t, const fs::path& dir) {
         fs::rename(dir, dir.string() + ".old");
         fs::create_directory(dir);
         t.WriteInPlace("block_8.gob", MakeBlock(8, {Tx("x", "ana", 80)}));
       },
       {"8:80"}},
      {"parent directory renamed away and another put in its place",
       [](AccountHistoryTest& t, const fs::path& dir) {
         fs::rename(dir.parent_path(), dir.parent_path().string() + ".old");
         fs::create_directories(dir);
         t.WriteInPlace("block_6.gob", MakeBlock(6, {Tx("ana", "x", 60)}));
       },
       {"6:60"},
       true},
      {"events lost to a full queue",
       [](AccountHistoryTest& t, const fs::path& dir) {
         // More events than the kernel queues (two names in turn, so that
         // none is merged with the one before), then a change that the
         // queue has no room to tell.
         int queued = 16384;
         std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
         std::ofstream(dir / "a") << "";
         std::ofstream(dir / "b") << "";
         for (int i = 0; i <= std::min(queued, 1 << 20); ++i) {
           ::utime((dir / (i % 2 ? "a" : "b")).c_str(), nullptr);
         }
         t.WriteInPlace("block_2.gob", MakeBlock(2, {Tx("x", "z", 23)}));
       },
       {"1:10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(dir_.string() + ".old");
    std::filesystem::remove_all(dir_.parent_path().string() + ".old");
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(store_.SaveBlock(MakeBlock(1, {Tx("ana", "bia", 10)})));
    ASSERT_TRUE(store_.SaveBlock(MakeBlock(2, {Tx("bia", "ana", 20)})));
    ASSERT_EQ(Answer("ana"), (Strings{"1:10", "2:20"}));
    c.change(*this, dir_);
    EXPECT_EQ(c.eventless ? Settled("ana", c.ana) : Answer("ana"), c.ana);
    // And the node's own save after it is seen too.
    ASSERT_TRUE(std::filesystem::is_directory(dir_) || std::filesystem::create_directories(dir_));
    ASSERT_TRUE(store_.SaveBlock(MakeBlock(5, {Tx("ana", "q", 50)})));
    const Strings after = Answer("ana");
    EXPECT_EQ(after.size(), c.ana.size() + 1);
    EXPECT_NE(std::find(after.begin(), after.end(), "5:50"), after.end());
  }
}

// The history watches through the file system its store was given: over
// the in-memory one too, whose changes (made by the store or behind its
// back) come as events, and whose crash loses the watch, after which the
// history reads the directory again.
TEST(AccountHistorySeamTest, WatchesThroughTheStoresFileSystem) {
  kavo::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MakeDir("/blocks"));
  BlockStore store("/blocks", fs);
  const AccountHistory& history = store.History();
  auto answer = [&](const std::string& address) {
    auto got = Summary(history.Of(address));
    EXPECT_EQ(got, Walk(store, address)) << "for " << address;
    return got;
  };
  ASSERT_TRUE(store.SaveBlock(MakeBlock(1, {Tx("ana", "bia", 10)})));
  ASSERT_TRUE(store.SaveBlock(MakeBlock(2, {Tx("bia", "ana", 20)})));
  EXPECT_EQ(answer("ana"), (Strings{"1:10", "2:20"}));
  EXPECT_TRUE(history.Watching());

  struct Step {
    const char* name;
    std::function<void()> change;
    Strings ana;
  };
  const Step steps[] = {
      {"file put behind the store's back",
       [&] {
         fs.Put("/blocks/block_3.gob", *recordfile::Encode(MakeBlock(3, {Tx("ana", "x", 30)})));
       },
       {"1:10", "2:20", "3:30"}},
      {"file replaced behind its back",
       [&] {
         fs.Put("/blocks/block_3.gob", *recordfile::Encode(MakeBlock(3, {Tx("x", "y", 31)})));
       },
       {"1:10", "2:20"}},
      {"file removed", [&] { ASSERT_TRUE(fs.Remove("/blocks/block_1.gob")); }, {"2:20"}},
      {"file renamed",
       [&] { ASSERT_TRUE(fs.Rename("/blocks/block_2.gob", "/blocks/block_0.gob")); },
       {"2:20"}},
      {"a crash that loses the watch",
       [&] {
         ASSERT_TRUE(store.SaveBlock(MakeBlock(4, {Tx("ana", "z", 40)})));
         fs.Crash();
       },
       {"2:20", "4:40"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(answer("ana"), step.ana);
    EXPECT_TRUE(history.Watching());
  }
}

// A block the node saves is in the next answer by itself, not once the
// watch tells of it: here the watch hears nothing until the end, and each
// save must still be in the answer that follows it, while a file put behind
// the store's back meanwhile is seen only once the watch hears of it.
TEST(AccountHistorySeamTest, SavedBlockIsInTheNextAnswerWithoutTheWatch) {
  kavo::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MakeDir("/blocks"));
  BlockStore store("/blocks", fs);
  const AccountHistory& history = store.History();
  ASSERT_TRUE(store.SaveBlock(MakeBlock(1, {Tx("ana", "bia", 10)})));
  ASSERT_EQ(Summary(history.Of("ana")), (Strings{"1:10"}));  // the index is built and watched
  ASSERT_TRUE(history.Watching());

  fs.HoldWatchEvents(true);
  fs.Put("/blocks/block_7.gob", *recordfile::Encode(MakeBlock(7, {Tx("x", "ana", 70)})));
  Strings want = {"1:10"};
  for (uint64_t index : {2, 3, 4}) {
    ASSERT_TRUE(store.SaveBlock(MakeBlock(index, {Tx("ana", "bia", index * 10)})));
    want.push_back(std::to_string(index) + ":" + std::to_string(index * 10));
    EXPECT_EQ(Summary(history.Of("ana")), want) << "after saving block " << index;
    const auto extent = history.ExtentOf("ana");
    ASSERT_TRUE(extent.has_value());
    EXPECT_EQ(extent->entries, want.size());
  }
  // Once heard of, it is in the very next answer.
  fs.HoldWatchEvents(false);
  want.push_back("7:70");
  EXPECT_EQ(Summary(history.Of("ana")), want);
}

// The watch's thread may have taken a change from the watch and still be
// reading the file it names: the watch shows nothing pending then, and an
// answer in that moment must still hold the change.
TEST(AccountHistorySeamTest, AnswerWhileTheThreadReadsAChangeHoldsIt) {
  kavo::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MakeDir("/blocks"));
  BlockStore store("/blocks", fs);
  const AccountHistory& history = store.History();
  ASSERT_TRUE(store.SaveBlock(MakeBlock(1, {Tx("ana", "bia", 10)})));
  ASSERT_EQ(Summary(history.Of("ana")), (Strings{"1:10"}));
  ASSERT_TRUE(history.Watching());

  kavo::testing::Pause reading(kavo::testing::FsOp::kOpen, "/block_7.gob");
  fs.SetHook(reading.Hook());
  fs.Put("/blocks/block_7.gob", *recordfile::Encode(MakeBlock(7, {Tx("x", "ana", 70)})));
  ASSERT_TRUE(reading.WaitUntilReached());  // the thread, with the change drained
  Strings got;
  std::thread reader([&] { got = Summary(history.Of("ana")); });
  // Time for a reader that does not wait to answer from the old index.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reading.Release();
  reader.join();
  EXPECT_EQ(got, (Strings{"1:10", "7:70"}));
}

// A memo is made once per history and kept until the history changes: a
// block that names the address makes it anew, one that does not leaves it.
TEST(AccountHistorySeamTest, MemoIsMadeOncePerHistoryAndAgainAfterItChanges) {
  kavo::testing::MemoryFileSystem fs;
  ASSERT_TRUE(fs.MakeDir("/blocks"));
  BlockStore store("/blocks", fs);
  const AccountHistory& history = store.History();
  static int made;
  made = 0;
  auto make = +[](std::span<const AccountHistory::Entry> entries) {
    ++made;
    return std::to_string(entries.size()) + " from block " + std::to_string(entries[0].block);
  };
  ASSERT_TRUE(store.SaveBlock(MakeBlock(1, {Tx("ana", "bia", 10), Tx("caio", "bia", 11)})));
  EXPECT_EQ(history.Of("ana").Memo(make), "1 from block 1");
  EXPECT_EQ(history.Of("ana").Memo(make), "1 from block 1");
  EXPECT_EQ(history.Of("caio").Memo(make), "1 from block 1");
  EXPECT_EQ(made, 2);
  EXPECT_EQ(history.Of("nobody").Memo(make), "");
  EXPECT_EQ(made, 2);

  const auto before = history.Of("ana");  // keeps its memo past the change
  ASSERT_TRUE(store.SaveBlock(MakeBlock(0, {Tx("bia", "ana", 20)})));
  EXPECT_EQ(history.Of("ana").Memo(make), "2 from block 0");
  EXPECT_EQ(before.Memo(make), "1 from block 1");
  EXPECT_EQ(history.Of("caio").Memo(make), "1 from block 1");
  EXPECT_EQ(made, 3);
}

// Readers that ask while blocks are saved see, every time, the history of
// the first k saved blocks whole, for a k that never goes back: never a
// block with one of its transactions and not the other, never a block
// missing before a later one, never a torn entry, never another snapshot's
// memo. And a block is in the answers once its save returned. Run under
// ThreadSanitizer too, this is the check that readers and the index's
// writers share nothing unguarded.
TEST(AccountHistoryConcurrencyTest, ReadersDuringSavesSeeWholeSnapshots) {
  kavo::testing::ScratchDir scratch("kavo-history-race-");
  BlockStore store((scratch.Path() / "blocks").string(), PosixFileSystem());
  const AccountHistory& history = store.History();
  ASSERT_TRUE(history.Of("ana").empty());  // builds the index and its watch

  // Single-digit indexes, saved in order: file-name order is block order.
  constexpr uint64_t kBlocks = 9;
  std::atomic<uint64_t> saved{0};
  std::atomic<bool> done{false};
  // What went wrong, by the first reader that saw it.
  std::atomic<int> torn{0}, wentBack{0}, missedSave{0};
  auto check = [&](const AccountHistory::Transactions& got, uint64_t& last) {
    const auto entries = got.Entries();
    if (entries.size() % 2 != 0) return ++torn, void();
    const uint64_t k = entries.size() / 2;
    for (uint64_t i = 0; i < k; ++i) {
      const auto& out = entries[2 * i];
      const auto& in = entries[2 * i + 1];
      if (out.block != i + 1 || in.block != i + 1 || out.tx->Nonce != 2 * (i + 1) ||
          in.tx->Nonce != 2 * (i + 1) + 1 || out.hash != out.tx->Hash() ||
          in.hash != in.tx->Hash()) {
        return ++torn, void();
      }
    }
    if (k < last) ++wentBack;
    last = k;
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!done.load()) {
        const uint64_t before = saved.load();
        const auto got = history.Of("ana");
        check(got, last);
        // Made by whichever reader comes first, for this snapshot only.
        const std::string_view memo = got.Memo(
            +[](std::span<const AccountHistory::Entry> e) { return std::to_string(e.size()); });
        if (!got.empty() && memo != std::to_string(got.size())) ++torn;
        if (got.size() / 2 < before) ++missedSave;
        const auto extent = history.ExtentOf("ana");
        if (!extent || extent->entries % 2 != 0) ++torn;
      }
    });
  }
  for (uint64_t i = 1; i <= kBlocks; ++i) {
    ASSERT_TRUE(store.SaveBlock(MakeBlock(
        i, {Tx("ana", "bia", 2 * i), Tx("caio", "ana", 2 * i + 1), Tx("bia", "caio", 0)})));
    saved.store(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(wentBack.load(), 0);
  EXPECT_EQ(missedSave.load(), 0);
  EXPECT_EQ(history.Of("ana").size(), 2 * kBlocks);
}

INSTANTIATE_TEST_SUITE_P(Watched, AccountHistoryTest,
                         ::testing::Values(AccountHistory::Watch::kWatch,
                                           AccountHistory::Watch::kNone),
                         [](const auto& info) {
                           return info.param == AccountHistory::Watch::kWatch ? "Watch" : "Scan";
                         });

}  // namespace
}  // namespace kavo::storage
