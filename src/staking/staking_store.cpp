#include "staking/staking_store.h"

#include <utility>

#include "recordfile/recordfile.h"

namespace kavo::staking {

StakingStore::StakingStore(const Clock& clock) : clock_(&clock) {}

kavo::Status StakingStore::Stake(const std::string& address, uint64_t amount,
                                 int64_t durationSeconds) {
  WriterLock lock(mu_);
  if (stakes_.contains(address))
    return kavo::Fail(ErrorKind::kInvalidInput, "stake já existente — use Unstake primeiro");
  stakes_.emplace(address, std::make_shared<const StakeEntry>(StakeEntry{
                               .Amount = amount,
                               .StartTime = clock_->NowUnixSeconds(),
                               .Duration = durationSeconds,
                               .Locked = true,
                           }));
  return {};
}

kavo::Result<uint64_t> StakingStore::Unstake(const std::string& address) {
  WriterLock lock(mu_);
  auto it = stakes_.find(address);
  if (it == stakes_.end()) return kavo::Fail(ErrorKind::kNotFound, "nenhum stake encontrado");
  // In 128 bits the end of the period cannot wrap around: a duration near
  // the int64 limits must not turn a long lock into an expired one.
  __int128 unlock_at = static_cast<__int128>(it->second->StartTime) + it->second->Duration;
  if (static_cast<__int128>(clock_->NowUnixSeconds()) < unlock_at) {
    return kavo::Fail(ErrorKind::kInvalidInput, "stake ainda bloqueado");
  }
  uint64_t amount = it->second->Amount;
  stakes_.erase(it);
  return amount;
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

kavo::Status StakingStore::SaveToDisk(const std::string& path) const {
  ReaderLock lock(mu_);
  return recordfile::SaveFile(path, stakes_);
}

kavo::Status StakingStore::LoadFromDisk(const std::string& path) {
  WriterLock lock(mu_);
  auto loaded = recordfile::LoadFile(path, stakes_);
  if (!loaded) return kavo::Fail(loaded.error());
  return {};
}

bool StakingStore::RemoveEntry(const std::string& address,
                               const std::shared_ptr<const StakeEntry>& expected) {
  WriterLock lock(mu_);
  auto it = stakes_.find(address);
  if (it == stakes_.end() || it->second != expected) return false;
  stakes_.erase(it);
  return true;
}

bool StakingStore::RestoreEntry(const std::string& address,
                                std::shared_ptr<const StakeEntry> entry) {
  if (!entry) return false;
  WriterLock lock(mu_);
  return stakes_.try_emplace(address, std::move(entry)).second;
}

std::unique_ptr<StakingStore> NewStakingStore() { return std::make_unique<StakingStore>(); }

}  // namespace kavo::staking
