#ifndef KAVO_CLUSTER_APPLY_JOURNAL_H_
#define KAVO_CLUSTER_APPLY_JOURNAL_H_

// Where a replica keeps, beside its data files, the index of the last log
// entry it applied, so that a restart resumes after it and never applies
// an entry twice.
//
// Applying one entry may save several files (balances, stakes, proposals, a
// block), each replaced atomically on its own; their formats are fixed, so
// none of them can carry the index. A crash between two of those saves
// would leave a state that is neither before nor after the entry, and
// applying the entry again on top of it would apply part of it twice. So
// before applying, Begin writes an intent record: the entry's index and the
// bytes every data file had before it (and which block files existed).
// Commit then writes the new index. At start, Recover finds an intent newer
// than the index (the crash came in between), puts every data file back as
// the intent holds it and removes the block files made since, so the entry
// is applied again from exactly the state it was first applied to.
//
// Files: "cluster.index" (the index, decimal, then a line feed) and
// "cluster.intent" (binary, ending in the SHA-256 of what precedes it), both
// in the data directory and both replaced atomically and durably through
// the file-system seam. One user at a time (the apply thread).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file_system.h"
#include "platform/files/files.h"

namespace kavo::cluster {

inline constexpr std::string_view kIndexFile = "cluster.index";
inline constexpr std::string_view kIntentFile = "cluster.intent";

class ApplyJournal {
 public:
  // `dataFiles` are the paths of the files an entry may change; the block
  // files are those in `blockDir` whose names `isBlockFile` accepts.
  ApplyJournal(FileSystem& fs, std::string dataDir, std::vector<std::string> dataFiles,
               std::string blockDir, NameFilter isBlockFile);

  // Run before the stores load their files: undoes an entry whose apply was
  // cut short, and returns the index of the last entry applied in full (0
  // when none). Fails, changing nothing, when the index or the intent is
  // unreadable or corrupt ("erro ao ler cluster.intent: ...").
  Result<int64_t> Recover();

  // Records the state before entry `index` is applied; `index` must exceed
  // the last committed one.
  kavo::Status Begin(int64_t index);
  // Records that entry `index` and everything before it is applied.
  kavo::Status Commit(int64_t index);

 private:
  Result<std::string> encodeIntent(int64_t index);
  kavo::Status restore(std::string_view intent);

  FileSystem& fs_;
  const std::string dataDir_;
  const std::vector<std::string> dataFiles_;
  const std::string blockDir_;
  const NameFilter isBlockFile_;
  const std::string indexPath_;
  const std::string intentPath_;
};

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_APPLY_JOURNAL_H_
