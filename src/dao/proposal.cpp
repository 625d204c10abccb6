#include "dao/proposal.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/base/log.h"
#include "platform/json/json.h"

namespace kavo::dao {

namespace {

// The count itself; the caller holds the proposal's lock. CheckAndClose needs
// the count inside its own hold of mu_, which is not recursive, so it cannot
// go through Tally.
Proposal::Count countVotes(const std::map<std::string, bool>& votes,
                           const std::map<std::string, uint64_t>& stakes) {
  Proposal::Count c;
  for (const auto& [address, approve] : votes) {
    auto it = stakes.find(address);
    const uint64_t weight = it == stakes.end() ? 0 : it->second;
    c.total += weight;
    (approve ? c.yes : c.no) += weight;
  }
  return c;
}

}  // namespace

bool IsDue(const ProposalRecord& r, int64_t now) {
  // A client picks Duration freely, so CreatedAt + Duration may leave the
  // int64 range; the end saturates instead of wrapping, so a huge period
  // never turns into one that ended long ago.
  int64_t end = 0;
  if (__builtin_add_overflow(r.CreatedAt, r.Duration, &end)) {
    end =
        r.Duration > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return now >= end;
}

bool MeetsApproval(const Proposal::Count& c) {
  // (yes × 100) / total > 66 in truncating integer division is exactly
  // 100 × yes >= 67 × total: two thirds is not enough. A total of 0 (nobody
  // with stake voted) has no share at all.
  return c.total != 0 && c.yes * 100 / c.total > kApprovalPercent - 1;
}

bool CloseIfDue(ProposalRecord& r, const std::map<std::string, uint64_t>& stakes, int64_t now) {
  if (r.Closed || !IsDue(r, now)) return false;
  r.Approved = MeetsApproval(countVotes(r.Votes, stakes));
  r.Closed = true;
  return true;
}

uint64_t Proposal::ID() const {
  MutexLock lock(mu_);
  return record_.ID;
}

ProposalRecord Proposal::Record() const {
  MutexLock lock(mu_);
  return record_;
}

void Proposal::Assign(ProposalRecord record) {
  MutexLock lock(mu_);
  record_ = std::move(record);
}

void Proposal::PublishVote(const std::string& address, bool approve, bool closes, bool approved) {
  MutexLock lock(mu_);
  record_.Votes[address] = approve;
  if (closes) {
    record_.Closed = true;
    record_.Approved = approved;
  }
}

void Proposal::Vote(const std::string& address, bool approve) {
  MutexLock lock(mu_);
  if (record_.Closed) return;
  record_.Votes[address] = approve;
}

Proposal::Count Proposal::Tally(const std::map<std::string, uint64_t>& stakes) const {
  MutexLock lock(mu_);
  return countVotes(record_.Votes, stakes);
}

void Proposal::CheckAndClose(const std::map<std::string, uint64_t>& stakes, const Clock& clock) {
  bool execute = false;
  {
    MutexLock lock(mu_);
    execute = CloseIfDue(record_, stakes, clock.NowUnixSeconds()) && record_.Approved;
  }
  // Only the caller that closed the proposal gets here with execute set, so
  // it runs once, and outside the lock: it only logs.
  if (execute) Execute();
}

void Proposal::Execute() const {
  std::string type, content;
  {
    MutexLock lock(mu_);
    type = record_.Type;
    content = record_.Content;
  }
  if (type != kParamChange) return;
  ParamChange change;
  if (auto st = json::DecodeFirstValue(content, change); !st) {
    log::Printf("❌ Erro ao executar proposta PARAM_CHANGE: {}", st.error().text);
    return;
  }
  log::Printf("⚙️ Aplicando PARAM_CHANGE: {} = {}", change.target, change.value);
}

void WriteJson(json::Writer& w, const Proposal& p) {
  MutexLock lock(p.mu_);
  w.Fields(p.record_);
}

ProposalRecord NewProposalRecord(uint64_t id, std::string title, std::string content,
                                 std::string creator, ProposalType typ, int64_t duration,
                                 int64_t createdAt) {
  return ProposalRecord{
      .ID = id,
      .Title = std::move(title),
      .Content = std::move(content),
      .Type = std::move(typ),
      .Creator = std::move(creator),
      .CreatedAt = createdAt,
      .Duration = duration,
      .Votes = {},
      .Closed = false,
      .Approved = false,
  };
}

std::shared_ptr<Proposal> NewProposal(uint64_t id, std::string title, std::string content,
                                      std::string creator, ProposalType typ, int64_t duration,
                                      const Clock& clock) {
  return std::make_shared<Proposal>(NewProposalRecord(id, std::move(title), std::move(content),
                                                      std::move(creator), std::move(typ), duration,
                                                      clock.NowUnixSeconds()));
}

}  // namespace kavo::dao
