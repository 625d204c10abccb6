/*
 * Packs a replica's files into one byte image, stores it in etcd, and puts such an image back on
 * disk. On the way out AfterApplied decides when, and SnapshotAndCompact runs Take, publish,
 * deleteOtherImages and compact in that order between lock and unlock. On the way in
 * InstallNewerSnapshot runs Read, Fetch and Install, which decodes the image and swaps the files
 * through the journal. The lock's mod revision is handed from step to step, so that a step can
 * notice that the lock has changed hands.
 */
#include "cluster/snapshot.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cluster/fixed_width.h"
#include "platform/base/log.h"
#include "platform/crypto/sha256.h"

namespace kavo::cluster {

namespace {

constexpr std::string_view kImageMagic = "KAVOSNP1";
// An image this large is refused before it is read: what a hostile or
// broken pointer claims never decides what we hold.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;
// etcd takes at most 128 operations in one transaction by default.
constexpr int64_t kDeletePage = 128;
// Chunks read per request: bounded answers, few round trips.
constexpr int64_t kChunkPage = 8;

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error BadImage(std::string_view why) {
  return Error{ErrorKind::kCorrupt, fmt::format("snapshot ilegível: {}", why)};
}

// The whole text must be one non-negative number: "12x" stops short of the end, "-1" is negative
// and a value past INT64_MAX sets ec, so all three fail. DecodeManifest can therefore cast the
// result to uint64_t without loss.
Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Fail(ErrorKind::kCorrupt, fmt::format("número ilegível: {}", text));
  }
  return v;
}

// A 4-byte name with 10 bytes of content takes 8 + 4 + 8 + 10 = 30 bytes. Decode reads the two
// runs back in this order.
void AppendFile(std::string& out, const std::string& name, std::string_view bytes) {
  PutU64(out, name.size());
  out += name;
  PutU64(out, bytes.size());
  out += bytes;
}

}  // namespace

// DecodeManifest splits this at spaces and refuses an id with a slash, so the id, and with it the
// replica id inside it, may hold neither.
std::string EncodeManifest(const SnapshotManifest& m) {
  return fmt::format("{} {} {} {} {}", m.index, m.id, m.chunks, m.bytes, m.sha256);
}

Result<SnapshotManifest> DecodeManifest(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty() && fields.size() < 6) {
    const size_t space = text.find(' ');
    fields.push_back(text.substr(0, space));
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  }
  if (fields.size() != 5) return Fail(BadImage("ponteiro com campos a mais ou a menos"));
  auto index = ParseInt(fields[0]);
  auto chunks = ParseInt(fields[2]);
  auto bytes = ParseInt(fields[3]);
  if (!index || !chunks || !bytes) return Fail(BadImage("ponteiro com número ilegível"));
  const bool hex =
      fields[4].size() == 64 && std::all_of(fields[4].begin(), fields[4].end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (fields[1].empty() || fields[1].find('/') != std::string_view::npos || !hex) {
    return Fail(BadImage("ponteiro ilegível"));
  }
  return SnapshotManifest{.index = *index,
                          .id = std::string(fields[1]),
                          .chunks = static_cast<uint64_t>(*chunks),
                          .bytes = static_cast<uint64_t>(*bytes),
                          .sha256 = std::string(fields[4])};
}

// The keys are built from options_, since the parameter has been moved from by then. This relies
// on options_ being declared before them in the class, as genesisKey_ relies on logPrefix_. With
// the name "kavo" the genesis key is "/kavo/log/genesis".
Snapshots::Snapshots(EtcdClient& client, FileSystem& fs, ApplyJournal& journal, Options options)
    : client_(client),
      fs_(fs),
      journal_(journal),
      options_(std::move(options)),
      pointerKey_("/" + options_.clusterName + "/snapshot/pointer"),
      floorKey_("/" + options_.clusterName + "/snapshot/floor"),
      lockKey_("/" + options_.clusterName + "/snapshot/lock"),
      chunksPrefix_("/" + options_.clusterName + "/snapshot/data/"),
      logPrefix_("/" + options_.clusterName + "/log/"),
      genesisKey_(logPrefix_ + "genesis") {}

