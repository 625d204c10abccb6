#include "cluster/apply_journal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cluster/fixed_width.h"
#include "platform/crypto/sha256.h"

namespace kavo::cluster {

namespace {

// The earlier form holds the bytes of every data file; the current one only
// which existed, their previous bytes being kept aside by rename.
constexpr std::string_view kCopiesMagic = "KAVOINT1";
constexpr std::string_view kIntentMagic = "KAVOINT2";

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error Corrupt(std::string_view file, std::string_view why) {
  return Error{ErrorKind::kCorrupt, fmt::format("erro ao ler {}: {}", file, why)};
}

}  // namespace

std::string KeptPath(const std::string& path, int64_t group) {
  return JoinPath(DirOf(path), fmt::format("{}{}.{}", kKeptPrefix, group, BaseName(path)));
}

std::string CreatedMarkPath(const std::string& path, int64_t group) {
  return JoinPath(DirOf(path), fmt::format("{}{}.{}", kCreatedPrefix, group, BaseName(path)));
}

namespace {

// Where an earlier version kept a replaced file: no group number.
std::string EarlierKeptPath(const std::string& path) {
  return JoinPath(DirOf(path), std::string(kKeptPrefix) + BaseName(path));
}

struct GroupName {
  int64_t group = 0;
  std::string_view base;
};

// "<prefix><group>.<base>", the group a decimal number; nullopt for any
// other name (an earlier form's "cluster.prev.<base>" among them).
std::optional<GroupName> ParseGroupName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  GroupName parsed;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), parsed.group);
  if (ec != std::errc() || end == name.data() || parsed.group <= 0) return std::nullopt;
  const std::string_view rest(end, name.data() + name.size());
  if (rest.size() < 2 || rest.front() != '.') return std::nullopt;
  parsed.base = rest.substr(1);
  return parsed;
}

}  // namespace

// The underlying file system, with the journal told of every rename before
// it happens: WriteFileAtomically replaces a file by renaming its new copy
// onto it, and that is the last moment its previous bytes can be kept.
class ApplyJournal::KeepingFileSystem final : public FileSystem {
 public:
  KeepingFileSystem(FileSystem& fs, ApplyJournal& journal) : fs_(fs), journal_(journal) {}

  Result<std::unique_ptr<WritableFile>> CreateNew(const std::string& path) override {
    return fs_.CreateNew(path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (Status kept = journal_.keepBeforeReplacing(to); !kept) return kept;
    return fs_.Rename(from, to);
  }
  Status SyncDir(const std::string& dir) override { return fs_.SyncDir(dir); }
  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    return fs_.OpenForRead(path);
  }
  Result<std::vector<std::string>> List(const std::string& dir) override { return fs_.List(dir); }
  Status Remove(const std::string& path) override { return fs_.Remove(path); }
  Result<FileInfo> Stat(const std::string& path, bool followLinks) override {
    return fs_.Stat(path, followLinks);
  }
  Status MakeDir(const std::string& path) override { return fs_.MakeDir(path); }
  Result<std::unique_ptr<DirWatch>> WatchDir(const std::string& dir) override {
    return fs_.WatchDir(dir);
  }

 private:
  FileSystem& fs_;
  ApplyJournal& journal_;
};

namespace {

std::vector<std::string> CleanPaths(std::vector<std::string> paths) {
  for (std::string& path : paths) path = CleanFilePath(path);
  return paths;
}

// Whether `path` exists, the entry itself (a link is not followed).
Result<bool> Exists(FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path, /*followLinks=*/false);
  if (info) return true;
  if (info.error().kind == ErrorKind::kNotFound) return false;
  return Fail(info.error().Wrap(fmt::format("stat {}: ", path)));
}

Status RemoveIfExists(FileSystem& fs, const std::string& path) {
  if (auto removed = fs.Remove(path); !removed && removed.error().kind != ErrorKind::kNotFound) {
    return Fail(removed.error().Wrap(fmt::format("remove {}: ", path)));
  }
  return {};
}

Status SyncDirs(FileSystem& fs, const std::set<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (auto synced = fs.SyncDir(dir); !synced) {
      return Fail(synced.error().Wrap(fmt::format("sync {}: ", dir)));
    }
  }
  return {};
}

// An earlier intent's last part: the names of the blocks its batch made.
// Nothing when the record ends before them.
std::optional<std::set<std::string>> ReadBlockNames(Cursor& c) {
  uint64_t count = 0;
  if (!c.U64(count)) return std::nullopt;
  std::set<std::string> names;
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view name;
    if (!c.Bytes(name)) return std::nullopt;
    names.emplace(name);
  }
  return names;
}

}  // namespace

