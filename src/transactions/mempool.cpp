#include "transactions/mempool.h"

#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

namespace kavo::transactions {
namespace {

uint64_t RandomSeed() {
  uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    // Only the spread over the buckets depends on it; any varying value will do.
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return seed;
}

// Every transaction costs at least the overhead, so this many fill the bound.
size_t EntriesWithin(uint64_t maxBytes, size_t limit) {
  return static_cast<size_t>(std::min<uint64_t>(maxBytes / Mempool::kOverheadBytes, limit));
}

}  // namespace

uint64_t Mempool::Cost(const Transaction& tx) {
  return tx.Type.size() + tx.From.size() + tx.To.size() + tx.Signature.size() + kOverheadBytes;
}

Mempool::Mempool(uint64_t maxBytes)
    : maxBytes_(maxBytes), seed_(RandomSeed()), entries_(EntriesWithin(maxBytes, kMaxEntries)) {
  // Any shard may in principle take every entry, so each has heads for all.
  const size_t heads = std::max(entries_.capacity(), size_t{1} << kInitialBucketBits) + 1;
  bool allHeads = entries_.capacity() > 0;
  for (auto& shard : shards_) {
    shard = std::make_unique<Shard>(heads);
    WriterLock lock(shard->mu);
    allHeads = allHeads && shard->heads.capacity() > 0;
  }
  // Without room for the heads nothing could be found again: take nothing.
  capacity_ = allHeads ? entries_.capacity() : 0;
  // Now rather than in some Add: making a page table costs several times
  // what the page fault alone does.
  if (capacity_ > 0) {
    entries_.TouchPageTables();
    for (auto& shard : shards_) {
      WriterLock lock(shard->mu);
      shard->heads.TouchPageTables();
    }
  }
}

Mempool::~Mempool() {
  // Nobody adds any more, and every place counted in size_ holds an entry.
  const size_t size = size_.load(std::memory_order_acquire);
  for (size_t i = 0; i < size; ++i) std::destroy_at(&entries_[i]);
}

uint64_t Mempool::Mix(const Sha256Digest& digest) const {
  uint64_t x = 0;
  std::memcpy(&x, digest.data(), sizeof x);
  // A bijection in which every output bit depends on every input bit, so the
  // high bits that choose the shard and the low bits that choose the bucket
  // both depend on the seed.
  x ^= seed_;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

size_t Mempool::BucketOf(const Shard& shard, uint64_t mixed) {
  size_t bucket = mixed & ((size_t{1} << shard.level) - 1);
  if (bucket < shard.split) bucket = mixed & ((size_t{2} << shard.level) - 1);
  return bucket;
}

Mempool::Link Mempool::Find(const Shard& shard, const Sha256Digest& digest, uint64_t mixed) const {
  if (shard.size == 0) return 0;  // the heads may hold no memory at all
  for (Link link = shard.heads[BucketOf(shard, mixed)]; link != 0; link = EntryAt(link).next) {
    if (EntryAt(link).digest == digest) return link;
  }
  return 0;
}

void Mempool::SplitOne(Shard& shard) {
  const size_t from = shard.split;
  const size_t to = shard.split + (size_t{1} << shard.level);
  // Bit `level` tells the entries of `from` that now belong to `to`. Order
  // within a bucket does not matter: the index holds each hash once.
  Link stay = 0;
  Link move = 0;
  for (Link link = shard.heads[from]; link != 0;) {
    Entry& entry = EntryAt(link);
    const Link next = entry.next;
    Link& list = (Mix(entry.digest) >> shard.level) & 1 ? move : stay;
    entry.next = list;
    list = link;
    link = next;
  }
  shard.heads[from] = stay;
  shard.heads[to] = move;
  if (++shard.split == (size_t{1} << shard.level)) {
    ++shard.level;
    shard.split = 0;
  }
}

Result<std::string> Mempool::Add(std::shared_ptr<const Transaction> tx) {
  if (!tx) return std::string();
  // Hashing is the costly part; it needs no lock since nobody changes a
  // transaction once it has been handed over.
  const Sha256Digest digest = tx->Digest();
  const uint64_t mixed = Mix(digest);
  const uint64_t cost = Cost(*tx);
  Shard& shard = ShardOf(mixed);
  {
    WriterLock lock(shard.mu);
    // The bytes first: bytes_ never exceeds maxBytes_, so the difference
    // cannot wrap, and a refused Add takes nothing.
    uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    do {
      if (cost > maxBytes_ - bytes) return Fail(ErrorKind::kExhausted, "mempool cheio");
    } while (!bytes_.compare_exchange_weak(bytes, bytes + cost, std::memory_order_relaxed));
    size_t place = size_.load(std::memory_order_relaxed);
    do {
      if (place == capacity_) {
        bytes_.fetch_sub(cost, std::memory_order_relaxed);
        return Fail(ErrorKind::kExhausted, "mempool cheio");
      }
    } while (!size_.compare_exchange_weak(place, place + 1, std::memory_order_acq_rel));

    const bool first = Find(shard, digest, mixed) == 0;
    std::construct_at(&entries_[place], std::move(tx), digest);
    const Link link = static_cast<Link>(place + 1);
    ++shard.size;
    if (first) {
      Link& head = shard.heads[BucketOf(shard, mixed)];
      EntryAt(link).next = head;
      head = link;
    }
    // One split per Add keeps the table at about one entry per bucket.
    if (shard.size > (size_t{1} << shard.level) + shard.split) SplitOne(shard);
  }
  return HexLower(digest);
}

std::shared_ptr<const Transaction> Mempool::GetByHash(std::string_view hash) const {
  const auto digest = ParseHash(hash);
  if (!digest) return nullptr;
  const uint64_t mixed = Mix(*digest);
  const Shard& shard = ShardOf(mixed);
  ReaderLock lock(shard.mu);
  const Link link = Find(shard, *digest, mixed);
  return link == 0 ? nullptr : EntryAt(link).tx;
}

size_t Mempool::size() const { return size_.load(std::memory_order_relaxed); }

uint64_t Mempool::bytes() const { return bytes_.load(std::memory_order_relaxed); }

std::unique_ptr<Mempool> NewMempool(uint64_t maxBytes) {
  return std::make_unique<Mempool>(maxBytes);
}

}  // namespace kavo::transactions
