#include "cluster/apply_journal.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/crypto/sha256.h"

namespace kavo::cluster {

namespace {

constexpr std::string_view kIntentMagic = "KAVOINT1";

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads the intent's fields front to back; every read checks what is left,
// so a short or hostile record fails instead of reading past its end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool U64(uint64_t& v) {
    if (bytes_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(bytes_[i])} << (8 * i);
    bytes_.remove_prefix(8);
    return true;
  }
  bool Bytes(std::string_view& out) {
    uint64_t n = 0;
    if (!U64(n) || n > bytes_.size()) return false;
    out = bytes_.substr(0, n);
    bytes_.remove_prefix(n);
    return true;
  }
  bool Done() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error Corrupt(std::string_view file, std::string_view why) {
  return Error{ErrorKind::kCorrupt, fmt::format("erro ao ler {}: {}", file, why)};
}

}  // namespace

ApplyJournal::ApplyJournal(FileSystem& fs, std::string dataDir, std::vector<std::string> dataFiles,
                           std::string blockDir, NameFilter isBlockFile)
    : fs_(fs),
      dataDir_(std::move(dataDir)),
      dataFiles_(std::move(dataFiles)),
      blockDir_(std::move(blockDir)),
      isBlockFile_(std::move(isBlockFile)),
      indexPath_(JoinPath(dataDir_, kIndexFile)),
      intentPath_(JoinPath(dataDir_, kIntentFile)) {}

Result<std::string> ApplyJournal::encodeIntent(int64_t index) {
  std::string out(kIntentMagic);
  PutU64(out, static_cast<uint64_t>(index));
  PutU64(out, dataFiles_.size());
  for (const std::string& path : dataFiles_) {
    auto bytes = ReadFileIfExists(fs_, path);
    if (!bytes) return Fail(bytes.error());
    // The base name: the same directory spelled another way at the next
    // start still finds its files.
    const std::string base = BaseName(path);
    PutU64(out, base.size());
    out += base;
    PutU64(out, bytes->has_value() ? 1 : 0);
    const std::string& content = bytes->has_value() ? **bytes : std::string();
    PutU64(out, content.size());
    out += content;
  }
  std::vector<std::string> blocks;
  if (auto names = fs_.List(blockDir_); names) {
    for (std::string& name : *names) {
      if (isBlockFile_(name)) blocks.push_back(std::move(name));
    }
  } else if (names.error().kind != ErrorKind::kNotFound) {
    return Fail(names.error().Wrap(fmt::format("open {}: ", blockDir_)));
  }
  std::sort(blocks.begin(), blocks.end());
  PutU64(out, blocks.size());
  for (const std::string& name : blocks) {
    PutU64(out, name.size());
    out += name;
  }
  const Sha256Digest digest = Sha256Of(out);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

kavo::Status ApplyJournal::Begin(int64_t index) {
  auto intent = encodeIntent(index);
  if (!intent) return Fail(intent.error());
  return WriteFileAtomically(fs_, intentPath_, *intent);
}

kavo::Status ApplyJournal::Commit(int64_t index) {
  return WriteFileAtomically(fs_, indexPath_, fmt::format("{}\n", index));
}

kavo::Status ApplyJournal::restore(std::string_view intent) {
  Cursor c(intent);
  uint64_t index = 0;
  uint64_t files = 0;
  c.U64(index);
  if (!c.U64(files)) return Fail(Corrupt(kIntentFile, "registro truncado"));
  struct Saved {
    std::string path;
    bool present;
    std::string_view bytes;
  };
  std::vector<Saved> saved;
  for (uint64_t i = 0; i < files; ++i) {
    std::string_view path;
    uint64_t present = 0;
    std::string_view bytes;
    if (!c.Bytes(path) || !c.U64(present) || !c.Bytes(bytes)) {
      return Fail(Corrupt(kIntentFile, "registro truncado"));
    }
    saved.push_back({std::string(path), present != 0, bytes});
    // Resolved against the files the journal was given, never the record's
    // own text: the intent never steers a write to a path the node did not
    // configure.
    auto known = std::find_if(dataFiles_.begin(), dataFiles_.end(),
                              [&](const std::string& f) { return BaseName(f) == path; });
    if (known == dataFiles_.end()) {
      return Fail(Corrupt(kIntentFile, fmt::format("arquivo desconhecido {}", path)));
    }
    saved.back().path = *known;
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
  for (const Saved& s : saved) {
    if (s.present) {
      if (auto written = WriteFileAtomically(fs_, s.path, s.bytes); !written) return written;
    } else if (auto removed = fs_.Remove(s.path);
               !removed && removed.error().kind != ErrorKind::kNotFound) {
      return Fail(removed.error().Wrap(fmt::format("remove {}: ", s.path)));
    }
  }
  if (auto names = fs_.List(blockDir_); names) {
    bool removedAny = false;
    for (const std::string& name : *names) {
      if (!isBlockFile_(name) || blocks.contains(name)) continue;
      const std::string path = JoinPath(blockDir_, name);
      if (auto removed = fs_.Remove(path); !removed) {
        return Fail(removed.error().Wrap(fmt::format("remove {}: ", path)));
      }
      removedAny = true;
    }
    if (removedAny) {
      if (auto synced = fs_.SyncDir(blockDir_); !synced) {
        return Fail(synced.error().Wrap(fmt::format("sync {}: ", blockDir_)));
      }
    }
  }
  for (const Saved& s : saved) {
    if (s.present) continue;
    const size_t slash = s.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : s.path.substr(0, slash);
    if (auto synced = fs_.SyncDir(dir); !synced) {
      return Fail(synced.error().Wrap(fmt::format("sync {}: ", dir)));
    }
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
  auto intent = ReadFileIfExists(fs_, intentPath_);
  if (!intent) return Fail(intent.error().Wrap(fmt::format("erro ao ler {}: ", kIntentFile)));
  if (!intent->has_value()) return applied;
  const std::string& bytes = **intent;
  if (bytes.size() < kIntentMagic.size() + 8 + 32 || !bytes.starts_with(kIntentMagic)) {
    return Fail(Corrupt(kIntentFile, "registro truncado"));
  }
  const std::string_view body(bytes.data(), bytes.size() - 32);
  const Sha256Digest digest = Sha256Of(body);
  if (std::memcmp(digest.data(), bytes.data() + body.size(), digest.size()) != 0) {
    return Fail(Corrupt(kIntentFile, "soma de verificação não confere"));
  }
  Cursor c(body.substr(kIntentMagic.size()));
  uint64_t intentIndex = 0;
  c.U64(intentIndex);
  // An intent at or below the index belongs to an entry applied in full.
  if (static_cast<int64_t>(intentIndex) <= applied) return applied;
  if (auto restored = restore(body.substr(kIntentMagic.size())); !restored) {
    return Fail(restored.error());
  }
  return applied;
}

}  // namespace kavo::cluster
