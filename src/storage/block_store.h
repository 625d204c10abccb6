#ifndef KAVO_STORAGE_BLOCK_STORE_H_
#define KAVO_STORAGE_BLOCK_STORE_H_

// Finalised blocks kept as files, one "block_<Index>.gob" per block in one
// directory, in the record file encoding. Every call works on the directory
// as it is at that moment: it lists the directory and looks at every
// matching file. SaveBlock replaces a file atomically, so a concurrent
// LoadAll sees either the old or the new block, never a partial one.
//
// Decoding is what costs, so the store keeps each file's decoded block (or
// the fact that it holds none) together with the file's identity: device,
// inode, size, modification and change time. A file whose identity is
// unchanged is not read again; one that anybody wrote, replaced or touched
// is. Because file times only advance in clock ticks, a file changed within
// kRecentSeconds of the moment it was read is not kept, so that a second
// write within the same tick cannot go unseen. Every answer is therefore
// the one reading every file afresh would give. Entries of files that are
// gone are dropped at the next listing.
//
// Safe for concurrent use: mu_ guards the kept blocks and is never held
// while a file is read; two calls may read the same changed file at once.
//
// The store owns the account history over its files (account_history.h).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/crypto/sha256.h"
#include "platform/files/file_system.h"
#include "storage/account_history.h"
#include "transactions/block.h"

namespace kavo::storage {

// A block's file is named kBlockFilePrefix, its Index in decimal, then
// kBlockFileSuffix: "block_1.gob". Every reader and writer of the names, the
// node's tools included, uses these.
inline constexpr std::string_view kBlockFilePrefix = "block_";
inline constexpr std::string_view kBlockFileSuffix = ".gob";

// The name of the file of the block with Index `index`.
std::string BlockFileName(uint64_t index);

// Whether `name` is one the store reads: the prefix, anything, the suffix.
bool IsBlockFileName(std::string_view name);

class BlockStore {
 public:
  // A file changed less than this long before it was read is read again
  // next time: longer than the coarsest file-time step of the file systems
  // the node runs on.
  static constexpr int64_t kRecentSeconds = 2;

  // Creates `path` and its missing parents (0755 before the umask). A failure
  // is ignored here: it shows later as an open error of SaveBlock or an
  // empty LoadAll. Every file is reached through `fs`, the history's watch
  // included; `clock` tells how recent a file's change is. Both must outlive
  // the store.
  BlockStore(std::string path, FileSystem& fs, const Clock& clock = SystemClock());
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;

  // Writes `block` to "block_<Index>.gob" under Path(), replacing a block of
  // the same Index. Fails with "open <file>: <cause>" (e.g. "no such file or
  // directory") or the encoder's error; the previous file is then intact.
  // Once it succeeded the block is in History()'s answers.
  kavo::Status SaveBlock(const transactions::Block& block);

  // Every readable block file matching "block_*.gob", in ascending bytewise
  // order of file names (block_10 before block_2). Files that cannot be
  // opened or decoded are skipped silently, and so are those that are no
  // regular file (a FIFO is never opened) or larger than kMaxDataFileBytes; a missing or unreadable
  // directory gives an empty list. The blocks may be shared with other
  // callers and must not be changed.
  std::vector<std::shared_ptr<const transactions::Block>> LoadAll() const;

  // The first transaction, in LoadAll's order of blocks and each block's
  // own order, whose hash is `digest`; nullptr when none is.
  std::shared_ptr<const transactions::Transaction> FindTransaction(
      const Sha256Digest& digest) const;

  // Every stored transaction of one address, kept up to date with the
  // directory: what LoadAll's blocks hold for it, without reading them all.
  const AccountHistory& History() const { return *history_; }

  // The names of the block files now in the directory, in LoadAll's order.
  std::vector<std::string> ListBlockFiles() const { return list(); }
  // The block the file `name` holds now, as LoadAll would give it; nullptr
  // when the file is missing, unreadable or holds no block.
  std::shared_ptr<const transactions::Block> LoadBlockFile(const std::string& name) const;

  const std::string& Path() const { return path_; }
  // The file system every file of the store is reached through.
  FileSystem& Files() const { return fs_; }

  // How many files' contents are kept at the moment (for tests and
  // diagnostics: the answers never depend on it).
  size_t KeptFiles() const;

 private:
  // What one file held when it was the version `identity`.
  struct Decoded {
    FileInfo identity;
    std::shared_ptr<const transactions::Block> block;  // nullptr: no block
    std::vector<Sha256Digest> hashes;                  // of block->Txns, in order
  };

  // The names of the block files now in the directory, sorted; drops what
  // is kept for any other name.
  std::vector<std::string> list() const;
  // What the file `name` holds now; nullptr when it cannot be opened.
  std::shared_ptr<const Decoded> load(const std::string& name) const;

  const std::string path_;
  const Clock& clock_;
  FileSystem& fs_;
  mutable Mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const Decoded>> kept_ GUARDED_BY(mu_);
  const std::unique_ptr<AccountHistory> history_;
};

std::unique_ptr<BlockStore> NewBlockStore(std::string path, FileSystem& fs);

// True for the names SaveBlock gives its files: "block_<decimal index>.gob".
bool IsSavedBlockName(std::string_view name);

}  // namespace kavo::storage

#endif  // KAVO_STORAGE_BLOCK_STORE_H_
