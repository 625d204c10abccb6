#ifndef KAVO_PLATFORM_FILES_DIRECTORY_LOCK_H_
#define KAVO_PLATFORM_FILES_DIRECTORY_LOCK_H_

// One writer per directory. A process that writes the files of a directory
// (kavod, kavoctl's init and data write) holds an exclusive flock(2) on the
// file kLockFileName inside it for as long as it writes; a second process
// that asks for the same directory is told who holds it instead of silently
// overwriting the first one's saves. The lock belongs to the open file, not
// to the process, so it ends when the holder closes it or dies, however it
// dies: a stale lock file left behind locks nothing. The holder writes its
// pid into the file so that others can name it.
//
// The operating system's files only: a lock between processes has no meaning
// in the in-memory file system of the tests. Not thread-safe per object; the
// functions may be called from any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kavo {

// Not a name the node saves, cleans up or reads as data: no leading dot, no
// temporary-file shape, no data or block file name.
inline constexpr std::string_view kLockFileName = "kavod.lock";

class DirectoryLock {
 public:
  // What TryAcquire found: the lock, or the process holding it.
  struct Attempt;

  // Takes the lock of `dir` without waiting, creating the lock file (mode
  // 0640 before the umask) when it is missing. The directory must exist. On
  // a directory the caller cannot write (read-only, another owner) an
  // existing lock file is locked all the same, only without the pid. Fails
  // with "open <dir>/kavod.lock: <cause>" when the lock file can be neither
  // created nor opened, and "lock <dir>/kavod.lock: <cause>" when flock
  // fails for another reason than a holder.
  static Result<Attempt> TryAcquire(const std::string& dir);

  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&& other) noexcept;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  // Releases the lock. The file stays: removing it would let a process that
  // has just opened it lock a file nobody else can find any more.
  ~DirectoryLock();

  const std::string& Path() const { return path_; }

 private:
  DirectoryLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

struct DirectoryLock::Attempt {
  std::optional<DirectoryLock> lock;  // set when taken
  // When not taken: the holder's pid as it wrote it, or 0 when it wrote none
  // (it cannot write the file, or it is between its lock and its write).
  pid_t holder = 0;
};

// The process holding the lock of `dir`, without taking it: nullopt when
// nobody holds it (or there is no lock file), otherwise the holder's pid (0
// when it wrote none). For a tool that must not write while a node runs.
// Fails with "open <dir>/kavod.lock: <cause>" when the lock file exists but
// cannot be opened (it is readable to the group of the node's user).
Result<std::optional<pid_t>> LockHolder(const std::string& dir);

}  // namespace kavo

#endif  // KAVO_PLATFORM_FILES_DIRECTORY_LOCK_H_
