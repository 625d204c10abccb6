// The exact bytes of a block file, encoded from the real Block and
// Transaction declarations: every field set to a value that is written, so a
// field dropped from, renamed in or reordered in a declaration changes the
// bytes. The codec itself is tested on its own records in src/recordfile.

#include <gtest/gtest.h>

#include <memory>

#include "recordfile/recordfile.h"
#include "recordfile/test_records.h"
#include "transactions/block.h"
#include "transactions/transaction.h"

namespace kavo::transactions {
namespace {

using namespace recordfile::test_records;

TEST(BlockRecordEncodingTest, EveryFieldOfBlockAndTransactionIsWritten) {
  recordfile::ResetNumberingForTesting();
  Block block;
  block.Index = 1;
  block.PrevHash = "p";
  block.Txns.push_back(
      std::make_shared<const Transaction>(Transaction{"TRANSFER", "a", "b", 1.0, 2, 3, "sig"}));
  block.Timestamp = 4;
  block.Nonce = 5;
  block.Hash = "h";

  // Block 64, Transaction 65, the transaction list 66.
  const std::string want = RecordDefinition(64, "Block",
                                            {{"Index", 3},
                                             {"PrevHash", 6},
                                             {"Txns", 66},
                                             {"Timestamp", 2},
                                             {"Nonce", 3},
                                             {"Hash", 6}}) +
                           ListDefinition(66, "TransactionList", 65) +
                           RecordDefinition(65, "",
                                            {{"Type", 6},
                                             {"From", 6},
                                             {"To", 6},
                                             {"Value", 4},
                                             {"Nonce", 3},
                                             {"Gas", 3},
                                             {"Signature", 6}}) +
                           Bytes()
                               .Int(64)
                               .Uint(1)
                               .Uint(1)  // Index
                               .Uint(1)
                               .Text("p")  // PrevHash
                               .Uint(1)
                               .Uint(1)  // Txns: one transaction
                               .Uint(1)
                               .Text("TRANSFER")  //   Type
                               .Uint(1)
                               .Text("a")  //   From
                               .Uint(1)
                               .Text("b")  //   To
                               .Uint(1)
                               .Hex("fe f0 3f")  //   Value 1.0
                               .Uint(1)
                               .Uint(2)  //   Nonce
                               .Uint(1)
                               .Uint(3)  //   Gas
                               .Uint(1)
                               .Text("sig")  //   Signature
                               .Raw(0)
                               .Uint(1)
                               .Int(4)  // Timestamp
                               .Uint(1)
                               .Uint(5)  // Nonce
                               .Uint(1)
                               .Text("h")  // Hash
                               .Raw(0)
                               .Message();
  auto bytes = recordfile::Encode(block);
  ASSERT_TRUE(bytes) << bytes.error().text;
  EXPECT_EQ(ToHex(*bytes), ToHex(want));

  Block back;
  ASSERT_TRUE(recordfile::Decode(*bytes, back));
  EXPECT_EQ(back.Index, 1u);
  EXPECT_EQ(back.PrevHash, "p");
  ASSERT_EQ(back.Txns.size(), 1u);
  EXPECT_EQ(FormatWithFieldNames(*back.Txns[0]), FormatWithFieldNames(*block.Txns[0]));
  EXPECT_EQ(back.Timestamp, 4);
  EXPECT_EQ(back.Nonce, 5u);
  EXPECT_EQ(back.Hash, "h");
}

}  // namespace
}  // namespace kavo::transactions
