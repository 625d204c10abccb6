#include "storage/account_history.h"

#include <utility>

#include "storage/block_store.h"

namespace kavo::storage {
namespace {

std::atomic<uint64_t> nextHistoryID{1};

}  // namespace

struct AccountHistory::Transactions::Held {
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { delete memo.load(std::memory_order_acquire); }

  std::vector<std::shared_ptr<const File>> files;  // what the entries point into
  std::vector<Entry> entries;
  size_t textBytes = 0;
  // Set once, by the first Memo; owned here. An atomic pointer rather than
  // a lock: readers of a kept text only load it.
  mutable std::atomic<const std::string*> memo{nullptr};
};

std::span<const AccountHistory::Entry> AccountHistory::Transactions::Entries() const {
  if (!held_) return {};
  return held_->entries;
}

std::string_view AccountHistory::Transactions::Memo(
    std::string (*make)(std::span<const Entry>)) const {
  if (!held_) return {};
  if (const std::string* kept = held_->memo.load(std::memory_order_acquire)) return *kept;
  auto made = std::make_unique<const std::string>(make(held_->entries));
  const std::string* expected = nullptr;
  if (held_->memo.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    return *made.release();
  }
  return *expected;  // another caller's, made at the same time
}

AccountHistory::AccountHistory(const BlockStore& store, Watch watch)
    : store_(store), kind_(watch), id_(nextHistoryID.fetch_add(1, std::memory_order_relaxed)) {}

AccountHistory::~AccountHistory() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    if (watch_) watch_->Interrupt();
    thread = std::move(thread_);
  }
  watchSet_.NotifyAll();
  if (thread.joinable()) thread.join();
}

bool AccountHistory::Watching() const {
  MutexLock lock(mu_);
  return watch_ != nullptr;
}

const AccountHistory::Snapshot& AccountHistory::current() const {
  struct Cached {
    uint64_t owner = 0;
    uint64_t generation = 0;
    std::shared_ptr<const Snapshot> snapshot;
  };
  // Each thread keeps the index it took last: while no newer one is out, an
  // answer reads one atomic and touches no line another thread writes.
  static thread_local Cached cached;
  const uint64_t generation = generation_.load(std::memory_order_acquire);
  if (cached.owner != id_ || cached.generation != generation || !cached.snapshot) {
    MutexLock lock(publishMu_);
    cached.owner = id_;
    cached.generation = publishedGeneration_;
    cached.snapshot = published_;
  }
  return *cached.snapshot;
}

const AccountHistory::Transactions::Held* AccountHistory::find(const Snapshot& snapshot,
                                                               std::string_view address) const {
  const Shard& shard = *snapshot.shards[Hash{}(address) % kShards];
  auto it = shard.find(address);
  return it == shard.end() ? nullptr : it->second.get();
}

AccountHistory::Transactions AccountHistory::Of(std::string_view address) const {
  auto answer = [&](const Snapshot& snapshot) {
    const Shard& shard = *snapshot.shards[Hash{}(address) % kShards];
    auto it = shard.find(address);
    return it == shard.end() ? Transactions() : Transactions(it->second);
  };
  if (mode_.load(std::memory_order_acquire) == kWatched) {
    const Snapshot* snapshot = &current();
    // Nothing pending and nothing drained but unpublished: every change made
    // so far is in the index published last. Taken again after the look, as
    // the thread may have published in between.
    if (snapshot->watch && !snapshot->watch->Pending() &&
        !applying_.load(std::memory_order_seq_cst)) {
      return answer(current());
    }
  }
  MutexLock lock(mu_);
  if (mode_.load(std::memory_order_relaxed) != kWatched) {
    settleLocked();
  } else {
    refreshLocked();
  }
  return answer(*building_);
}

std::optional<AccountHistory::Extent> AccountHistory::ExtentOf(std::string_view address) const {
  if (mode_.load(std::memory_order_acquire) != kWatched) return std::nullopt;
  const Transactions::Held* held = find(current(), address);
  if (held == nullptr) return Extent{};
  return Extent{held->entries.size(), held->textBytes};
}

void AccountHistory::Saved(const std::string& name) const {
  MutexLock lock(mu_);
  // Unwatched, the next answer reads the directory anyway.
  if (mode_.load(std::memory_order_relaxed) != kWatched) return;
  std::set<std::string> touched;
  reloadLocked(name, touched);
  publishLocked(touched);
}

bool AccountHistory::startWatchLocked() const {
  // The thread may be waiting on the old one: it comes back for the new.
  if (watch_) watch_->Interrupt();
  watch_.reset();
  if (kind_ == Watch::kWatch) {
    if (auto watch = store_.Files().WatchDir(store_.Path()); watch) watch_ = *std::move(watch);
  }
  if (!watch_) {
    mode_.store(kScanning, std::memory_order_release);
    return false;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { watchLoop(); });
  return true;
}

void AccountHistory::settleLocked() const {
  // The watch goes in first, so that nothing changed during the scan goes
  // unseen after it.
  const bool watching = startWatchLocked();
  std::set<std::string> touched;
  rescanLocked(touched);
  publishLocked(touched);
  if (!watching) return;
  // Only once the index is out may answers read it without mu_.
  mode_.store(kWatched, std::memory_order_release);
  watchSet_.NotifyAll();
}

