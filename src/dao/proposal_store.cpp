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

ProposalStore::ProposalStore(const Clock& clock, StoreFile file)
    : DurableStore(std::move(file)), clock_(clock) {}

ProposalRecord ProposalStore::newRecord(ProposalStoreFile& file, std::string title,
                                        std::string content, std::string creator, ProposalType typ,
                                        int64_t duration, int64_t createdAt) const {
  const uint64_t id = TakeFreeID(file.proposals, file.nextID);
  return NewProposalRecord(id, std::move(title), std::move(content), std::move(creator),
                           std::move(typ), duration, createdAt);
}

std::shared_ptr<Proposal> ProposalStore::Create(std::string title, std::string content,
                                                std::string creator, ProposalType typ,
                                                int64_t duration) {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  ProposalRecord record =
      newRecord(staged_, std::move(title), std::move(content), std::move(creator), std::move(typ),
                duration, clock_.NowUnixSeconds());
  const uint64_t id = record.ID;
  auto p = std::make_shared<Proposal>(record);
  staged_.proposals.emplace(id, std::move(record));
  proposals_.emplace(id, p);
  nextID_ = staged_.nextID;
  ++counts_.open;
  return p;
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

kavo::Status ProposalStore::SaveToDisk(const std::string& path) const {
  // writeMu_ keeps saves one at a time: each copies the store as it is when
  // it starts, so without it an older copy could be renamed into place after
  // a newer one and a vote whose own save had already finished would vanish
  // from the file.
  MutexLock write(writeMu_);
  ReaderLock lock(mu_);
  const auto start = std::chrono::steady_clock::now();
  ProposalStoreFile file;
  file.nextID = nextID_;
  for (const auto& [id, p] : proposals_) file.proposals.emplace(id, p->Record());
  return SaveEncoded(path, start, recordfile::Encode(file));
}

kavo::Status ProposalStore::LoadFromDisk(const std::string& path) {
  MutexLock write(writeMu_);
  WriterLock lock(mu_);
  // Decoded aside and applied only when complete, so a bad file leaves the
  // store as it was. The next id starts at ours so that a stream without it
  // keeps it, as a record field missing from a stream does.
  ProposalStoreFile file;
  file.nextID = nextID_;
  auto found = recordfile::LoadFile(fs(), path, file);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  for (auto& [id, record] : file.proposals) {
    proposals_[id] = std::make_shared<Proposal>(record);
    staged_.proposals[id] = std::move(record);
  }
  nextID_ = staged_.nextID = file.nextID;
  // Counted afresh: loaded records may replace proposals of either state.
  counts_ = {};
  for (const auto& [id, r] : staged_.proposals) ++(r.Closed ? counts_.closed : counts_.open);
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
    c.changed = changed = true;
    return nullptr;
  }
  auto it = staged_.proposals.find(c.id);
  if (it == staged_.proposals.end()) return Fail(ErrorKind::kNotFound, "proposta não encontrada");
  ProposalRecord& r = it->second;
  // A vote on a closed proposal changes nothing.
  if (r.Closed) return nullptr;
  if (auto before = r.Votes.find(c.address); before != r.Votes.end()) c.voteBefore = before->second;
  r.Votes[c.address] = c.approve;
  const int64_t now = c.now;
  // The stakes are read only for a vote that closes: reading them costs a
  // copy of every stake.
  if (IsDue(r, now)) {
    c.closes = CloseIfDue(r, c.weights ? c.weights() : std::map<std::string, uint64_t>{}, now);
    c.approved = r.Approved;
  }
  c.changed = changed = true;
  return nullptr;
}

void ProposalStore::Unstage(const ProposalChange& c, const ProposalOutcome&) {
  if (!c.changed) return;
  if (c.create) {
    staged_.proposals.erase(c.id);
    staged_.nextID = c.nextIDBefore;
    return;
  }
  ProposalRecord& r = staged_.proposals.at(c.id);
  if (c.closes) r.Closed = r.Approved = false;
  if (c.voteBefore) {
    r.Votes[c.address] = *c.voteBefore;
  } else {
    r.Votes.erase(c.address);
  }
}

Result<std::string> ProposalStore::Encode() const { return recordfile::Encode(staged_); }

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
  if (c.changed) live->PublishVote(c.address, c.approve, c.closes, c.approved);
  if (c.closes) {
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
    if (changes[i].closes && changes[i].approved && outcomes[i]) (*outcomes[i])->Execute();
  }
}

std::unique_ptr<ProposalStore> NewProposalStore() { return std::make_unique<ProposalStore>(); }

}  // namespace kavo::dao
