#ifndef KAVO_PLATFORM_FILES_FILES_H_
#define KAVO_PLATFORM_FILES_FILES_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/files/file_system.h"

namespace kavo {

// The operating system's description of an errno value in the node's form:
// "no such file or directory", "permission denied".
std::string ErrnoText(int err);

// The largest data or block file the node reads: far above what a node
// writes, far below what would exhaust its memory.
inline constexpr uint64_t kMaxDataFileBytes = uint64_t{1} << 30;

// Replaces `path` with `contents` atomically and durably: the bytes go to a
// temporary file in the same directory (permission bits 0666 before the
// umask), which is fsynced, renamed over `path`, and the directory fsynced so
// the rename itself survives a crash. On a failure before the rename the
// previous file is untouched and the temporary file removed; when only the
// directory's sync fails ("sync" after the rename), the new file is in
// place but may not survive a crash. Failures read
// "open <path>: <cause>" (the temporary file could not be created), or
// "write", "sync" or "rename" in place of "open". Safe to call from several
// threads, also for the same path: each call has its own temporary file and
// the last rename wins. Goes through `fs`.
Status WriteFileAtomically(FileSystem& fs, const std::string& path, std::string_view contents);

// True for a name WriteFileAtomically gives its temporary files:
// "." + base name + ".tmp-" + process id + "-" + sequence number.
bool IsAtomicWriteTempName(std::string_view name);

// Tells whether a base name is one of the caller's own files.
using NameFilter = std::function<bool(std::string_view base)>;

// Removes the regular files in `dir` whose names are WriteFileAtomically's
// temporary names for a base name `ours` accepts: a write killed before its
// rename leaves one behind, and nothing ever reads it. Call only while no
// write into `dir` can be in flight (at start-up). Anything else in `dir`
// is left alone, an operator's file that merely looks like a temporary
// included. Returns the removed paths; a missing directory removes nothing.
// Fails with "open <dir>: <cause>" when the directory cannot be listed; a
// file that cannot be removed is skipped (the next start tries again).
Result<std::vector<std::string>> RemoveLeftoverTempFiles(FileSystem& fs, const std::string& dir,
                                                         const NameFilter& ours);

// The content of a regular file and the version of it that was read.
struct FileContents {
  std::string bytes;
  FileInfo info;  // as the file was when reading began
  // False when the file changed while it was read: the bytes may mix
  // versions, so they must not be kept as the content of `info`.
  bool stable = true;
};

// The whole content of `path` after following symbolic links; nullopt when
// the file does not exist. Fails with "open <path>: not a regular file" for
// a FIFO, device, socket or directory (none of them is opened), "read
// <path>: file too large" when it holds more than `maxBytes` (checked
// before reading), "open <path>: <cause>" or "read <path>: <cause>" for any
// other failure.
Result<std::optional<FileContents>> ReadWholeFile(FileSystem& fs, const std::string& path,
                                                  uint64_t maxBytes);

// ReadWholeFile's bytes.
Result<std::optional<std::string>> ReadFileIfExists(FileSystem& fs, const std::string& path,
                                                    uint64_t maxBytes = kMaxDataFileBytes);

// Creates `path` and its missing parents with permission bits 0755 (before
// the umask); an existing directory is fine. Fails with
// "mkdir <path>: <cause>" naming the first component that could not be made.
Status CreateDirectories(FileSystem& fs, const std::string& path);

// The lexically clean form of a slash-separated path: doubled slashes
// collapsed, "." removed, ".." resolved, no trailing slash ("" becomes ".").
std::string CleanFilePath(std::string_view path);

// `dir` and `name` joined by one "/" in clean form.
std::string JoinPath(std::string_view dir, std::string_view name);

// Told of one save: the seconds it took, encoding and fsyncs included, and
// whether it succeeded. The stores and the round loop report their saves
// through one; the node connects it to its metrics.
using SaveObserver = std::function<void(double seconds, bool ok)>;

// Runs `save` and tells `observer` (when set) how long it took and whether it
// succeeded.
template <class Save>
Status TimedSave(const SaveObserver& observer, Save&& save) {
  const auto start = std::chrono::steady_clock::now();
  Status saved = save();
  if (observer) {
    observer(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
             saved.has_value());
  }
  return saved;
}

}  // namespace kavo

#endif  // KAVO_PLATFORM_FILES_FILES_H_
