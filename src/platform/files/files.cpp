#include "platform/files/files.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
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

}  // namespace

std::string ErrnoText(int err) {
  // strerror_r's GNU form may return a static string instead of filling buf.
  char buf[256];
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Status WriteFileAtomically(FileSystem& fs, const std::string& path, std::string_view contents) {
  static std::atomic<uint64_t> counter{0};
  auto [dir, base] = SplitDir(path);
  std::string tmp = (dir == "/" ? std::string("/") : dir + "/") + "." + base +
                    std::string(kTempMarker) + std::to_string(::getpid()) + "-" +
                    std::to_string(counter.fetch_add(1));

  auto failed = [&](std::string_view what, const Error& cause) -> Status {
    return Fail(ErrorKind::kIo, std::string(what) + " " + path + ": " + cause.text);
  };
  auto created = fs.CreateNew(tmp);
  if (!created) return failed("open", created.error());
  std::unique_ptr<WritableFile> file = *std::move(created);

  auto abandon = [&](std::string_view what, const Error& cause) -> Status {
    file.reset();
    (void)fs.Remove(tmp);
    return failed(what, cause);
  };
  if (auto written = file->Append(contents); !written) return abandon("write", written.error());
  // Without this the rename may reach the disk before the data does, and a
  // crash leaves an empty or partial file under the old name.
  if (auto synced = file->Sync(); !synced) return abandon("sync", synced.error());
  // The data was already synced; a failing close still means we cannot
  // trust the temporary file.
  if (auto closed = file->Close(); !closed) return abandon("write", closed.error());
  file.reset();
  if (auto renamed = fs.Rename(tmp, path); !renamed) {
    (void)fs.Remove(tmp);
    return failed("rename", renamed.error());
  }
  // Without this the rename may be lost on power failure even though the
  // data blocks are on disk.
  if (auto synced = fs.SyncDir(dir); !synced) return failed("sync", synced.error());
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

Result<std::vector<std::string>> RemoveLeftoverTempFiles(FileSystem& fs, const std::string& dir,
                                                         const NameFilter& ours) {
  std::vector<std::string> removed;
  auto names = fs.List(dir);
  if (!names) {
    if (names.error().kind == ErrorKind::kNotFound) return removed;
    return Fail(ErrorKind::kIo, "open " + dir + ": " + names.error().text);
  }
  for (const std::string& name : *names) {
    if (!IsAtomicWriteTempName(name)) continue;
    // The base name: between the leading dot and the last marker.
    const std::string_view base = std::string_view(name).substr(1, name.rfind(kTempMarker) - 1);
    if (!ours(base)) continue;
    std::string path = JoinPath(dir, name);
    // Not followed: a symbolic link or a directory of that name is not ours.
    auto info = fs.Stat(path, /*followLinks=*/false);
    if (!info || !info->regular) continue;
    if (fs.Remove(path)) removed.push_back(std::move(path));
  }
  return removed;
}

Result<std::optional<FileContents>> ReadWholeFile(FileSystem& fs, const std::string& path,
                                                  uint64_t maxBytes) {
  auto failed = [&](std::string_view what, const Error& cause) {
    return Fail(ErrorKind::kIo, std::string(what) + " " + path + ": " + cause.text);
  };
  auto opened = fs.OpenForRead(path);
  if (!opened) {
    if (opened.error().kind == ErrorKind::kNotFound) return std::optional<FileContents>();
    return failed("open", opened.error());
  }
  ReadableFile& file = **opened;
  FileContents out;
  auto before = file.Info();
  if (!before) return failed("read", before.error());
  out.info = *before;
  auto bytes = file.ReadAll(maxBytes);
  if (!bytes) return failed("read", bytes.error());
  out.bytes = *std::move(bytes);
  auto after = file.Info();
  out.stable = after && after->SameVersion(out.info);
  return std::optional<FileContents>(std::move(out));
}

Result<std::optional<std::string>> ReadFileIfExists(FileSystem& fs, const std::string& path,
                                                    uint64_t maxBytes) {
  auto contents = ReadWholeFile(fs, path, maxBytes);
  if (!contents) return Fail(contents.error());
  if (!contents->has_value()) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*contents)->bytes));
}

Status CreateDirectories(FileSystem& fs, const std::string& path) {
  std::string clean = CleanFilePath(path);
  // Walk every prefix ending at a slash, then the whole path.
  for (size_t pos = 1; pos <= clean.size(); ++pos) {
    if (pos != clean.size() && clean[pos] != '/') continue;
    std::string prefix = clean.substr(0, pos);
    if (prefix == "." || prefix == "..") continue;
    auto made = fs.MakeDir(prefix);
    if (made) continue;
    // An existing directory is fine; an existing file in the way is not one.
    auto info = fs.Stat(prefix, /*followLinks=*/true);
    if (info && info->directory) continue;
    const bool exists = made.error().text == ErrnoText(EEXIST);
    std::string cause = exists ? ErrnoText(ENOTDIR) : made.error().text;
    return Fail(ErrorKind::kIo, "mkdir " + prefix + ": " + cause);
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
