#include "cmd/kavoctl/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "platform/files/files.h"

namespace kavo::ctl {
namespace {

constexpr std::string_view kKeyExt = ".pem";
constexpr std::string_view kSequenceExt = ".seq";

std::unexpected<Error> IoError(std::string_view what, const std::string& path, int err) {
  return Fail(ErrorKind::kIo, std::string(what) + " " + path + ": " + ErrnoText(err));
}

// Creates `dir` and its parents; the last one only its owner may enter.
Status MakePrivateDir(const std::string& dir) {
  if (auto made = CreateDirectories(PosixFileSystem(), dir); !made) return made;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return IoError("stat", dir, errno);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return IoError("chmod", dir, errno);
  }
  return {};
}

// Writes `bytes` to the new file `path` (never an existing one), readable
// by its owner only, synced with its directory entry.
Status WriteNewPrivateFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return IoError("open", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return IoError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return IoError("sync", path, err);
  }
  ::close(fd);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto synced = PosixFileSystem().SyncDir(dir); !synced) return synced;
  return {};
}

}  // namespace

std::string DefaultKeysDir() {
  if (const char* env = std::getenv("KAVOCTL_KEYS"); env != nullptr && *env != '\0') return env;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return JoinPath(xdg, "kavo/keys");
  }
  const char* home = std::getenv("HOME");
  return JoinPath(home != nullptr && *home != '\0' ? home : ".", ".config/kavo/keys");
}

bool IsKeyName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::string KeyStore::path(const std::string& name, std::string_view ext) const {
  return JoinPath(dir_, name + std::string(ext));
}

Result<KeyInfo> KeyStore::Create(const std::string& name) const {
  if (!IsKeyName(name)) {
    return Fail(ErrorKind::kInvalidInput,
                "bad key name \"" + name + "\": use 1 to 64 letters, digits, '.', '_' or '-'");
  }
  if (auto made = MakePrivateDir(dir_); !made) return Fail(made.error());
  auto key = auth::PrivateKey::Generate();
  if (!key) return Fail(key.error());
  auto pem = key->ToPem();
  if (!pem) return Fail(pem.error());
  const std::string file = path(name, kKeyExt);
  if (auto written = WriteNewPrivateFile(file, *pem); !written) {
    if (std::filesystem::exists(file)) {
      return Fail(ErrorKind::kInvalidInput, "a key named " + name + " already exists in " + dir_);
    }
    return Fail(written.error());
  }
  return KeyInfo{name, key->Address()};
}

Result<auth::PrivateKey> KeyStore::Load(const std::string& name) const {
  if (!IsKeyName(name)) return Fail(ErrorKind::kInvalidInput, "bad key name \"" + name + "\"");
  const std::string file = path(name, kKeyExt);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Fail(ErrorKind::kInvalidInput,
                  "no key " + name + " in " + dir_ + " (kavoctl keys new " + name + ")");
    }
    return IoError("stat", file, errno);
  }
  // ssh's rule: a private key others can read is no longer private.
  if ((st.st_mode & 077) != 0) {
    return Fail(ErrorKind::kInvalidInput,
                file + " may be read by others; chmod 600 it (or make a new key)");
  }
  auto pem = ReadFileIfExists(PosixFileSystem(), file);
  if (!pem) return Fail(pem.error());
  if (!*pem) return Fail(ErrorKind::kInvalidInput, "no key " + name + " in " + dir_);
  auto key = auth::PrivateKey::FromPem(**pem);
  if (!key) return Fail(ErrorKind::kInvalidInput, file + ": " + key.error().text);
  return key;
}

Result<std::vector<KeyInfo>> KeyStore::List() const {
  std::vector<KeyInfo> keys;
  auto names = PosixFileSystem().List(dir_);
  if (!names) {
    if (names.error().kind == ErrorKind::kNotFound) return keys;
    return Fail(names.error().Wrap("open " + dir_ + ": "));
  }
  std::sort(names->begin(), names->end());
  for (const std::string& file : *names) {
    if (!file.ends_with(kKeyExt)) continue;
    const std::string name = file.substr(0, file.size() - kKeyExt.size());
    if (!IsKeyName(name)) continue;
    auto key = Load(name);
    if (!key) return Fail(key.error());
    keys.push_back({name, key->Address()});
  }
  return keys;
}

Result<std::optional<uint64_t>> KeyStore::LastSequence(const std::string& name) const {
  auto text = ReadFileIfExists(PosixFileSystem(), path(name, kSequenceExt));
  if (!text) return Fail(text.error());
  if (!*text) return std::optional<uint64_t>();
  std::string_view digits = **text;
  while (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Fail(ErrorKind::kInvalidInput, path(name, kSequenceExt) + ": not a sequence number");
  }
  return std::optional<uint64_t>(value);
}

Status KeyStore::SetLastSequence(const std::string& name, uint64_t sequence) const {
  return WriteFileAtomically(PosixFileSystem(), path(name, kSequenceExt),
                             std::to_string(sequence) + "\n");
}

}  // namespace kavo::ctl
