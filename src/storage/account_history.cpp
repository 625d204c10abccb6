#include "storage/account_history.h"

#include <utility>

#include "storage/block_store.h"

namespace kavo::storage {

AccountHistory::AccountHistory(const BlockStore& store, Watch watch)
    : store_(store), mode_(watch) {}

AccountHistory::~AccountHistory() = default;

bool AccountHistory::Watching() const {
  MutexLock lock(mu_);
  return watch_ != nullptr;
}

void AccountHistory::stopWatchLocked() const {
  watch_.reset();
  changed_.clear();
}

bool AccountHistory::startWatchLocked() const {
  stopWatchLocked();
  if (mode_ == Watch::kNone) return false;
  auto watch = store_.Files().WatchDir(store_.Path());
  if (!watch) return false;
  watch_ = *std::move(watch);
  return true;
}

bool AccountHistory::drainLocked() const {
  auto names = watch_->Changes();
  if (!names) return false;
  for (std::string& name : *names) {
    if (IsBlockFileName(name)) changed_.insert(std::move(name));
  }
  return true;
}

void AccountHistory::refreshLocked() const {
  if (watch_ && drainLocked()) {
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