// The image is the magic, the index, the number of data files and those files, then the number of
// block files and those files. No entry may change the files meanwhile, or the image would mix two
// indexes.
Result<std::string> Snapshots::Take(int64_t index) {
  std::string out(kImageMagic);
  PutU64(out, static_cast<uint64_t>(index));
  std::vector<std::pair<std::string, std::string>> data;
  for (const std::string& path : options_.dataFiles) {
    auto bytes = ReadFileIfExists(fs_, path);
    if (!bytes) return Fail(bytes.error());
    // A data file that does not exist is left out rather than stored empty, which tells
    // replaceFiles to remove it on the replica that installs the image.
    if (bytes->has_value()) data.emplace_back(BaseName(path), std::move(**bytes));
  }
  PutU64(out, data.size());
  for (const auto& [name, bytes] : data) AppendFile(out, name, bytes);
  std::vector<std::string> blocks;
  if (auto names = fs_.List(options_.blockDir); names) {
    for (std::string& name : *names) {
      if (options_.isBlockFile(name)) blocks.push_back(std::move(name));
    }
  } else if (names.error().kind != ErrorKind::kNotFound) {
    return Fail(names.error().Wrap(fmt::format("open {}: ", options_.blockDir)));
  }
  // Sorted, the same block files give the same image whatever order the listing had.
  std::sort(blocks.begin(), blocks.end());
  PutU64(out, blocks.size());
  for (const std::string& name : blocks) {
    auto bytes = ReadFileIfExists(fs_, JoinPath(options_.blockDir, name));
    if (!bytes) return Fail(bytes.error());
    AppendFile(out, name, bytes->value_or(std::string()));
  }
  return out;
}

Result<SnapshotImage> Snapshots::Decode(std::string_view image) const {
  if (!image.starts_with(kImageMagic)) return Fail(BadImage("assinatura"));
  Cursor c(image.substr(kImageMagic.size()));
  SnapshotImage out;
  uint64_t index = 0;
  // An index above INT64_MAX would turn negative in the cast below.
  if (!c.U64(index) || index > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(BadImage("registro truncado"));
  }
  out.index = static_cast<int64_t>(index);
  // Shared by the two calls of `files`, so a name may not appear both as a data file and as a
  // block file.
  std::set<std::string> seen;
  auto files = [&](auto&& accept,
                   std::vector<std::pair<std::string, std::string>>& into) -> Status {
    // With 40 bytes left, at most 40 / 16 = 2 files are accepted, which bounds the loop before it
    // starts.
    uint64_t n = 0;
    // Each file takes at least its two lengths: a count the image cannot
    // hold is refused before anything is made for it.
    if (!c.U64(n) || n > c.Left() / 16) return Fail(BadImage("registro truncado"));
    for (uint64_t i = 0; i < n; ++i) {
      std::string_view name;
      std::string_view bytes;
      if (!c.Bytes(name) || !c.Bytes(bytes)) return Fail(BadImage("registro truncado"));
      // Only names this replica keeps, and never a path: the image never
      // steers a write outside the node's directories.
      if (name.empty() || name.find('/') != std::string_view::npos || !accept(name) ||
          !seen.emplace(name).second) {
        return Fail(BadImage(fmt::format("arquivo inesperado {}", name)));
      }
      into.emplace_back(std::string(name), std::string(bytes));
    }
    return {};
  };
  auto isData = [this](std::string_view name) {
    return std::any_of(options_.dataFiles.begin(), options_.dataFiles.end(),
                       [&](const std::string& f) { return BaseName(f) == name; });
  };
  if (Status read = files(isData, out.dataFiles); !read) return Fail(read.error());
  if (Status read = files(options_.isBlockFile, out.blockFiles); !read) return Fail(read.error());
  if (c.Left() != 0) return Fail(BadImage("bytes a mais"));
  return out;
}

// Decodes first, so a bad image leaves the journal and the files alone. From a successful Begin
// on, a failure to replace or to commit leads to Recover, and newestIndex_ moves up after Commit
// has succeeded.
kavo::Status Snapshots::Install(std::string_view image) {
  if (unsafe_) {
    return Fail(ErrorKind::kIo, "uma instalação anterior não foi desfeita: reinicie a réplica");
  }
  auto decoded = Decode(image);
  if (!decoded) return Fail(decoded.error());
  log::Printf("📥 Instalando o snapshot do cluster da revisão {} ({} bytes)", decoded->index,
              image.size());
  if (Status begun = journal_.Begin(decoded->index); !begun) return begun;
  Status replaced = replaceFiles(*decoded);
  if (replaced) replaced = journal_.Commit(decoded->index);
  if (!replaced) {
    // Undone now: a later try's Begin would take the half-replaced files
    // for the ones to put back.
    if (auto undone = journal_.Recover(); !undone) {
      unsafe_ = true;
      return Fail(replaced.error().Wrap(fmt::format("{}; ", undone.error().text)));
    }
    return replaced;
  }
  newestIndex_.store(std::max(newestIndex_.load(), decoded->index));
  return {};
}

