#ifndef KAVO_STAKING_STAKING_STORE_H_
#define KAVO_STAKING_STAKING_STORE_H_

// At most one stake per address: an amount locked for a period counted from
// the moment it was taken. Built with its file (StoreFile), which its
// durable writes replace.
//
// Safe for concurrent use. The store keeps its stakes twice, as every
// DurableStore does: stakes_, which readers see under mu_ (shared for
// GetStakeInfo, Snapshot, Amounts and Size), and staged_, its
// twin under writeMu_, where a durable write stages its batch and which it
// encodes, so that a save costs no copy of the store and nothing of the
// batch is visible before it is on disk. Both maps share the entries. The
// twin's encoding is kept between saves (encoded_), so a save encodes only
// the stretches of addresses that changed and writes the rest as it was.
// Every other change takes writeMu_, then mu_, and makes itself in both.
// The store never calls out to another store while holding either, so it
// sits last in the lock order (the account state calls it while holding
// its own lock).
//
// The API's writes are durable (StakeAndSave, UnstakeAndSave): a change
// becomes visible only once a save that carries it has succeeded, and the
// changes that arrive while a save runs are written together by the next
// one, so one write and one fsync serve many requests.
//
// Entries are immutable once stored and shared: a caller holding one from
// GetStakeInfo may keep using it after an Unstake removed it from the map.
//
// Every file write, durable or SaveNow, is reported to the file's
// SaveObserver on the writing thread, holding writeMu_, so it must be quick
// and must not call back into the store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/files/durable_store.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "recordfile/cache.h"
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

// One durable write waiting for its commit.
struct StakeChange {
  enum class Op { kStake, kUnstake } op;
  std::string address;
  uint64_t amount = 0;
  int64_t durationSeconds = 0;
  int64_t now = 0;  // a stake's StartTime; the moment an unstake is asked at
};
// Stake: the new entry; unstake: the released one.
using StakeOutcome = kavo::Result<std::shared_ptr<const StakeEntry>>;

class StakingStore : private DurableStore<StakeChange, StakeOutcome> {
 public:
  // `clock` must outlive the store; tests pass a FakeClock. `file` names the
  // file the durable writes replace, the file system they go through and
  // the observer of every save.
  explicit StakingStore(const Clock& clock = SystemClock(), StoreFile file = {});

  // Stores {amount, now, durationSeconds, Locked=true} under `address`, `now`
  // in Unix seconds. Any amount, duration (zero and negative included) and
  // address are accepted. Fails with "stake já existente — use Unstake
  // primeiro" when the address already has a stake; the existing entry is
  // left as it was. Every operation whose form takes no `now` reads the
  // store's clock for it.
  kavo::Status Stake(const std::string& address, uint64_t amount, int64_t durationSeconds,
                     int64_t now) EXCLUDES(writeMu_, mu_);
  kavo::Status Stake(const std::string& address, uint64_t amount, int64_t durationSeconds)
      EXCLUDES(writeMu_, mu_);

  // Removes the stake of `address` and returns its Amount once `now` is at or
  // after StartTime + Duration. That sum is taken exactly (never wraps), so an
  // enormous duration keeps a stake locked and a very negative one frees it.
  // Fails with "nenhum stake encontrado" or "stake ainda bloqueado" (entry
  // kept).
  kavo::Result<uint64_t> Unstake(const std::string& address, int64_t now) EXCLUDES(writeMu_, mu_);
  kavo::Result<uint64_t> Unstake(const std::string& address) EXCLUDES(writeMu_, mu_);

  // The stored entry, or nullptr when the address has no stake.
  std::shared_ptr<const StakeEntry> GetStakeInfo(const std::string& address) const EXCLUDES(mu_);

  // A copy of every entry; independent of the store afterwards.
  std::map<std::string, StakeEntry> Snapshot() const EXCLUDES(mu_);

  // Every address with its staked amount, whatever its lock period and
  // Locked flag, taken under one hold of mu_: the weights of a vote count.
  std::map<std::string, uint64_t> Amounts() const EXCLUDES(mu_);

