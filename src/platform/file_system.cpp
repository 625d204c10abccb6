/*
 * Implements the FileSystem interface on POSIX calls and turns a failed call's errno into an Error
 * value. Opened files are handed out as objects that own their descriptor and keep its offset,
 * while the file system object itself holds no state. For a durable replacement a caller creates a
 * new file, appends, syncs and closes it, renames it over the old name and then syncs the
 * directory. Opening for reading accepts regular files only, and reading is bounded by the
 * caller's limit.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/files.h"

namespace kavo {
namespace {

// Only ENOENT becomes kNotFound, so a caller can tell a missing file from other trouble by kind
// alone; EEXIST from CreateNew, for one, arrives as kIo.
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

  // A write may take fewer bytes than asked: if 4 of 10 go out, the loop continues with the
  // remaining 6. After an error, part of the data may already be in the file.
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
    // Gives up the descriptor before closing, even if close fails: the number may be reused at
    // once, and a second close in the destructor could hit another file.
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

  // Reads from the current offset to the end. A size equal to maxBytes is accepted; with a limit
  // of 100, a file that grows from 90 to 120 bytes meanwhile ends in EFBIG.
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

class Posix final : public FileSystem {
 public:
  Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path) override {
    // O_EXCL makes an existing name an error instead of opening that file. The umask narrows the
    // mode: 0666 under 022 gives 0644.
    int fd = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return FailErrno(errno);
    return std::make_unique<PosixWritableFile>(fd);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return FailErrno(errno);
    return {};
  }

  // Makes created, renamed or removed entries of the directory durable; syncing a file's own data
  // need not cover its name.
  Status SyncDir(const std::string& dir) override {
    int fd = OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FailErrno(errno);
    const int synced = ::fsync(fd);
    // Saved now because close may overwrite errno.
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
    // Owns the descriptor from here, so the early returns below close it.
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

  // Without followLinks a symbolic link is described itself, so both regular and directory are
  // false for it.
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
};

// Compared as (seconds, nanoseconds): a time far in the future must not
// overflow a count of nanoseconds.
bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Device and inode reveal a file replaced under the same name; size and times reveal a change in
// place. The change time also moves when a writer sets the modification time back.
bool FileInfo::SameVersion(const FileInfo& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         SameTime(modified, other.modified) && SameTime(changed, other.changed);
}

FileSystem& PosixFileSystem() {
  static Posix* fs = new Posix();  // never destroyed: used until the process ends
  return *fs;
}

}  // namespace kavo
