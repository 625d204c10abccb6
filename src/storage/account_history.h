#ifndef KAVO_STORAGE_ACCOUNT_HISTORY_H_
#define KAVO_STORAGE_ACCOUNT_HISTORY_H_

// The transactions of every address across a block store's files, kept so
// that an account's history costs what it answers instead of what the
// directory holds.
//
// The answer is the one a walk over the store's LoadAll would give: its
// blocks in file-name order, each block's transactions in order, a
// transaction listed once when it names the address as sender, receiver or
// both. To stay true to the directory without looking at every file, the
// history watches the directory through the store's file system (WatchDir),
// from the first answer on. A thread of its own waits on the watch, reads
// again only the files the changes name, and publishes a new immutable
// index. An answer looks once, without waiting, whether the watch holds
// changes not yet taken in (DirWatch::Pending); when none are, it reads the
// index published last without a lock held against writers, and that look
// is its one system call.
//
// When a change is seen:
// - A block the store saves (SaveBlock) is in the index before SaveBlock
//   returns, so it is in every answer that starts after that.
// - A file added, replaced, rewritten, touched or removed by anybody else
//   before an answer starts is in that answer: the answer finds the change
//   pending (or being taken in by the thread), waits for mu_, and takes in
//   what is still pending itself before it reads the index.
// - A watch that may have missed a change (events lost, the directory
//   removed or renamed) makes the next answer, or the thread, read the
//   directory afresh under a new watch. A directory replaced without any
//   event on it (a parent renamed, say) is noticed by the check of the
//   directory's identity the thread makes at least every kIdentityCheck:
//   until then the answers hold the directory as it was.
// - A directory that cannot be watched (or Watch::kNone) makes every answer
//   read the directory as the block store does, under mu_, until a watch can
//   be had again.
//
// Not seen, as with any directory watch: a change made through a link from
// another directory or through a shared memory mapping. The block files are
// only ever replaced whole by the node, so neither happens to them.
//
// Borrows the store, which must outlive it; owns its watch and its thread.
// Safe for concurrent use. mu_ guards the index being built and the watch,
// and is held while changed files are read; published_ (under publishMu_,
// held only to copy a pointer) is the index the answers read, with the watch
// they look at. Lock order: mu_, then publishMu_.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "transactions/block.h"
#include "transactions/transaction.h"

namespace kavo::storage {

class BlockStore;

class AccountHistory {
 public:
  enum class Watch {
    kWatch,  // watch the directory, falling back to a scan per answer where that fails
    kNone,   // scan the directory for every answer, as where no watch can be had
  };

  // How often, at the longest, the watch's thread checks that the directory
  // is still the one it watches.
  static constexpr std::chrono::milliseconds kIdentityCheck{1000};

  // One transaction of an address's history. Points into the Transactions
  // that lists it.
  struct Entry {
    uint64_t block;  // the Index of the block that holds it
    const transactions::Transaction* tx;
    std::string_view hash;  // tx->Hash()
  };

  // An address's history at one moment, with what its entries point into:
  // it stays valid, and unchanged, while the history moves on.
  class Transactions {
   public:
    Transactions() = default;
    std::span<const Entry> Entries() const;
    bool empty() const { return Entries().empty(); }
    size_t size() const { return Entries().size(); }

    // A text made from these entries by `make` once and kept with them, so
    // that later callers of the same history get it without making it (an
    // answer's bytes, say). One text per history: every caller must pass
    // the same `make`. Two callers at once may both make it; one text is
    // kept. Valid while this Transactions lives; "" when there are no
    // entries.
    std::string_view Memo(std::string (*make)(std::span<const Entry>)) const;

   private:
    friend class AccountHistory;
    struct Held;
    explicit Transactions(std::shared_ptr<const Held> held) : held_(std::move(held)) {}
    std::shared_ptr<const Held> held_;  // null: no transaction
  };

  // What an answer for one address holds: its entries, and the bytes of
  // their sender, receiver and hash texts, which the answer grows with.
  struct Extent {
    size_t entries = 0;
    size_t textBytes = 0;
  };

  explicit AccountHistory(const BlockStore& store, Watch watch = Watch::kWatch);
  ~AccountHistory();
  AccountHistory(const AccountHistory&) = delete;
  AccountHistory& operator=(const AccountHistory&) = delete;

  // Every stored transaction from or to `address`, in the order above, with
  // every change made to the directory before the call.
  Transactions Of(std::string_view address) const EXCLUDES(mu_, publishMu_);

  // What Of(address) would hold, from memory; nullopt when only reading the
  // directory could tell (before the first answer, or while unwatched).
  // Never looks at the watch: a change behind the store's back not yet taken
  // in is not counted (a hint, say, of the cost of the answer to come).
  std::optional<Extent> ExtentOf(std::string_view address) const EXCLUDES(mu_, publishMu_);

