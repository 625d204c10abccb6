#ifndef KAVO_TRANSACTIONS_BLOCK_H_
#define KAVO_TRANSACTIONS_BLOCK_H_

// A block: a header and the transactions it carries, in order. A plain
// record; blocks are not changed after CreateBlock has set their Hash. Its
// only external form is its block file.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "recordfile/shape.h"
#include "transactions/transaction.h"

namespace kavo::transactions {

struct Block {
  uint64_t Index = 0;  // height; also names the block's file
  std::string PrevHash;
  std::vector<std::shared_ptr<const Transaction>> Txns;  // never holds nullptr
  int64_t Timestamp = 0;                                 // whole Unix seconds
  uint64_t Nonce = 0;
  std::string Hash;  // CalculateHash() at creation

  // SHA-256 over "Index:PrevHash:Timestamp:Nonce" immediately followed by the
  // concatenated hash texts of Txns, as 64 lower-case hex digits. The Hash
  // field itself is not part of the input. A nullptr element (which no
  // block of this system holds) contributes nothing.
  std::string CalculateHash() const;
};

constexpr auto RecordFields(const Block*) {
  return recordfile::Record<Block>(
      "Block", recordfile::Field{"Index", &Block::Index},
      recordfile::Field{"PrevHash", &Block::PrevHash}, recordfile::Field{"Txns", &Block::Txns},
      recordfile::Field{"Timestamp", &Block::Timestamp}, recordfile::Field{"Nonce", &Block::Nonce},
      recordfile::Field{"Hash", &Block::Hash});
}

// A new block stamped with the clock's whole seconds, Nonce 0, and its Hash
// computed. `txs` becomes the block's list as it is.
std::shared_ptr<Block> CreateBlock(std::string prevHash,
                                   std::vector<std::shared_ptr<const Transaction>> txs,
                                   uint64_t index, const Clock& clock = SystemClock());

}  // namespace kavo::transactions

#endif  // KAVO_TRANSACTIONS_BLOCK_H_