ApplyJournal::ApplyJournal(FileSystem& fs, std::string dataDir, std::vector<std::string> dataFiles,
                           std::string blockDir, NameFilter isBlockFile)
    : fs_(fs),
      dataDir_(std::move(dataDir)),
      dataFiles_(CleanPaths(std::move(dataFiles))),
      blockDir_(CleanFilePath(blockDir)),
      isBlockFile_(std::move(isBlockFile)),
      indexPath_(JoinPath(dataDir_, kIndexFile)),
      intentPath_(JoinPath(dataDir_, kIntentFile)),
      files_(std::make_unique<KeepingFileSystem>(fs, *this)) {}

ApplyJournal::~ApplyJournal() = default;

FileSystem& ApplyJournal::Files() { return *files_; }

const std::string* ApplyJournal::dataFile(std::string_view base) const {
  auto known = std::find_if(dataFiles_.begin(), dataFiles_.end(),
                            [&](const std::string& f) { return BaseName(f) == base; });
  return known == dataFiles_.end() ? nullptr : &*known;
}

bool ApplyJournal::covers(const std::string& path) const {
  if (std::find(dataFiles_.begin(), dataFiles_.end(), path) != dataFiles_.end()) return true;
  return DirOf(path) == blockDir_ && isBlockFile_(BaseName(path));
}

kavo::Status ApplyJournal::keepBeforeReplacing(const std::string& path) {
  MutexLock lock(mu_);
  if (!open_) return {};
  const std::string clean = CleanFilePath(path);
  if (kept_.contains(clean) || created_.contains(clean) || !covers(clean)) return {};
  auto present = Exists(fs_, clean);
  if (!present) return Fail(present.error());
  if (*present) {
    if (auto renamed = fs_.Rename(clean, KeptPath(clean, group_)); !renamed) {
      return Fail(renamed.error().Wrap(fmt::format("rename {}: ", clean)));
    }
    // Durable before the file is replaced: a replacement that reached the
    // disk without it would leave nothing to put back.
    if (Status synced = SyncDirs(fs_, {DirOf(clean)}); !synced) return synced;
    kept_.insert(clean);
    return {};
  }
  // Likewise durable before the file appears: a file that reached the disk
  // without its mark would outlive the undoing of its group.
  const std::string mark = CreatedMarkPath(clean, group_);
  if (Status removed = RemoveIfExists(fs_, mark); !removed) return removed;
  auto created = fs_.CreateNew(mark);
  if (!created) return Fail(created.error().Wrap(fmt::format("open {}: ", mark)));
  if (auto closed = (*created)->Close(); !closed) {
    return Fail(closed.error().Wrap(fmt::format("write {}: ", mark)));
  }
  if (Status synced = SyncDirs(fs_, {DirOf(clean)}); !synced) return synced;
  created_.insert(clean);
  return {};
}

kavo::Status ApplyJournal::Begin(int64_t index) {
  MutexLock lock(mu_);
  if (index <= committed_) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("grupo {} não é posterior ao índice aplicado {}", index, committed_));
  }
  open_ = true;
  group_ = index;
  kept_.clear();
  created_.clear();
  return {};
}

kavo::Status ApplyJournal::Commit(int64_t index) {
  if (Status written = WriteFileAtomically(fs_, indexPath_, fmt::format("{}\n", index)); !written) {
    return written;
  }
  MutexLock lock(mu_);
  // Not needed any more, and unsynced: one a crash brings back carries a
  // group number at or below the index, and Recover drops it.
  for (const std::string& path : kept_) (void)fs_.Remove(KeptPath(path, group_));
  for (const std::string& path : created_) (void)fs_.Remove(CreatedMarkPath(path, group_));
  open_ = false;
  committed_ = std::max(committed_, index);
  kept_.clear();
  created_.clear();
  return {};
}

kavo::Status ApplyJournal::removeNewBlocks(const std::set<std::string>& before) {
  auto names = fs_.List(blockDir_);
  if (!names) return {};
  bool removedAny = false;
  for (const std::string& name : *names) {
    if (!isBlockFile_(name) || before.contains(name)) continue;
    const std::string path = JoinPath(blockDir_, name);
    if (auto removed = fs_.Remove(path); !removed) {
      return Fail(removed.error().Wrap(fmt::format("remove {}: ", path)));
    }
    removedAny = true;
  }
  if (!removedAny) return {};
  return SyncDirs(fs_, {blockDir_});
}

