#ifndef KAVO_TRANSACTIONS_MEMPOOL_H_
#define KAVO_TRANSACTIONS_MEMPOOL_H_

// The pool of submitted transactions, in memory only, in the order they were
// added. It only grows: entries are never removed or changed, and it performs
// no check (the transaction endpoint does). Safe for concurrent use: every
// operation takes mu_ itself, shared for lookups and exclusive for Add; mu_
// guards every member that changes. Adds line up on addMu_ before they take
// mu_, awake for a few microseconds before they sleep.
//
// Each transaction's hash is computed once, at Add, and kept as its 32 raw
// bytes in an index from hash to the first transaction added with it, so
// GetByHash is a lookup instead of a scan that rehashes the whole pool; it
// answers exactly what the scan from the oldest entry would.
//
// Nothing in the pool is ever moved or copied as it grows, so no Add pays
// for the size of the pool: entries and bucket heads live in address space
// reserved up front for the most transactions the bound admits, and the
// index is a linear hash table that splits one bucket per Add instead of
// rehashing everything at once.
//
// The pool is bounded by the bytes its transactions hold (Cost): an Add
// that would pass the bound is refused and nothing already pooled is
// dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/crypto/sha256.h"
#include "transactions/reserved_array.h"
#include "transactions/transaction.h"

namespace kavo::transactions {

class Mempool {
 public:
  // What the pool holds at most by default: 1 GiB of transactions as Cost
  // counts them.
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;
  // What a pooled transaction costs beyond the characters of its texts: the
  // record, its shared owner and the pool's entry, rounded up.
  static constexpr uint64_t kOverheadBytes = 256;

  // The bytes `tx` counts against the bound: the sizes of Type, From, To and
  // Signature plus kOverheadBytes.
  static uint64_t Cost(const Transaction& tx);

  // A pool that holds transactions costing at most `maxBytes` in all.
  explicit Mempool(uint64_t maxBytes = kDefaultMaxBytes);
  ~Mempool();
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Appends `tx`; a later transaction with the hash of an earlier one is kept
  // in the pool but never found by GetByHash. Returns the hash it computed
  // (the caller need not hash again); a nullptr is ignored and gives "".
  // Fails with kExhausted "mempool cheio", leaving the pool as it was, when
  // `tx` would take the pool's bytes past its bound.
  Result<std::string> Add(std::shared_ptr<const Transaction> tx);

  // The first pooled transaction whose hash equals `hash` byte for byte
  // (case-sensitive), or nullptr.
  std::shared_ptr<const Transaction> GetByHash(std::string_view hash) const;

  // The pool at one moment: its size and bytes, and its newest `limit`
  // transactions, newest first. Costs the page, not the pool.
  struct Page {
    size_t size = 0;
    uint64_t bytes = 0;
    std::vector<std::shared_ptr<const Transaction>> newest;
  };
  Page Newest(size_t limit) const;

  // Number of pooled transactions, duplicates included.
  size_t Size() const;
  // The sum of Cost over the pooled transactions.
  uint64_t Bytes() const;

 private:
  using TxRef = std::shared_ptr<const Transaction>;
  // An entry's place in the index: its position in add order plus one, so
  // that zero, which untouched memory holds, means "none".
  using Link = uint32_t;
  static constexpr size_t kMaxEntries = UINT32_MAX;
  static constexpr size_t kInitialBucketBits = 10;

  // One pooled transaction. The key sits beside the pointer, so that a
  // lookup touches one place for both.
  struct Entry {
    Entry(TxRef t, const Sha256Digest& d) : tx(std::move(t)), digest(d) {}
    TxRef tx;
    Sha256Digest digest;
    Link next = 0;  // the next entry of the same bucket
  };

  uint64_t mix(const Sha256Digest& digest) const;
  // The bucket of `mixed`, given the buckets split so far.
  size_t bucketOf(uint64_t mixed) const REQUIRES_SHARED(mu_);
  Entry& entryAt(Link link) REQUIRES(mu_) { return entries_[link - 1]; }
  const Entry& entryAt(Link link) const REQUIRES_SHARED(mu_) { return entries_[link - 1]; }
  // The first entry with `digest`, or 0.
  Link find(const Sha256Digest& digest, uint64_t mixed) const REQUIRES_SHARED(mu_);
  // Adds one bucket by splitting the next one in line.
  void splitOne() REQUIRES(mu_);

  const uint64_t maxBytes_;
  // Keys the bucket choice, so that nobody can aim many hashes at one bucket
  // without knowing it.
  const uint64_t seed_;

  // Adds take addMu_ before mu_, so that they wait for each other on a lock
  // that lookups never hold; spinning_ counts those waiting awake.
  Mutex addMu_ ACQUIRED_BEFORE(mu_);
  std::atomic<int> spinning_{0};
  mutable SharedMutex mu_;
  // Entries in add order. Their number can never pass the bound's worth of
  // minimal transactions, so room for that many is reserved up front and
  // nothing is ever moved.
  ReservedArray<Entry> entries_ GUARDED_BY(mu_);
  // Bucket heads; the table never has more buckets than entries (or its
  // initial 2^kInitialBucketBits).
  ReservedArray<Link> heads_ GUARDED_BY(mu_);
  size_t capacity_ GUARDED_BY(mu_) = 0;  // entries that fit; 0 without memory
  size_t size_ GUARDED_BY(mu_) = 0;
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
  // The table has 2^level_ + split_ buckets: buckets below split_ and those
  // from 2^level_ on are addressed with level_ + 1 bits, the rest with
  // level_ bits.
  size_t level_ GUARDED_BY(mu_) = kInitialBucketBits;
  size_t split_ GUARDED_BY(mu_) = 0;
};

// A new empty pool bounded at `maxBytes`.
std::unique_ptr<Mempool> NewMempool(uint64_t maxBytes = Mempool::kDefaultMaxBytes);

}  // namespace kavo::transactions

#endif  // KAVO_TRANSACTIONS_MEMPOOL_H_
