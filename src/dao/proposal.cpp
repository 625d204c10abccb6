#include "dao/proposal.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "platform/json.h"
#include "platform/log.h"

namespace kavo::dao {

namespace {

// The count itself; the caller holds the proposal's lock. CheckAndClose needs
// the count inside its own hold of mu, and std::mutex is not recursive, so it
// cannot go through Tally.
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

bool ClosingDue(int64_t createdAt, int64_t duration, int64_t now) {
  // A client picks Duration freely, so CreatedAt + Duration may leave the
  // int64 range; the end saturates instead of wrapping, so a huge period
  // never turns into one that ended long ago.
  int64_t end = 0;
  if (__builtin_add_overflow(createdAt, duration, &end)) {
    end = duration > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return now >= end;
}

// Approved exactly when (yes × 100) / total > 66 in truncating integer
// division, i.e. 100 × yes >= 67 × total: two thirds is not enough. A total of
// 0 (nobody with stake voted) has no share at all and is not approved.
bool Approves(const std::map<std::string, bool>& votes,
              const std::map<std::string, uint64_t>& stakes) {
  const Proposal::Count c = countVotes(votes, stakes);
  if (c.total == 0) return false;
  return c.yes * 100 / c.total > 66;
}

kavo::Status Proposal::Vote(const std::string& address, bool approve) {
  std::lock_guard lock(mu);
  if (Closed) return {};
  Votes[address] = approve;
  return {};
}

Proposal::Count Proposal::Tally(const std::map<std::string, uint64_t>& stakes) const {
  std::lock_guard lock(mu);
  return countVotes(Votes, stakes);
}

void Proposal::CheckAndClose(const std::map<std::string, uint64_t>& stakes, const Clock& clock) {
  bool execute = false;
  {
    std::lock_guard lock(mu);
    if (Closed) return;
    if (!ClosingDue(CreatedAt, Duration, clock.NowUnixSeconds())) return;
    Approved = Approves(Votes, stakes);
    Closed = true;
    execute = Approved;
  }
  // Only the caller that closed the proposal gets here with execute set, so
  // it runs once. Type and Content never change, so no lock is needed.
  if (execute) Execute();
}

void Proposal::Execute() const {
  if (Type != kParamChange) return;
  ParamChange change;
  if (auto st = json::DecodeFirstValue(Content, change); !st) {
    log::Printf("❌ Erro ao executar proposta PARAM_CHANGE: {}", st.error().text);
    return;
  }
  log::Printf("⚙️ Aplicando PARAM_CHANGE: {} = {}", change.target, change.value);
}

void WriteJson(json::Writer& w, const Proposal& p) {
  std::lock_guard lock(p.mu);
  w.Fields(p);
}

std::shared_ptr<Proposal> NewProposal(uint64_t id, std::string title, std::string content,
                                      std::string creator, ProposalType typ, int64_t duration,
                                      const Clock& clock) {
  auto p = std::make_shared<Proposal>();
  p->ID = id;
  p->Title = std::move(title);
  p->Content = std::move(content);
  p->Type = std::move(typ);
  p->Creator = std::move(creator);
  p->CreatedAt = clock.NowUnixSeconds();
  p->Duration = duration;
  return p;
}

}  // namespace kavo::dao