// An intent of the earlier form: every data file's bytes, written back.
kavo::Status ApplyJournal::restoreCopies(std::string_view intent) {
  Cursor c(intent);
  uint64_t index = 0;
  uint64_t files = 0;
  c.U64(index);
  if (!c.U64(files)) return Fail(Corrupt(kIntentFile, "registro truncado"));
  struct Saved {
    const std::string* path;
    bool present;
    std::string_view bytes;
  };
  std::vector<Saved> saved;
  for (uint64_t i = 0; i < files; ++i) {
    std::string_view base;
    uint64_t present = 0;
    std::string_view bytes;
    if (!c.Bytes(base) || !c.U64(present) || !c.Bytes(bytes)) {
      return Fail(Corrupt(kIntentFile, "registro truncado"));
    }
    // Resolved against the files the journal was given, never the record's
    // own text: the intent never steers a write to a path the node did not
    // configure.
    const std::string* known = dataFile(base);
    if (known == nullptr) {
      return Fail(Corrupt(kIntentFile, fmt::format("arquivo desconhecido {}", base)));
    }
    saved.push_back({known, present != 0, bytes});
  }
  auto blocks = ReadBlockNames(c);
  if (!blocks) return Fail(Corrupt(kIntentFile, "registro truncado"));
  if (!c.Done()) return Fail(Corrupt(kIntentFile, "bytes a mais"));
  std::set<std::string> removedIn;
  for (const Saved& s : saved) {
    if (s.present) {
      if (auto written = WriteFileAtomically(fs_, *s.path, s.bytes); !written) return written;
    } else {
      if (Status removed = RemoveIfExists(fs_, *s.path); !removed) return removed;
      removedIn.insert(DirOf(*s.path));
    }
  }
  if (Status removed = removeNewBlocks(*blocks); !removed) return removed;
  return SyncDirs(fs_, removedIn);
}

kavo::Status ApplyJournal::restoreKept(std::string_view intent) {
  Cursor c(intent);
  uint64_t index = 0;
  uint64_t files = 0;
  c.U64(index);
  if (!c.U64(files)) return Fail(Corrupt(kIntentFile, "registro truncado"));
  struct Before {
    const std::string* path;
    bool present;
  };
  std::vector<Before> before;
  for (uint64_t i = 0; i < files; ++i) {
    std::string_view base;
    uint64_t present = 0;
    if (!c.Bytes(base) || !c.U64(present)) return Fail(Corrupt(kIntentFile, "registro truncado"));
    const std::string* known = dataFile(base);
    if (known == nullptr) {
      return Fail(Corrupt(kIntentFile, fmt::format("arquivo desconhecido {}", base)));
    }
    before.push_back({known, present != 0});
  }
  auto blocks = ReadBlockNames(c);
  if (!blocks) return Fail(Corrupt(kIntentFile, "registro truncado"));
  if (!c.Done()) return Fail(Corrupt(kIntentFile, "bytes a mais"));
  std::set<std::string> changedIn;
  for (const Before& b : before) {
    // A kept file is the one the batch replaced; without one, a file that
    // existed was never replaced, and one that did not is the batch's.
    const std::string kept = EarlierKeptPath(*b.path);
    auto isKept = Exists(fs_, kept);
    if (!isKept) return Fail(isKept.error());
    if (*isKept) {
      if (auto renamed = fs_.Rename(kept, *b.path); !renamed) {
        return Fail(renamed.error().Wrap(fmt::format("rename {}: ", kept)));
      }
      changedIn.insert(DirOf(*b.path));
    } else if (!b.present) {
      if (Status removed = RemoveIfExists(fs_, *b.path); !removed) return removed;
      changedIn.insert(DirOf(*b.path));
    }
  }
  if (Status synced = SyncDirs(fs_, changedIn); !synced) return synced;
  return removeNewBlocks(*blocks);
}

