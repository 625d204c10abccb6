/*
 * Turns a block's header and transaction hashes into its hash text, and builds blocks that carry
 * that hash from the start.
 */
#include "transactions/block.h"

#include <utility>

#include "platform/crypto/sha256.h"

namespace kavo::transactions {

std::string Block::CalculateHash() const {
  Sha256 sha;
  std::string header = std::to_string(Index);
  // Without separators, Index 1 with PrevHash "23" and Index 12 with PrevHash "3" would both start
  // with "123".
  header += ':';
  header += PrevHash;
  header += ':';
  header += std::to_string(Timestamp);
  header += ':';
  header += std::to_string(Nonce);
  sha.Update(header);
  for (const auto& tx : Txns) {
    if (tx) sha.Update(tx->Hash());
  }
  return HexLower(sha.Finish());
}

std::shared_ptr<Block> CreateBlock(std::string prevHash,
                                   std::vector<std::shared_ptr<const Transaction>> txs,
                                   uint64_t index, const Clock& clock) {
  auto block = std::make_shared<Block>();
  block->Index = index;
  block->PrevHash = std::move(prevHash);
  block->Txns = std::move(txs);
  block->Timestamp = clock.NowUnixSeconds();
  block->Nonce = 0;
  // Must come last: it reads the fields set above.
  block->Hash = block->CalculateHash();
  return block;
}

}  // namespace kavo::transactions
