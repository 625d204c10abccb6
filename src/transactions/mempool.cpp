#include "transactions/mempool.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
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

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Lines Adds up for the pool's lock. An Add holds the lock for well under a
// microsecond, less than a thread pays to sleep and be woken, so one that
// finds another Add ahead of it tries again for a few microseconds before
// it sleeps: Adds from two threads at once that went straight to sleep took
// longer than Adds from one (BM_AddConcurrent). Only a couple of threads
// spin at a time; more would only burn the CPU the holder needs. Adds wait
// for lookups on the pool's lock itself, asleep: a spinning Add could not
// get in between lookups that keep the lock shared, and would only take
// their CPU (BM_MixedConcurrent).
class SCOPED_CAPABILITY AdmissionLock {
 public:
  AdmissionLock(Mutex& mu, std::atomic<int>& spinning) ACQUIRE(mu) : mu_(mu) {
    if (mu.TryLock()) return;
    if (spinning.fetch_add(1, std::memory_order_relaxed) < kMostSpinning) {
      for (int pauses = 1; pauses <= kMostPauses; pauses *= 2) {
        for (int i = 0; i < pauses; ++i) Pause();
        if (mu.TryLock()) {
          spinning.fetch_sub(1, std::memory_order_relaxed);
          return;
        }
      }
    }
    spinning.fetch_sub(1, std::memory_order_relaxed);
    mu.Lock();
  }
  ~AdmissionLock() RELEASE() { mu_.Unlock(); }
  AdmissionLock(const AdmissionLock&) = delete;
  AdmissionLock& operator=(const AdmissionLock&) = delete;

 private:
  static constexpr int kMostSpinning = 2;
  static constexpr int kMostPauses = 128;
  Mutex& mu_;
};

}  // namespace

uint64_t Mempool::Cost(const Transaction& tx) {
  return tx.Type.size() + tx.From.size() + tx.To.size() + tx.Signature.size() + kOverheadBytes;
}

Mempool::Mempool(uint64_t maxBytes)
    : maxBytes_(maxBytes),
      seed_(RandomSeed()),
      entries_(EntriesWithin(maxBytes, kMaxEntries)),
      heads_(std::max(EntriesWithin(maxBytes, kMaxEntries), size_t{1} << kInitialBucketBits) + 1) {
  WriterLock lock(mu_);
  // Without room for the heads nothing could be found again: take nothing.
  capacity_ = heads_.Capacity() == 0 ? 0 : entries_.Capacity();
  // Now rather than in some Add: making a page table costs several times
  // what the page fault alone does.
  if (capacity_ > 0) {
    entries_.TouchPageTables();
    heads_.TouchPageTables();
  }
}

Mempool::~Mempool() {
  WriterLock lock(mu_);
  for (size_t i = 0; i < size_; ++i) std::destroy_at(&entries_[i]);
}

uint64_t Mempool::mix(const Sha256Digest& digest) const {
  uint64_t x = 0;
  std::memcpy(&x, digest.data(), sizeof x);
  // A bijection in which every output bit depends on every input bit, so the
  // low bits that choose the bucket depend on the seed.
  x ^= seed_;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

size_t Mempool::bucketOf(uint64_t mixed) const {
  size_t bucket = mixed & ((size_t{1} << level_) - 1);
  if (bucket < split_) bucket = mixed & ((size_t{2} << level_) - 1);
  return bucket;
}

Mempool::Link Mempool::find(const Sha256Digest& digest, uint64_t mixed) const {
  if (size_ == 0) return 0;  // heads_ may hold no memory at all
  for (Link link = heads_[bucketOf(mixed)]; link != 0; link = entryAt(link).next) {
    if (entryAt(link).digest == digest) return link;
  }
  return 0;
}

void Mempool::splitOne() {
  const size_t from = split_;
  const size_t to = split_ + (size_t{1} << level_);
  // Bit level_ tells the entries of `from` that now belong to `to`. Order
  // within a bucket does not matter: the index holds each hash once.
  Link stay = 0;
  Link move = 0;
  for (Link link = heads_[from]; link != 0;) {
    Entry& entry = entryAt(link);
    const Link next = entry.next;
    Link& list = (mix(entry.digest) >> level_) & 1 ? move : stay;
    entry.next = list;
    list = link;
    link = next;
  }
  heads_[from] = stay;
  heads_[to] = move;
  if (++split_ == (size_t{1} << level_)) {
    ++level_;
    split_ = 0;
  }
}

Result<std::string> Mempool::Add(std::shared_ptr<const Transaction> tx) {
  if (!tx) return std::string();
  // Hashing is the costly part; it needs no lock since nobody changes a
  // transaction once it has been handed over.
  const Sha256Digest digest = tx->Digest();
  const uint64_t mixed = mix(digest);
  const uint64_t cost = Cost(*tx);
  {
    AdmissionLock admission(addMu_, spinning_);
    WriterLock lock(mu_);
    // bytes_ never exceeds maxBytes_, so the difference cannot wrap.
    if (cost > maxBytes_ - bytes_ || size_ == capacity_) {
      return Fail(ErrorKind::kExhausted, "mempool cheio");
    }
    const bool first = find(digest, mixed) == 0;
    std::construct_at(&entries_[size_], std::move(tx), digest);
    const Link link = static_cast<Link>(++size_);
    bytes_ += cost;
    if (first) {
      Link& head = heads_[bucketOf(mixed)];
      entryAt(link).next = head;
      head = link;
    }
    // One split per Add keeps the table at about one entry per bucket.
    if (size_ > (size_t{1} << level_) + split_) splitOne();
  }
  return HexLower(digest);
}

std::shared_ptr<const Transaction> Mempool::GetByHash(std::string_view hash) const {
  const auto digest = ParseHash(hash);
  if (!digest) return nullptr;
  const uint64_t mixed = mix(*digest);
  ReaderLock lock(mu_);
  const Link link = find(*digest, mixed);
  return link == 0 ? nullptr : entryAt(link).tx;
}

Mempool::Page Mempool::Newest(size_t limit) const {
  ReaderLock lock(mu_);
  Page page{.size = size_, .bytes = bytes_, .newest = {}};
  const size_t n = std::min(limit, size_);
  page.newest.reserve(n);
  for (size_t i = 0; i < n; ++i) page.newest.push_back(entries_[size_ - 1 - i].tx);
  return page;
}

size_t Mempool::Size() const {
  ReaderLock lock(mu_);
  return size_;
}

uint64_t Mempool::Bytes() const {
  ReaderLock lock(mu_);
  return bytes_;
}

std::unique_ptr<Mempool> NewMempool(uint64_t maxBytes) {
  return std::make_unique<Mempool>(maxBytes);
}

}  // namespace kavo::transactions
