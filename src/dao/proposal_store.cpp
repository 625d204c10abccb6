#include "dao/proposal_store.h"

#include <mutex>
#include <utility>

#include "recordfile/recordfile.h"

namespace kavo::dao {

namespace {

ProposalRecord toRecord(const Proposal& p) {
  std::lock_guard lock(p.mu);
  return ProposalRecord{p.ID,        p.Title,    p.Content, p.Type,   p.Creator,
                        p.CreatedAt, p.Duration, p.Votes,   p.Closed, p.Approved};
}

std::shared_ptr<Proposal> fromRecord(ProposalRecord&& r) {
  auto p = std::make_shared<Proposal>();
  p->ID = r.ID;
  p->Title = std::move(r.Title);
  p->Content = std::move(r.Content);
  p->Type = std::move(r.Type);
  p->Creator = std::move(r.Creator);
  p->CreatedAt = r.CreatedAt;
  p->Duration = r.Duration;
  p->Votes = std::move(r.Votes);
  p->Closed = r.Closed;
  p->Approved = r.Approved;
  return p;
}

}  // namespace

// In a store we numbered ourselves `next` is always free and non-zero. A
// file is outside our control, though: one whose next id is 0 or names a
// stored proposal must not make us give 0 or an id twice (and overwrite that
// proposal), so skip forward past such ids.
template <class Map>
uint64_t TakeFreeID(const Map& proposals, uint64_t& next) {
  while (next == 0 || proposals.contains(next)) ++next;
  return next++;
}

ProposalStore::ProposalStore(const Clock& clock)
    : clock_(clock), writes_([this](std::vector<Change>& changes) { return commit(changes); }) {}

std::shared_ptr<Proposal> ProposalStore::Create(std::string title, std::string content,
                                                std::string creator, ProposalType typ,
                                                int64_t duration) {
  WriterLock lock(mu_);
  const uint64_t id = TakeFreeID(proposals_, nextID_);
  auto p = NewProposal(id, std::move(title), std::move(content), std::move(creator), std::move(typ),
                       duration, clock_);
  proposals_.emplace(id, p);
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

kavo::Status ProposalStore::SaveToDisk(const std::string& path) const {
  // Saves run one at a time: each copies the store as it is when it starts,
  // so without this an older copy could be renamed into place after a newer
  // one and a vote whose own save had already finished would vanish from the
  // file.
  MutexLock save(saveMu_);
  ReaderLock lock(mu_);
  ProposalStoreFile file;
  file.nextID = nextID_;
  for (const auto& [id, p] : proposals_) file.proposals.emplace(id, toRecord(*p));
  return recordfile::SaveFile(path, file);
}

kavo::Status ProposalStore::LoadFromDisk(const std::string& path) {
  MutexLock save(saveMu_);
  WriterLock lock(mu_);
  // Decoded aside and applied only when complete, so a bad file leaves the
  // store as it was. The next id starts at ours so that a stream without it
  // keeps it, as a record field missing from a stream does.
  ProposalStoreFile file;
  file.nextID = nextID_;
  auto found = recordfile::LoadFile(path, file);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  for (auto& [id, record] : file.proposals) proposals_[id] = fromRecord(std::move(record));
  nextID_ = file.nextID;
  return {};
}

kavo::Result<std::shared_ptr<Proposal>> ProposalStore::CreateAndSave(
    const std::string& path, std::string title, std::string content, std::string creator,
    ProposalType typ, int64_t duration) {
  Change change;
  change.path = path;
  change.create = true;
  change.title = std::move(title);
  change.content = std::move(content);
  change.creator = std::move(creator);
  change.typ = std::move(typ);
  change.duration = duration;
  return writes_.Submit(std::move(change));
}

kavo::Result<std::shared_ptr<Proposal>> ProposalStore::VoteAndSave(
    const std::string& path, uint64_t id, const std::string& address, bool approve,
    std::map<std::string, uint64_t> stakes, const Clock& clock) {
  Change change;
  change.path = path;
  change.id = id;
  change.address = address;
  change.approve = approve;
  change.stakes = std::move(stakes);
  change.clock = &clock;
  return writes_.Submit(std::move(change));
}

std::vector<ProposalStore::Outcome> ProposalStore::commit(std::vector<Change>& changes) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(changes.size());
  std::span<Change> rest(changes);
  while (!rest.empty()) {
    size_t n = 1;
    while (n < rest.size() && rest[n].path == rest[0].path) ++n;
    commitToFile(rest.first(n), outcomes);
    rest = rest.subspan(n);
  }
  return outcomes;
}

void ProposalStore::commitToFile(std::span<Change> changes, std::vector<Outcome>& outcomes) {
  // What each change did to the file's copy, replayed on the live records
  // once the file is on disk.
  struct Effect {
    uint64_t id = 0;
    bool voted = false;  // false for a vote on a closed proposal
    bool closed = false;
    bool approved = false;
  };
  std::vector<Effect> effects(changes.size());
  const size_t first = outcomes.size();

  MutexLock save(saveMu_);
  ProposalStoreFile file;
  {
    ReaderLock lock(mu_);
    file.nextID = nextID_;
    for (const auto& [id, p] : proposals_) file.proposals.emplace(id, toRecord(*p));
  }
  bool changed = false;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    Effect& e = effects[i];
    if (c.create) {
      e.id = TakeFreeID(file.proposals, file.nextID);
      ProposalRecord& r = file.proposals[e.id];
      r.ID = e.id;
      r.Title = c.title;
      r.Content = c.content;
      r.Type = c.typ;
      r.Creator = c.creator;
      r.CreatedAt = clock_.NowUnixSeconds();
      r.Duration = c.duration;
      outcomes.push_back(nullptr);
      changed = true;
      continue;
    }
    auto it = file.proposals.find(c.id);
    if (it == file.proposals.end()) {
      outcomes.push_back(Fail(ErrorKind::kNotFound, "proposta não encontrada"));
      continue;
    }
    outcomes.push_back(nullptr);
    e.id = c.id;
    ProposalRecord& r = it->second;
    if (r.Closed) continue;
    r.Votes[c.address] = c.approve;
    e.voted = true;
    if (ClosingDue(r.CreatedAt, r.Duration, c.clock->NowUnixSeconds())) {
      r.Approved = Approves(r.Votes, c.stakes);
      r.Closed = true;
      e.closed = true;
      e.approved = r.Approved;
    }
    changed = true;
  }
  if (changed) {
    if (auto saved = recordfile::SaveFile(changes.front().path, file); !saved) {
      for (size_t i = first; i < outcomes.size(); ++i) {
        if (outcomes[i]) outcomes[i] = Fail(ErrorKind::kIo, saved.error().text);
      }
      return;
    }
  }

  std::vector<std::shared_ptr<Proposal>> executed;
  {
    WriterLock lock(mu_);
    for (size_t i = 0; i < changes.size(); ++i) {
      Outcome& outcome = outcomes[first + i];
      if (!outcome) continue;
      const Effect& e = effects[i];
      if (changes[i].create) {
        auto p = fromRecord(ProposalRecord(file.proposals.at(e.id)));
        proposals_.emplace(e.id, p);
        outcome = std::move(p);
        continue;
      }
      std::shared_ptr<Proposal>& p = proposals_.at(e.id);
      if (e.voted) {
        std::lock_guard proposalLock(p->mu);
        p->Votes[changes[i].address] = changes[i].approve;
        if (e.closed) {
          p->Closed = true;
          p->Approved = e.approved;
        }
      }
      if (e.approved) executed.push_back(p);
      outcome = p;
    }
    nextID_ = file.nextID;
  }
  // Executed only now that the closing is on disk, and outside every lock:
  // it only logs.
  for (const auto& p : executed) p->Execute();
}

std::unique_ptr<ProposalStore> NewProposalStore() { return std::make_unique<ProposalStore>(); }

}  // namespace kavo::dao