kavo::Status Snapshots::replaceFiles(const SnapshotImage& image) {
  // Through the journal's file system: each data file it replaces is kept
  // until Commit, so Recover can put it back.
  FileSystem& files = journal_.Files();
  // Walks the configured files rather than the image's, so that a file the image lacks is also
  // seen and removed.
  for (const std::string& path : options_.dataFiles) {
    const std::string base = BaseName(path);
    auto it = std::find_if(image.dataFiles.begin(), image.dataFiles.end(),
                           [&](const auto& f) { return f.first == base; });
    if (it != image.dataFiles.end()) {
      if (Status written = WriteFileAtomically(files, path, it->second); !written) return written;
      continue;
    }
    auto here = ReadFileIfExists(files, path);
    if (!here) return Fail(here.error());
    if (!here->has_value()) continue;
    // A file the snapshot does not have goes too; replaced first, so that
    // the journal keeps it, then removed.
    if (Status written = WriteFileAtomically(files, path, ""); !written) return written;
    if (Status gone = files.Remove(path); !gone) {
      return Fail(gone.error().Wrap(fmt::format("remove {}: ", path)));
    }
    // Syncing the directory makes the removal last through a crash; a path without a slash lies in
    // the current directory.
    const size_t slash = path.rfind('/');
    if (Status synced = files.SyncDir(slash == std::string::npos ? "." : path.substr(0, slash));
        !synced) {
      return synced;
    }
  }
  for (const auto& [name, bytes] : image.blockFiles) {
    const std::string path = JoinPath(options_.blockDir, name);
    // A block file is never rewritten by an entry: one already here holds
    // these bytes, and is left alone.
    if (auto here = ReadFileIfExists(files, path); here && here->has_value() && **here == bytes) {
      continue;
    }
    if (Status written = WriteFileAtomically(files, path, bytes); !written) return written;
  }
  return {};
}

// Reads the pointer first, then the floor at the revision the first answer reports, so with the
// default 0 both values come from one state of the store even if other replicas write in between.
// An absent pointer leaves `newest` empty and its mod revision 0, the value etcd compares for an
// absent key.
Result<SnapshotState> Snapshots::Read(int64_t revision) {
  RangeRequest range;
  range.key = pointerKey_;
  range.revision = revision;
  auto pointer = client_.Range(range);
  if (!pointer) return Fail(pointer.error());
  SnapshotState state;
  state.revision = pointer->revision;
  if (!pointer->kvs.empty()) {
    auto manifest = DecodeManifest(pointer->kvs.front().value);
    if (!manifest) return Fail(manifest.error());
    state.newest = std::move(*manifest);
    state.pointerModRevision = pointer->kvs.front().modRevision;
    newestIndex_.store(std::max(newestIndex_.load(), state.newest->index));
  }
  range.key = floorKey_;
  range.revision = state.revision;
  auto floor = client_.Range(range);
  if (!floor) return Fail(floor.error());
  if (!floor->kvs.empty()) {
    auto value = ParseInt(floor->kvs.front().value);
    if (!value) return Fail(value.error());
    state.floor = *value;
  }
  return state;
}

// Eight digits keep key order equal to number order up to chunk 99999999, and Fetch reads in key
// order: 00000010 sorts after 00000009, where an unpadded 10 would sort before 9.
std::string Snapshots::chunkKey(const std::string& id, uint64_t n) const {
  return fmt::format("{}{}/{:08d}", chunksPrefix_, id, n);
}

