#ifndef KAVO_CLUSTER_APPLY_JOURNAL_H_
#define KAVO_CLUSTER_APPLY_JOURNAL_H_

// Where a replica keeps, beside its data files, the index of the last log
// entry it applied, so that a restart resumes after it and never applies
// an entry twice.
//
// Applying a batch of entries may save several files (balances, stakes,
// proposals, a block), each replaced atomically on its own; their formats
// are fixed, so none of them can carry the index. A crash between two of
// those saves would leave a state that is neither before nor after the
// batch, and applying it again on top of that would apply part of it twice.
// So before applying, Begin writes an intent record: the batch's first
// index, which data files existed and which block files. While the batch
// is open, the data files are written through Files(): the first
// replacement of each keeps its previous bytes aside, by renaming the file
// to "cluster.prev.<name>" in its directory (no copy, however large the
// file). Commit then writes the new index and drops what was kept. At
// start, Recover finds an intent newer than the index (the crash came in
// between), renames every kept file back, removes the data files the batch
// created and the block files made since, so the batch is applied again
// from exactly the state it was first applied to.
//
// Files: "cluster.index" (the index, decimal, then a line feed) and
// "cluster.intent" (binary, ending in the SHA-256 of what precedes it), both
// in the data directory and both replaced atomically and durably through
// the file-system seam. An intent of the earlier form, which holds the
// bytes of every data file, is still read and restored. One user at a time
// (the apply thread); Files() is safe for concurrent use.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/files/files.h"

namespace kavo::cluster {

inline constexpr std::string_view kIndexFile = "cluster.index";
inline constexpr std::string_view kIntentFile = "cluster.intent";
// Before a data file's name: where a batch keeps the file's previous bytes.
inline constexpr std::string_view kKeptPrefix = "cluster.prev.";

class ApplyJournal {
 public:
  // `dataFiles` are the paths of the files an entry may change; the block
  // files are those in `blockDir` whose names `isBlockFile` accepts.
  ApplyJournal(FileSystem& fs, std::string dataDir, std::vector<std::string> dataFiles,
               std::string blockDir, NameFilter isBlockFile);
  ~ApplyJournal();
  ApplyJournal(const ApplyJournal&) = delete;
  ApplyJournal& operator=(const ApplyJournal&) = delete;

  // The file system every data file must be written through for the
  // journal to undo a batch: the underlying one, except that while a batch
  // is open the first replacement of each data file first keeps the file
  // it replaces. Lives as long as the journal.
  FileSystem& Files();

  // Run before the stores load their files: undoes a batch whose apply was
  // cut short, and returns the index of the last entry applied in full (0
  // when none). Fails, changing nothing, when the index or the intent is
  // unreadable or corrupt ("erro ao ler cluster.intent: ...").
  Result<int64_t> Recover();

  // Records the state before the batch that starts at entry `index` is
  // applied, and opens it; `index` must exceed the last committed one.
  kavo::Status Begin(int64_t index);
  // Records that entry `index` and everything before it is applied, and
  // closes the batch.
  kavo::Status Commit(int64_t index);

 private:
  class KeepingFileSystem;

  Result<std::string> encodeIntent(int64_t index);
  // The block files in blockDir_ now, sorted.
  Result<std::vector<std::string>> blockFiles();
  kavo::Status restoreCopies(std::string_view intent);
  kavo::Status restoreKept(std::string_view intent);
  kavo::Status removeNewBlocks(const std::set<std::string>& before);
  // The data file of base name `base`; null for one the journal was not given.
  const std::string* dataFile(std::string_view base) const;
  // Keeps `path` aside before its first replacement in the open batch;
  // called by Files() for every rename onto a path.
  kavo::Status keepBeforeReplacing(const std::string& path) EXCLUDES(mu_);

  FileSystem& fs_;
  const std::string dataDir_;
  const std::vector<std::string> dataFiles_;  // clean paths
  const std::string blockDir_;
  const NameFilter isBlockFile_;
  const std::string indexPath_;
  const std::string intentPath_;
  std::unique_ptr<KeepingFileSystem> files_;

  Mutex mu_;
  bool open_ GUARDED_BY(mu_) = false;
  // The data files kept aside (or found absent) in the open batch.
  std::set<std::string> kept_ GUARDED_BY(mu_);
};

// Where a batch keeps the previous bytes of the data file at `path`.
std::string KeptPath(const std::string& path);

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_APPLY_JOURNAL_H_
