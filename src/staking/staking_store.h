#ifndef KAVO_STAKING_STAKING_STORE_H_
#define KAVO_STAKING_STAKING_STORE_H_

// At most one stake per address: an amount locked for a period counted from
// the moment it was taken. Safe for concurrent use: every operation takes
// mu_ itself, shared for GetStakeInfo, Snapshot and SaveToDisk, exclusive for
// the others, from its first step until it returns. The store never calls
// out to another store while holding mu_, so it sits last in the lock order
// (the account state calls it while holding its own lock).
//
// Entries are immutable once stored and shared: a caller holding one from
// GetStakeInfo may keep using it after an Unstake removed it from the map.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/mutex.h"
#include "recordfile/shape.h"

namespace kavo::staking {

struct StakeEntry {
  uint64_t Amount = 0;
  int64_t StartTime = 0;  // Unix seconds when the stake was taken
  int64_t Duration = 0;   // lock period in seconds from StartTime
  bool Locked = false;    // true for every entry Stake creates; only the validator set reads it
  bool operator==(const StakeEntry&) const = default;
};

constexpr auto JsonFields(const StakeEntry*) {
  return std::tuple{
      json::Field{"Amount", &StakeEntry::Amount}, json::Field{"StartTime", &StakeEntry::StartTime},
      json::Field{"Duration", &StakeEntry::Duration}, json::Field{"Locked", &StakeEntry::Locked}};
}

constexpr auto RecordFields(const StakeEntry*) {
  return recordfile::Record<StakeEntry>("StakeEntry",
                                        recordfile::Field{"Amount", &StakeEntry::Amount},
                                        recordfile::Field{"StartTime", &StakeEntry::StartTime},
                                        recordfile::Field{"Duration", &StakeEntry::Duration},
                                        recordfile::Field{"Locked", &StakeEntry::Locked});
}

class StakingStore {
 public:
  // `clock` must outlive the store; tests pass a FakeClock.
  explicit StakingStore(const Clock& clock = SystemClock());
  StakingStore(const StakingStore&) = delete;
  StakingStore& operator=(const StakingStore&) = delete;

  // Stores {amount, now, durationSeconds, Locked=true} under `address`. Any
  // amount, duration (zero and negative included) and address are accepted.
  // Fails with "stake já existente — use Unstake primeiro" when the address
  // already has a stake; the existing entry is left as it was.
  kavo::Status Stake(const std::string& address, uint64_t amount, int64_t durationSeconds);

  // Removes the stake of `address` and returns its Amount once now is at or
  // after StartTime + Duration. That sum is taken exactly (never wraps), so an
  // enormous duration keeps a stake locked and a very negative one frees it.
  // Fails with "nenhum stake encontrado" or "stake ainda bloqueado" (entry
  // kept).
  kavo::Result<uint64_t> Unstake(const std::string& address);

  // The stored entry, or nullptr when the address has no stake.
  std::shared_ptr<const StakeEntry> GetStakeInfo(const std::string& address) const;

  // A copy of every entry; independent of the store afterwards.
  std::map<std::string, StakeEntry> Snapshot() const;

  // Replaces the file at `path` with every stake, atomically (the old file
  // survives a failed save). Holds mu_ shared for the whole write, so
  // changes wait for it while lookups go on. Fails with "open <path>:
  // <cause>" or the encoder's error.
  kavo::Status SaveToDisk(const std::string& path) const;

  // Merges the stakes of the file at `path` into the store: entries read
  // replace those of the same address, others stay. A missing file is no
  // error and changes nothing. Fails with "open <path>: <cause>" or the
  // decoder's error ("EOF" for an empty file), possibly after some entries
  // were merged.
  kavo::Status LoadFromDisk(const std::string& path);

  // Undo hooks for a caller whose save after a change failed, so that memory
  // and file agree again. RemoveEntry removes the entry of `address` only if
  // it is `expected` itself (same pointer); RestoreEntry puts `entry` back
  // only if `address` has none. Each reports whether it changed the store.
  bool RemoveEntry(const std::string& address, const std::shared_ptr<const StakeEntry>& expected);
  bool RestoreEntry(const std::string& address, std::shared_ptr<const StakeEntry> entry);

  // The store's lock, named so that a caller's lock can be declared to come
  // before it.
  SharedMutex& Mu() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  const Clock* clock_;
  mutable SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const StakeEntry>> stakes_ GUARDED_BY(mu_);
};

std::unique_ptr<StakingStore> NewStakingStore();

}  // namespace kavo::staking

#endif  // KAVO_STAKING_STAKING_STORE_H_
