#include "dao/proposal_store.h"

#include <utility>

#include "recordfile/recordfile.h"

namespace kavo::dao {

ProposalStore::ProposalStore(const Clock& clock) : clock_(clock) {}

std::shared_ptr<Proposal> ProposalStore::Create(std::string title, std::string content,
                                                std::string creator, ProposalType typ,
                                                int64_t duration) {
  WriterLock lock(mu_);
  // In a store we numbered ourselves nextID_ is always free and non-zero. A
  // file is outside our control, though: one whose next id is 0 or names a
  // stored proposal must not make us give 0 or an id twice (and overwrite
  // that proposal), so skip forward past such ids.
  while (nextID_ == 0 || proposals_.contains(nextID_)) ++nextID_;
  const uint64_t id = nextID_++;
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
  MutexLock saveLock(saveMu_);
  ReaderLock lock(mu_);
  ProposalStoreFile file;
  file.nextID = nextID_;
  for (const auto& [id, p] : proposals_) file.proposals.emplace(id, p->Record());
  return recordfile::SaveFile(path, file);
}

kavo::Status ProposalStore::LoadFromDisk(const std::string& path) {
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
  return {};
}

bool ProposalStore::Remove(uint64_t id) {
  WriterLock lock(mu_);
  return proposals_.erase(id) > 0;
}

std::unique_ptr<ProposalStore> NewProposalStore() { return std::make_unique<ProposalStore>(); }

}  // namespace kavo::dao
