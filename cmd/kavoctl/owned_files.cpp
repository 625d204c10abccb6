#include "cmd/kavoctl/owned_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/files/files.h"

namespace kavo::ctl {

namespace {

std::string Parent(const std::string& path) {
  const std::string clean = CleanFilePath(path);
  const std::size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// Gives `path` the owner and group of `dir`; a no-op unless we are root.
Status AdoptOwner(const std::string& path, const std::string& dir) {
  if (::geteuid() != 0) return {};
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0)
    return Fail(ErrorKind::kIo, "chown " + path + ": " + ErrnoText(errno));
  struct stat f {};
  if (::lstat(path.c_str(), &f) != 0)
    return Fail(ErrorKind::kIo, "chown " + path + ": " + ErrnoText(errno));
  if (f.st_uid == d.st_uid && f.st_gid == d.st_gid) return {};
  if (::lchown(path.c_str(), d.st_uid, d.st_gid) != 0)
    return Fail(ErrorKind::kIo, "chown " + path + ": " + ErrnoText(errno));
  return {};
}

// Makes a change of owner durable, as the write that preceded it is.
Status SyncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorKind::kIo, "sync " + path + ": " + ErrnoText(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(ErrorKind::kIo, "sync " + path + ": " + ErrnoText(err));
  return {};
}

}  // namespace

Status CreateOwnedDirectories(const std::string& dir) {
  // The components that do not exist yet, outermost first.
  std::vector<std::string> missing;
  for (std::string p = CleanFilePath(dir); p != "/" && p != ".";) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.insert(missing.begin(), p);
    p = Parent(p);
  }
  if (auto st = CreateDirectories(dir); !st) return st;
  for (const std::string& p : missing) {
    if (auto st = AdoptOwner(p, Parent(p)); !st) return st;
  }
  return {};
}

Status WriteOwnedFile(const std::string& path, std::string_view contents) {
  const std::string dir = Parent(path);
  if (auto st = CreateOwnedDirectories(dir); !st) return st;
  if (auto st = WriteFileAtomically(path, contents); !st) return st;
  // The mode the node's own saves get under its unit's umask, whatever
  // kavoctl's umask is: root's usual 022 would leave the files
  // world-readable.
  if (::chmod(path.c_str(), kNodeFileMode) != 0)
    return Fail(ErrorKind::kIo, "chmod " + path + ": " + ErrnoText(errno));
  if (auto st = AdoptOwner(path, dir); !st) return st;
  return SyncPath(path);
}

}  // namespace kavo::ctl
