#ifndef KAVO_DAO_PROPOSAL_STORE_H_
#define KAVO_DAO_PROPOSAL_STORE_H_

// Keeps every governance proposal of the node under its id, gives out ids in
// sequence (1, 2, 3, ...; never 0, never twice, across restarts too), and
// keeps them in the file it is built with (StoreFile).
//
// Safe for concurrent use. As every DurableStore, it keeps its state twice:
// the live proposals, which readers see under mu_ (shared for Get, List and
// CountByState, exclusive for changes), and staged_, the
// twin of their records under writeMu_, where a durable write stages its
// batch and which it encodes, so a batch copies no record; the twin's
// encoding is kept between saves (encoded_). mu_ guards only
// the map, nextID_ and the counts: the proposals handed out are the stored
// records themselves, which callers keep using under each proposal's own
// lock after mu_ is released. Lock order: writeMu_, then mu_, then a
// proposal's lock, then the staking store (the weights of a closing vote).
//
// Every change is durable (CreateAndSave, VoteAndSave): the change is
// written with the whole store first and becomes visible only once that
// save has succeeded; changes that arrive while a save runs are written
// together by the next one. A failed save leaves memory, file and the
// numbering of ids exactly as they were.
//
// The store also keeps how many of its proposals are open and how many are
// closed, and reports each of its file writes to the file's SaveObserver,
// on the writing thread with writeMu_ held: it must be quick and must not
// call back into the store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dao/proposal.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/files/durable_store.h"
#include "platform/files/files.h"
#include "recordfile/cache.h"
#include "recordfile/shape.h"

namespace kavo::dao {

// The top-level value of the proposals file.
struct ProposalStoreFile {
  std::map<uint64_t, ProposalRecord> proposals;
  uint64_t nextID = 0;
};

constexpr auto RecordFields(const ProposalStoreFile*) {
  return recordfile::Record<ProposalStoreFile>(
      "ProposalStore", recordfile::Field{"proposals", &ProposalStoreFile::proposals},
      recordfile::Field{"nextID", &ProposalStoreFile::nextID});
}

// How a closed proposal was decided: each voter's weight in the count that
// closed it, and the verdict. Kept in a file of its own beside the
// proposals (the proposals' file keeps its bytes), written by the same save
// as the closing vote and before it.
struct ClosingTally {
  std::map<std::string, uint64_t> Weights;
  bool Approved = false;
};

constexpr auto RecordFields(const ClosingTally*) {
  return recordfile::Record<ClosingTally>("ClosingTally",
                                          recordfile::Field{"Weights", &ClosingTally::Weights},
                                          recordfile::Field{"Approved", &ClosingTally::Approved});
}

// One durable write waiting for its commit, and what staging it did.
struct ProposalChange {
  bool create = false;
  // A creation.
  std::string title, content, creator;
  ProposalType typ;
  int64_t duration = 0;
  // A vote.
  uint64_t id = 0;  // the proposal voted on; for a creation, set by staging
  std::string address;
  bool approve = false;
  StakeWeights weights;
  // A creation's CreatedAt; a vote's "now" of the closing check.
  int64_t now = 0;
  // Set by staging, for the rollback and the publication.
  uint64_t nextIDBefore = 0;
  VoteEffect vote;
};
using ProposalOutcome = kavo::Result<std::shared_ptr<Proposal>>;

class ProposalStore : private DurableStore<ProposalChange, ProposalOutcome> {
 public:
  // `clock` stamps CreatedAt of created proposals; it must outlive the store.
  // `file` names the file the durable writes replace, the file system they
  // go through and the observer of every save.
  // `tallies` is the file of the closing tallies; without one none is kept.
  explicit ProposalStore(const Clock& clock = SystemClock(), StoreFile file = {},
                         StoreFile tallies = {});

  // The stored record itself (not a copy), or "proposta não encontrada".
  kavo::Result<std::shared_ptr<Proposal>> Get(uint64_t id) const EXCLUDES(mu_);

  // Every stored record, in no promised order; nullopt (not an empty list)
  // when the store holds none, which the API shows as null.
  std::optional<std::vector<std::shared_ptr<Proposal>>> List() const EXCLUDES(mu_);

  // How many stored proposals are open and how many closed.
  struct StateCounts {
    size_t open = 0;
    size_t closed = 0;
  };
  StateCounts CountByState() const EXCLUDES(mu_);

  // The id the next created proposal will get: every stored id is below it.
  uint64_t NextID() const EXCLUDES(mu_);

  // The tally proposal `id` closed with; nullopt for an open proposal, or
  // one closed before its tally was kept.
  std::optional<ClosingTally> ClosingTallyOf(uint64_t id) const EXCLUDES(mu_);

  // Reads the store's file, a "ProposalStore" record of the proposals and
  // the next id: each stored proposal goes in under its id as a fresh
  // record (fresh, unlocked mu) with all its fields, replacing a proposal of
  // the same id; the next id is restored. A missing file (or a store
  // without one) is no error and leaves the store unchanged; so does any
  // failure (open error, "not a regular file", "file too large" or the
  // decoder's error, e.g. "EOF" for an empty file), which is returned.
  kavo::Status LoadFromDisk() EXCLUDES(writeMu_, mu_);

