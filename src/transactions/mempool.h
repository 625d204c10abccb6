#ifndef KAVO_TRANSACTIONS_MEMPOOL_H_
#define KAVO_TRANSACTIONS_MEMPOOL_H_

// The pool of submitted transactions, in memory only, in the order they were
// added. It only grows: entries are never removed or changed, and it performs
// no check (the transaction endpoint does). Safe for concurrent use: every
// operation takes mu_ itself, shared for lookups and exclusive for Add.
//
// Each transaction's hash is computed once, at Add, and kept in an index
// from hash to the first transaction added with it, so GetByHash is a lookup
// instead of a scan that rehashes the whole pool; it answers exactly what
// the scan from the oldest entry would.

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "transactions/transaction.h"

namespace kavo::transactions {

class Mempool {
 public:
  Mempool() = default;
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Appends `tx`; a later transaction with the hash of an earlier one is kept
  // in the pool but never found by GetByHash. Returns the hash it computed
  // (the caller need not hash again); a nullptr is ignored and gives "".
  std::string Add(std::shared_ptr<const Transaction> tx);

  // The first pooled transaction whose hash equals `hash` byte for byte
  // (case-sensitive), or nullptr.
  std::shared_ptr<const Transaction> GetByHash(std::string_view hash) const;

  // Number of pooled transactions, duplicates included.
  size_t size() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Transaction>> txs_;  // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<const Transaction>, TextHash, std::equal_to<>>
      byHash_;  // guarded by mu_; first-added wins
};

std::unique_ptr<Mempool> NewMempool();

}  // namespace kavo::transactions

#endif  // KAVO_TRANSACTIONS_MEMPOOL_H_
