#ifndef KAVO_PLATFORM_FILES_FILE_SYSTEM_H_
#define KAVO_PLATFORM_FILES_FILE_SYSTEM_H_

// The file-system operations the node's files go through: create, write,
// sync, rename, sync a directory, read, list, remove, stat, make a directory
// and watch one. The node hands one FileSystem to every store, the account
// state, the block store and its history; nothing of the node reaches a
// file any other way. PosixFileSystem() is the operating system's, and
// tests pass one that remembers what was synced and can lose the rest
// (platform/files/testing/memory_file_system.h).
//
// Every failure is a value of kind kIo (kNotFound for a missing file or
// directory) whose text is the cause alone, e.g. "no such file or
// directory"; the callers put the operation and the path in front. An
// implementation must be safe for concurrent use.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace kavo {

// The cause of a special file being refused where a data file is expected.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// What stat tells of one file, enough to see whether it changed.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  dev_t device = 0;
  ino_t inode = 0;
  uint64_t size = 0;
  timespec modified{};
  timespec changed{};
  // Equal when nobody wrote, replaced or touched the file in between.
  bool SameVersion(const FileInfo& other) const;
};

// One file being written, created by FileSystem::CreateNew. Closed by Close
// or, if never closed, by the destructor.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(std::string_view data) = 0;
  // Makes the bytes written so far durable.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// One regular file open for reading, from FileSystem::OpenForRead.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The file as it is now.
  virtual Result<FileInfo> Info() = 0;
  // Everything from the current position to the end; fails with "file too
  // large" once more than `maxBytes` would be read.
  virtual Result<std::string> ReadAll(uint64_t maxBytes) = 0;
};

// Tells which entries of one directory changed, from FileSystem::WatchDir.
class DirWatch {
 public:
  virtual ~DirWatch() = default;
  // The names of the entries created, written, touched, renamed or removed
  // since the watch began or since the last call, without waiting; a name
  // may come more than once. Fails when the watch may have missed a change
  // (events lost, the directory itself removed, renamed or replaced): the
  // caller then reads the directory afresh under a new watch.
  virtual Result<std::vector<std::string>> Changes() = 0;
  // Whether Changes may have something to tell now (changes pending, or the
  // watch broken), found without waiting and without taking anything in:
  // one cheap look, for a caller that must not answer past a change already
  // made. Safe from any thread, during a Wait or a Changes too.
  virtual bool Pending() = 0;
  // Returns once Changes may have something to tell (changes pending, or
  // the watch broken), once Interrupt was called, or after `timeout`;
  // it may also return early for no reason. Called by one thread at a time.
  virtual void Wait(std::chrono::milliseconds timeout) = 0;
  // Makes the Wait in progress, and every later one, return at once. Safe
  // from any thread, during a Wait too.
  virtual void Interrupt() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // A new, empty file (permission bits 0666 before the umask); fails when
  // `path` already exists.
  virtual Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path) = 0;
  // Replaces `to` with `from` in one step.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // Makes the entries of `dir` (created, renamed, removed) durable.
  virtual Status SyncDir(const std::string& dir) = 0;
  // Opens `path` after following symbolic links. Fails with kNotFound when
  // it does not exist and with kNotRegularFile for a FIFO, device, socket or
  // directory, which is never opened (a FIFO would block the open).
  virtual Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) = 0;
  // The names in `dir`, "." and ".." left out, in no promised order.
  virtual Result<std::vector<std::string>> List(const std::string& dir) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // `followLinks` false describes a symbolic link itself.
  virtual Result<FileInfo> Stat(const std::string& path, bool followLinks) = 0;
  // Creates one directory (0755 before the umask); an existing one is an
  // error whose text is "file exists".
  virtual Status MakeDir(const std::string& path) = 0;
  // Starts telling the changes of the entries of `dir`. Fails where the
  // directory cannot be watched (missing, or no watches left); the caller
  // then reads the directory each time it needs it.
  virtual Result<std::unique_ptr<DirWatch>> WatchDir(const std::string& dir) = 0;
};

// The operating system's file system; lives for the whole process.
FileSystem& PosixFileSystem();

}  // namespace kavo

#endif  // KAVO_PLATFORM_FILES_FILE_SYSTEM_H_
