/*
 * Keeps a file system in memory that can lose its unsynced state on demand. Two maps lead from
 * clean paths to shared inodes, one for what callers see and one for what a crash would keep, and
 * each inode likewise holds its current and its synced bytes. Syncing a file copies bytes within
 * the inode and syncing a directory copies names between the maps, so a newly created file
 * outlasts Crash only after both. File operations run the test's hook first, without the mutex,
 * and changes are then passed to the watches on the parent directory. Pause supplies a hook that
 * holds one chosen operation until the test lets it go.
 */
#include "platform/files/testing/memory_file_system.h"

#include <errno.h>

#include <utility>

#include "platform/files/files.h"

namespace kavo::testing {
namespace {

// Only ENOENT gets the kind that means "missing". Other causes share kIo and differ in their text.
std::unexpected<Error> FailErrno(int err) {
  return Fail(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo, ErrnoText(err));
}

// Expects a cleaned path: "/data/f" gives "/data", "/f" gives "/" and "f" gives ".". The root
// comes out as its own parent.
std::string ParentOf(const std::string& clean) {
  const size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

}  // namespace

// Holds the inode and not just the path, so writing goes on into the same file after a rename or
// removal, as with a POSIX descriptor. path_ stays the name the file was created under, and hooks
// and watches are told that one.
class MemoryFileSystem::Writer final : public WritableFile {
 public:
  Writer(MemoryFileSystem& fs, std::string path, std::shared_ptr<Inode> inode)
      : fs_(fs), path_(std::move(path)), inode_(std::move(inode)) {}

  Status Append(std::string_view data) override {
    if (auto hooked = fs_.callHook(FsOp::kAppend, path_); !hooked) return hooked;
    MutexLock lock(fs_.mu_);
    inode_->bytes.append(data);
    // infoOf derives the file times from the version, so this is what makes an append visible to a
    // caller comparing two FileInfo values.
    ++inode_->version;
    fs_.changedLocked(path_);
    return {};
  }

  Status Sync() override {
    if (auto hooked = fs_.callHook(FsOp::kSync, path_); !hooked) return hooked;
    MutexLock lock(fs_.mu_);
    // Makes the bytes durable but not the name; that takes a SyncDir on the parent.
    inode_->synced = inode_->bytes;
    return {};
  }

  // Closing syncs nothing: bytes appended after the last Sync are still lost at a crash.
  Status Close() override { return fs_.callHook(FsOp::kClose, path_); }

 private:
  MemoryFileSystem& fs_;
  const std::string path_;
  const std::shared_ptr<Inode> inode_;
};

// Reads the inode found at opening. A rename over the path leaves this reader on the old content,
// while appends to the same inode do show.
class MemoryFileSystem::Reader final : public ReadableFile {
 public:
  Reader(MemoryFileSystem& fs, std::string path, std::shared_ptr<Inode> inode)
      : fs_(fs), path_(std::move(path)), inode_(std::move(inode)) {}

  Result<FileInfo> Info() override {
    MutexLock lock(fs_.mu_);
    return fs_.infoOf(*inode_);
  }

  Result<std::string> ReadAll(uint64_t maxBytes) override {
    if (auto hooked = fs_.callHook(FsOp::kRead, path_); !hooked) return Fail(hooked.error());
    MutexLock lock(fs_.mu_);
    // A file over the limit is refused whole, not cut short; one of exactly maxBytes passes.
    if (inode_->bytes.size() > maxBytes) return FailErrno(EFBIG);
    return inode_->bytes;
  }

 private:
  MemoryFileSystem& fs_;
  const std::string path_;
  const std::shared_ptr<Inode> inode_;
};

// Shares its queue with the file system, which keeps only a weak reference, so destroying the
// watch is enough to end it.
class MemoryFileSystem::Watch final : public DirWatch {
 public:
  explicit Watch(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}

  Result<std::vector<std::string>> Changes() override {
    MutexLock lock(heard_->mu);
    // Checked before the names: once changes are lost the queue is incomplete, so names still in
    // it are not handed out.
    if (heard_->lost) return Fail(ErrorKind::kIo, "watch " + heard_->dir + ": changes lost");
    // Takes the names and empties the queue under one lock, so a change arriving meanwhile is
    // neither dropped nor delivered twice.
    return std::exchange(heard_->names, {});
  }

