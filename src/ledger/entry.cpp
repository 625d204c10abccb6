/*
 * Defines equality for the requests that carry transactions, and builds and dates entries. Both
 * comparisons use one helper, so a submitted transaction and one inside a block are matched by the
 * same rule.
 */
#include "ledger/entry.h"

#include <bit>
#include <utility>

namespace kavo::ledger {
namespace {

bool SameTransaction(const transactions::Transaction& a, const transactions::Transaction& b) {
  // Bits also tell -0.0 from 0.0, which == on doubles would call equal.
  return a.Type == b.Type && a.From == b.From && a.To == b.To &&
         std::bit_cast<uint64_t>(a.Value) == std::bit_cast<uint64_t>(b.Value) &&
         a.Nonce == b.Nonce && a.Gas == b.Gas && a.Signature == b.Signature;
}

}  // namespace

bool SubmitTransaction::operator==(const SubmitTransaction& other) const {
  return SameTransaction(tx, other.tx);
}

bool FinalizeBlock::operator==(const FinalizeBlock& other) const {
  const transactions::Block& a = block;
  const transactions::Block& b = other.block;
  if (a.Index != b.Index || a.PrevHash != b.PrevHash || a.Timestamp != b.Timestamp ||
      a.Nonce != b.Nonce || a.Hash != b.Hash || a.Txns.size() != b.Txns.size() ||
      rewarded != other.rewarded) {
    return false;
  }
  for (size_t i = 0; i < a.Txns.size(); ++i) {
    // Two null pointers match and a single one does not, so the next line dereferences both or
    // neither.
    if ((a.Txns[i] == nullptr) != (b.Txns[i] == nullptr)) return false;
    if (a.Txns[i] && !SameTransaction(*a.Txns[i], *b.Txns[i])) return false;
  }
  return true;
}

int64_t Entry::UnixSeconds() const {
  // A duration_cast would truncate toward zero: -1 ns must give -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(takenAt.time_since_epoch()).count();
}

Entry MakeEntry(Request request, const Clock& clock) {
  return Entry{.request = std::move(request),
               .takenAt = clock.Now(),
               .replica = {},
               .serial = 0,
               .authorization = std::nullopt};
}

}  // namespace kavo::ledger