kavo::Status ApplyJournal::recoverEarlierForm(int64_t applied) {
  auto intent = ReadFileIfExists(fs_, intentPath_);
  if (!intent) return Fail(intent.error().Wrap(fmt::format("erro ao ler {}: ", kIntentFile)));
  if (!intent->has_value()) return {};
  const std::string& bytes = **intent;
  const bool copies = bytes.starts_with(kCopiesMagic);
  if (bytes.size() < kIntentMagic.size() + 8 + 32 ||
      (!copies && !bytes.starts_with(kIntentMagic))) {
    return Fail(Corrupt(kIntentFile, "registro truncado"));
  }
  const std::string_view body(bytes.data(), bytes.size() - 32);
  const Sha256Digest digest = Sha256Of(body);
  if (std::memcmp(digest.data(), bytes.data() + body.size(), digest.size()) != 0) {
    return Fail(Corrupt(kIntentFile, "soma de verificação não confere"));
  }
  const std::string_view record = body.substr(kIntentMagic.size());
  Cursor c(record);
  uint64_t intentIndex = 0;
  c.U64(intentIndex);
  // An intent at or below the index belongs to a batch applied in full.
  if (static_cast<int64_t>(intentIndex) > applied) {
    if (Status restored = copies ? restoreCopies(record) : restoreKept(record); !restored) {
      return restored;
    }
  }
  // The restore is durable (each step syncs what it changed); only then
  // may the intent go. What it kept is stale either way, and nothing reads
  // that form without the intent.
  for (const std::string& path : dataFiles_) (void)fs_.Remove(EarlierKeptPath(path));
  if (Status removed = RemoveIfExists(fs_, intentPath_); !removed) return removed;
  return SyncDirs(fs_, {CleanFilePath(dataDir_)});
}

kavo::Status ApplyJournal::recoverGroup(int64_t applied) {
  std::set<std::string> dirs = {blockDir_};
  for (const std::string& path : dataFiles_) dirs.insert(DirOf(path));
  struct Found {
    std::string journal;  // the kept file or the mark
    std::string file;     // the file it stands for
  };
  std::vector<Found> toRestore, toRemove;
  std::vector<std::string> leftovers;
  for (const std::string& dir : dirs) {
    auto names = fs_.List(dir);
    if (!names) {
      if (names.error().kind == ErrorKind::kNotFound) continue;
      return Fail(names.error().Wrap(fmt::format("open {}: ", dir)));
    }
    for (const std::string& name : *names) {
      const auto kept = ParseGroupName(name, kKeptPrefix);
      const auto mark = kept ? std::nullopt : ParseGroupName(name, kCreatedPrefix);
      const GroupName* found = kept ? &*kept : mark ? &*mark : nullptr;
      if (found == nullptr) continue;
      // Resolved against the files the journal covers, never taken from a
      // name alone: no leftover steers a rename onto a file it should not.
      const std::string file = CleanFilePath(JoinPath(dir, found->base));
      if (!covers(file)) continue;
      const std::string journal = JoinPath(dir, name);
      if (found->group <= applied) {
        leftovers.push_back(journal);
      } else if (kept) {
        toRestore.push_back({journal, file});
      } else {
        toRemove.push_back({journal, file});
      }
    }
  }
  std::set<std::string> changedIn;
  for (const Found& f : toRestore) {
    if (auto renamed = fs_.Rename(f.journal, f.file); !renamed) {
      return Fail(renamed.error().Wrap(fmt::format("rename {}: ", f.journal)));
    }
    changedIn.insert(DirOf(f.file));
  }
  for (const Found& f : toRemove) {
    if (Status removed = RemoveIfExists(fs_, f.file); !removed) return removed;
    changedIn.insert(DirOf(f.file));
  }
  // The files are back before their marks go: a mark lost first would
  // leave a created file nothing removes.
  if (Status synced = SyncDirs(fs_, changedIn); !synced) return synced;
  for (const Found& f : toRemove) leftovers.push_back(f.journal);
  for (const std::string& path : leftovers) {
    if (Status removed = RemoveIfExists(fs_, path); !removed) return removed;
  }
  return {};
}

Result<int64_t> ApplyJournal::Recover() {
  int64_t applied = 0;
  auto index = ReadFileIfExists(fs_, indexPath_);
  if (!index) return Fail(index.error().Wrap(fmt::format("erro ao ler {}: ", kIndexFile)));
  if (index->has_value()) {
    const std::string& text = **index;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), applied);
    if (ec != std::errc() || applied < 0 ||
        std::string_view(end, text.data() + text.size()) != "\n") {
      return Fail(Corrupt(kIndexFile, "índice ilegível"));
    }
  }
  if (Status earlier = recoverEarlierForm(applied); !earlier) return Fail(earlier.error());
  if (Status undone = recoverGroup(applied); !undone) return Fail(undone.error());
  MutexLock lock(mu_);
  open_ = false;
  kept_.clear();
  created_.clear();
  committed_ = applied;
  return applied;
}

}  // namespace kavo::cluster
