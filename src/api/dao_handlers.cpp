// The governance endpoints: POST /dao/proposals, POST /dao/proposals/{id}/vote,
// GET /dao/proposals and GET /dao/proposals/{id}.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/envelope.h"
#include "api/handler.h"
#include "api/records.h"
#include "api/save_failure.h"
#include "dao/proposal.h"

namespace kavo::api {
namespace {

// A proposal id: one or more ASCII digits and nothing else (no sign, space or
// base prefix; leading zeros allowed), at most 2^64−1.
std::optional<uint64_t> ParseProposalID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The id of the route's {id}, or nullopt after answering 400 "ID inválido".
std::optional<uint64_t> ProposalIDOrAnswer(const http::Request& r, http::Response& w) {
  auto id = ParseProposalID(r.Var("id"));
  if (!id) WriteError(w, 400, "ID inválido");
  return id;
}

// The stored proposal, or nullptr after answering the lookup's failure with
// the status of its kind (the store's own lower-case text is not shown).
std::shared_ptr<dao::Proposal> ProposalOrAnswer(const dao::ProposalStore& store, uint64_t id,
                                                http::Response& w) {
  auto proposal = store.Get(id);
  if (!proposal) {
    WriteError(w, StatusFor(proposal.error().kind), "Proposta não encontrada");
    return nullptr;
  }
  return *std::move(proposal);
}

}  // namespace

void Handler::CreateProposal(http::Response& w, const http::Request& r) const {
  dao::ProposalStore& store = stores_.daoStore;
  CreateProposalRequest req;
  if (!json::DecodeFirstValue(r.body, req)) {
    WriteError(w, 400, "JSON inválido");
    return;
  }
  std::optional<auth::Grant> grant;
  if (!authorize(w, r, req.Creator, grant) || !spend(w, grant)) return;
  // The creator comes before the type.
  auto proposal = store.CreateAndSave(req.Title, req.Content, req.Creator, req.Type, req.Duration);
  if (!proposal) {
    ReportSaveFailure(w, store.Path(), proposal.error());
    return;
  }
  WriteJSON(w, **proposal);
}

void Handler::VoteProposal(http::Response& w, const http::Request& r) const {
  dao::ProposalStore& store = stores_.daoStore;
  // The order of the checks is part of the interface: the id, then the body,
  // then the lookup, so a bad body answers alike whether or not the id exists.
  auto id = ProposalIDOrAnswer(r, w);
  if (!id) return;
  VoteRequest req;
  if (!json::DecodeFirstValue(r.body, req)) {
    WriteError(w, 400, "JSON inválido");
    return;
  }
  std::optional<auth::Grant> grant;
  if (!authorize(w, r, req.Address, grant)) return;
  if (!ProposalOrAnswer(store, *id, w)) return;
  if (!spend(w, grant)) return;
  // A vote on a closed proposal changes nothing; the answer is the unchanged
  // proposal.
  // The stakes are read only if the vote reaches the closing check.
  const staking::StakingStore& stakes = stores_.stakingStore;
  auto voted = store.VoteAndSave(
      *id, req.Address, req.Approve, [&stakes] { return stakes.Amounts(); }, *config_.clock);
  if (!voted) {
    // Proposals are never removed, so only a failed save gets here.
    ReportSaveFailure(w, store.Path(), voted.error());
    return;
  }
  WriteJSON(w, **voted);
}

void Handler::ListProposals(http::Response& w, const http::Request&) const {
  dao::ProposalStore& store = stores_.daoStore;
  // An absent list (no proposals) is written null, not [].
  WriteJSON(w, store.List());
}

void Handler::GetProposal(http::Response& w, const http::Request& r) const {
  dao::ProposalStore& store = stores_.daoStore;
  auto id = ProposalIDOrAnswer(r, w);
  if (!id) return;
  auto proposal = ProposalOrAnswer(store, *id, w);
  if (!proposal) return;
  // Reading never runs the closing check: an expired proposal stays open.
  WriteJSON(w, *proposal);
}

}  // namespace kavo::api
