#include "storage/block_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/files.h"
#include "recordfile/recordfile.h"

namespace kavo::storage {

// The two fixed parts may not overlap, hence the minimum length.
bool IsBlockFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "block_";
  constexpr std::string_view kSuffix = ".gob";
  return name.size() >= kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
         name.ends_with(kSuffix);
}

namespace {

std::vector<std::string> BlockFileNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return names;
  while (const dirent* entry = ::readdir(handle)) {
    std::string_view name(entry->d_name);
    if (IsBlockFileName(name)) names.emplace_back(name);
  }
  ::closedir(handle);
  std::sort(names.begin(), names.end());  // std::string compares bytewise (as unsigned char)
  return names;
}

// Compared as (seconds, nanoseconds): a file time set far into the future
// must not overflow a count of nanoseconds.
std::pair<int64_t, int64_t> Parts(const timespec& t) { return {t.tv_sec, t.tv_nsec}; }

// The whole content of an open file; nullopt when reading fails (a
// directory, for instance).
std::optional<std::string> ReadAll(int fd) {
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool BlockStore::Identity::operator==(const Identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         Parts(modified) == Parts(other.modified) && Parts(changed) == Parts(other.changed);
}

BlockStore::Identity BlockStore::IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

BlockStore::BlockStore(std::string path, const Clock& clock)
    : path_(std::move(path)), clock_(clock), history_(std::make_unique<AccountHistory>(*this)) {
  (void)kavo::CreateDirectories(path_);
}

kavo::Status BlockStore::SaveBlock(const transactions::Block& block) {
  std::string file = kavo::JoinPath(path_, "block_" + std::to_string(block.Index) + ".gob");
  return recordfile::SaveFile(file, block);
}

std::vector<std::string> BlockStore::List() const {
  std::vector<std::string> names = BlockFileNames(path_);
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

std::shared_ptr<const BlockStore::Decoded> BlockStore::Load(const std::string& name) const {
  const std::string file = kavo::JoinPath(path_, name);
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    MutexLock lock(mu_);
    auto it = kept_.find(name);
    if (it != kept_.end() && it->second->identity == IdentityOf(st)) return it->second;
  }

  // Taken before the file is looked at: any write after this moment stamps
  // the file with a time no earlier than one clock tick before it, so a file
  // last changed kRecentSeconds before it cannot change unseen.
  const auto readAt = std::chrono::floor<std::chrono::nanoseconds>(clock_.Now()) -
                      std::chrono::seconds(kRecentSeconds);
  const auto readAtSeconds = std::chrono::floor<std::chrono::seconds>(readAt);
  const std::pair<int64_t, int64_t> settledBefore{readAtSeconds.time_since_epoch().count(),
                                                  (readAt - readAtSeconds).count()};
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file that vanished or cannot be opened is left out.
    MutexLock lock(mu_);
    kept_.erase(name);
    return nullptr;
  }
  struct stat before;
  struct stat after;
  const bool statted = ::fstat(fd, &before) == 0;
  std::optional<std::string> bytes = statted ? ReadAll(fd) : std::nullopt;
  const bool unchanged =
      statted && ::fstat(fd, &after) == 0 && IdentityOf(after) == IdentityOf(before);
  ::close(fd);
  if (!statted) return nullptr;

  auto decoded = std::make_shared<Decoded>();
  decoded->identity = IdentityOf(before);
  auto block = std::make_shared<transactions::Block>();
  // A file that cannot be read or does not hold a block is left out; the
  // caller only ever wants the readable blocks.
  if (bytes && recordfile::Decode(*bytes, *block)) {
    for (const auto& tx : block->Txns) decoded->hashes.push_back(tx->Digest());
    decoded->block = std::move(block);
  }

  const bool settled =
      std::max(Parts(decoded->identity.modified), Parts(decoded->identity.changed)) < settledBefore;
  MutexLock lock(mu_);
  if (unchanged && settled) {
    kept_[name] = decoded;
  } else {
    kept_.erase(name);
  }
  return decoded;
}

std::vector<std::shared_ptr<const transactions::Block>> BlockStore::LoadAll() const {
  std::vector<std::shared_ptr<const transactions::Block>> blocks;
  for (const std::string& name : List()) {
    auto decoded = Load(name);
    if (decoded && decoded->block) blocks.push_back(decoded->block);
  }
  return blocks;
}

std::shared_ptr<const transactions::Transaction> BlockStore::FindTransaction(
    const Sha256Digest& digest) const {
  for (const std::string& name : List()) {
    auto decoded = Load(name);
    if (!decoded || !decoded->block) continue;
    for (size_t i = 0; i < decoded->hashes.size(); ++i) {
      if (decoded->hashes[i] == digest) return decoded->block->Txns[i];
    }
  }
  return nullptr;
}

std::shared_ptr<const transactions::Block> BlockStore::LoadBlockFile(
    const std::string& name) const {
  auto decoded = Load(name);
  return decoded ? decoded->block : nullptr;
}

size_t BlockStore::KeptFiles() const {
  MutexLock lock(mu_);
  return kept_.size();
}

std::unique_ptr<BlockStore> NewBlockStore(std::string path) {
  return std::make_unique<BlockStore>(std::move(path));
}

}  // namespace kavo::storage
