#include "storage/account_history.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "storage/block_store.h"

namespace kavo::storage {
namespace {

// Everything that can change what a file in the directory holds, and the
// directory itself going away.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
// After these the events no longer tell what changed.
constexpr uint32_t kLostMask =
    IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

std::optional<std::pair<dev_t, ino_t>> DirectoryIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

}  // namespace

AccountHistory::AccountHistory(const BlockStore& store, Watch watch)
    : store_(store), watch_(watch) {}

AccountHistory::~AccountHistory() {
  MutexLock lock(mu_);
  stopWatchLocked();
}

bool AccountHistory::Watching() const {
  MutexLock lock(mu_);
  return inotify_ >= 0;
}

void AccountHistory::stopWatchLocked() const {
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  watched_.reset();
  changed_.clear();
}

bool AccountHistory::startWatchLocked() const {
  stopWatchLocked();
  if (watch_ == Watch::kNone) return false;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return false;
  // The identity is taken after the watch is in place: if the directory is
  // replaced in between, the next answer sees a different one and starts over.
  if (::inotify_add_watch(fd, store_.Path().c_str(), kWatchMask) < 0) {
    ::close(fd);
    return false;
  }
  watched_ = DirectoryIdentity(store_.Path());
  if (!watched_) {
    ::close(fd);
    return false;
  }
  inotify_ = fd;
  return true;
}

bool AccountHistory::drainLocked() const {
  // Aligned as inotify_event, and room for at least one event with the
  // longest name.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    if (n == 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & kLostMask) return false;
      if (event->len == 0) continue;
      const std::string_view name(event->name, ::strnlen(event->name, event->len));
      if (IsBlockFileName(name)) changed_.emplace(name);
    }
  }
}

void AccountHistory::refreshLocked() const {
  if (inotify_ >= 0 && drainLocked() && DirectoryIdentity(store_.Path()) == watched_) {
    // Each changed name once, in any order: the index keeps its own order.
    std::set<std::string> changed = std::move(changed_);
    changed_.clear();
    for (const std::string& name : changed) reloadLocked(name);
    return;
  }
  // Not watching, or the events may have missed something: the watch goes
  // in first, so that nothing changed during the scan goes unseen after it.
  startWatchLocked();
  rescanLocked();
}

void AccountHistory::rescanLocked() const {
  const std::vector<std::string> names = store_.ListBlockFiles();
  // Both in bytewise order: one walk finds the files that are gone.
  auto name = names.begin();
  for (auto it = files_.begin(); it != files_.end();) {
    while (name != names.end() && *name < it->first) ++name;
    const std::string known = (it++)->first;
    if (name == names.end() || *name != known) forgetLocked(known);
  }
  for (const std::string& n : names) reloadLocked(n);
}

void AccountHistory::forgetLocked(const std::string& name) const {
  auto it = files_.find(name);
  if (it == files_.end()) return;
  for (const auto& tx : it->second.block->Txns) {
    for (const std::string* address : {&tx->From, &tx->To}) {
      auto occurs = byAddress_.find(*address);
      if (occurs == byAddress_.end()) continue;
      occurs->second.erase(name);
      if (occurs->second.empty()) byAddress_.erase(occurs);
    }
  }
  files_.erase(it);
}

void AccountHistory::reloadLocked(const std::string& name) const {
  std::shared_ptr<const transactions::Block> block = store_.LoadBlockFile(name);
  auto it = files_.find(name);
  // The store hands back the block it keeps while the file is unchanged.
  if (it != files_.end() && it->second.block == block) return;
  forgetLocked(name);
  if (!block) return;

  File& file = files_[name];
  file.block = std::move(block);
  file.hashes.reserve(file.block->Txns.size());
  for (uint32_t i = 0; i < file.block->Txns.size(); ++i) {
    const auto& tx = file.block->Txns[i];
    file.hashes.push_back(tx->Hash());
    byAddress_[tx->From]
        .try_emplace(name, Occurrence{&file, {}})
        .first->second.positions.push_back(i);
    // A transaction from an address to itself is listed once.
    if (tx->To != tx->From) {
      byAddress_[tx->To]
          .try_emplace(name, Occurrence{&file, {}})
          .first->second.positions.push_back(i);
    }
  }
}

std::vector<AccountHistory::Entry> AccountHistory::Of(std::string_view address) const {
  std::vector<Entry> entries;
  MutexLock lock(mu_);
  refreshLocked();
  auto occurs = byAddress_.find(std::string(address));
  if (occurs == byAddress_.end()) return entries;
  for (const auto& [name, occurrence] : occurs->second) {
    const File& file = *occurrence.file;
    for (uint32_t i : occurrence.positions) {
      entries.push_back({file.block->Index, file.block->Txns[i], file.hashes[i]});
    }
  }
  return entries;
}

}  // namespace kavo::storage