// Pages through the chunks at `revision`, which should be that of the Read that gave the manifest,
// so that a deletion during the fetch does not show up midway. A key must be the next expected
// one, which catches a gap as soon as it appears, and the size is checked before a chunk is
// appended, so the image does not grow past manifest.bytes.
Result<std::string> Snapshots::Fetch(const SnapshotManifest& manifest, int64_t revision) {
  if (manifest.bytes > kMaxImageBytes) return Fail(BadImage("grande demais"));
  std::string image;
  // What the pointer claims is reserved only up to a bound: the chunks
  // themselves decide what is held.
  image.reserve(std::min<uint64_t>(manifest.bytes, uint64_t{64} << 20));
  const std::string prefix = chunksPrefix_ + manifest.id + "/";
  std::string from = prefix;
  uint64_t chunks = 0;
  while (true) {
    RangeRequest page;
    page.key = from;
    page.rangeEnd = PrefixEnd(prefix);
    page.limit = kChunkPage;
    page.revision = revision;
    page.sort = RangeRequest::Sort::kKeyAscending;
    auto range = client_.Range(page);
    if (!range) return Fail(range.error());
    for (const KeyValue& kv : range->kvs) {
      if (kv.key != chunkKey(manifest.id, chunks) ||
          image.size() + kv.value.size() > manifest.bytes) {
        return Fail(BadImage("partes fora de ordem ou a mais"));
      }
      image += kv.value;
      ++chunks;
    }
    if (!range->more || range->kvs.empty()) break;
    // The last key with a zero byte appended is the smallest key after it, so the next page
    // neither repeats nor skips a key.
    from = range->kvs.back().key + '\0';
  }
  if (chunks != manifest.chunks || image.size() != manifest.bytes ||
      HexLower(Sha256Of(image)) != manifest.sha256) {
    return Fail(BadImage("partes faltando ou soma de verificação não confere"));
  }
  return image;
}

// The key is created with the lease attached, so etcd drops it when the lease runs out and a
// holder that died does not block the others for good. The compare holds while the key is absent,
// as its create revision is then 0.
Result<std::optional<int64_t>> Snapshots::lock() {
  auto lease = client_.LeaseGrant(options_.lockTtlSeconds);
  if (!lease) return Fail(lease.error());
  TxnRequest txn;
  txn.compare = {{.target = Compare::Target::kCreate,
                  .op = Compare::Op::kEqual,
                  .key = lockKey_,
                  .revision = 0}};
  txn.success = {{.key = lockKey_, .value = options_.replicaId, .lease = *lease}};
  auto taken = client_.Txn(txn);
  if (!taken) return Fail(taken.error());
  if (!taken->succeeded) return std::optional<int64_t>();
  // A key's mod revision is the revision of the transaction that wrote it, so this number
  // identifies this holding of the lock: a later holder's is higher.
  return std::optional<int64_t>(taken->revision);
}

void Snapshots::unlock(int64_t lockRevision) {
  // Only our own lock: one that expired and was taken since stays its
  // holder's. A failure leaves it to its lease.
  (void)client_.DeleteIf({{.target = Compare::Target::kMod,
                           .op = Compare::Op::kEqual,
                           .key = lockKey_,
                           .revision = lockRevision}},
                         {lockKey_});
}

// Writes the chunks first and the pointer last. Chunks left by a try that stops before the pointer
// is put are removed by a later deleteOtherImages, which goes by the ids it finds and not by the
// pointer.
Result<std::optional<int64_t>> Snapshots::publish(int64_t index, const std::string& image,
                                                  int64_t lockRevision) {
  auto before = Read();
  if (!before) return Fail(before.error());
  const int64_t previous = before->newest ? before->newest->index : 0;
  if (previous >= index) return std::optional<int64_t>();
  // Index 4096 on replica r1 gives "0000000000001000-r1". Replicas with different ids working at
  // the same index so write their chunks under different prefixes.
  const std::string id = fmt::format("{:016x}-{}", index, options_.replicaId);
  SnapshotManifest manifest{.index = index,
                            .id = id,
                            .chunks = 0,
                            .bytes = image.size(),
                            .sha256 = HexLower(Sha256Of(image))};
  // `at == 0` lets an empty image through once, so chunk 0 exists for the transaction below. With
  // 524288-byte chunks an image of 1200000 bytes is cut at 0, 524288 and 1048576, the last chunk
  // being 151424 bytes. chunkBytes must be above 0, or `at` would not advance.
  for (size_t at = 0; at == 0 || at < image.size(); at += options_.chunkBytes) {
    const std::string_view chunk = std::string_view(image).substr(at, options_.chunkBytes);
    if (auto put = client_.Put(
            {.key = chunkKey(id, manifest.chunks), .value = std::string(chunk), .lease = 0});
        !put) {
      return Fail(put.error());
    }
    ++manifest.chunks;
  }
  TxnRequest txn;
  // For a first snapshot the pointer's mod revision is compared with 0, etcd's value for an absent
  // key. In the last compare a create revision above 0 means that the chunk exists.
  txn.compare = {{.target = Compare::Target::kMod,
                  .op = Compare::Op::kEqual,
                  .key = pointerKey_,
                  .revision = before->pointerModRevision},
                 {.target = Compare::Target::kMod,
                  .op = Compare::Op::kEqual,
                  .key = lockKey_,
                  .revision = lockRevision},
                 {.target = Compare::Target::kCreate,
                  .op = Compare::Op::kGreater,
                  .key = chunkKey(id, 0),
                  .revision = 0}};
  txn.success = {{.key = pointerKey_, .value = EncodeManifest(manifest), .lease = 0}};
  auto put = client_.Txn(txn);
  if (!put) return Fail(put.error());
  if (!put->succeeded) return std::optional<int64_t>();
  newestIndex_.store(index);
  log::Printf("📸 Snapshot do cluster na revisão {}: {} bytes em {} partes", index, image.size(),
              manifest.chunks);
  return std::optional<int64_t>(previous);
}

