#include "platform/files/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "platform/files/files.h"

namespace kavo {
namespace {

std::unexpected<Error> FailErrno(int err) {
  return Fail(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo, ErrnoText(err));
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{.regular = S_ISREG(st.st_mode),
                  .directory = S_ISDIR(st.st_mode),
                  .device = st.st_dev,
                  .inode = st.st_ino,
                  .size = static_cast<uint64_t>(st.st_size),
                  .modified = st.st_mtim,
                  .changed = st.st_ctim};
}

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Status Append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return FailErrno(errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return FailErrno(errno);
    return {};
  }

  Status Close() override {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return FailErrno(errno);
    return {};
  }

 private:
  int fd_;
};

class PosixReadableFile final : public ReadableFile {
 public:
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  Result<FileInfo> Info() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FailErrno(errno);
    return InfoOf(st);
  }

  Result<std::string> ReadAll(uint64_t maxBytes) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return FailErrno(errno);
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return FailErrno(EFBIG);
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FailErrno(errno);
      }
      if (n == 0) return out;
      // A file that grows while it is read is bounded all the same.
      if (out.size() + static_cast<size_t>(n) > maxBytes) return FailErrno(EFBIG);
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  const int fd_;
};

// Everything that can change what an entry of the directory holds, and the
// directory itself going away.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
// After these the events no longer tell what changed.
constexpr uint32_t kLostMask =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::optional<std::pair<dev_t, ino_t>> DirectoryIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// An inotify watch on one directory, and the directory's identity when the
// watch began: a directory replaced under the same name raises no event
// on the watch, which follows the old one.
class PosixDirWatch final : public DirWatch {
 public:
  PosixDirWatch(int fd, int wake, std::string dir, std::pair<dev_t, ino_t> identity)
      : fd_(fd), wake_(wake), dir_(std::move(dir)), identity_(identity) {}
  ~PosixDirWatch() override {
    ::close(fd_);
    ::close(wake_);
  }

  void Wait(std::chrono::milliseconds timeout) override {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // An error (EINTR, say) returns early, which Wait allows.
    (void)::poll(fds, 2, static_cast<int>(timeout.count()));
  }

  bool Pending() override {
    // The bytes of events queued, lost-event notices included: cheaper to
    // ask than a poll. An error counts as pending; Changes then tells.
    int queued = 0;
    return ::ioctl(fd_, FIONREAD, &queued) != 0 || queued != 0;
  }

  void Interrupt() override {
    // The counter is never read: once non-zero it keeps every poll awake.
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  Result<std::vector<std::string>> Changes() override {
    std::vector<std::string> names;
    if (!drain(names) || DirectoryIdentity(dir_) != identity_) {
      return Fail(ErrorKind::kIo, "watch " + dir_ + ": changes lost");
    }
    return names;
  }

 private:
  // Reads every pending event; false when they may not tell everything.
  bool drain(std::vector<std::string>& names) {
    // Aligned as inotify_event, and room for at least one event with the
    // longest name.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      if (n == 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & kLostMask) return false;
        if (event->len == 0) continue;
        names.emplace_back(event->name, ::strnlen(event->name, event->len));
      }
    }
  }

  const int fd_;
  const int wake_;  // an eventfd, readable once Interrupt was called
  const std::string dir_;
  const std::pair<dev_t, ino_t> identity_;
};

class Posix final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path) override {
    int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return FailErrno(errno);
    return std::make_unique<PosixWritableFile>(fd);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return FailErrno(errno);
    return {};
  }

  Status SyncDir(const std::string& dir) override {
    int fd = OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FailErrno(errno);
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0) return FailErrno(err);
    return {};
  }

  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    // Looked at before opening: opening a FIFO would wait for a writer.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return FailErrno(errno);
    if (!S_ISREG(st.st_mode)) return Fail(ErrorKind::kIo, std::string(kNotRegularFile));
    // O_NONBLOCK: should the name be swapped for a FIFO after the stat, the
    // open still returns and the fstat below refuses it. A regular file
    // reads the same either way.
    int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FailErrno(errno);
    auto file = std::make_unique<PosixReadableFile>(fd);
    auto info = file->Info();
    if (!info) return Fail(info.error());
    if (!info->regular) return Fail(ErrorKind::kIo, std::string(kNotRegularFile));
    return std::unique_ptr<ReadableFile>(std::move(file));
  }

  Result<std::vector<std::string>> List(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return FailErrno(errno);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    return names;
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return FailErrno(errno);
    return {};
  }

  Result<FileInfo> Stat(const std::string& path, bool followLinks) override {
    struct stat st;
    if ((followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
      return FailErrno(errno);
    return InfoOf(st);
  }

  Status MakeDir(const std::string& path) override {
    if (::mkdir(path.c_str(), 0755) != 0) return FailErrno(errno);
    return {};
  }

  Result<std::unique_ptr<DirWatch>> WatchDir(const std::string& dir) override {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return FailErrno(errno);
    if (::inotify_add_watch(fd, dir.c_str(), kWatchMask) < 0) {
      const int err = errno;
      ::close(fd);
      return FailErrno(err);
    }
    // Taken after the watch is in place: should the directory be replaced
    // in between, the first Changes sees another identity and fails.
    auto identity = DirectoryIdentity(dir);
    if (!identity) {
      ::close(fd);
      return FailErrno(ENOENT);
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      const int err = errno;
      ::close(fd);
      return FailErrno(err);
    }
    return std::unique_ptr<DirWatch>(std::make_unique<PosixDirWatch>(fd, wake, dir, *identity));
  }
};

// Compared as (seconds, nanoseconds): a time far in the future must not
// overflow a count of nanoseconds.
bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileInfo::SameVersion(const FileInfo& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

FileSystem& PosixFileSystem() {
  static Posix* fs = new Posix();  // never destroyed: used until the process ends
  return *fs;
}

}  // namespace kavo
