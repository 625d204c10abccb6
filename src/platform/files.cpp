#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <vector>

namespace kavo {
namespace {

// The marker between a temporary file's base name and its unique suffix.
constexpr std::string_view kTempMarker = ".tmp-";

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits `path` into its directory and base name; the directory of a bare
// name is ".".
std::pair<std::string, std::string> SplitDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Writes all of `data`, retrying short writes and interruptions.
bool WriteAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string ErrnoText(int err) {
  // strerror_r's GNU form may return a static string instead of filling buf.
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status WriteFileAtomically(const std::string& path, std::string_view contents) {
  static std::atomic<uint64_t> counter{0};
  auto [dir, base] = SplitDir(path);
  std::string tmp = (dir == "/" ? std::string("/") : dir + "/") + "." + base +
                    std::string(kTempMarker) + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));

  int fd = OpenRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ErrorKind::kIo, "open " + path + ": " + ErrnoText(errno));

  auto abandon = [&](std::string what, int err) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(ErrorKind::kIo, what + " " + path + ": " + ErrnoText(err));
  };
  int err = 0;
  if (!WriteAll(fd, contents, &err)) return abandon("write", err);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    // The data was already synced; a failing close still means we cannot
    // trust the temporary file.
    err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrorKind::kIo, "write " + path + ": " + ErrnoText(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrorKind::kIo, "rename " + path + ": " + ErrnoText(err));
  }
  // Without this the rename may be lost on power failure even though the
  // data blocks are on disk.
  int dfd = OpenRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(ErrorKind::kIo, "sync " + path + ": " + ErrnoText(errno));
  if (::fsync(dfd) != 0) {
    err = errno;
    ::close(dfd);
    return Fail(ErrorKind::kIo, "sync " + path + ": " + ErrnoText(err));
  }
  ::close(dfd);
  return {};
}

bool IsAtomicWriteTempName(std::string_view name) {
  if (name.size() < 2 || name.front() != '.') return false;
  size_t marker = name.rfind(kTempMarker);
  // The base name between the dot and the marker is never empty.
  if (marker == std::string_view::npos || marker < 2) return false;
  std::string_view suffix = name.substr(marker + kTempMarker.size());
  size_t dash = suffix.find('-');
  if (dash == std::string_view::npos) return false;
  return AllDigits(suffix.substr(0, dash)) && AllDigits(suffix.substr(dash + 1));
}

Result<std::vector<std::string>> RemoveLeftoverTempFiles(const std::string& dir) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return removed;
    return Fail(ErrorKind::kIo, "open " + dir + ": " + ErrnoText(errno));
  }
  // Names are collected first: unlinking while readdir walks the directory
  // may make it skip or repeat entries.
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(d)) {
    if (IsAtomicWriteTempName(e->d_name)) candidates.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : candidates) {
    std::string path = JoinPath(dir, name);
    struct stat st;
    // lstat: a symbolic link or a directory of that name is not ours.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(std::move(path));
  }
  return removed;
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(ErrorKind::kIo, "open " + path + ": " + ErrnoText(errno));
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(ErrorKind::kIo, "read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Status CreateDirectories(const std::string& path) {
  std::string clean = CleanFilePath(path);
  // Walk every prefix ending at a slash, then the whole path.
  for (size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string prefix = clean.substr(0, pos);
    if (prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return Fail(ErrorKind::kIo, "mkdir " + prefix + ": " + ErrnoText(err));
  }
  return {};
}

std::string CleanFilePath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  std::string joined(dir);
  joined += '/';
  joined += name;
  if (dir.empty()) joined.erase(0, 1);
  return CleanFilePath(joined);
}

}  // namespace kavo
