#include "storage/block_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/scratch_dir.h"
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

std::vector<uint64_t> Indexes(const std::vector<std::shared_ptr<Block>>& blocks) {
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
  std::filesystem::path dir_ = scratch_.path() / "blocks";
};

TEST_F(BlockStoreTest, CreatesItsDirectoryWithParents) {
  auto store = NewBlockStore((dir_ / "a" / "b").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a" / "b"));
  EXPECT_EQ(store->path(), (dir_ / "a" / "b").string());
  EXPECT_TRUE(store->LoadAll().empty());
}

TEST_F(BlockStoreTest, MissingOrNonDirectoryPathLoadsNothing) {
  BlockStore store(dir_.string());
  std::filesystem::remove_all(dir_);
  EXPECT_TRUE(store.LoadAll().empty());

  std::filesystem::create_directories(dir_);
  WriteRaw("plain", "x");
  EXPECT_TRUE(BlockStore(File("plain")).LoadAll().empty());
}

TEST_F(BlockStoreTest, RoundTripKeepsEveryField) {
  auto tx = std::make_shared<Transaction>();
  *tx = Transaction{"TRANSFER", "alice", "bob", 10.5, 1, 0, "sig"};
  auto block = MakeBlock(3, {tx, tx});
  BlockStore store(dir_.string() + "//");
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
  BlockStore store(dir_.string());
  ASSERT_TRUE(store.SaveBlock(*MakeBlock(1)));
  auto loaded = store.LoadAll();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(loaded[0]->Txns.empty());
  EXPECT_EQ(loaded[0]->Hash, MakeBlock(1)->Hash);
}

TEST_F(BlockStoreTest, OrderIsByFileNameBytes) {
  BlockStore store(dir_.string());
  for (uint64_t index : {2, 10, 1}) ASSERT_TRUE(store.SaveBlock(*MakeBlock(index)));
  EXPECT_EQ(Indexes(store.LoadAll()), (std::vector<uint64_t>{1, 10, 2}));
}

TEST_F(BlockStoreTest, SameIndexReplacesTheFile) {
  BlockStore store(dir_.string());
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
  BlockStore store(dir_.string());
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
  BlockStore store(dir_.string());
  std::filesystem::remove_all(dir_);
  auto saved = store.SaveBlock(*MakeBlock(1));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text,
            "open " + dir_.string() + "/block_1.gob: no such file or directory");
}

}  // namespace
}  // namespace kavo::storage
