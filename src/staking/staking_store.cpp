/*
 * Applies the stake and unstake rules to two maps that must be equal again whenever a write is
 * over. The rules sit in two static functions that take the map as an argument: Stake and Unstake
 * run them on stakes_ and mirror the result in staged_, while the durable path runs them on
 * staged_ in Stage and repeats the result in stakes_ in Publish. An edit of one address in staged_
 * is followed by stagedChanged; the two loaders, which replace that map whole, reset the kept
 * encoding instead.
 */
#include "staking/staking_store.h"

#include <utility>

#include "recordfile/recordfile.h"

namespace kavo::staking {

StakingStore::StakingStore(const Clock& clock, StoreFile file)
    : DurableStore(std::move(file)), clock_(&clock) {}

StakeOutcome StakingStore::stakeInto(Map& stakes, const std::string& address, uint64_t amount,
                                     int64_t durationSeconds, int64_t now) {
  if (stakes.contains(address))
    return kavo::Fail(ErrorKind::kInvalidInput, "stake já existente — use Unstake primeiro");
  auto entry = std::make_shared<const StakeEntry>(StakeEntry{
      .Amount = amount,
      .StartTime = now,
      .Duration = durationSeconds,
      .Locked = true,
  });
  stakes.emplace(address, entry);
  return entry;
}

// Only the time decides: the Locked flag is not consulted. With StartTime 10 and Duration 3600 the
// entry is refused at 3609 and released at 3610.
StakeOutcome StakingStore::unstakeFrom(Map& stakes, const std::string& address, int64_t now) {
  auto it = stakes.find(address);
  if (it == stakes.end()) return kavo::Fail(ErrorKind::kNotFound, "nenhum stake encontrado");
  // In 128 bits the end of the period cannot wrap around: a duration near
  // the int64 limits must not turn a long lock into an expired one.
  __int128 unlock_at = static_cast<__int128>(it->second->StartTime) + it->second->Duration;
  if (static_cast<__int128>(now) < unlock_at) {
    return kavo::Fail(ErrorKind::kInvalidInput, "stake ainda bloqueado");
  }
  // The pointer is taken out first, because erase destroys the map's own and invalidates the
  // iterator.
  auto released = std::move(it->second);
  stakes.erase(it);
  return released;
}

kavo::Status StakingStore::Stake(const std::string& address, uint64_t amount,
                                 int64_t durationSeconds) {
  return Stake(address, amount, durationSeconds, clock_->NowUnixSeconds());
}

kavo::Status StakingStore::Stake(const std::string& address, uint64_t amount,
                                 int64_t durationSeconds, int64_t now) {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  auto staked = stakeInto(stakes_, address, amount, durationSeconds, now);
  if (!staked) return kavo::Fail(staked.error());
  // Both maps get the same pointer, not a second entry. Since they were equal, the address is free
  // here too and emplace cannot be a no-op.
  staged_.emplace(address, *staked);
  stagedChanged(address);
  return {};
}

kavo::Result<uint64_t> StakingStore::Unstake(const std::string& address) {
  return Unstake(address, clock_->NowUnixSeconds());
}

kavo::Result<uint64_t> StakingStore::Unstake(const std::string& address, int64_t now) {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  auto released = unstakeFrom(stakes_, address, now);
  if (!released) return kavo::Fail(released.error());
  staged_.erase(address);
  stagedChanged(address);
  return (*released)->Amount;
}

kavo::Status StakingStore::StakeAndSave(const std::string& address, uint64_t amount,
                                        int64_t durationSeconds) {
  return StakeAndSave(address, amount, durationSeconds, clock_->NowUnixSeconds());
}

kavo::Status StakingStore::StakeAndSave(const std::string& address, uint64_t amount,
                                        int64_t durationSeconds, int64_t now) {
  // `now` is fixed before the change is submitted, so time spent waiting for a save does not move
  // StartTime.
  auto staked = Submit(StakeChange{StakeChange::Op::kStake, address, amount, durationSeconds, now});
  if (!staked) return kavo::Fail(staked.error());
  return {};
}

kavo::Result<std::shared_ptr<const StakeEntry>> StakingStore::UnstakeAndSave(
    const std::string& address) {
  return UnstakeAndSave(address, clock_->NowUnixSeconds());
}

kavo::Result<std::shared_ptr<const StakeEntry>> StakingStore::UnstakeAndSave(
    const std::string& address, int64_t now) {
  return Submit(StakeChange{StakeChange::Op::kUnstake, address, 0, 0, now});
}

// Works on staged_, so a change sees those staged before it: a second stake of one address is
// refused even while the first is still unpublished.
StakeOutcome StakingStore::Stage(StakeChange& change, bool& changed) {
  StakeOutcome outcome =
      change.op == StakeChange::Op::kStake
          ? stakeInto(staged_, change.address, change.amount, change.durationSeconds, change.now)
          : unstakeFrom(staged_, change.address, change.now);
  changed = outcome.has_value();
  if (changed) stagedChanged(change.address);
  return outcome;
}

// Valid only for a change that Stage reported as changed: undoing a refused stake would erase the
// entry that blocked it. Changes to one address must be undone latest first. After an unstake and
// a new stake, the new entry has to go before emplace can put the old one back.
void StakingStore::Unstage(const StakeChange& change, const StakeOutcome& outcome) {
  if (change.op == StakeChange::Op::kStake) {
    staged_.erase(change.address);
  } else {
    staged_.emplace(change.address, *outcome);
  }
  stagedChanged(change.address);
}

Result<std::string> StakingStore::Encode() const {
  // Through pointers: the lambda runs within this call, which holds
  // writeMu_, but the analysis cannot follow it there.
  recordfile::MapCache<Map>* encoded = &encoded_;
  const Map* staged = &staged_;
  // The exchange leaves spare_ empty while its buffer is being filled; Reuse is what hands a
  // buffer back.
  return recordfile::EncodeWith<Map>(
      std::exchange(spare_, {}), [&](recordfile::Writer& w) { return encoded->Put(w, *staged); });
}

// Checks no rule again, as Stage has already decided. Changes to one address must come in their
// staged order, since emplace does not overwrite an entry that is still there.
void StakingStore::Publish(const StakeChange& change, StakeOutcome& outcome) {
  if (change.op == StakeChange::Op::kStake) {
    stakes_.emplace(change.address, *outcome);
  } else {
    stakes_.erase(change.address);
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

std::map<std::string, uint64_t> StakingStore::Amounts() const {
  ReaderLock lock(mu_);
  std::map<std::string, uint64_t> amounts;
  // The source map is walked in key order, so each address belongs at the end and the hint spares
  // a search.
  for (const auto& [address, entry] : stakes_)
    amounts.emplace_hint(amounts.end(), address, entry->Amount);
  return amounts;
}

kavo::Status StakingStore::LoadFromDisk() {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  auto bytes = ReadFile();
  if (!bytes) return kavo::Fail(bytes.error());
  // A result without bytes is the missing file, distinct from the read error above.
  if (!bytes->has_value()) return {};
  auto decoded = recordfile::Decode(**bytes, stakes_);
  // A failed load may have merged part of the file.
  staged_ = stakes_;
  encoded_.Reset();
  return decoded;
}

kavo::Status StakingStore::ReplaceFromDisk() {
  // Decoded aside: readers go on with the old stakes until the swap.
  MutexLock write(writeMu_);
  auto bytes = ReadFile();
  if (!bytes) return kavo::Fail(bytes.error());
  Map loaded;
  if (bytes->has_value()) {
    if (auto decoded = recordfile::Decode(**bytes, loaded); !decoded) return decoded;
  }
  // Must precede the swap, after which `loaded` holds the old stakes. Every failure has returned
  // by now, so neither map has been touched by one.
  staged_ = loaded;
  encoded_.Reset();
  {
    WriterLock lock(mu_);
    stakes_.swap(loaded);
  }
  // The old stakes are freed here, with no reader held up.
  return {};
}

std::unique_ptr<StakingStore> NewStakingStore() { return std::make_unique<StakingStore>(); }

}  // namespace kavo::staking