void AccountHistory::watchLoop() const {
  for (;;) {
    std::shared_ptr<DirWatch> watch;
    {
      MutexLock lock(mu_);
      while (!stopping_ && watch_ == nullptr) watchSet_.Wait(mu_);
      if (stopping_) return;
      watch = watch_;
    }
    // An answer that replaces the watch meanwhile interrupts this one.
    watch->Wait(kIdentityCheck);
    MutexLock lock(mu_);
    if (stopping_) return;
    // An answer may have drained the events first and lost the watch with
    // them (the directory gone): the answers read the directory themselves
    // until one sets a new watch.
    if (watch_ == nullptr) continue;
    refreshLocked();
  }
}

void AccountHistory::refreshLocked() const {
  std::set<std::string> touched;
  // Before the drain: an answer that finds the watch empty must not read the
  // index until what was drained is published.
  applying_.store(true, std::memory_order_seq_cst);
  if (auto names = watch_->Changes(); names) {
    // Each changed name once, in any order: the index keeps its own order.
    std::set<std::string> changed;
    for (std::string& name : *names) {
      if (IsBlockFileName(name)) changed.insert(std::move(name));
    }
    for (const std::string& name : changed) reloadLocked(name, touched);
  } else {
    // The events may have missed something: the answers keep the index as
    // it was until the directory is read again under a new watch. Should
    // none be had, they read the directory themselves from now on.
    startWatchLocked();
    rescanLocked(touched);
  }
  publishLocked(touched);
  applying_.store(false, std::memory_order_seq_cst);
}

void AccountHistory::rescanLocked(std::set<std::string>& touched) const {
  const std::vector<std::string> names = store_.ListBlockFiles();
  // Both in bytewise order: one walk finds the files that are gone.
  auto name = names.begin();
  for (auto it = files_.begin(); it != files_.end();) {
    while (name != names.end() && *name < it->first) ++name;
    const std::string known = (it++)->first;
    if (name == names.end() || *name != known) forgetLocked(known, touched);
  }
  for (const std::string& n : names) reloadLocked(n, touched);
}

void AccountHistory::forgetLocked(const std::string& name, std::set<std::string>& touched) const {
  auto it = files_.find(name);
  if (it == files_.end()) return;
  for (const auto& tx : it->second->block->Txns) {
    for (const std::string* address : {&tx->From, &tx->To}) {
      auto occurs = byAddress_.find(*address);
      if (occurs == byAddress_.end()) continue;
      touched.insert(*address);
      occurs->second.erase(name);
      if (occurs->second.empty()) byAddress_.erase(occurs);
    }
  }
  files_.erase(it);
}

void AccountHistory::reloadLocked(const std::string& name, std::set<std::string>& touched) const {
  std::shared_ptr<const transactions::Block> block = store_.LoadBlockFile(name);
  auto it = files_.find(name);
  // The store hands back the block it keeps while the file is unchanged.
  if (it != files_.end() && it->second->block == block) return;
  forgetLocked(name, touched);
  if (!block) return;

  auto file = std::make_shared<File>();
  file->block = std::move(block);
  file->hashes.reserve(file->block->Txns.size());
  for (uint32_t i = 0; i < file->block->Txns.size(); ++i) {
    const auto& tx = file->block->Txns[i];
    file->hashes.push_back(tx->Hash());
    byAddress_[tx->From]
        .try_emplace(name, Occurrence{file, {}})
        .first->second.positions.push_back(i);
    touched.insert(tx->From);
    // A transaction from an address to itself is listed once.
    if (tx->To != tx->From) {
      byAddress_[tx->To]
          .try_emplace(name, Occurrence{file, {}})
          .first->second.positions.push_back(i);
      touched.insert(tx->To);
    }
  }
  files_[name] = std::move(file);
}

void AccountHistory::publishLocked(const std::set<std::string>& touched) const {
  // A new watch is published even without a change: answers look at it.
  if (building_ && touched.empty() && building_->watch == watch_) return;
  auto next = building_ ? std::make_shared<Snapshot>(*building_) : std::make_shared<Snapshot>();
  if (!building_) {
    for (auto& shard : next->shards) shard = std::make_shared<const Shard>();
  }
  std::array<std::shared_ptr<Shard>, kShards> copies;
  for (const std::string& address : touched) {
    const size_t s = Hash{}(address) % kShards;
    if (!copies[s]) copies[s] = std::make_shared<Shard>(*next->shards[s]);
    auto occurs = byAddress_.find(address);
    if (occurs == byAddress_.end()) {
      copies[s]->erase(address);
      continue;
    }
    auto held = std::make_shared<Transactions::Held>();
    held->files.reserve(occurs->second.size());
    for (const auto& [fileName, occurrence] : occurs->second) {
      const File& file = *occurrence.file;
      held->files.push_back(occurrence.file);
      for (uint32_t i : occurrence.positions) {
        const transactions::Transaction& tx = *file.block->Txns[i];
        held->entries.push_back({file.block->Index, &tx, file.hashes[i]});
        held->textBytes += tx.From.size() + tx.To.size() + file.hashes[i].size();
      }
    }
    (*copies[s])[address] = std::move(held);
  }
  for (size_t s = 0; s < kShards; ++s) {
    if (copies[s]) next->shards[s] = std::move(copies[s]);
  }
  next->watch = watch_;
  building_ = next;
  MutexLock lock(publishMu_);
  published_ = std::move(next);
  generation_.store(++publishedGeneration_, std::memory_order_release);
}

}  // namespace kavo::storage