kavo::Status Snapshots::deleteOtherImages(const std::string& keep, int64_t lockRevision) {
  std::set<std::string> ids;
  std::string from = chunksPrefix_;
  while (true) {
    RangeRequest page;
    page.key = from;
    page.rangeEnd = PrefixEnd(chunksPrefix_);
    page.keysOnly = true;
    page.limit = 1000;
    page.sort = RangeRequest::Sort::kKeyAscending;
    auto range = client_.Range(page);
    if (!range) return Fail(range.error());
    for (const KeyValue& kv : range->kvs) {
      std::string_view rest = std::string_view(kv.key).substr(chunksPrefix_.size());
      ids.emplace(rest.substr(0, rest.find('/')));
    }
    if (!range->more || range->kvs.empty()) break;
    // Past every chunk of the last image seen.
    std::string_view rest = std::string_view(range->kvs.back().key).substr(chunksPrefix_.size());
    // This id is already in `ids`, so its other chunks need no listing. PrefixEnd gives the first
    // key after all that share the prefix, and paging resumes at the next image.
    from = PrefixEnd(chunksPrefix_ + std::string(rest.substr(0, rest.find('/'))) + "/");
  }
  ids.erase(keep);
  for (const std::string& id : ids) {
    const std::string prefix = chunksPrefix_ + id + "/";
    // Still under our lock: a replica that took it since may be writing
    // an image of its own, which is not ours to remove.
    RangeRequest lockNow;
    lockNow.key = lockKey_;
    auto held = client_.Range(lockNow);
    if (!held) return Fail(held.error());
    // Losing the lock is not an error: the snapshot is already published, and images left here
    // fall to a later run.
    if (held->kvs.empty() || held->kvs.front().modRevision != lockRevision) return {};
    if (auto deleted = client_.DeleteRange(prefix, PrefixEnd(prefix)); !deleted) {
      return Fail(deleted.error());
    }
  }
  return {};
}

// Raises the floor, deletes the log keys, then compacts etcd's history, in that order. When a
// compare shows the lock lost it ends early with success: log keys left at or below `index` are
// picked up by a later run, whose `index` is higher.
kavo::Status Snapshots::compact(int64_t index, int64_t lockRevision) {
  const Compare stillOurs{.target = Compare::Target::kMod,
                          .op = Compare::Op::kEqual,
                          .key = lockKey_,
                          .revision = lockRevision};
  // The floor first: a replica that reads it knows the batches it lacks
  // may be gone before any is.
  TxnRequest floor;
  floor.compare = {stillOurs};
  floor.success = {{.key = floorKey_, .value = std::to_string(index), .lease = 0}};
  auto raised = client_.Txn(floor);
  if (!raised) return Fail(raised.error());
  if (!raised->succeeded) return {};
  int64_t deleted = 0;
  std::string from = logPrefix_;
  while (true) {
    RangeRequest page;
    page.key = from;
    page.rangeEnd = PrefixEnd(logPrefix_);
    page.keysOnly = true;
    page.maxModRevision = index;
    page.limit = kDeletePage;
    page.sort = RangeRequest::Sort::kKeyAscending;
    auto range = client_.Range(page);
    if (!range) return Fail(range.error());
    std::vector<std::string> keys;
    for (const KeyValue& kv : range->kvs) {
      // Skipped, but still part of range->kvs, so `from` moves past it and a page holding just
      // this key does not repeat.
      if (kv.key != genesisKey_) keys.push_back(kv.key);
    }
    if (!keys.empty()) {
      // The lock check and the deletes are one transaction, so a page goes whole under our lock or
      // not at all.
      auto gone = client_.DeleteIf({stillOurs}, keys);
      if (!gone) return Fail(gone.error());
      if (!*gone) return {};
      deleted += static_cast<int64_t>(keys.size());
    }
    if (!range->more || range->kvs.empty()) break;
    from = range->kvs.back().key + '\0';
  }
  if (Status compacted = client_.Compact(index); !compacted) return compacted;
  log::Printf("🧹 Log do cluster compactado até a revisão {}: {} lotes apagados", index,
              deleted);
  return {};
}

