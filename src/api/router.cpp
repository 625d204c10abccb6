#include "api/router.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "api/routes.h"

namespace kavo::api {
namespace {

using Member = void (Handler::*)(http::Response&, const http::Request&) const;

// `h` may be null when only the table's patterns are read.
http::Router::RouteHandler Bind(Handler* h, Member fn) {
  return [h, fn](http::Request& r, http::Response& w) { (h->*fn)(w, r); };
}

using http::Cost;

struct Route {
  std::string_view method;
  std::string_view pattern;
  http::Router::RouteHandler handler;
  Cost cost;
  http::Router::CostTest costTest = nullptr;  // decides per request instead
};

// A lookup that the mempool answers with a small transaction, or whose text
// can be no hash, stays on the I/O thread; one that must read the block
// files, or whose answer may be megabytes, goes to the read pool.
http::Router::CostTest LookupCost(const Handler* h) {
  return [h](const http::Request&, const http::PathVars& vars) {
    auto hash = vars.find("hash");
    return hash != vars.end() && h->LookupIsSmall(hash->second) ? Cost::kConstant : Cost::kGrowing;
  };
}

// An answer built on the I/O thread holds at most this many bytes of
// client-chosen text (addresses, hashes, titles, contents, voters): with JSON
// escaping and the fixed members, a few tens of KiB at worst, a few
// microseconds to encode.
constexpr size_t kInlineText = 4 << 10;
// And at most this many entries of an account's history, or proposals.
constexpr size_t kInlineHistoryEntries = 32;
constexpr size_t kInlineProposals = 8;

// An account history that the index holds in memory and that is small is
// answered on the I/O thread; a large one, or one only the block files can
// tell (no watch on them), goes to the read pool.
http::Router::CostTest HistoryCost(const Handler* h) {
  return [h](const http::Request&, const http::PathVars& vars) {
    auto address = vars.find("address");
    if (address == vars.end()) return Cost::kGrowing;
    const auto extent = h->HistoryExtent(address->second);
    return extent && extent->entries <= kInlineHistoryEntries && extent->textBytes <= kInlineText
               ? Cost::kConstant
               : Cost::kGrowing;
  };
}

// The same for the proposal list: a few small proposals are answered inline.
http::Router::CostTest ProposalListCost(const Handler* h) {
  return [h](const http::Request&, const http::PathVars&) {
    const auto extent = h->ProposalListExtent(kInlineProposals);
    return extent && extent->textBytes <= kInlineText ? Cost::kConstant : Cost::kGrowing;
  };
}

// And for one proposal.
http::Router::CostTest ProposalCost(const Handler* h) {
  return [h](const http::Request&, const http::PathVars& vars) {
    auto id = vars.find("id");
    return id != vars.end() && h->ProposalTextBytes(id->second) <= kInlineText ? Cost::kConstant
                                                                               : Cost::kGrowing;
  };
}

// What runs for `op`: its operation and where it runs. kConstant: bounded
// work from memory, on the I/O thread. kBlocking: a durable write.
// kGrowing: work and answer that grow with what is stored (or, for the
// paged read routes, with the page asked for), on the read pool.
struct Binding {
  Member fn;
  Cost cost;
  // When set, decides per request instead of `cost`.
  http::Router::CostTest (*costTest)(const Handler*) = nullptr;
};

// `signsWrites`: in the signed-writes mode POST /transaction checks a
// signature and saves a sequence, so it leaves the I/O thread too.
Binding BindingOf(Op op, bool signsWrites) {
  switch (op) {
    case Op::kHealth:
      return {&Handler::Health, Cost::kConstant};
    case Op::kStartup:
      return {&Handler::Startup, Cost::kConstant};
    case Op::kReady:
      return {&Handler::Ready, Cost::kConstant};
    case Op::kSendTransaction:
      return {&Handler::SendTransaction, signsWrites ? Cost::kBlocking : Cost::kConstant};
    case Op::kGetTransaction:
      return {&Handler::GetTransactionByHash, Cost::kGrowing, LookupCost};
    case Op::kPostStake:
      return {&Handler::PostStake, Cost::kBlocking};
    case Op::kPostUnstake:
      return {&Handler::PostUnstake, Cost::kBlocking};
    case Op::kGetStake:
      return {&Handler::GetStakeInfo, Cost::kConstant};
    case Op::kCreateProposal:
      return {&Handler::CreateProposal, Cost::kBlocking};
    case Op::kVoteProposal:
      return {&Handler::VoteProposal, Cost::kBlocking};
    case Op::kListProposals:
      return {&Handler::ListProposals, Cost::kGrowing, ProposalListCost};
    case Op::kGetProposal:
      return {&Handler::GetProposal, Cost::kGrowing, ProposalCost};
    case Op::kGetBalance:
      return {&Handler::HandleGetBalance, Cost::kConstant};
    case Op::kGetAccountTransactions:
      return {&Handler::HandleGetTransactionsByAddress, Cost::kGrowing, HistoryCost};
    case Op::kListBlocks:
      return {&Handler::ListBlocks, Cost::kGrowing};
    case Op::kGetBlock:
      return {&Handler::GetBlock, Cost::kGrowing};
    case Op::kGetMempool:
      return {&Handler::GetMempool, Cost::kGrowing};
    case Op::kGetParams:
      return {&Handler::GetParams, Cost::kConstant};
    case Op::kGetValidators:
      return {&Handler::GetValidators, Cost::kGrowing};
    case Op::kProposalPage:
      return {&Handler::ProposalPage, Cost::kGrowing};
    case Op::kProposalDetail:
      return {&Handler::ProposalDetail, Cost::kGrowing};
    case Op::kProposalVoters:
      return {&Handler::ProposalVoters, Cost::kGrowing};
    case Op::kGetSequence:
      return {&Handler::GetSequence, Cost::kConstant};
    case Op::kGetCluster:
      // Builds the validator set: grows with the stakes.
      return {&Handler::GetCluster, Cost::kGrowing};
  }
  return {&Handler::Health, Cost::kConstant};  // unreachable: every Op has its case
}

// The route table of routes.h, bound to `h`; the signed-writes mode's
// routes, then the cluster mode's, last.
std::vector<Route> RouteTable(Handler* h, bool signsWrites, bool inCluster) {
  std::vector<Route> table;
  table.reserve(kRoutes.size() + kSignedRoutes.size() + kClusterRoutes.size());
  auto add = [&](const RouteEntry& spec) {
    const Binding b = BindingOf(spec.op, signsWrites);
    table.push_back(Route{spec.method, spec.pattern, Bind(h, b.fn), b.cost,
                          b.costTest ? b.costTest(h) : nullptr});
  };
  for (const RouteEntry& spec : kRoutes) add(spec);
  if (signsWrites) {
    for (const RouteEntry& spec : kSignedRoutes) add(spec);
  }
  if (inCluster) {
    for (const RouteEntry& spec : kClusterRoutes) add(spec);
  }
  return table;
}

}  // namespace

std::vector<std::string> RoutePatterns(bool signsWrites, bool inCluster) {
  std::vector<std::string> patterns;
  for (const Route& route : RouteTable(nullptr, signsWrites, inCluster)) {
    if (std::find(patterns.begin(), patterns.end(), route.pattern) == patterns.end()) {
      patterns.emplace_back(route.pattern);
    }
  }
  return patterns;
}

std::unique_ptr<http::Router> NewRouter(Handler& h) {
  auto router = std::make_unique<http::Router>();
  for (const Route& route : RouteTable(&h, h.SignsWrites(), h.InCluster())) {
    if (route.costTest) {
      router->Handle(std::string(route.method), std::string(route.pattern), route.handler,
                     route.costTest);
    } else {
      router->Handle(std::string(route.method), std::string(route.pattern), route.handler,
                     route.cost);
    }
  }
  return router;
}

}  // namespace kavo::api
