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

ProposalStore::ProposalStore(const Clock& clock, SaveObserver onSave)
    : clock_(clock),
      onSave_(std::move(onSave)),
      writes_([this](std::vector<Change>& changes) { return commit(changes); }) {}

kavo::Status ProposalStore::saveTimed(const std::string& path,
                                      const ProposalStoreFile& file) const {
  return TimedSave(onSave_, [&] { return recordfile::SaveFile(path, file); });
}

std::shared_ptr<Proposal> ProposalStore::Create(std::string title, std::string content,
                                                std::string creator, ProposalType typ,
                                                int64_t duration) {
  WriterLock lock(mu_);
  const uint64_t id = TakeFreeID(proposals_, nextID_);
  auto p = NewProposal(id, std::move(title), std::move(content), std::move(creator), std::move(typ),
                       duration, clock_);
  proposals_.emplace(id, p);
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

kavo::Status ProposalStore::SaveToDisk(const std::string& path) const {
  // Saves run one at a time: each copies the store as it is when it starts,
  // so without this an older copy could be renamed into place after a newer
  // one and a vote whose own save had already finished would vanish from the
  // file.
  MutexLock saveLock(saveMu_);
  ReaderLock lock(mu_);
  ProposalStoreFile file;
  file.nextID = nextID_;
  for (const auto& [id, p] : proposals_) file.proposals.emplace(id, p->Record());
  return saveTimed(path, file);
}

ProposalStore::StateCounts ProposalStore::CountByState() const {
  ReaderLock lock(mu_);
  return counts_;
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
  for (auto& [id, record] : file.proposals)
    proposals_[id] = std::make_shared<Proposal>(std::move(record));
  nextID_ = file.nextID;
  // Counted afresh: loaded records may replace proposals of either state.
  counts_ = {};
  for (const auto& [id, p] : proposals_) ++(p->Record().Closed ? counts_.closed : counts_.open);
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
  ForEachFileRun(
      changes, [](const Change& c) -> const std::string& { return c.path; },
      [&](std::span<Change> run) { commitToFile(run, outcomes); });
  return outcomes;
}

void ProposalStore::commitToFile(std::span<Change> changes, std::vector<Outcome>& outcomes) {
  const size_t first = outcomes.size();
  // The id each change created or voted on; 0 where it failed.
  std::vector<uint64_t> touched(changes.size(), 0);
  // Closed and approved by this batch: executed once the closing is on disk.
  std::vector<uint64_t> approved;
  // What the batch adds to the counts once it is on disk.
  size_t created = 0;
  size_t closedNow = 0;

  MutexLock save(saveMu_);
  ProposalStoreFile file;
  {
    ReaderLock lock(mu_);
    file.nextID = nextID_;
    for (const auto& [id, p] : proposals_) file.proposals.emplace(id, p->Record());
  }
  bool changed = false;
  for (size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (c.create) {
      const uint64_t id = TakeFreeID(file.proposals, file.nextID);
      ProposalRecord& r = file.proposals[id];
      r.ID = id;
      r.Title = c.title;
      r.Content = c.content;
      r.Type = c.typ;
      r.Creator = c.creator;
      r.CreatedAt = clock_.NowUnixSeconds();
      r.Duration = c.duration;
      touched[i] = id;
      outcomes.push_back(nullptr);
      changed = true;
      ++created;
      continue;
    }
    auto it = file.proposals.find(c.id);
    if (it == file.proposals.end()) {
      outcomes.push_back(Fail(ErrorKind::kNotFound, "proposta não encontrada"));
      continue;
    }
    touched[i] = c.id;
    outcomes.push_back(nullptr);
    ProposalRecord& r = it->second;
    // A vote on a closed proposal changes nothing.
    if (r.Closed) continue;
    r.Votes[c.address] = c.approve;
    if (CloseIfDue(r, c.stakes, c.clock->NowUnixSeconds())) {
      ++closedNow;
      if (r.Approved) approved.push_back(c.id);
    }
    changed = true;
  }
  if (changed) {
    if (auto saved = saveTimed(changes.front().path, file); !saved) {
      for (size_t i = first; i < outcomes.size(); ++i) {
        if (outcomes[i]) outcomes[i] = Fail(ErrorKind::kIo, saved.error().text);
      }
      return;
    }
  }

  // On disk: the saved records replace the live ones of every proposal the
  // batch touched, and the new ones are stored.
  {
    WriterLock lock(mu_);
    for (size_t i = 0; i < changes.size(); ++i) {
      Outcome& outcome = outcomes[first + i];
      if (!outcome) continue;
      const uint64_t id = touched[i];
      auto live = proposals_.find(id);
      auto saved = file.proposals.find(id);
      if (live == proposals_.end()) {
        live = proposals_.emplace(id, std::make_shared<Proposal>(std::move(saved->second))).first;
        file.proposals.erase(saved);
      } else if (saved != file.proposals.end()) {
        live->second->Assign(std::move(saved->second));
        file.proposals.erase(saved);
      }
      outcome = live->second;
    }
    nextID_ = file.nextID;
    counts_.open = counts_.open + created - closedNow;
    counts_.closed += closedNow;
  }
  // Executed only now that the closing is on disk, and outside every lock:
  // it only logs.
  for (uint64_t id : approved) {
    Result<std::shared_ptr<Proposal>> p = Get(id);
    if (p) (*p)->Execute();
  }
}

std::unique_ptr<ProposalStore> NewProposalStore() { return std::make_unique<ProposalStore>(); }

}  // namespace kavo::dao
