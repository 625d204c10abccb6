// The governance endpoints: POST /dao/proposals, POST /dao/proposals/{id}/vote,
// GET /dao/proposals and GET /dao/proposals/{id}.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The stored proposal, or nullptr after answering "Proposta não encontrada"
// with the status of the lookup failure's kind (the store's own lower-case
// text is not shown).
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
  CreateProposalRequest req;
  if (!json::DecodeFirstValue(r.body, req)) {
    WriteError(w, 400, "JSON inválido");
    return;
  }
  // The creator comes before the type.
  const ledger::Outcome outcome =
      submit(r, ledger::CreateProposal{std::move(req.Title), std::move(req.Content),
                                       std::move(req.Creator), std::move(req.Type), req.Duration});
  const auto* created = AnswerOr<ledger::ProposalAnswer>(w, outcome);
  if (!created) return;
  WriteJSON(w, *created->proposal);
}

void Handler::VoteProposal(http::Response& w, const http::Request& r) const {
  // The order of the checks is part of the interface: the id, then the body,
  // then the lookup (the Applier's), so a bad body answers alike whether or
  // not the id exists.
  auto id = ProposalIDOrAnswer(r, w);
  if (!id) return;
  VoteRequest req;
  if (!json::DecodeFirstValue(r.body, req)) {
    WriteError(w, 400, "JSON inválido");
    return;
  }
  const ledger::Outcome outcome = submit(r, ledger::Vote{*id, std::move(req.Address), req.Approve});
  const auto* voted = AnswerOr<ledger::ProposalAnswer>(w, outcome);
  if (!voted) return;
  WriteJSON(w, *voted->proposal);
}

void Handler::ListProposals(http::Response& w, const http::Request&) const {
  dao::ProposalStore& store = stores_.proposals;
  // An absent list (no proposals) is written null, not [].
  WriteJSON(w, store.List());
}

std::optional<Handler::ListExtent> Handler::ProposalListExtent(size_t most) const {
  const dao::ProposalStore& store = stores_.proposals;
  const auto counts = store.CountByState();
  if (counts.open + counts.closed > most) return std::nullopt;
  ListExtent extent;
  const auto proposals = store.List();
  if (!proposals) return extent;
  // More may have come since the count.
  if (proposals->size() > most) return std::nullopt;
  extent.proposals = proposals->size();
  for (const auto& proposal : *proposals) extent.textBytes += proposal->TextBytes();
  return extent;
}

size_t Handler::ProposalTextBytes(std::string_view id) const {
  const auto parsed = ParseProposalID(id);
  if (!parsed) return 0;
  auto proposal = stores_.proposals.Get(*parsed);
  return proposal ? (*proposal)->TextBytes() : 0;
}

void Handler::GetProposal(http::Response& w, const http::Request& r) const {
  dao::ProposalStore& store = stores_.proposals;
  auto id = ProposalIDOrAnswer(r, w);
  if (!id) return;
  auto proposal = ProposalOrAnswer(store, *id, w);
  if (!proposal) return;
  // Reading never runs the closing check: an expired proposal stays open.
  WriteJSON(w, *proposal);
}

}  // namespace kavo::api