  // Called by the store once it saved the file `name`: the file is read
  // into the index before this returns.
  void Saved(const std::string& name) const EXCLUDES(mu_, publishMu_);

  // Whether the directory is watched at the moment (for tests: the answers
  // never depend on it).
  bool Watching() const EXCLUDES(mu_);

 private:
  // What one block file holds, indexed; immutable once built.
  struct File {
    std::shared_ptr<const transactions::Block> block;
    std::vector<std::string> hashes;  // of block->Txns, in order
  };
  // Where an address occurs in one file: the positions of its transactions
  // in that file's block.
  struct Occurrence {
    std::shared_ptr<const File> file;
    std::vector<uint32_t> positions;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The published index, split by address hash so that a change copies only
  // the parts holding the addresses it touched.
  static constexpr size_t kShards = 64;
  using Shard = std::unordered_map<std::string, std::shared_ptr<const Transactions::Held>, Hash,
                                   std::equal_to<>>;
  struct Snapshot {
    std::array<std::shared_ptr<const Shard>, kShards> shards;
    // The watch the index is kept by when published, for the answers to
    // look at without mu_; null when there was none.
    std::shared_ptr<DirWatch> watch;
  };
  enum Mode : int {
    kIdle,      // nothing read yet: the first answer starts the watch
    kWatched,   // the watch's thread keeps published_ up to date
    kScanning,  // no watch: every answer reads the directory
  };

  // The published index as this thread last took it, taken again once a
  // newer one is out.
  const Snapshot& current() const EXCLUDES(publishMu_);
  const Transactions::Held* find(const Snapshot& snapshot, std::string_view address) const;

  // For an answer when not watched: tries to watch again, reads the
  // directory, publishes.
  void settleLocked() const REQUIRES(mu_) EXCLUDES(publishMu_);
  // The watch's thread: waits for changes and takes them in.
  void watchLoop() const EXCLUDES(mu_, publishMu_);
  // Takes in what the watch heard, or reads everything again when it may
  // have missed something. Called by the thread and by answers that found
  // changes pending.
  void refreshLocked() const REQUIRES(mu_) EXCLUDES(publishMu_);
  // Opens the watch on the directory (interrupting and dropping any earlier
  // one), sets mode_, and starts the thread the first time; false when no
  // watch can be had.
  bool startWatchLocked() const REQUIRES(mu_);
  // Reads every file of the directory, and forgets the ones that are gone.
  void rescanLocked(std::set<std::string>& touched) const REQUIRES(mu_);
  // Reads the file `name` again (or forgets it when it holds no block).
  void reloadLocked(const std::string& name, std::set<std::string>& touched) const REQUIRES(mu_);
  void forgetLocked(const std::string& name, std::set<std::string>& touched) const REQUIRES(mu_);
  // Publishes the index with the histories of `touched` built afresh.
  void publishLocked(const std::set<std::string>& touched) const REQUIRES(mu_) EXCLUDES(publishMu_);

  const BlockStore& store_;
  const Watch kind_;
  const uint64_t id_;  // tells this history's snapshot apart in a thread's cache

  mutable Mutex mu_;
  mutable CondVar watchSet_;              // watch_ set, or stopping_
  mutable std::atomic<int> mode_{kIdle};  // changed under mu_
  // Shared with the thread's wait, which holds its own reference without
  // mu_, and with the snapshots published under it.
  mutable std::shared_ptr<DirWatch> watch_ GUARDED_BY(mu_);
  mutable bool stopping_ GUARDED_BY(mu_) = false;
  mutable std::thread thread_ GUARDED_BY(mu_);
  // std::map: the answer's file order.
  mutable std::map<std::string, std::shared_ptr<const File>> files_ GUARDED_BY(mu_);
  mutable std::unordered_map<std::string, std::map<std::string, Occurrence>> byAddress_
      GUARDED_BY(mu_);
  mutable std::shared_ptr<const Snapshot> building_ GUARDED_BY(mu_);  // what was published last

  mutable Mutex publishMu_;
  mutable std::shared_ptr<const Snapshot> published_ GUARDED_BY(publishMu_);
  mutable uint64_t publishedGeneration_ GUARDED_BY(publishMu_) = 0;
  // publishedGeneration_, for readers to see without the lock that their
  // copy is still the newest.
  mutable std::atomic<uint64_t> generation_{0};
  // Set while refreshLocked takes in changes it drained from the watch and
  // has not yet published: the watch then shows nothing pending, yet the
  // published index lacks them, so an answer must wait for mu_.
  mutable std::atomic<bool> applying_{false};
};

}  // namespace kavo::storage

#endif  // KAVO_STORAGE_ACCOUNT_HISTORY_H_