  // The number of stakes held: every change, the account state's stake
  // rules included, shows in it at once.
  size_t Size() const EXCLUDES(mu_);

  // Merges the stakes of the store's file into the store: entries read
  // replace those of the same address, others stay. A missing file (or a
  // store without one) is no error and changes nothing. Fails with "open
  // <path>: <cause>" ("not a regular file" for a FIFO, device or
  // directory), "read <path>: file too large" or the decoder's error ("EOF"
  // for an empty file), possibly after some entries were merged.
  kavo::Status LoadFromDisk() EXCLUDES(writeMu_, mu_);

  // Replaces every stake with those of the store's file: an address the
  // file lacks has no stake afterwards, and a missing file leaves none.
  // Readers see the old stakes or the new ones, never a mix. Fails as
  // LoadFromDisk does, with the store left as it was. For an owner that
  // replaced the file under the store (a cluster snapshot's install) while
  // no change was in progress.
  kavo::Status ReplaceFromDisk() EXCLUDES(writeMu_, mu_);

  // Stake and Unstake, made durable: the store with the change is written to
  // the store's file and only then does the change become visible. Fails
  // with the rule's error as Stake / Unstake would (nothing is written for
  // it), or, when the save fails, with the save's error as kind kIo; memory
  // and file are then exactly as they were. UnstakeAndSave returns the
  // released entry.
  kavo::Status StakeAndSave(const std::string& address, uint64_t amount, int64_t durationSeconds,
                            int64_t now) EXCLUDES(writeMu_, mu_);
  kavo::Status StakeAndSave(const std::string& address, uint64_t amount, int64_t durationSeconds)
      EXCLUDES(writeMu_, mu_);
  kavo::Result<std::shared_ptr<const StakeEntry>> UnstakeAndSave(const std::string& address,
                                                                 int64_t now)
      EXCLUDES(writeMu_, mu_);
  kavo::Result<std::shared_ptr<const StakeEntry>> UnstakeAndSave(const std::string& address)
      EXCLUDES(writeMu_, mu_);

  using DurableStore::DeferSaves;
  using DurableStore::FlushDeferred;
  using DurableStore::Mu;
  using DurableStore::Path;
  using DurableStore::SaveNow;
  using DurableStore::SetQueueHook;

 private:
  using Map = std::map<std::string, std::shared_ptr<const StakeEntry>>;

  // The rules, applied to either map.
  static StakeOutcome stakeInto(Map& stakes, const std::string& address, uint64_t amount,
                                int64_t durationSeconds, int64_t now);
  static StakeOutcome unstakeFrom(Map& stakes, const std::string& address, int64_t now);

  StakeOutcome Stage(StakeChange& change, bool& changed) override REQUIRES(writeMu_);
  void Unstage(const StakeChange& change, const StakeOutcome& outcome) override REQUIRES(writeMu_);
  Result<std::string> Encode() const override REQUIRES(writeMu_);
  void Reuse(std::string bytes) const override REQUIRES(writeMu_) { spare_ = std::move(bytes); }
  void Publish(const StakeChange& change, StakeOutcome& outcome) override REQUIRES(writeMu_, mu_);

  // Every change of staged_ goes through here, so that the kept encoding
  // hears of it.
  void stagedChanged(const std::string& address) REQUIRES(writeMu_) { encoded_.Changed(address); }

  const Clock* clock_;
  Map stakes_ GUARDED_BY(mu_);
  // Equal to stakes_ whenever writeMu_ is free; both hold the same entries.
  Map staged_ GUARDED_BY(writeMu_);
  // staged_'s bytes as the last save encoded them, in runs of entries: a
  // save encodes again only the runs whose addresses changed since.
  mutable recordfile::MapCache<Map> encoded_ GUARDED_BY(writeMu_);
  // The last save's buffer, which the next one fills again.
  mutable std::string spare_ GUARDED_BY(writeMu_);
};

std::unique_ptr<StakingStore> NewStakingStore();

}  // namespace kavo::staking

#endif  // KAVO_STAKING_STAKING_STORE_H_
