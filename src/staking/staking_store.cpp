#include "staking/staking_store.h"

#include <chrono>
#include <utility>

#include "recordfile/recordfile.h"

namespace kavo::staking {

StakingStore::StakingStore(const Clock& clock, SaveObserver onSave)
    : clock_(&clock),
      onSave_(std::move(onSave)),
      writes_([this](std::vector<Change>& changes) { return commit(changes); }) {}

kavo::Status StakingStore::saveTimed(const std::string& path, const Map& stakes) const {
  return TimedSave(onSave_, [&] { return recordfile::SaveFile(path, stakes); });
}

kavo::Result<std::shared_ptr<const StakeEntry>> StakingStore::stakeInto(
    Map& stakes, const std::string& address, uint64_t amount, int64_t durationSeconds) const {
  if (stakes.contains(address))
    return kavo::Fail(ErrorKind::kInvalidInput, "stake já existente — use Unstake primeiro");
  auto entry = std::make_shared<const StakeEntry>(StakeEntry{
      .Amount = amount,
      .StartTime = clock_->NowUnixSeconds(),
      .Duration = durationSeconds,
      .Locked = true,
  });
  stakes.emplace(address, entry);
  return entry;
}

kavo::Result<std::shared_ptr<const StakeEntry>> StakingStore::unstakeFrom(
    Map& stakes, const std::string& address) const {
  auto it = stakes.find(address);
  if (it == stakes.end()) return kavo::Fail(ErrorKind::kNotFound, "nenhum stake encontrado");
  // In 128 bits the end of the period cannot wrap around: a duration near
  // the int64 limits must not turn a long lock into an expired one.
  __int128 unlock_at = static_cast<__int128>(it->second->StartTime) + it->second->Duration;
  if (static_cast<__int128>(clock_->NowUnixSeconds()) < unlock_at) {
    return kavo::Fail(ErrorKind::kInvalidInput, "stake ainda bloqueado");
  }
  auto released = std::move(it->second);
  stakes.erase(it);
  return released;
}

kavo::Status StakingStore::Stake(const std::string& address, uint64_t amount,
                                 int64_t durationSeconds) {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  auto staked = stakeInto(stakes_, address, amount, durationSeconds);
  if (!staked) return kavo::Fail(staked.error());
  staged_.emplace(address, *staked);
  return {};
}

kavo::Result<uint64_t> StakingStore::Unstake(const std::string& address) {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  auto released = unstakeFrom(stakes_, address);
  if (!released) return kavo::Fail(released.error());
  staged_.erase(address);
  return (*released)->Amount;
}

kavo::Status StakingStore::StakeAndSave(const std::string& path, const std::string& address,
                                        uint64_t amount, int64_t durationSeconds) {
  auto staked = writes_.Submit(Change{Change::Op::kStake, path, address, amount, durationSeconds});
  if (!staked) return kavo::Fail(staked.error());
  return {};
}

kavo::Result<std::shared_ptr<const StakeEntry>> StakingStore::UnstakeAndSave(
    const std::string& path, const std::string& address) {
  return writes_.Submit(Change{Change::Op::kUnstake, path, address});
}

StakingStore::Outcome StakingStore::applyTo(Map& stakes, const Change& change) const {
  switch (change.op) {
    case Change::Op::kStake:
      return stakeInto(stakes, change.address, change.amount, change.durationSeconds);
    case Change::Op::kUnstake:
      return unstakeFrom(stakes, change.address);
  }
  return kavo::Fail(ErrorKind::kInvalidInput, "unknown change");
}

std::vector<StakingStore::Outcome> StakingStore::commit(std::vector<Change>& changes) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(changes.size());
  ForEachFileRun(
      changes, [](const Change& c) -> const std::string& { return c.path; },
      [&](std::span<Change> run) { commitToFile(run, outcomes); });
  return outcomes;
}

void StakingStore::redo(Map& stakes, const Change& change,
                        const std::shared_ptr<const StakeEntry>& entry) {
  if (change.op == Change::Op::kStake) {
    stakes.emplace(change.address, entry);
  } else {
    stakes.erase(change.address);
  }
}

void StakingStore::undo(Map& stakes, const Change& change,
                        const std::shared_ptr<const StakeEntry>& entry) {
  if (change.op == Change::Op::kStake) {
    stakes.erase(change.address);
  } else {
    stakes.emplace(change.address, entry);
  }
}

void StakingStore::commitToFile(std::span<Change> changes, std::vector<Outcome>& outcomes) {
  const size_t first = outcomes.size();
  // The batch goes into staged_ alone; readers go on reading stakes_, so
  // nothing of it is visible before it is on disk. writeMu_ keeps every
  // other change out until both maps agree again.
  MutexLock write(writeMu_);
  bool changed = false;
  for (const Change& change : changes) {
    outcomes.push_back(applyTo(staged_, change));
    changed = changed || outcomes.back().has_value();
  }
  if (!changed) return;
  if (auto saved = saveTimed(changes.front().path, staged_); !saved) {
    // Taken back in reverse, so that a stake and an unstake of one address
    // in the same batch come out as they went in.
    for (size_t i = outcomes.size(); i-- > first;) {
      if (outcomes[i]) undo(staged_, changes[i - first], *outcomes[i]);
    }
    for (size_t i = first; i < outcomes.size(); ++i) {
      if (outcomes[i]) outcomes[i] = kavo::Fail(ErrorKind::kIo, saved.error().text);
    }
    return;
  }
  WriterLock lock(mu_);
  for (size_t i = first; i < outcomes.size(); ++i) {
    if (outcomes[i]) redo(stakes_, changes[i - first], *outcomes[i]);
  }
}

std::shared_ptr<const StakeEntry> StakingStore::GetStakeInfo(const std::string& address) const {
  ReaderLock lock(mu_);
  auto it = stakes_.find(address);
  return it == stakes_.end() ? nullptr : it->second;
}

std::map<std::string, StakeEntry> StakingStore::Snapshot() const {
  ReaderLock lock(mu_);
  std::map<std::string, StakeEntry> copy;
  for (const auto& [address, entry] : stakes_) copy.emplace(address, *entry);
  return copy;
}

size_t StakingStore::Size() const {
  ReaderLock lock(mu_);
  return stakes_.size();
}

kavo::Status StakingStore::SaveToDisk(const std::string& path) const {
  ReaderLock lock(mu_);
  return saveTimed(path, stakes_);
}

kavo::Status StakingStore::LoadFromDisk(const std::string& path) {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  auto loaded = recordfile::LoadFile(path, stakes_);
  // A failed load may have merged part of the file.
  staged_ = stakes_;
  if (!loaded) return kavo::Fail(loaded.error());
  return {};
}

bool StakingStore::RestoreEntry(const std::string& address,
                                std::shared_ptr<const StakeEntry> entry) {
  if (!entry) return false;
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  if (!stakes_.try_emplace(address, entry).second) return false;
  staged_.emplace(address, std::move(entry));
  return true;
}

std::unique_ptr<StakingStore> NewStakingStore() { return std::make_unique<StakingStore>(); }

}  // namespace kavo::staking
