#ifndef KAVO_DAO_PROPOSAL_STORE_H_
#define KAVO_DAO_PROPOSAL_STORE_H_

// Keeps every governance proposal of the node under its id, gives out ids in
// sequence (1, 2, 3, ...; never 0, never twice, across restarts too), and
// saves itself to / loads itself from a data file whose path the caller gives.
//
// Safe for concurrent use: every operation takes mu_ itself, shared for Get,
// List and SaveToDisk, exclusive for Create and LoadFromDisk, and holds it
// until it returns. SaveToDisk and the durable writes' commits also hold
// saveMu_, so saves run one at a time and the file always ends up with the
// newest copy. mu_ guards only the map and nextID_: the proposals handed out
// are the stored records themselves, which callers keep using (voting,
// closing) under each proposal's own lock after mu_ is released. Lock order:
// saveMu_, then mu_, then a proposal's lock.
//
// The API's writes are durable (CreateAndSave, VoteAndSave): the store with
// the change is written first and the change becomes visible only once that
// save has succeeded; changes that arrive while a save runs are written
// together by the next one. A failed save leaves memory, file and the
// numbering of ids exactly as they were.
//
// The store also keeps how many of its proposals are open and how many are
// closed (guarded by mu_ with the map), and reports each of its file writes
// to the SaveObserver it was built with; the observer is fixed at
// construction, so reading it needs no lock. It is called on the writing
// thread with saveMu_ held, so it must be quick and must not call back into
// the store.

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
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/group_commit.h"
#include "platform/mutex.h"
#include "recordfile/shape.h"

namespace kavo::dao {

struct ProposalStoreFile;

class ProposalStore {
 public:
  // `clock` stamps CreatedAt of created proposals; it must outlive the store.
  // `onSave`, when set, is told of every file write SaveToDisk and the
  // durable writes make.
  explicit ProposalStore(const Clock& clock = SystemClock(), SaveObserver onSave = {});

  ProposalStore(const ProposalStore&) = delete;
  ProposalStore& operator=(const ProposalStore&) = delete;

  // Stores and returns a new open proposal under the next id. Nothing is
  // validated; never fails. The creator comes before the type.
  std::shared_ptr<Proposal> Create(std::string title, std::string content, std::string creator,
                                   ProposalType typ, int64_t duration);

  // The stored record itself (not a copy), or "proposta não encontrada".
  kavo::Result<std::shared_ptr<Proposal>> Get(uint64_t id) const;

  // Every stored record, in no promised order; nullopt (not an empty list)
  // when the store holds none, which the API shows as null.
  std::optional<std::vector<std::shared_ptr<Proposal>>> List() const;

  // How many stored proposals are open and how many closed. Counts what
  // the store itself did: creations, loads and the closings of durable
  // votes. A proposal closed through its own CheckAndClose is counted as
  // closed from the next load on.
  struct StateCounts {
    size_t open = 0;
    size_t closed = 0;
  };
  StateCounts CountByState() const;

  // Rewrites the whole file in the record file encoding: a "ProposalStore"
  // record of the proposals and the next id. mu_ stays held (shared) for the
  // whole write, so a Create waits for a save to end; each proposal is read
  // under its own lock. Errors are the file's or the encoder's, unchanged.
  kavo::Status SaveToDisk(const std::string& path) const;

  // Reads a file written by SaveToDisk: each stored proposal goes in under its
  // id as a fresh record (fresh, unlocked mu) with all its fields, replacing a
  // proposal of the same id; the next id is restored. A missing file is no
  // error and leaves the store unchanged; so does any failure (open error or
  // the decoder's error, e.g. "EOF" for an empty file), which is returned.
  kavo::Status LoadFromDisk(const std::string& path);

  // Create, made durable: the store with the new proposal is written to
  // `path`, and only then is the proposal stored and its id used up. Fails
  // with the save's error as kind kIo.
  kavo::Result<std::shared_ptr<Proposal>> CreateAndSave(const std::string& path, std::string title,
                                                        std::string content, std::string creator,
                                                        ProposalType typ, int64_t duration);

  // The vote of `address` on proposal `id` and the closing check that
  // follows it (with `stakes` as the voters' weights and `clock` as now),
  // made durable: both are written to `path` and only then applied. A
  // proposal the vote closed and approved is executed after the save. A vote
  // on a closed proposal changes nothing and answers the proposal as it is.
  // Fails with "proposta não encontrada" (kNotFound) or the save's error as
  // kind kIo.
  kavo::Result<std::shared_ptr<Proposal>> VoteAndSave(const std::string& path, uint64_t id,
                                                      const std::string& address, bool approve,
                                                      std::map<std::string, uint64_t> stakes,
                                                      const Clock& clock);

 private:
  struct Change {
    std::string path;
    bool create = false;
    // A creation.
    std::string title, content, creator;
    ProposalType typ;
    int64_t duration = 0;
    // A vote.
    uint64_t id = 0;
    std::string address;
    bool approve = false;
    std::map<std::string, uint64_t> stakes;
    const Clock* clock = nullptr;
  };
  using Outcome = kavo::Result<std::shared_ptr<Proposal>>;

  std::vector<Outcome> commit(std::vector<Change>& changes);
  void commitToFile(std::span<Change> changes, std::vector<Outcome>& outcomes);
  // Writes `file` to `path` and reports the write to onSave_.
  kavo::Status saveTimed(const std::string& path, const ProposalStoreFile& file) const
      REQUIRES(saveMu_);

  const Clock& clock_;
  const SaveObserver onSave_;
  mutable Mutex saveMu_ ACQUIRED_BEFORE(mu_);  // serialises saves and commits
  mutable SharedMutex mu_;
  std::map<uint64_t, std::shared_ptr<Proposal>> proposals_ GUARDED_BY(mu_);
  uint64_t nextID_ GUARDED_BY(mu_) = 1;
  StateCounts counts_ GUARDED_BY(mu_);
  GroupCommit<Change, Outcome> writes_;
};

// A new store with no proposals and next id 1, on the system clock.
std::unique_ptr<ProposalStore> NewProposalStore();

// The top-level value of the proposals file. SaveToDisk copies each proposal's
// record under the proposal's lock, so the encoder never sees a record that a
// vote may be changing.
struct ProposalStoreFile {
  std::map<uint64_t, ProposalRecord> proposals;
  uint64_t nextID = 0;
};

constexpr auto RecordFields(const ProposalStoreFile*) {
  return recordfile::Record<ProposalStoreFile>(
      "ProposalStore", recordfile::Field{"proposals", &ProposalStoreFile::proposals},
      recordfile::Field{"nextID", &ProposalStoreFile::nextID});
}

}  // namespace kavo::dao

#endif  // KAVO_DAO_PROPOSAL_STORE_H_
