#ifndef KAVO_CLUSTER_APPLY_JOURNAL_H_
#define KAVO_CLUSTER_APPLY_JOURNAL_H_

// Where a replica keeps, beside its data files, the index of the last log
// entry it applied, so that a restart resumes after it and never applies
// an entry twice.
//
// Applying a group of entries may save several files (balances, stakes,
// proposals, a block), each replaced atomically on its own; their formats
// are fixed, so none of them can carry the index. A crash between two of
// those saves would leave a state that is neither before nor after the
// group, and applying it again on top of that would apply part of it twice.
// So Begin opens the group at its first index F, and while it is open the
// files are written through Files(): the first replacement of each data or
// block file first keeps the file it replaces, by renaming it to
// "cluster.prev.F.<name>" in its directory (no copy, however large the
// file), and a file the group creates is first marked by an empty
// "cluster.new.F.<name>" beside it; each is durable before the file it
// covers is touched. Commit then writes the new index and drops the kept
// files and the marks. At start, Recover reads the index A and puts back
// every "cluster.prev.F.<name>" with F > A (the crash came before the
// group's commit) and removes every file marked "cluster.new.F.<name>" with
// F > A, so the group is applied again from exactly the state it was first
// applied to; what a committed group (F <= A) left is only dropped. The
// group's number in those names is what tells the two apart, so no record
// of its own has to reach the disk before the group starts.
//
// Files: "cluster.index" (the index, decimal, then a line feed) in the
// data directory, replaced atomically and durably through the file-system
// seam. The earlier forms, an intent record "cluster.intent" (holding the
// bytes of every data file, or which existed with each replaced file kept
// as "cluster.prev.<name>"), are still read, restored when newer than the
// index, and then removed. One user at a time (the apply thread); Files()
// is safe for concurrent use.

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
// Written by earlier versions only; read and removed at start.
inline constexpr std::string_view kIntentFile = "cluster.intent";
// Before a file's name: where a group keeps the file's previous bytes (then
// the group's first index and a dot, in the current form).
inline constexpr std::string_view kKeptPrefix = "cluster.prev.";
// Before the group's first index, a dot and a file's name: the mark of a
// file the group created.
inline constexpr std::string_view kCreatedPrefix = "cluster.new.";

class ApplyJournal {
 public:
  // `dataFiles` are the paths of the data files an entry may change; the
  // block files are those in `blockDir` whose names `isBlockFile` accepts.
  ApplyJournal(FileSystem& fs, std::string dataDir, std::vector<std::string> dataFiles,
               std::string blockDir, NameFilter isBlockFile);
  ~ApplyJournal();
  ApplyJournal(const ApplyJournal&) = delete;
  ApplyJournal& operator=(const ApplyJournal&) = delete;

  // The file system every data and block file must be written through for
  // the journal to undo a group: the underlying one, except that while a
  // group is open the first rename onto each of those files first keeps
  // the file it replaces, or marks the one it creates. Lives as long as the
  // journal.
  FileSystem& Files();

  // Run before the stores load their files (or after a failed group, to
  // undo it): undoes a group whose apply was cut short, and returns the
  // index of the last entry applied in full (0 when none). Fails, changing
  // nothing, when the index or an earlier form's intent is unreadable or
  // corrupt ("erro ao ler cluster.intent: ...").
  Result<int64_t> Recover();

  // Opens the group that starts at entry `index`; writes nothing. Fails
  // (kInvalidInput) unless `index` exceeds the last index this journal
  // committed or recovered: the group's number must tell its kept files
  // from those a committed group left.
  kavo::Status Begin(int64_t index);
  // Records that entry `index` and everything before it is applied, and
  // closes the group.
  kavo::Status Commit(int64_t index);

 private:
  class KeepingFileSystem;

  // The earlier forms: an intent newer than `applied` is restored; then
  // the intent and what it kept are removed.
  kavo::Status recoverEarlierForm(int64_t applied);
  kavo::Status restoreCopies(std::string_view intent);
  kavo::Status restoreKept(std::string_view intent);
  kavo::Status removeNewBlocks(const std::set<std::string>& before);
  // The current form: the kept files and marks of a group after `applied`
  // undone, those of committed groups dropped.
  kavo::Status recoverGroup(int64_t applied);
  // The data file of base name `base`; null for one the journal was not given.
  const std::string* dataFile(std::string_view base) const;
  // The file at `path` (clean) if it is one the journal covers: a data file,
  // or a block file in blockDir_.
  bool covers(const std::string& path) const;
  // Keeps or marks `path` before its first replacement in the open group;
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
  // The open group's first index.
  int64_t group_ GUARDED_BY(mu_) = 0;
  // The last index committed or recovered here.
  int64_t committed_ GUARDED_BY(mu_) = 0;
  // The files the open group kept aside or marked as created, by path.
  std::set<std::string> kept_ GUARDED_BY(mu_);
  std::set<std::string> created_ GUARDED_BY(mu_);
};

// Where the group that starts at `group` keeps the previous bytes of the
// file at `path`, and where it marks that it created it.
std::string KeptPath(const std::string& path, int64_t group);
std::string CreatedMarkPath(const std::string& path, int64_t group);

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_APPLY_JOURNAL_H_
