#include "storage/block_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/testing/scratch_dir.h"
#include "recordfile/recordfile.h"

namespace kavo::storage {
namespace {

using transactions::Block;
using transactions::Transaction;

std::shared_ptr<Block> MakeBlock(uint64_t index,
                                 std::vector<std::shared_ptr<const Transaction>> txs = {}) {
  FakeClock clock(1'700'000'000 + static_cast<int64_t>(index));
  return transactions::CreateBlock("prev-" + std::to_string(index), std::move(txs), index, clock);
}

std::vector<uint64_t> Indexes(const std::vector<std::shared_ptr<const Block>>& blocks) {
  std::vector<uint64_t> out;
  for (const auto& block : blocks) out.push_back(block->Index);
  return out;
}

class BlockStoreTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  void WriteRaw(const std::string& name, const std::string& bytes) const {
    std::ofstream(File(name), std::ios::binary) << bytes;
  }

  kavo::testing::ScratchDir scratch_{"kavo-blocks-test-"};
  // Not created: the stores under test must make it themselves.
  std::filesystem::path dir_ = scratch_.Path() / "blocks";
};

TEST_F(BlockStoreTest, CreatesItsDirectoryWithParents) {
  auto store = NewBlockStore((dir_ / "a" / "b").string(), PosixFileSystem());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "b"));
  EXPECT_EQ(store->Path(), (dir_ / "a" / "b").string());
  EXPECT_TRUE(store->LoadAll().empty());
}

TEST_F(BlockStoreTest, MissingOrNonDirectoryPathLoadsNothing) {
  BlockStore store(dir_.string(), PosixFileSystem());
  std::filesystem::remove_all(dir_);
  EXPECT_TRUE(store.LoadAll().empty());

  std::filesystem::create_directories(dir_);
  WriteRaw("plain", "x");
  EXPECT_TRUE(BlockStore(File("plain"), PosixFileSystem()).LoadAll().empty());
}

TEST_F(BlockStoreTest, RoundTripKeepsEveryField) {
  auto tx = std::make_shared<Transaction>();
  *tx = Transaction{"TRANSFER", "alice", "bob", 10.5, 1, 0, "sig"};
  auto block = MakeBlock(3, {tx, tx});
  BlockStore store(dir_.string() + "//", PosixFileSystem());
  ASSERT_TRUE(store.SaveBlock(*block));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "block_3.gob"));

  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 1u);
  const Block& got = *loaded[0];
  EXPECT_EQ(got.Index, 3u);
  EXPECT_EQ(got.PrevHash, block->PrevHash);
  EXPECT_EQ(got.Timestamp, block->Timestamp);
  EXPECT_EQ(got.Nonce, 0u);
  EXPECT_EQ(got.Hash, block->Hash);
  ASSERT_EQ(got.Txns.size(), 2u);
  for (const auto& read : got.Txns) {
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Type, "TRANSFER");
    EXPECT_EQ(read->Signature, "sig");
    EXPECT_EQ(read->Value, 10.5);
    EXPECT_EQ(read->Hash(), tx->Hash());
  }
  EXPECT_EQ(got.CalculateHash(), block->Hash);
}

TEST_F(BlockStoreTest, EmptyTransactionListReadsBackEmpty) {
  BlockStore store(dir_.string(), PosixFileSystem());
  ASSERT_TRUE(store.SaveBlock(*MakeBlock(1)));
  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0]->Txns.empty());
  EXPECT_EQ(loaded[0]->Hash, MakeBlock(1)->Hash);
}

TEST_F(BlockStoreTest, OrderIsByFileNameBytes) {
  BlockStore store(dir_.string(), PosixFileSystem());
  for (uint64_t index : {2, 10, 1}) ASSERT_TRUE(store.SaveBlock(*MakeBlock(index)));
  EXPECT_EQ(Indexes(store.LoadAll()), (std::vector<uint64_t>{1, 10, 2}));
}

