#ifndef KAVO_STORAGE_ACCOUNT_HISTORY_H_
#define KAVO_STORAGE_ACCOUNT_HISTORY_H_

// The transactions of every address across a block store's files, kept so
// that an account's history costs what it answers instead of what the
// directory holds.
//
// The answer is the one a walk over the store's LoadAll would give at that
// moment: its blocks in file-name order, each block's transactions in order,
// a transaction listed once when it names the address as sender, receiver or
// both. To stay true to the directory without looking at every file, the
// history watches the directory through the store's file system (WatchDir)
// and, before each answer, takes the changes it heard of (never waiting for
// one) and reads again only the files they name. A file added, replaced,
// rewritten, touched or removed by anybody, the node or not, is therefore
// seen by the next answer. A watch that may have missed a change (events
// lost, the directory removed, renamed or replaced), or a directory that
// cannot be watched, makes it read the directory as the block store does:
// in that last case on every answer, as before there was an index.
//
// Not seen, as with any directory watch: a change made through a link from
// another directory or through a shared memory mapping. The block files are
// only ever replaced whole by the node, so neither happens to them.
//
// Borrows the store, which must outlive it; owns its watch.
// Safe for concurrent use: mu_ guards everything and is held while the
// changed files are read, so concurrent answers read a changed file once.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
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

  // One transaction of an address's history.
  struct Entry {
    uint64_t block;  // the Index of the block that holds it
    std::shared_ptr<const transactions::Transaction> tx;
    std::string hash;  // tx->Hash()
  };

  explicit AccountHistory(const BlockStore& store, Watch watch = Watch::kWatch);
  ~AccountHistory();
  AccountHistory(const AccountHistory&) = delete;
  AccountHistory& operator=(const AccountHistory&) = delete;

  // Every stored transaction from or to `address`, in the order above.
  std::vector<Entry> Of(std::string_view address) const;

  // Whether the directory is watched at the moment (for tests: the answers
  // never depend on it).
  bool Watching() const;

 private:
  // What one block file holds, indexed.
  struct File {
    std::shared_ptr<const transactions::Block> block;
    std::vector<std::string> hashes;  // of block->Txns, in order
  };
  // Where an address occurs: per file, in file-name order, the positions of
  // its transactions in that file's block.
  struct Occurrence {
    const File* file;
    std::vector<uint32_t> positions;
  };

  // Brings the index up to date with the directory before an answer.
  void refreshLocked() const REQUIRES(mu_);
  // Opens the watch on the directory (closing any earlier one); false when
  // it cannot be had.
  bool startWatchLocked() const REQUIRES(mu_);
  void stopWatchLocked() const REQUIRES(mu_);
  // Takes the changes the watch heard of; false when they may not tell
  // everything that changed.
  bool drainLocked() const REQUIRES(mu_);
  // Reads every file of the directory, and forgets the ones that are gone.
  void rescanLocked() const REQUIRES(mu_);
  // Reads the file `name` again (or forgets it when it holds no block).
  void reloadLocked(const std::string& name) const REQUIRES(mu_);
  void forgetLocked(const std::string& name) const REQUIRES(mu_);

  const BlockStore& store_;
  const Watch mode_;
  mutable Mutex mu_;
  mutable std::unique_ptr<DirWatch> watch_ GUARDED_BY(mu_);  // null: not watching
  mutable std::set<std::string> changed_ GUARDED_BY(mu_);    // named by drained events
  // std::map: the answer's file order, and nodes that stay put for Occurrence.
  mutable std::map<std::string, File> files_ GUARDED_BY(mu_);
  mutable std::unordered_map<std::string, std::map<std::string, Occurrence>> byAddress_
      GUARDED_BY(mu_);
};

}  // namespace kavo::storage

#endif  // KAVO_STORAGE_ACCOUNT_HISTORY_H_