  void Wait(std::chrono::milliseconds timeout) override {
    // One fixed deadline, so repeated wake-ups cannot stretch the wait beyond the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(heard_->mu);
    // Returns at once if there is already something to tell. An interrupt sent before the wait
    // begins counts too, because its flag stays set.
    while (heard_->names.empty() && !heard_->lost && !heard_->interrupted) {
      if (!heard_->heardSome.WaitUntil(heard_->mu, deadline)) return;
    }
  }

  // An interrupt alone does not count: it ends a wait but is no change to report.
  bool Pending() override {
    MutexLock lock(heard_->mu);
    return !heard_->names.empty() || heard_->lost;
  }

  void Interrupt() override {
    MutexLock lock(heard_->mu);
    heard_->interrupted = true;
    heard_->heardSome.NotifyAll();
  }

 private:
  const std::shared_ptr<Heard> heard_;
};

MemoryFileSystem::MemoryFileSystem() {
  MutexLock lock(mu_);
  // The two places where ParentOf ends, for absolute and for relative paths. Without them no first
  // directory or file could be made.
  dirs_ = {"/", "."};
}

// The hook is copied under the mutex and run without it, so it may block or call back into the
// file system without a deadlock. It gets the cleaned path and can compare against one spelling.
Status MemoryFileSystem::callHook(FsOp op, const std::string& path) const {
  Hook hook;
  {
    MutexLock lock(mu_);
    hook = hook_;
  }
  if (!hook) return {};
  return hook(op, CleanFilePath(path));
}

void MemoryFileSystem::SetHook(Hook hook) {
  MutexLock lock(mu_);
  hook_ = std::move(hook);
}

// The caller holds mu_, and each watch's own mutex is taken inside it. That order has to be kept
// wherever both are needed.
void MemoryFileSystem::changedLocked(const std::string& clean) {
  const std::string dir = ParentOf(clean);
  // With no slash, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = clean.substr(clean.find_last_of('/') + 1);
  std::erase_if(watches_, [](const std::weak_ptr<Heard>& w) { return w.expired(); });
  for (const std::weak_ptr<Heard>& w : watches_) {
    auto heard = w.lock();
    // A watch can still be destroyed between the clean-up above and this lock, so the null check
    // is needed.
    if (!heard || heard->dir != dir) continue;
    MutexLock lock(heard->mu);
    if (holdEvents_) {
      heard->held.push_back(name);
    } else {
      heard->names.push_back(name);
      heard->heardSome.NotifyAll();
    }
  }
}

bool MemoryFileSystem::dirExists(const std::string& dir) const { return dirs_.contains(dir); }

// Expects a cleaned path and mu_ held; null when no file has that name.
std::shared_ptr<MemoryFileSystem::Inode> MemoryFileSystem::find(const std::string& path) const {
  auto it = live_.find(path);
  return it == live_.end() ? nullptr : it->second;
}

// The version stands in for both times, so each counted change gives a new time without depending
// on a clock.
FileInfo MemoryFileSystem::infoOf(const Inode& inode) const {
  return FileInfo{.regular = true,
                  .directory = false,
                  .device = 1,
                  .inode = static_cast<ino_t>(inode.number),
                  .size = inode.bytes.size(),
                  .modified = {.tv_sec = inode.version, .tv_nsec = 0},
                  .changed = {.tv_sec = inode.version, .tv_nsec = 0}};
}

Result<std::unique_ptr<WritableFile>> MemoryFileSystem::CreateNew(const std::string& path) {
  if (auto hooked = callHook(FsOp::kCreate, path); !hooked) return Fail(hooked.error());
  const std::string clean = CleanFilePath(path);
  MutexLock lock(mu_);
  if (!dirExists(ParentOf(clean))) return FailErrno(ENOENT);
  if (live_.contains(clean) || dirs_.contains(clean)) return FailErrno(EEXIST);
  auto inode = std::make_shared<Inode>();
  inode->number = nextInode_++;
  // Entered in the live map alone: until the parent is synced, a crash forgets the name.
  live_[clean] = inode;
  changedLocked(clean);
  return std::unique_ptr<WritableFile>(std::make_unique<Writer>(*this, clean, inode));
}

Status MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  if (auto hooked = callHook(FsOp::kRename, to); !hooked) return hooked;
  const std::string src = CleanFilePath(from);
  const std::string dst = CleanFilePath(to);
  MutexLock lock(mu_);
  auto inode = find(src);
  if (!inode) return FailErrno(ENOENT);
  if (!dirExists(ParentOf(dst))) return FailErrno(ENOENT);
  if (dirs_.contains(dst)) return FailErrno(EISDIR);
  // Erased before the insert, so renaming a path to itself keeps the file; the other way round
  // would delete it. A replaced inode lives on for open readers and in the durable map.
  live_.erase(src);
  live_[dst] = std::move(inode);
  changedLocked(src);
  changedLocked(dst);
  return {};
}

Status MemoryFileSystem::SyncDir(const std::string& dir) {
  if (auto hooked = callHook(FsOp::kSyncDir, dir); !hooked) return hooked;
  const std::string clean = CleanFilePath(dir);
  MutexLock lock(mu_);
  if (!dirExists(clean)) return FailErrno(ENOENT);
  // Old durable names go first, so that removals and renames become durable as well as creations.
  // A rename between two directories needs both synced.
  std::erase_if(durable_, [&](const auto& entry) { return ParentOf(entry.first) == clean; });
  for (const auto& [path, inode] : live_) {
    if (ParentOf(path) == clean) durable_[path] = inode;
  }
  return {};
}

Result<std::unique_ptr<ReadableFile>> MemoryFileSystem::OpenForRead(const std::string& path) {
  if (auto hooked = callHook(FsOp::kOpen, path); !hooked) return Fail(hooked.error());
  const std::string clean = CleanFilePath(path);
  MutexLock lock(mu_);
  if (dirs_.contains(clean)) return Fail(ErrorKind::kIo, std::string(kNotRegularFile));
  auto inode = find(clean);
  if (!inode) return FailErrno(ENOENT);
  return std::unique_ptr<ReadableFile>(std::make_unique<Reader>(*this, clean, std::move(inode)));
}

Result<std::vector<std::string>> MemoryFileSystem::List(const std::string& dir) {
  if (auto hooked = callHook(FsOp::kList, dir); !hooked) return Fail(hooked.error());
  const std::string clean = CleanFilePath(dir);
  MutexLock lock(mu_);
  if (!dirExists(clean)) return FailErrno(ENOENT);
  std::vector<std::string> names;
  auto nameIn = [&](const std::string& path) {
    // The root counts as its own parent and must not be listed inside itself.
    if (path != clean && ParentOf(path) == clean) {
      names.push_back(clean == "/" ? path.substr(1) : path.substr(clean.size() + 1));
    }
  };
  for (const auto& [path, inode] : live_) nameIn(path);
  for (const std::string& sub : dirs_) nameIn(sub);
  return names;
}

Status MemoryFileSystem::Remove(const std::string& path) {
  if (auto hooked = callHook(FsOp::kRemove, path); !hooked) return hooked;
  const std::string clean = CleanFilePath(path);
  MutexLock lock(mu_);
  // Only the live name goes. Until the directory is synced, a crash brings the file back.
  if (live_.erase(clean) == 0) return FailErrno(ENOENT);
  changedLocked(clean);
  return {};
}

Result<FileInfo> MemoryFileSystem::Stat(const std::string& path, bool) {
  if (auto hooked = callHook(FsOp::kStat, path); !hooked) return Fail(hooked.error());
  const std::string clean = CleanFilePath(path);
  MutexLock lock(mu_);
  if (dirs_.contains(clean)) return FileInfo{.directory = true};
  auto inode = find(clean);
  if (!inode) return FailErrno(ENOENT);
  return infoOf(*inode);
}

Status MemoryFileSystem::MakeDir(const std::string& path) {
  if (auto hooked = callHook(FsOp::kMakeDir, path); !hooked) return hooked;
  const std::string clean = CleanFilePath(path);
  MutexLock lock(mu_);
  if (dirs_.contains(clean) || live_.contains(clean)) return FailErrno(EEXIST);
  if (!dirExists(ParentOf(clean))) return FailErrno(ENOENT);
  // Directories have no durable counterpart: one survives a crash as soon as it is made.
  dirs_.insert(clean);
  changedLocked(clean);
  return {};
}

Result<std::unique_ptr<DirWatch>> MemoryFileSystem::WatchDir(const std::string& dir) {
  if (auto hooked = callHook(FsOp::kWatch, dir); !hooked) return Fail(hooked.error());
  const std::string clean = CleanFilePath(dir);
  MutexLock lock(mu_);
  if (!dirExists(clean)) return FailErrno(ENOENT);
  auto heard = std::make_shared<Heard>(clean);
  watches_.push_back(heard);
  return std::unique_ptr<DirWatch>(std::make_unique<Watch>(std::move(heard)));
}

// Sets up a file without running the hook, with bytes and name durable at once. It puts in a new
// inode, so a reader opened earlier keeps the old content.
void MemoryFileSystem::Put(const std::string& path, std::string bytes) {
  const std::string clean = CleanFilePath(path);
  MutexLock lock(mu_);
  auto inode = std::make_shared<Inode>();
  inode->number = nextInode_++;
  inode->bytes = std::move(bytes);
  inode->synced = inode->bytes;
  live_[clean] = inode;
  durable_[clean] = std::move(inode);
  changedLocked(clean);
}

// The bytes as a reader would see them now, synced or not.
std::optional<std::string> MemoryFileSystem::Contents(const std::string& path) const {
  MutexLock lock(mu_);
  auto inode = find(CleanFilePath(path));
  if (!inode) return std::nullopt;
  return inode->bytes;
}

std::set<std::string> MemoryFileSystem::Files() const {
  MutexLock lock(mu_);
  std::set<std::string> paths;
  for (const auto& [path, inode] : live_) paths.insert(path);
  return paths;
}

void MemoryFileSystem::Crash() {
  MutexLock lock(mu_);
  // Names that were not synced vanish, and those removed or renamed without a sync return.
  live_ = durable_;
  for (auto& [path, inode] : live_) {
    inode->bytes = inode->synced;
    // Moved forward and not back, so a file whose bytes were rolled back is not taken for the one
    // seen earlier under the same times.
    ++inode->version;
  }
  for (const std::weak_ptr<Heard>& w : watches_) {
    if (auto heard = w.lock()) {
      MutexLock watchLock(heard->mu);
      heard->lost = true;
      heard->heardSome.NotifyAll();
    }
  }
}

void MemoryFileSystem::HoldWatchEvents(bool hold) {
  MutexLock lock(mu_);
  holdEvents_ = hold;
  if (hold) return;
  for (const std::weak_ptr<Heard>& w : watches_) {
    if (auto heard = w.lock()) {
      MutexLock watchLock(heard->mu);
      // Held names join the queue behind those already there, in the order they happened. mu_ is
      // held throughout, so no newer change can slip in between.
      for (std::string& name : heard->held) heard->names.push_back(std::move(name));
      heard->held.clear();
      heard->heardSome.NotifyAll();
    }
  }
}

// The returned function keeps a pointer to this Pause, which must outlive its use as a hook.
MemoryFileSystem::Hook Pause::Hook() {
  return [this](FsOp op, const std::string& path) -> Status {
    if (op != op_ || !std::string_view(path).ends_with(suffix_)) return {};
    MutexLock lock(mu_);
    if (!armed_) return {};
    // Disarmed before blocking, so it stops one operation only and later matches pass straight
    // through.
    armed_ = false;
    reached_ = true;
    changed_.NotifyAll();
    // The wait gives up mu_ while it blocks, which lets WaitUntilReached and Release get in from
    // other threads.
    changed_.Wait(mu_, [this] {
      mu_.AssertHeld();
      return released_;
    });
    return {};
  };
}

bool Pause::WaitUntilReached(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(mu_);
  while (!reached_) {
    // The flag is looked at once more after a timeout: an operation that arrived right at the
    // deadline still counts as reached.
    if (!changed_.WaitUntil(mu_, deadline) && !reached_) return false;
  }
  return true;
}

void Pause::Release() {
  MutexLock lock(mu_);
  // Stays set, so a release that comes before the operation lets it through without stopping.
  released_ = true;
  changed_.NotifyAll();
}

}  // namespace kavo::testing
