#ifndef KAVO_STAKING_STAKING_STORE_H_
#define KAVO_STAKING_STAKING_STORE_H_

// At most one stake per address: an amount locked for a period counted from
// the moment it was taken. Safe for concurrent use: every operation takes
// mu_ itself, shared for GetStakeInfo, Snapshot and SaveToDisk, exclusive for
// the others, from its first step until it returns. Every change also holds
// writeMu_ (taken before mu_) and makes itself in two maps: stakes_, which
// readers see, and staged_, its twin, where a durable write's commit stages
// its batch and which it encodes, so that a save costs no copy of the store
// and nothing of the batch is visible before it is on disk. The store never calls out to another
// store while holding either, so it sits last in the lock order (the
// account state calls it while holding its own lock).
//
// The API's writes are durable (StakeAndSave, UnstakeAndSave): a change
// becomes visible only once a save that carries it has succeeded, and the
// changes that arrive while a save runs are written together by the next
// one, so one write and one fsync serve many requests.
//
// Entries are immutable once stored and shared: a caller holding one from
// GetStakeInfo may keep using it after an Unstake removed it from the map.
//
// The store reports each of its file writes to the SaveObserver it was built
// with (the node times its saves with it); the observer is fixed at
// construction, so reading it needs no lock. It is called on the writing
// thread with writeMu_ held, so it must be quick and must not call back into
// the store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/group_commit.h"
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
  // `clock` must outlive the store; tests pass a FakeClock. `onSave`, when
  // set, is told of every file write SaveToDisk and the durable writes make.
  explicit StakingStore(const Clock& clock = SystemClock(), SaveObserver onSave = {});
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

  // The number of stakes held: every change, the account state's stake
  // rules included, shows in it at once.
  size_t Size() const;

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

  // Stake and Unstake, made durable: the store with the change is written to
  // `path` and only then does the change become visible. Fails with the
  // rule's error as Stake / Unstake would (nothing is written for it), or,
  // when the save fails, with the save's error as kind kIo; memory and file
  // are then exactly as they were. UnstakeAndSave returns the released entry.
  kavo::Status StakeAndSave(const std::string& path, const std::string& address, uint64_t amount,
                            int64_t durationSeconds) EXCLUDES(writeMu_, mu_);
  kavo::Result<std::shared_ptr<const StakeEntry>> UnstakeAndSave(const std::string& path,
                                                                 const std::string& address)
      EXCLUDES(writeMu_, mu_);

  // Puts `entry` under `address` unless the address has a stake; reports
  // whether it did. For entries Stake cannot make (Locked false, a start in
  // the past), as a file written elsewhere may hold.
  bool RestoreEntry(const std::string& address, std::shared_ptr<const StakeEntry> entry);

  // The store's lock, named so that a caller's lock can be declared to come
  // before it.
  SharedMutex& Mu() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  using Map = std::map<std::string, std::shared_ptr<const StakeEntry>>;

  // One durable write waiting for its commit.
  struct Change {
    enum class Op { kStake, kUnstake } op;
    std::string path;
    std::string address;
    uint64_t amount = 0;
    int64_t durationSeconds = 0;
  };
  // Stake: the new entry; unstake: the released one.
  using Outcome = kavo::Result<std::shared_ptr<const StakeEntry>>;

  // The rules, applied to `stakes` (the store's own map or a commit's copy).
  kavo::Result<std::shared_ptr<const StakeEntry>> stakeInto(Map& stakes, const std::string& address,
                                                            uint64_t amount,
                                                            int64_t durationSeconds) const;
  kavo::Result<std::shared_ptr<const StakeEntry>> unstakeFrom(Map& stakes,
                                                              const std::string& address) const;
  Outcome applyTo(Map& stakes, const Change& change) const;
  // Makes in `stakes` what a successful change did in staged_ (forward), or
  // takes it back out of staged_ (undo).
  static void redo(Map& stakes, const Change& change,
                   const std::shared_ptr<const StakeEntry>& entry);
  static void undo(Map& stakes, const Change& change,
                   const std::shared_ptr<const StakeEntry>& entry);

  // Commits a batch; changes for different files (the node has one) are
  // saved separately, in order.
  std::vector<Outcome> commit(std::vector<Change>& changes) EXCLUDES(writeMu_, mu_);
  void commitToFile(std::span<Change> changes, std::vector<Outcome>& outcomes)
      EXCLUDES(writeMu_, mu_);
  // Writes `stakes` to `path` and reports the write to onSave_.
  kavo::Status saveTimed(const std::string& path, const Map& stakes) const;

  const Clock* clock_;
  const SaveObserver onSave_;
  Mutex writeMu_ ACQUIRED_BEFORE(mu_);
  mutable SharedMutex mu_;
  Map stakes_ GUARDED_BY(mu_);
  // Equal to stakes_ whenever writeMu_ is free; both hold the same entries.
  Map staged_ GUARDED_BY(writeMu_);
  GroupCommit<Change, Outcome> writes_;
};

std::unique_ptr<StakingStore> NewStakingStore();

}  // namespace kavo::staking

#endif  // KAVO_STAKING_STAKING_STORE_H_
