#ifndef KAVO_PLATFORM_FILES_TESTING_MEMORY_FILE_SYSTEM_H_
#define KAVO_PLATFORM_FILES_TESTING_MEMORY_FILE_SYSTEM_H_

// Test-only: a FileSystem held in memory that keeps, for every file, the
// bytes written and the bytes synced, and for every directory, the entries
// it has and the entries it had when it was last synced. Crash() forgets
// everything that was not synced, as a power failure would: a file's
// unsynced bytes, and every create, rename and remove in a directory not
// synced since. So a test can tell a durable write from one that only
// looks right while the process lives.
//
// Every operation first calls the hook a test set, outside the file
// system's lock: the hook may block (Pause holds a save midway while the
// test reads the store) or return an error, which the operation then
// returns without doing anything.
//
// A watch (WatchDir) hears of every create, write, rename and remove in its
// directory, by this file system's operations and by Put; after Crash()
// every watch reports its changes lost, as a restarted process would have
// to look again. HoldWatchEvents(true) keeps every change from the watches
// until it is released, so a test can tell what a reader sees without the
// watch's help. A watch must not outlive its file system.
//
// Paths are compared in clean form; "/" and "." always exist. Directories
// themselves are durable once made. Safe for concurrent use.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"

namespace kavo::testing {

enum class FsOp {
  kCreate,
  kAppend,
  kSync,
  kClose,
  kRename,
  kSyncDir,
  kOpen,
  kRead,
  kList,
  kRemove,
  kStat,
  kMakeDir,
  kWatch
};

class MemoryFileSystem final : public FileSystem {
 public:
  // Called before each operation with the path it works on (for kRename the
  // destination); an error is returned by the operation instead.
  using Hook = std::function<Status(FsOp op, const std::string& path)>;

  MemoryFileSystem();

  Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status SyncDir(const std::string& dir) override;
  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override;
  Result<std::vector<std::string>> List(const std::string& dir) override;
  Status Remove(const std::string& path) override;
  Result<FileInfo> Stat(const std::string& path, bool followLinks) override;
  Status MakeDir(const std::string& path) override;
  Result<std::unique_ptr<DirWatch>> WatchDir(const std::string& dir) override;

  void SetHook(Hook hook) EXCLUDES(mu_);

  // Puts `bytes` at `path` as if written and synced long ago (its directory
  // entry durable too); the parent directory must exist.
  void Put(const std::string& path, std::string bytes) EXCLUDES(mu_);
  // The bytes at `path` now; nullopt when there is no such file.
  std::optional<std::string> Contents(const std::string& path) const EXCLUDES(mu_);
  // The names in every directory, "dir/name", now.
  std::set<std::string> Files() const EXCLUDES(mu_);

  // Loses everything not synced: each file goes back to its synced bytes and
  // each directory to its entries of its last sync.
  void Crash() EXCLUDES(mu_);

  // While held, the watches hear of no change; on release they hear of
  // every one made meanwhile.
  void HoldWatchEvents(bool hold) EXCLUDES(mu_);

 private:
  struct Inode {
    uint64_t number = 0;
    std::string bytes;
    std::string synced;
    int64_t version = 0;  // bumped by every change, stands for the file times
  };
  class Writer;
  class Reader;
  class Watch;
  // What one watch has heard since its last Changes.
  struct Heard {
    explicit Heard(std::string d) : dir(std::move(d)) {}
    const std::string dir;
    Mutex mu;
    CondVar heardSome;  // names or lost set, or interrupted
    std::vector<std::string> names GUARDED_BY(mu);
    std::vector<std::string> held GUARDED_BY(mu);  // heard while events are held
    bool lost GUARDED_BY(mu) = false;
    bool interrupted GUARDED_BY(mu) = false;
  };

  Status callHook(FsOp op, const std::string& path) const EXCLUDES(mu_);
  bool dirExists(const std::string& dir) const REQUIRES(mu_);
  std::shared_ptr<Inode> find(const std::string& path) const REQUIRES(mu_);
  FileInfo infoOf(const Inode& inode) const;
  // Tells the watches of the directory of `clean` that its entry changed.
  void changedLocked(const std::string& clean) REQUIRES(mu_);

  mutable Mutex mu_;
  Hook hook_ GUARDED_BY(mu_);
  std::set<std::string> dirs_ GUARDED_BY(mu_);
  // Full clean path to file, as the directories hold them now and as they
  // held them when last synced.
  std::map<std::string, std::shared_ptr<Inode>> live_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Inode>> durable_ GUARDED_BY(mu_);
  uint64_t nextInode_ GUARDED_BY(mu_) = 1;
  std::vector<std::weak_ptr<Heard>> watches_ GUARDED_BY(mu_);
  bool holdEvents_ GUARDED_BY(mu_) = false;
};

// Holds the first operation `op` on a path ending in `suffix` until
// Release(): the test waits with WaitUntilReached(), looks at the store
// while the save stands still at that point, then lets it go on. Install
// its Hook() on a MemoryFileSystem. Later operations pass freely.
class Pause {
 public:
  Pause(FsOp op, std::string suffix) : op_(op), suffix_(std::move(suffix)) {}

  MemoryFileSystem::Hook Hook();
  // False when the save never got there within `limit` (it took another
  // path): the test fails instead of waiting for ever.
  bool WaitUntilReached(std::chrono::seconds limit = std::chrono::seconds(5)) EXCLUDES(mu_);
  void Release() EXCLUDES(mu_);

 private:
  const FsOp op_;
  const std::string suffix_;
  Mutex mu_;
  CondVar changed_;
  bool armed_ GUARDED_BY(mu_) = true;
  bool reached_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace kavo::testing

#endif  // KAVO_PLATFORM_FILES_TESTING_MEMORY_FILE_SYSTEM_H_