// Take runs with the lock held, so a replica that does not get the lock skips reading its files.
// Once publish has succeeded, an error from the cleaning steps is still returned although the
// snapshot stands.
Result<bool> Snapshots::SnapshotAndCompact(int64_t applied) {
  auto locked = lock();
  if (!locked) return Fail(locked.error());
  if (!*locked) return false;
  const int64_t lockRevision = **locked;
  auto finish = [&](Result<bool> result) {
    unlock(lockRevision);
    return result;
  };
  auto image = Take(applied);
  if (!image) return finish(Fail(image.error()));
  auto previous = publish(applied, *image, lockRevision);
  if (!previous) return finish(Fail(previous.error()));
  if (!*previous) return finish(false);
  // Must match the id made in publish, or the image just published would be among those deleted.
  const std::string id = fmt::format("{:016x}-{}", applied, options_.replicaId);
  if (Status cleaned = deleteOtherImages(id, lockRevision); !cleaned) {
    return finish(Fail(cleaned.error()));
  }
  // Only up to the snapshot before: a replica that lags less than the
  // threshold still finds its next batches in the log and in etcd's
  // history, and never needs to reload its stores while it runs.
  if (**previous > 0) {
    // With snapshots at 10000, 20000 and 30000, the first compacts nothing, the second up to 10000
    // and the third up to 20000.
    if (Status compacted = compact(**previous, lockRevision); !compacted) {
      return finish(Fail(compacted.error()));
    }
  }
  return finish(true);
}

Result<bool> Snapshots::AfterApplied(int64_t applied, int64_t batches) {
  sinceCheck_ += batches;
  if (options_.every <= 0 || sinceCheck_ < options_.every) return false;
  // Reset before the requests, so after an etcd error or too short a log the next check comes
  // `every` batches later.
  sinceCheck_ = 0;
  auto state = Read();
  if (!state) return Fail(state.error());
  const int64_t behind = state->newest ? state->newest->index : 0;
  if (behind >= applied) return false;
  // The keys themselves, not a count: etcd counts the whole range, its
  // revision filters left out.
  RangeRequest behindIt;
  behindIt.key = logPrefix_;
  behindIt.rangeEnd = PrefixEnd(logPrefix_);
  // With the newest snapshot at 50000 and `applied` at 70000, the range is mod revisions 50001 to
  // 70000. Writes to other keys take revisions too, so those 20000 revisions may hold far fewer
  // batches.
  behindIt.minModRevision = behind + 1;
  behindIt.maxModRevision = applied;
  behindIt.keysOnly = true;
  behindIt.limit = options_.every;
  behindIt.sort = RangeRequest::Sort::kModAscending;
  auto keys = client_.Range(behindIt);
  if (!keys) return Fail(keys.error());
  if (static_cast<int64_t>(keys->kvs.size()) < options_.every) return false;
  return SnapshotAndCompact(applied);
}

// A failed Read or Fetch gives back `applied`, since the files are untouched by then. A failed
// Install is returned as an error, because it can come after files were replaced.
Result<int64_t> InstallNewerSnapshot(Snapshots& snapshots, int64_t applied) {
  auto state = snapshots.Read();
  if (!state) return applied;
  if (!state->newest || state->newest->index <= applied) return applied;
  // Read at the revision where the pointer was seen, so a newer snapshot whose cleaning deletes
  // this image does not disturb the fetch.
  auto image = snapshots.Fetch(*state->newest, state->revision);
  if (!image) {
    // etcd went away, compacted past the read, or holds a bad image: the
    // apply thread tries again once the replica runs.
    log::Printf("⚠️ Snapshot do cluster não lido: {}", image.error().text);
    return applied;
  }
  if (Status installed = snapshots.Install(*image); !installed) return Fail(installed.error());
  log::Printf("📥 Snapshot do cluster instalado: revisão {} (a réplica estava em {})",
              state->newest->index, applied);
  return state->newest->index;
}

}  // namespace kavo::cluster
