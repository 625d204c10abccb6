// GET /governance/proposals, GET /governance/proposals/{id} and
// GET /governance/proposals/{id}/voters: the governance views a client pages
// through, each answer bounded by its page.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "api/envelope.h"
#include "api/handler.h"
#include "api/page_query.h"
#include "api/records.h"
#include "dao/proposal.h"

namespace kavo::api {
namespace {

std::string Decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

uint64_t StakeOf(const staking::StakingStore& stakes, const std::string& address) {
  const auto entry = stakes.GetStakeInfo(address);
  return entry ? entry->Amount : 0;
}

// The votes weighed as the closing rule weighs them, with each voter's stake
// of now: one lookup per voter, not a copy of every stake.
TallyAnswer TallyNow(const dao::ProposalRecord& p, const staking::StakingStore& stakes) {
  dao::VoteCount c;
  for (const auto& [address, approve] : p.Votes) {
    const uint64_t weight = StakeOf(stakes, address);
    c.total += weight;
    (approve ? c.yes : c.no) += weight;
  }
  return TallyAnswer{Decimal(c.yes), Decimal(c.no), Decimal(c.total), dao::MeetsApproval(c)};
}

ProposalSummary Summarize(dao::ProposalRecord p, const staking::StakingStore& stakes,
                          const dao::ProposalStore& store,
                          const std::optional<std::string>& voter) {
  ProposalSummary s;
  if (p.Closed) {
    if (const auto t = store.ClosingTallyOf(p.ID)) {
      const dao::VoteCount c = dao::CountVotes(p, t->Weights);
      s.tallyAtClose = TallyAnswer{Decimal(c.yes), Decimal(c.no), Decimal(c.total), t->Approved};
    }
  }
  if (voter) {
    if (auto it = p.Votes.find(*voter); it != p.Votes.end()) s.voteOf = it->second;
  }
  s.tallyNow = TallyNow(p, stakes);
  s.voters = p.Votes.size();
  s.ID = p.ID;
  s.Title = std::move(p.Title);
  s.Content = std::move(p.Content);
  s.Type = std::move(p.Type);
  s.Creator = std::move(p.Creator);
  s.CreatedAt = p.CreatedAt;
  s.Duration = p.Duration;
  s.Closed = p.Closed;
  s.Approved = p.Approved;
  return s;
}

// The address a client asks its vote of (`voter`), when it asks.
std::optional<std::string> VoterOf(const http::Request& r) {
  if (!HasQueryMember(r, "voter")) return std::nullopt;
  return r.QueryValue("voter");
}

enum class StateFilter { kAll, kOpen, kClosed, kApproved, kRejected };

std::optional<StateFilter> ParseState(const http::Request& r) {
  if (!HasQueryMember(r, "state")) return StateFilter::kAll;
  const std::string state = r.QueryValue("state");
  if (state == "all") return StateFilter::kAll;
  if (state == "open") return StateFilter::kOpen;
  if (state == "closed") return StateFilter::kClosed;
  if (state == "approved") return StateFilter::kApproved;
  if (state == "rejected") return StateFilter::kRejected;
  return std::nullopt;
}

bool Passes(StateFilter f, const dao::ProposalRecord& p) {
  switch (f) {
    case StateFilter::kAll:
      return true;
    case StateFilter::kOpen:
      return !p.Closed;
    case StateFilter::kClosed:
      return p.Closed;
    case StateFilter::kApproved:
      return p.Closed && p.Approved;
    case StateFilter::kRejected:
      return p.Closed && !p.Approved;
  }
  return false;
}

// The proposal of the route's {id}; nullopt after answering 400 "ID
// inválido" or 404 "Proposta não encontrada", as the proposal routes do.
std::optional<dao::ProposalRecord> RecordOrAnswer(const dao::ProposalStore& store,
                                                  const http::Request& r, http::Response& w) {
  const auto id = ParseDecimal(r.Var("id"));
  if (!id) {
    WriteError(w, 400, "ID inválido");
    return std::nullopt;
  }
  auto proposal = store.Get(*id);
  if (!proposal) {
    WriteError(w, StatusFor(proposal.error().kind), "Proposta não encontrada");
    return std::nullopt;
  }
  return (*proposal)->Record();
}

}  // namespace

void Handler::ProposalPage(http::Response& w, const http::Request& r) const {
  const auto limit = PageLimitOrAnswer(r, w);
  if (!limit) return;
  const auto filter = ParseState(r);
  if (!filter) {
    AnswerBadParameter(w, "state");
    return;
  }
  const QueryNumber before = QueryDecimal(r, "before");
  if (!before.valid) {
    AnswerBadParameter(w, "before");
    return;
  }
  const std::optional<std::string> voter = VoterOf(r);
  const dao::ProposalStore& store = stores_.proposals;
  const auto counts = store.CountByState();
  ProposalPageAnswer page;
  page.open = counts.open;
  page.closed = counts.closed;
  // Ids are given out in sequence and never removed, so the page walks
  // them down from the cursor; a filter that matches little stops after
  // kMaxExamined ids and hands the rest to the next page.
  constexpr uint64_t kMaxExamined = 2000;
  uint64_t id = store.NextID();
  if (before.present) id = std::min(id, before.value);
  uint64_t examined = 0;
  while (id > 1 && page.proposals.size() < *limit && examined < kMaxExamined) {
    --id;
    ++examined;
    auto proposal = store.Get(id);
    if (!proposal) continue;
    dao::ProposalRecord record = (*proposal)->Record();
    if (Passes(*filter, record)) {
      page.proposals.push_back(Summarize(std::move(record), stores_.stakes, store, voter));
    }
  }
  if (id > 1) page.next = id;
  WriteJSON(w, page);
}

void Handler::ProposalDetail(http::Response& w, const http::Request& r) const {
  auto record = RecordOrAnswer(stores_.proposals, r, w);
  if (!record) return;
  WriteJSON(w, Summarize(*std::move(record), stores_.stakes, stores_.proposals, VoterOf(r)));
}

void Handler::ProposalVoters(http::Response& w, const http::Request& r) const {
  auto record = RecordOrAnswer(stores_.proposals, r, w);
  if (!record) return;
  const auto limit = PageLimitOrAnswer(r, w);
  if (!limit) return;
  const bool hasAfter = HasQueryMember(r, "after");
  const std::string after = r.QueryValue("after");
  const auto& votes = record->Votes;
  VoterPageAnswer page;
  page.total = votes.size();
  auto it = hasAfter ? votes.upper_bound(after) : votes.begin();
  for (; it != votes.end() && page.voters.size() < *limit; ++it) {
    page.voters.push_back(VoterAnswer{it->first, it->second, StakeOf(stores_.stakes, it->first)});
  }
  if (it != votes.end()) page.next = page.voters.back().address;
  WriteJSON(w, page);
}

}  // namespace kavo::api