TEST_F(BlockStoreTest, SameIndexReplacesTheFile) {
  BlockStore store(dir_.string(), PosixFileSystem());
  auto first = MakeBlock(5);
  auto second = MakeBlock(5, {std::make_shared<Transaction>()});
  ASSERT_TRUE(store.SaveBlock(*first));
  ASSERT_TRUE(store.SaveBlock(*second));
  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->Hash, second->Hash);
  EXPECT_EQ(loaded[0]->Txns.size(), 1u);
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);
}

// Only whole names "block_" + anything + ".gob" count, and a matching file
// counts for what it holds, not for its name; unreadable ones drop out
// without taking the others along.
TEST_F(BlockStoreTest, SelectsAndSkipsFiles) {
  BlockStore store(dir_.string(), PosixFileSystem());
  ASSERT_TRUE(store.SaveBlock(*MakeBlock(1)));
  ASSERT_TRUE(store.SaveBlock(*MakeBlock(2)));
  auto seven = recordfile::Encode(*MakeBlock(7));
  ASSERT_TRUE(seven);
  std::string valid = *seven;

  WriteRaw("block_x.gob", valid);      // odd name, valid block: returned
  WriteRaw("block_.gob", valid);       // empty middle: returned
  WriteRaw("block_3.gob.bak", valid);  // suffix not at the end
  WriteRaw("Block_4.gob", valid);      // case matters
  WriteRaw("xblock_5.gob", valid);     // prefix not at the start
  WriteRaw("block_6.GOB", valid);
  WriteRaw("block_empty.gob", "");  // empty: skipped
  WriteRaw("block_text.gob", "hello, this is not a block\n");
  // Definitions only: the valid stream cut at the start of its last
  // message, found by walking the messages' unsigned byte counts.
  size_t pos = 0, last = 0;
  while (pos < valid.size()) {
    last = pos;
    auto head = static_cast<unsigned char>(valid[pos++]);
    uint64_t count = head;
    if (head >= 128) {
      count = 0;
      for (int n = 256 - head; n > 0; --n)
        count = count << 8 | static_cast<unsigned char>(valid[pos++]);
    }
    pos += count;
  }
  ASSERT_EQ(pos, valid.size());
  ASSERT_GT(last, 0u);
  Block probe;
  auto defs_only = recordfile::Decode(valid.substr(0, last), probe);
  ASSERT_FALSE(defs_only);
  EXPECT_EQ(defs_only.error().text, "unexpected EOF");
  WriteRaw("block_defs.gob", valid.substr(0, last));
  std::filesystem::create_directory(dir_ / "block_dir.gob");

  EXPECT_EQ(Indexes(store.LoadAll()), (std::vector<uint64_t>{7, 1, 2, 7}));
}

TEST_F(BlockStoreTest, SaveIntoMissingDirectoryFails) {
  BlockStore store(dir_.string(), PosixFileSystem());
  std::filesystem::remove_all(dir_);
  auto saved = store.SaveBlock(*MakeBlock(1));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text,
            "open " + dir_.string() + "/block_1.gob: no such file or directory");
}

