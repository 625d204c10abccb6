#include "cluster/apply_journal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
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

std::string KeptPath(const std::string& path) {
  return JoinPath(DirOf(path), std::string(kKeptPrefix) + BaseName(path));
}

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

}  // namespace

ApplyJournal::ApplyJournal(FileSystem& fs, std::string dataDir, std::vector<std::string> dataFiles,
                           std::string blockDir, NameFilter isBlockFile)
    : fs_(fs),
      dataDir_(std::move(dataDir)),
      dataFiles_(CleanPaths(std::move(dataFiles))),
      blockDir_(std::move(blockDir)),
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

kavo::Status ApplyJournal::keepBeforeReplacing(const std::string& path) {
  MutexLock lock(mu_);
  if (!open_) return {};
  const std::string clean = CleanFilePath(path);
  if (kept_.contains(clean) ||
      std::find(dataFiles_.begin(), dataFiles_.end(), clean) == dataFiles_.end()) {
    return {};
  }
  auto present = Exists(fs_, clean);
  if (!present) return Fail(present.error());
  if (*present) {
    if (auto renamed = fs_.Rename(clean, KeptPath(clean)); !renamed) {
      return Fail(renamed.error().Wrap(fmt::format("rename {}: ", clean)));
    }
    // Durable before the file is replaced: a replacement that reached the
    // disk without it would leave nothing to put back.
    if (Status synced = SyncDirs(fs_, {DirOf(clean)}); !synced) return synced;
  }
  // A file absent at Begin is removed by Recover: nothing to keep.
  kept_.insert(clean);
  return {};
}

Result<std::vector<std::string>> ApplyJournal::blockFiles() {
  std::vector<std::string> blocks;
  if (auto names = fs_.List(blockDir_); names) {
    for (std::string& name : *names) {
      if (isBlockFile_(name)) blocks.push_back(std::move(name));
    }
  } else if (names.error().kind != ErrorKind::kNotFound) {
    return Fail(names.error().Wrap(fmt::format("open {}: ", blockDir_)));
  }
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

Result<std::string> ApplyJournal::encodeIntent(int64_t index) {
  std::string out(kIntentMagic);
  PutU64(out, static_cast<uint64_t>(index));
  PutU64(out, dataFiles_.size());
  for (const std::string& path : dataFiles_) {
    auto present = Exists(fs_, path);
    if (!present) return Fail(present.error());
    // The base name: the same directory spelled another way at the next
    // start still finds its files.
    const std::string base = BaseName(path);
    PutU64(out, base.size());
    out += base;
    PutU64(out, *present ? 1 : 0);
  }
  auto blocks = blockFiles();
  if (!blocks) return Fail(blocks.error());
  PutU64(out, blocks->size());
  for (const std::string& name : *blocks) {
    PutU64(out, name.size());
    out += name;
  }
  const Sha256Digest digest = Sha256Of(out);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

kavo::Status ApplyJournal::Begin(int64_t index) {
  {
    MutexLock lock(mu_);
    open_ = false;
    kept_.clear();
  }
  // What an earlier batch kept is stale now; it must be gone for good
  // before the intent says "put back what is kept". The intent's own save
  // syncs the data directory; any other is synced here.
  std::set<std::string> otherDirs;
  for (const std::string& path : dataFiles_) {
    if (Status removed = RemoveIfExists(fs_, KeptPath(path)); !removed) return removed;
    if (DirOf(path) != CleanFilePath(dataDir_)) otherDirs.insert(DirOf(path));
  }
  if (Status synced = SyncDirs(fs_, otherDirs); !synced) return synced;
  auto intent = encodeIntent(index);
  if (!intent) return Fail(intent.error());
  if (Status written = WriteFileAtomically(fs_, intentPath_, *intent); !written) return written;
  MutexLock lock(mu_);
  open_ = true;
  return {};
}

kavo::Status ApplyJournal::Commit(int64_t index) {
  if (Status written = WriteFileAtomically(fs_, indexPath_, fmt::format("{}\n", index)); !written) {
    return written;
  }
  MutexLock lock(mu_);
  // Not needed any more; a removal a crash undoes is redone by the next
  // Begin.
  for (const std::string& path : kept_) (void)fs_.Remove(KeptPath(path));
  open_ = false;
  kept_.clear();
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
  uint64_t blockCount = 0;
  if (!c.U64(blockCount)) return Fail(Corrupt(kIntentFile, "registro truncado"));
  std::set<std::string> blocks;
  for (uint64_t i = 0; i < blockCount; ++i) {
    std::string_view name;
    if (!c.Bytes(name)) return Fail(Corrupt(kIntentFile, "registro truncado"));
    blocks.emplace(name);
  }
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
  if (Status removed = removeNewBlocks(blocks); !removed) return removed;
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
  uint64_t blockCount = 0;
  if (!c.U64(blockCount)) return Fail(Corrupt(kIntentFile, "registro truncado"));
  std::set<std::string> blocks;
  for (uint64_t i = 0; i < blockCount; ++i) {
    std::string_view name;
    if (!c.Bytes(name)) return Fail(Corrupt(kIntentFile, "registro truncado"));
    blocks.emplace(name);
  }
  if (!c.Done()) return Fail(Corrupt(kIntentFile, "bytes a mais"));
  std::set<std::string> changedIn;
  for (const Before& b : before) {
    // A kept file is the one the batch replaced; without one, a file that
    // existed was never replaced, and one that did not is the batch's.
    const std::string kept = KeptPath(*b.path);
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
  return removeNewBlocks(blocks);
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
  auto intent = ReadFileIfExists(fs_, intentPath_);
  if (!intent) return Fail(intent.error().Wrap(fmt::format("erro ao ler {}: ", kIntentFile)));
  if (!intent->has_value()) return applied;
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
  if (static_cast<int64_t>(intentIndex) <= applied) return applied;
  if (Status restored = copies ? restoreCopies(record) : restoreKept(record); !restored) {
    return Fail(restored.error());
  }
  return applied;
}

}  // namespace kavo::cluster
