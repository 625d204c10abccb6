/*
 * Checks the block hash against fixed digests, and what CreateBlock fills in. The hash tests set
 * the fields by hand; the creation tests take the time from a FakeClock, which makes Timestamp and
 * Hash repeatable. One digest appears in both groups, tying hand-filled and created blocks
 * together.
 */
#include "transactions/block.h"

#include <gtest/gtest.h>

#include <memory>

namespace kavo::transactions {
namespace {

// Each call makes a separate object with equal contents, so two calls give equal hashes under
// different pointers.
std::shared_ptr<const Transaction> AliceToBob() {
  auto tx = std::make_shared<Transaction>();
  tx->Type = "TRANSFER";
  tx->From = "alice";
  tx->To = "bob";
  tx->Value = 10;
  tx->Nonce = 1;
  return tx;
}

// Expected digests were computed with sha256sum over the texts shown, so a
// wrong separator, field order or sign would show.
TEST(BlockTest, CalculateHashOverHeaderAndTransactionHashes) {
  Block empty;
  empty.Index = 1;
  empty.PrevHash = "genesis";
  empty.Timestamp = 1700000000;
  // "1:genesis:1700000000:0"
  EXPECT_EQ(empty.CalculateHash(),
            "019632ac7ea6500843ab8516cf25c1c9b339aedc6844980ae9a31df3fa025fff");

  Block two = empty;
  two.Txns = {AliceToBob(), AliceToBob()};
  // The header text followed directly by the tx hash twice.
  EXPECT_EQ(two.CalculateHash(),
            "fa1929b70b43839a88f8f2d945d78c44aa262ce53832f2370f329b4abbfe4bb0");

  Block negative;
  negative.Index = 2;
  negative.PrevHash = "abc";
  negative.Timestamp = -1;
  negative.Nonce = 7;
  // Set to show that a stale Hash leaves the result unchanged.
  negative.Hash = "ignored";
  // "2:abc:-1:7"
  EXPECT_EQ(negative.CalculateHash(),
            "d7a20ebbbda433a392e1b0ebee24025efe12e724ba7178cd713d874a52668419");
}

TEST(BlockTest, TransactionsEnterOnlyThroughTheirHashes) {
  Block a;
  a.Txns = {AliceToBob()};
  // A copy, because AliceToBob returns a pointer to const. Both headers are the default "0::0:0",
  // so only the transactions could make the hashes differ.
  auto relabelled = std::make_shared<Transaction>(*AliceToBob());
  relabelled->Type = "STAKE";
  relabelled->Signature = "x";
  Block b;
  b.Txns = {relabelled};
  EXPECT_EQ(a.CalculateHash(), b.CalculateHash());
}

TEST(CreateBlockTest, StampsClockAndHashes) {
  FakeClock clock(1700000000);
  auto txs = std::vector<std::shared_ptr<const Transaction>>{AliceToBob()};
  // Taken before txs is moved from; it later proves that the block holds the same object, not a
  // copy.
  const Transaction* first = txs[0].get();
  auto block = CreateBlock("genesis", std::move(txs), 1, clock);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->Index, 1u);
  EXPECT_EQ(block->PrevHash, "genesis");
  EXPECT_EQ(block->Timestamp, 1700000000);
  EXPECT_EQ(block->Nonce, 0u);
  ASSERT_EQ(block->Txns.size(), 1u);
  EXPECT_EQ(block->Txns[0].get(), first);
  EXPECT_EQ(block->Hash, block->CalculateHash());
}

TEST(CreateBlockTest, SameSecondSameContentSameHash) {
  FakeClock clock(1700000000);
  auto a = CreateBlock("genesis", {}, 1, clock);
  auto b = CreateBlock("genesis", {}, 1, clock);
  EXPECT_EQ(a->Hash, b->Hash);
  EXPECT_EQ(a->Hash, "019632ac7ea6500843ab8516cf25c1c9b339aedc6844980ae9a31df3fa025fff");
  // Timestamp becomes 1700000001, which changes the header text.
  clock.Advance(1);
  EXPECT_NE(CreateBlock("genesis", {}, 1, clock)->Hash, a->Hash);
}

}  // namespace
}  // namespace kavo::transactions