// The store keeps decoded blocks while a file's identity stays the same; the
// answers must still be those of reading every file afresh. Each case
// changes the directory behind the store's back after it has read (and, on a
// clock that makes every file look settled, kept) blocks 1 and 2, then
// checks what LoadAll and FindTransaction see.
class BlockStoreChangesTest : public BlockStoreTest {
 protected:
  // Transactions whose hashes ignore the signature, so one hash can be
  // stored with contents of the same encoded size but different bytes.
  static std::shared_ptr<const Transaction> Tx(std::string from, std::string signature) {
    return std::make_shared<const Transaction>(
        Transaction{"TRANSFER", std::move(from), "bob", 1, 0, 0, std::move(signature)});
  }
  static std::string Encoded(uint64_t index, std::shared_ptr<const Transaction> tx) {
    auto bytes = recordfile::Encode(*MakeBlock(index, {std::move(tx)}));
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : "";
  }
  // Written to a new file that then replaces `name`, as another program
  // saving atomically would: a new inode under the old name.
  void Replace(const std::string& name, const std::string& bytes) const {
    WriteRaw(name + ".tmp", bytes);
    std::filesystem::rename(File(name + ".tmp"), File(name));
  }
  // Rewritten in place: same inode, the new bytes, the given times.
  void Rewrite(const std::string& name, const std::string& bytes,
               std::optional<int64_t> mtime = std::nullopt) const {
    WriteRaw(name, bytes);
    if (mtime) {
      const timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, File(name).c_str(), times, 0), 0);
    }
  }
  // The signature of the stored transaction with `from`'s hash, "<none>"
  // when none is found.
  static std::string Found(const BlockStore& store, const std::string& from) {
    auto tx = store.FindTransaction(Tx(from, "")->Digest());
    return tx ? tx->Signature : "<none>";
  }

  // An hour ahead: every file written by the test is long settled.
  FakeClock later_{SystemClock().NowUnixSeconds() + 3600};
};

