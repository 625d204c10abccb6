#include "storage/block_store.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/files/files.h"
#include "recordfile/recordfile.h"

namespace kavo::storage {

// The two fixed parts may not overlap, hence the minimum length.
bool IsBlockFileName(std::string_view name) {
  return name.size() >= kBlockFilePrefix.size() + kBlockFileSuffix.size() &&
         name.starts_with(kBlockFilePrefix) && name.ends_with(kBlockFileSuffix);
}

std::string BlockFileName(uint64_t index) {
  return std::string(kBlockFilePrefix) + std::to_string(index) + std::string(kBlockFileSuffix);
}

namespace {

std::vector<std::string> BlockFileNames(FileSystem& fs, const std::string& dir) {
  std::vector<std::string> names;
  auto listed = fs.List(dir);
  if (!listed) return names;
  for (std::string& name : *listed) {
    if (IsBlockFileName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());  // std::string compares bytewise (as unsigned char)
  return names;
}

// Compared as (seconds, nanoseconds): a file time set far into the future
// must not overflow a count of nanoseconds.
std::pair<int64_t, int64_t> Parts(const timespec& t) { return {t.tv_sec, t.tv_nsec}; }

}  // namespace

BlockStore::BlockStore(std::string path, FileSystem& fs, const Clock& clock)
    : path_(std::move(path)),
      clock_(clock),
      fs_(fs),
      history_(std::make_unique<AccountHistory>(*this)) {
  (void)kavo::CreateDirectories(fs_, path_);
}

bool IsSavedBlockName(std::string_view name) {
  if (!IsBlockFileName(name)) return false;
  std::string_view index = name.substr(kBlockFilePrefix.size());
  index.remove_suffix(kBlockFileSuffix.size());
  if (index.empty()) return false;
  return std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

kavo::Status BlockStore::SaveBlock(const transactions::Block& block) {
  const std::string name = BlockFileName(block.Index);
  kavo::Status saved = recordfile::SaveFile(fs_, kavo::JoinPath(path_, name), block);
  // Before the caller answers anybody: the history's own watch may hear of
  // the file only later.
  if (saved) history_->Saved(name);
  return saved;
}

std::vector<std::string> BlockStore::list() const {
  std::vector<std::string> names = BlockFileNames(fs_, path_);
  MutexLock lock(mu_);
  // Both are in bytewise order, so one walk finds the names that are gone.
  auto name = names.begin();
  for (auto it = kept_.begin(); it != kept_.end();) {
    while (name != names.end() && *name < it->first) ++name;
    if (name != names.end() && *name == it->first) {
      ++it;
    } else {
      it = kept_.erase(it);
    }
  }
  return names;
}

std::shared_ptr<const BlockStore::Decoded> BlockStore::load(const std::string& name) const {
  const std::string file = kavo::JoinPath(path_, name);
  if (auto info = fs_.Stat(file, /*followLinks=*/true); info) {
    MutexLock lock(mu_);
    auto it = kept_.find(name);
    if (it != kept_.end() && it->second->identity.SameVersion(*info)) return it->second;
  }

  // Taken before the file is looked at: any write after this moment stamps
  // the file with a time no earlier than one clock tick before it, so a file
  // last changed kRecentSeconds before it cannot change unseen.
  const auto readAt = std::chrono::floor<std::chrono::nanoseconds>(clock_.Now()) -
                      std::chrono::seconds(kRecentSeconds);
  const auto readAtSeconds = std::chrono::floor<std::chrono::seconds>(readAt);
  const std::pair<int64_t, int64_t> settledBefore{readAtSeconds.time_since_epoch().count(),
                                                  (readAt - readAtSeconds).count()};
  auto contents = kavo::ReadWholeFile(fs_, file, kavo::kMaxDataFileBytes);
  if (!contents || !contents->has_value()) {
    // A file that vanished, cannot be opened or read, or is no regular file
    // is left out.
    MutexLock lock(mu_);
    kept_.erase(name);
    return nullptr;
  }
  const FileContents& read = **contents;
  auto decoded = std::make_shared<Decoded>();
  decoded->identity = read.info;
  auto block = std::make_shared<transactions::Block>();
  // A file that cannot be read or does not hold a block is left out; the
  // caller only ever wants the readable blocks.
  if (recordfile::Decode(read.bytes, *block)) {
    for (const auto& tx : block->Txns) decoded->hashes.push_back(tx->Digest());
    decoded->block = std::move(block);
  }

  const bool settled =
      std::max(Parts(decoded->identity.modified), Parts(decoded->identity.changed)) < settledBefore;
  MutexLock lock(mu_);
  if (read.stable && settled) {
    kept_[name] = decoded;
  } else {
    kept_.erase(name);
  }
  return decoded;
}

std::vector<std::shared_ptr<const transactions::Block>> BlockStore::LoadAll() const {
  std::vector<std::shared_ptr<const transactions::Block>> blocks;
  for (const std::string& name : list()) {
    auto decoded = load(name);
    if (decoded && decoded->block) blocks.push_back(decoded->block);
  }
  return blocks;
}

std::shared_ptr<const transactions::Transaction> BlockStore::FindTransaction(
    const Sha256Digest& digest) const {
  for (const std::string& name : list()) {
    auto decoded = load(name);
    if (!decoded || !decoded->block) continue;
    for (size_t i = 0; i < decoded->hashes.size(); ++i) {
      if (decoded->hashes[i] == digest) return decoded->block->Txns[i];
    }
  }
  return nullptr;
}

std::shared_ptr<const transactions::Block> BlockStore::LoadBlockFile(
    const std::string& name) const {
  auto decoded = load(name);
  return decoded ? decoded->block : nullptr;
}

size_t BlockStore::KeptFiles() const {
  MutexLock lock(mu_);
  return kept_.size();
}

std::unique_ptr<BlockStore> NewBlockStore(std::string path, FileSystem& fs) {
  return std::make_unique<BlockStore>(std::move(path), fs);
}

}  // namespace kavo::storage
