#include "dao/proposal_store.h"

#include <chrono>
#include <utility>

#include "recordfile/recordfile.h"

namespace kavo::dao {

// In a store we numbered ourselves `next` is always free and non-zero. A
// file is outside our control, though: one whose next id is 0 or names a
// stored proposal must not make us give 0 or an id twice (and overwrite that
// proposal), so skip forward past such ids.
namespace {

template <class Map>
uint64_t TakeFreeID(const Map& proposals, uint64_t& next) {
  while (next == 0 || proposals.contains(next)) ++next;
  return next++;
}

}  // namespace

ProposalStore::ProposalStore(const Clock& clock, StoreFile file, StoreFile tallies)
    : DurableStore(std::move(file)), clock_(clock), talliesFile_(std::move(tallies)) {}

ProposalRecord ProposalStore::newRecord(ProposalStoreFile& file, std::string title,
                                        std::string content, std::string creator, ProposalType typ,
                                        int64_t duration, int64_t createdAt) const {
  const uint64_t id = TakeFreeID(file.proposals, file.nextID);
  return NewProposalRecord(id, std::move(title), std::move(content), std::move(creator),
                           std::move(typ), duration, createdAt);
}

kavo::Result<std::shared_ptr<Proposal>> ProposalStore::Get(uint64_t id) const {
  ReaderLock lock(mu_);
  auto it = proposals_.find(id);
  if (it == proposals_.end()) return Fail(ErrorKind::kNotFound, "proposta não encontrada");
  return it->second;
}

std::optional<std::vector<std::shared_ptr<Proposal>>> ProposalStore::List() const {
  ReaderLock lock(mu_);
  if (proposals_.empty()) return std::nullopt;
  std::vector<std::shared_ptr<Proposal>> all;
  all.reserve(proposals_.size());
  for (const auto& [id, p] : proposals_) all.push_back(p);
  return all;
}

ProposalStore::StateCounts ProposalStore::CountByState() const {
  ReaderLock lock(mu_);
  return counts_;
}

uint64_t ProposalStore::NextID() const {
  ReaderLock lock(mu_);
  return nextID_;
}

std::optional<ClosingTally> ProposalStore::ClosingTallyOf(uint64_t id) const {
  ReaderLock lock(mu_);
  const auto it = tallies_.find(id);
  if (it == tallies_.end()) return std::nullopt;
  // A tally whose closing save did not complete (the crash came between
  // the two files) belongs to a proposal still open: not shown.
  const auto p = proposals_.find(id);
  if (p == proposals_.end() || !p->second->Record().Closed) return std::nullopt;
  return it->second;
}

kavo::Status ProposalStore::LoadFromDisk() {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  auto bytes = ReadFile();
  if (!bytes) return Fail(bytes.error());
  if (!bytes->has_value()) return {};
  // Decoded aside and applied only when complete, so a bad file leaves the
  // store as it was. The next id starts at ours so that a stream without it
  // keeps it, as a record field missing from a stream does.
  ProposalStoreFile file;
  file.nextID = nextID_;
  if (auto decoded = recordfile::Decode(**bytes, file); !decoded) return decoded;
  for (auto& [id, record] : file.proposals) {
    proposals_[id] = std::make_shared<Proposal>(record);
    staged_.proposals[id] = std::move(record);
  }
  encoded_.clear();
  nextID_ = staged_.nextID = file.nextID;
  // The tallies file is read only once the proposals are in: a bad one
  // leaves the proposals loaded and is reported.
  auto tallyBytes = talliesFile_.Read();
  if (tallyBytes && tallyBytes->has_value()) {
    std::map<uint64_t, ClosingTally> tallies;
    if (auto decoded = recordfile::Decode(**tallyBytes, tallies); !decoded) return decoded;
    tallies_ = stagedTallies_ = std::move(tallies);
  } else if (!tallyBytes) {
    return Fail(tallyBytes.error());
  }
  // Counted afresh: loaded records may replace proposals of either state.
  counts_ = {};
  for (const auto& [id, r] : staged_.proposals) ++(r.Closed ? counts_.closed : counts_.open);
  return {};
}

kavo::Status ProposalStore::ReplaceFromDisk() {
  // Everything is read and decoded aside first: readers go on with the old
  // store until the swap, and a bad file changes nothing.
  MutexLock write(writeMu_);
  auto bytes = ReadFile();
  if (!bytes) return Fail(bytes.error());
  ProposalStoreFile file{.proposals = {}, .nextID = 1};
  if (bytes->has_value()) {
    if (auto decoded = recordfile::Decode(**bytes, file); !decoded) return decoded;
  }
  auto tallyBytes = talliesFile_.Read();
  if (!tallyBytes) return Fail(tallyBytes.error());
  std::map<uint64_t, ClosingTally> tallies;
  if (tallyBytes->has_value()) {
    if (auto decoded = recordfile::Decode(**tallyBytes, tallies); !decoded) return decoded;
  }
  std::map<uint64_t, std::shared_ptr<Proposal>> live;
  StateCounts counts;
  for (const auto& [id, record] : file.proposals) {
    live.emplace(id, std::make_shared<Proposal>(record));
    ++(record.Closed ? counts.closed : counts.open);
  }
  staged_ = std::move(file);
  stagedTallies_ = tallies;
  talliesChanged_ = false;
  encoded_.clear();
  {
    WriterLock lock(mu_);
    proposals_.swap(live);
    nextID_ = staged_.nextID;
    counts_ = counts;
    tallies_.swap(tallies);
  }
  // The old proposals are freed here, with no reader held up.
  return {};
}

kavo::Result<std::shared_ptr<Proposal>> ProposalStore::CreateAndSave(std::string title,
                                                                     std::string content,
                                                                     std::string creator,
                                                                     ProposalType typ,
                                                                     int64_t duration) {
  return CreateAndSave(std::move(title), std::move(content), std::move(creator), std::move(typ),
                       duration, clock_.NowUnixSeconds());
}

kavo::Result<std::shared_ptr<Proposal>> ProposalStore::CreateAndSave(
    std::string title, std::string content, std::string creator, ProposalType typ, int64_t duration,
    int64_t createdAt) {
  ProposalChange change;
  change.create = true;
  change.title = std::move(title);
  change.content = std::move(content);
  change.creator = std::move(creator);
  change.typ = std::move(typ);
  change.duration = duration;
  change.now = createdAt;
  return Submit(std::move(change));
}

kavo::Result<std::shared_ptr<Proposal>> ProposalStore::VoteAndSave(uint64_t id,
                                                                   const std::string& address,
                                                                   bool approve,
                                                                   StakeWeights weights,
                                                                   const Clock& clock) {
  return VoteAndSave(id, address, approve, std::move(weights), clock.NowUnixSeconds());
}

kavo::Result<std::shared_ptr<Proposal>> ProposalStore::VoteAndSave(
    uint64_t id, const std::string& address, bool approve, StakeWeights weights, int64_t now) {
  ProposalChange change;
  change.id = id;
  change.address = address;
  change.approve = approve;
  change.weights = std::move(weights);
  change.now = now;
  return Submit(std::move(change));
}

ProposalOutcome ProposalStore::Stage(ProposalChange& c, bool& changed) {
  if (c.create) {
    c.nextIDBefore = staged_.nextID;
    ProposalRecord record = newRecord(staged_, std::move(c.title), std::move(c.content),
                                      std::move(c.creator), std::move(c.typ), c.duration, c.now);
    c.id = record.ID;
    staged_.proposals.emplace(c.id, std::move(record));
    // The id may be one a failed save gave back, whose bytes are kept.
    encoded_.erase(c.id);
    changed = true;
    return nullptr;
  }
  auto it = staged_.proposals.find(c.id);
  if (it == staged_.proposals.end()) return Fail(ErrorKind::kNotFound, "proposta não encontrada");
  c.vote = ApplyVote(it->second, c.address, c.approve, c.now, c.weights);
  changed = c.vote.changed;
  if (changed) stagedVoteChanged(c.id, c.address, c.vote.closes);
  if (c.vote.closes && talliesFile_.Exists()) {
    stagedTallies_[c.id] = ClosingTally{c.vote.voterWeights, c.vote.approved};
    talliesChanged_ = true;
  }
  return nullptr;
}

void ProposalStore::Unstage(const ProposalChange& c, const ProposalOutcome&) {
  if (c.create) {
    staged_.proposals.erase(c.id);
    staged_.nextID = c.nextIDBefore;
    return;
  }
  if (!c.vote.changed) return;
  if (c.vote.closes) stagedTallies_.erase(c.id);
  ProposalRecord& r = staged_.proposals.at(c.id);
  if (c.vote.closes) r.Closed = r.Approved = false;
  if (c.vote.before) {
    r.Votes[c.address] = *c.vote.before;
  } else {
    r.Votes.erase(c.address);
  }
  // The failed save encoded the vote taken back here.
  stagedVoteChanged(c.id, c.address, c.vote.closes);
}

void ProposalStore::stagedVoteChanged(uint64_t id, const std::string& address, bool closed) {
  const auto it = encoded_.find(id);
  if (it == encoded_.end()) return;  // encoded afresh by the next save
  it->second.votes.Changed(address);
  if (closed) it->second.fieldsStale = true;
}

Result<std::string> ProposalStore::Encode() const {
  // Through pointers: the lambdas run within this call, which holds
  // writeMu_, but the analysis cannot follow them there.
  std::map<uint64_t, EncodedProposal>* encoded = &encoded_;
  const ProposalStoreFile* staged = &staged_;
  return recordfile::EncodeWith<ProposalStoreFile>(
      std::exchange(spare_, {}), [&](recordfile::Writer& w) {
        return recordfile::PutRecordWith<&ProposalStoreFile::proposals>(
            w, *staged,
            [&](recordfile::Writer& p) { return putProposals(p, staged->proposals, *encoded); });
      });
}

bool ProposalStore::putProposals(recordfile::Writer& w,
                                 const std::map<uint64_t, ProposalRecord>& records,
                                 std::map<uint64_t, EncodedProposal>& encoded) {
  // Both maps are walked in id order together: kept bytes of an id no
  // longer staged are dropped, a staged id without any gets them now.
  auto e = encoded.begin();
  const bool ok = recordfile::PutMapWith(
      w, records, [&](recordfile::Writer& w, uint64_t id, const ProposalRecord& record) {
        while (e != encoded.end() && e->first < id) e = encoded.erase(e);
        if (e == encoded.end() || e->first != id) e = encoded.try_emplace(e, id);
        EncodedProposal& kept = (e++)->second;
        if (kept.fieldsStale) {
          recordfile::Writer before, after;
          if (!recordfile::PutRecordAround<&ProposalRecord::Votes>(before, after, record)) {
            return w.Fail(before.Error() + after.Error());
          }
          kept.before = std::move(before.Bytes());
          kept.after = std::move(after.Bytes());
          kept.fieldsStale = false;
        }
        w.Raw(kept.before);
        if (!kept.votes.Put(w, record.Votes)) return false;
        w.Raw(kept.after);
        return true;
      });
  if (!ok) {
    encoded.clear();
    return false;
  }
  encoded.erase(e, encoded.end());
  return true;
}

Status ProposalStore::SaveBeside() {
  if (!talliesChanged_) return {};
  // Written first: a crash before the proposals' file follows leaves a
  // tally of a proposal still open there, which is never shown.
  Status saved =
      talliesFile_.Write(std::chrono::steady_clock::now(), recordfile::Encode(stagedTallies_));
  // Kept until written: a deferred save tried again must still write it.
  if (saved) talliesChanged_ = false;
  return saved;
}

void ProposalStore::Publish(const ProposalChange& c, ProposalOutcome& outcome) {
  if (c.create) {
    auto p = std::make_shared<Proposal>(staged_.proposals.at(c.id));
    proposals_.emplace(c.id, p);
    nextID_ = staged_.nextID;
    ++counts_.open;
    outcome = std::move(p);
    return;
  }
  const std::shared_ptr<Proposal>& live = proposals_.at(c.id);
  live->PublishVote(c.address, c.approve, c.vote);
  if (c.vote.closes) {
    if (auto t = stagedTallies_.find(c.id); t != stagedTallies_.end()) tallies_[c.id] = t->second;
    --counts_.open;
    ++counts_.closed;
  }
  outcome = live;
}

void ProposalStore::AfterPublish(std::span<const ProposalChange> changes,
                                 std::span<const ProposalOutcome> outcomes) {
  // Executed only now that the closing is on disk, and outside every lock:
  // it only logs.
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].vote.closes && changes[i].vote.approved && outcomes[i]) {
      (*outcomes[i])->Execute();
    }
  }
}

std::unique_ptr<ProposalStore> NewProposalStore() { return std::make_unique<ProposalStore>(); }

}  // namespace kavo::dao