  // Replaces every proposal, the next id and the closing tallies with those
  // of the store's files: a proposal the file lacks is gone afterwards, a
  // missing file leaves an empty store (next id 1), a missing tallies file
  // no tallies. Readers see the old store or the new one, never a mix; a
  // record handed out before stays the caller's, detached from the store.
  // Fails as LoadFromDisk does (a bad tallies file too), with the store
  // left as it was. For an owner that replaced the files under the store
  // (a cluster snapshot's install) while no change was in progress.
  kavo::Status ReplaceFromDisk() EXCLUDES(writeMu_, mu_);

  // Create, made durable: the store with the new proposal, created at
  // `createdAt` (Unix seconds), is written to its file, and only then is the
  // proposal stored and its id used up. Fails with the save's error as kind
  // kIo. The form without `createdAt` stamps it with the store's clock.
  kavo::Result<std::shared_ptr<Proposal>> CreateAndSave(std::string title, std::string content,
                                                        std::string creator, ProposalType typ,
                                                        int64_t duration, int64_t createdAt)
      EXCLUDES(writeMu_, mu_);
  kavo::Result<std::shared_ptr<Proposal>> CreateAndSave(std::string title, std::string content,
                                                        std::string creator, ProposalType typ,
                                                        int64_t duration) EXCLUDES(writeMu_, mu_);

  // The vote of `address` on proposal `id` and the closing check that
  // follows it (with `now` as the time of the check, Unix seconds; the form
  // with a clock reads it once), made durable: both are written to the
  // file and only then applied. `weights` is called, in the commit, only
  // when the vote finds the proposal's period over: the vote is weighed with
  // the stakes as they are at its closing check. A proposal the vote closed
  // and approved is executed after the save. A vote on a closed proposal
  // changes nothing and answers the proposal as it is. Fails with "proposta
  // não encontrada" (kNotFound) or the save's error as kind kIo.
  kavo::Result<std::shared_ptr<Proposal>> VoteAndSave(uint64_t id, const std::string& address,
                                                      bool approve, StakeWeights weights,
                                                      int64_t now) EXCLUDES(writeMu_, mu_);
  kavo::Result<std::shared_ptr<Proposal>> VoteAndSave(uint64_t id, const std::string& address,
                                                      bool approve, StakeWeights weights,
                                                      const Clock& clock) EXCLUDES(writeMu_, mu_);

  using DurableStore::DeferSaves;
  using DurableStore::FlushDeferred;
  using DurableStore::Path;
  using DurableStore::SaveNow;
  using DurableStore::SetQueueHook;

 private:
  ProposalOutcome Stage(ProposalChange& change, bool& changed) override REQUIRES(writeMu_);
  void Unstage(const ProposalChange& change, const ProposalOutcome& outcome) override
      REQUIRES(writeMu_);
  Result<std::string> Encode() const override REQUIRES(writeMu_);
  void Reuse(std::string bytes) const override REQUIRES(writeMu_) { spare_ = std::move(bytes); }
  Status SaveBeside() override REQUIRES(writeMu_);
  void Publish(const ProposalChange& change, ProposalOutcome& outcome) override
      REQUIRES(writeMu_, mu_);
  void AfterPublish(std::span<const ProposalChange> changes,
                    std::span<const ProposalOutcome> outcomes) override;
  // The bytes of one staged record as the last save encoded them: its
  // fields around its votes, and its votes in runs of voters.
  struct EncodedProposal {
    std::string before, after;
    bool fieldsStale = true;
    recordfile::MapCache<std::map<std::string, bool>> votes;
  };
  // Writes the staged records, each from its kept bytes, encoding again
  // only what changed; keeps `encoded` to the ids of `records`.
  static bool putProposals(recordfile::Writer& w, const std::map<uint64_t, ProposalRecord>& records,
                           std::map<uint64_t, EncodedProposal>& encoded);
  // The staged record `id` had the vote of `address` changed, and its
  // closing too when `closed`.
  void stagedVoteChanged(uint64_t id, const std::string& address, bool closed) REQUIRES(writeMu_);

  // A new open record under the next free id of `file`, created at
  // `createdAt`.
  ProposalRecord newRecord(ProposalStoreFile& file, std::string title, std::string content,
                           std::string creator, ProposalType typ, int64_t duration,
                           int64_t createdAt) const;

  const Clock& clock_;
  std::map<uint64_t, std::shared_ptr<Proposal>> proposals_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  StateCounts counts_ GUARDED_BY(mu_);
  // The records of proposals_ and nextID_, equal to them whenever writeMu_
  // is free.
  ProposalStoreFile staged_ GUARDED_BY(writeMu_){.proposals = {}, .nextID = 1};
  // staged_'s records as the last save encoded them, by id; a save encodes
  // again only the records and the runs of voters that changed since, so a
  // vote costs about the bytes of its file, not the encoding of every vote.
  mutable std::map<uint64_t, EncodedProposal> encoded_ GUARDED_BY(writeMu_);
  // The last save's buffer, which the next one fills again.
  mutable std::string spare_ GUARDED_BY(writeMu_);
  // The closing tallies: live under mu_, staged under writeMu_ as the
  // records are; talliesChanged_ when the staged batch closed a proposal.
  const StoreFile talliesFile_;
  std::map<uint64_t, ClosingTally> tallies_ GUARDED_BY(mu_);
  std::map<uint64_t, ClosingTally> stagedTallies_ GUARDED_BY(writeMu_);
  bool talliesChanged_ GUARDED_BY(writeMu_) = false;
};

// A new store with no proposals and next id 1, on the system clock.
std::unique_ptr<ProposalStore> NewProposalStore();

}  // namespace kavo::dao

#endif  // KAVO_DAO_PROPOSAL_STORE_H_