TEST_F(BlockStoreChangesTest, AnswersFollowEveryChangeOfTheFiles) {
  const std::string one = Encoded(1, Tx("alice", "first"));
  const std::string oneResigned = Encoded(1, Tx("alice", "again"));
  const std::string oneLonger = Encoded(1, Tx("alice", "longer one"));
  ASSERT_EQ(one.size(), oneResigned.size());
  ASSERT_NE(one, oneResigned);
  std::string garbage(one.size(), 'x');

  struct Case {
    const char* change;
    std::function<void()> apply;
    std::vector<uint64_t> indexes;  // LoadAll afterwards
    std::string alice;              // Found(alice) afterwards
    std::string carol;
  };
  const Case cases[] = {
      {"nothing", [] {}, {1, 2}, "first", "<none>"},
      {"replaced, same size",
       [&] { Replace("block_1.gob", oneResigned); },
       {1, 2},
       "again",
       "<none>"},
      {"rewritten in place, other size",
       [&] { Rewrite("block_1.gob", oneLonger); },
       {1, 2},
       "longer one",
       "<none>"},
      {"rewritten in place, same size, other time",
       [&] { Rewrite("block_1.gob", oneResigned, 1'600'000'000); },
       {1, 2},
       "again",
       "<none>"},
      // Past what a count of nanoseconds in 64 bits can hold.
      {"rewritten in place, same size, time far ahead",
       [&] { Rewrite("block_1.gob", oneResigned, 13'000'000'000); },
       {1, 2},
       "again",
       "<none>"},
      {"deleted", [&] { std::filesystem::remove(File("block_1.gob")); }, {2}, "<none>", "<none>"},
      {"new file",
       [&] { WriteRaw("block_3.gob", Encoded(3, Tx("carol", "new"))); },
       {1, 2, 3},
       "first",
       "new"},
      {"no longer a block", [&] { Replace("block_1.gob", garbage); }, {2}, "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    BlockStore store(dir_.string(), PosixFileSystem(), later_);
    WriteRaw("block_1.gob", one);
    WriteRaw("block_2.gob", Encoded(2, Tx("dave", "two")));
    ASSERT_EQ(Indexes(store.LoadAll()), (std::vector<uint64_t>{1, 2})) << c.change;
    ASSERT_EQ(Found(store, "alice"), "first") << c.change;

    c.apply();
    EXPECT_EQ(Indexes(store.LoadAll()), c.indexes) << c.change;
    EXPECT_EQ(Found(store, "alice"), c.alice) << c.change;
    EXPECT_EQ(Found(store, "carol"), c.carol) << c.change;
    EXPECT_EQ(Found(store, "dave"), "two") << c.change;
  }

  // A file that held no block is read again once it does.
  BlockStore store(dir_.string(), PosixFileSystem(), later_);
  WriteRaw("block_1.gob", garbage);
  EXPECT_EQ(Found(store, "alice"), "<none>");
  Replace("block_1.gob", one);
  EXPECT_EQ(Found(store, "alice"), "first");
}

// File times advance in clock ticks, so a rewrite of the same size right
// after a read can leave every part of the identity as it was; a file that
// changed that recently must not be trusted yet.
TEST_F(BlockStoreChangesTest, RecentlyChangedFilesAreReadAgain) {
  BlockStore store(dir_.string(), PosixFileSystem());
  const std::string first = Encoded(1, Tx("alice", "first"));
  const std::string again = Encoded(1, Tx("alice", "again"));
  ASSERT_EQ(first.size(), again.size());
  for (int round = 0; round < 20; ++round) {
    Rewrite("block_1.gob", round % 2 == 0 ? first : again);
    EXPECT_EQ(Found(store, "alice"), round % 2 == 0 ? "first" : "again") << round;
  }
}

// What is kept: files that changed long enough ago, and only while they are
// in the directory. (Whether a recent file would have been missed depends on
// the file system's time steps, so the rule is checked here, by what is kept.)
TEST_F(BlockStoreChangesTest, KeepsOnlySettledFilesAndForgetsRemovedOnes) {
  FakeClock clock(SystemClock().NowUnixSeconds());
  BlockStore store(dir_.string(), PosixFileSystem(), clock);
  ASSERT_TRUE(store.SaveBlock(*MakeBlock(1)));
  ASSERT_TRUE(store.SaveBlock(*MakeBlock(2)));
  EXPECT_EQ(store.LoadAll().size(), 2u);
  EXPECT_EQ(store.KeptFiles(), 0u);

  clock.Advance(BlockStore::kRecentSeconds + 1);
  EXPECT_EQ(store.LoadAll().size(), 2u);
  EXPECT_EQ(store.KeptFiles(), 2u);

  std::filesystem::remove(File("block_1.gob"));
  EXPECT_EQ(Found(store, "alice"), "<none>");
  EXPECT_EQ(store.KeptFiles(), 1u);
}

// Readers share the kept blocks while a writer keeps replacing a file (run
// under ThreadSanitizer too): every answer is one of the two contents, never
// a miss, since each replacement is atomic.
TEST_F(BlockStoreChangesTest, ReadersShareKeptBlocksWhileAFileIsReplaced) {
  BlockStore store(dir_.string(), PosixFileSystem(), later_);
  ASSERT_TRUE(store.SaveBlock(*MakeBlock(1, {Tx("alice", "a")})));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string found = Found(store, "alice");
        EXPECT_TRUE(found == "a" || found == "b") << found;
        EXPECT_EQ(store.LoadAll().size(), 1u);
      }
    });
  }
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(store.SaveBlock(*MakeBlock(1, {Tx("alice", round % 2 ? "a" : "b")})));
  }
  done.store(true);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(Found(store, "alice"), "a");
}

// The first match in file-name order wins, then the first within a block,
// as a walk over LoadAll would find it.
TEST_F(BlockStoreChangesTest, FindTransactionTakesTheFirstInStoreOrder) {
  BlockStore store(dir_.string(), PosixFileSystem(), later_);
  auto block2 = MakeBlock(2, {Tx("alice", "in 2")});
  auto block10 = MakeBlock(
      10, {Tx("erin", "in 10"), Tx("alice", "in 10, first"), Tx("alice", "in 10, second")});
  ASSERT_TRUE(store.SaveBlock(*block2));
  ASSERT_TRUE(store.SaveBlock(*block10));
  EXPECT_EQ(Found(store, "alice"), "in 10, first");
  EXPECT_EQ(Found(store, "erin"), "in 10");
  EXPECT_EQ(Found(store, "nobody"), "<none>");
}

}  // namespace
}  // namespace kavo::storage
