#include "platform/files/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "platform/files/files.h"

namespace kavo {
namespace {

std::string LockPath(const std::string& dir) { return JoinPath(dir, kLockFileName); }

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FlockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The pid a holder wrote, 0 when the file holds none.
pid_t ReadHolder(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || pid <= 0 || end == buf + n || *end != '\n') return 0;
  return pid;
}

// Replaces the file's content with "<pid>\n" through a descriptor of its
// own, closed at once: the lock is held on a read-only one, so the holder
// keeps no file open for writing (a directory on a file system being
// remounted read-only is then not "busy"). Best effort: the lock holds
// whether or not the pid could be written.
void WriteHolder(const std::string& path) {
  const int fd = OpenRetrying(path, O_WRONLY);
  if (fd < 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    ssize_t n;
    do {
      n = ::pwrite(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(fd);
}

}  // namespace

Result<DirectoryLock::Attempt> DirectoryLock::TryAcquire(const std::string& dir) {
  std::string path = LockPath(dir);
  // Created if missing; a directory that refuses the new file may still
  // hold one, and a lock needs no write access: flock works on a descriptor
  // open for reading.
  if (int created = OpenRetrying(path, O_WRONLY | O_CREAT, 0640); created >= 0) ::close(created);
  int fd = OpenRetrying(path, O_RDONLY);
  if (fd < 0) return Fail(ErrorKind::kIo, "open " + path + ": " + ErrnoText(errno));
  if (FlockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail(ErrorKind::kIo, "lock " + path + ": " + ErrnoText(err));
    }
    Attempt held{.lock = std::nullopt, .holder = ReadHolder(fd)};
    ::close(fd);
    return held;
  }
  WriteHolder(path);
  return Attempt{.lock = DirectoryLock(std::move(path), fd), .holder = 0};
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock& DirectoryLock::operator=(DirectoryLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirectoryLock::~DirectoryLock() {
  // Closing the only descriptor of the open file releases its lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<pid_t>> LockHolder(const std::string& dir) {
  const std::string path = LockPath(dir);
  int fd = OpenRetrying(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<pid_t>();
    return Fail(ErrorKind::kIo, "open " + path + ": " + ErrnoText(errno));
  }
  std::optional<pid_t> holder;
  // A shared lock is refused exactly while someone holds the exclusive one;
  // taken, it is given back at once.
  if (FlockRetrying(fd, LOCK_SH | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail(ErrorKind::kIo, "lock " + path + ": " + ErrnoText(err));
    }
    holder = ReadHolder(fd);
  }
  ::close(fd);
  return holder;
}

}  // namespace kavo
