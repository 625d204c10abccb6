#include "api/router.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

// The route table, bound to `h`. Matching follows this order: GET
// /dao/proposals reaches ListProposals although CreateProposal has the same
// pattern, and a POST to /dao/proposals/7 is a 405 because only
// GetProposal's pattern matches.
// kConstant: bounded work from memory, on the I/O thread. kBlocking: a
// durable write. kGrowing: work and answer that grow with what is stored.
std::vector<Route> RouteTable(Handler* h, bool signsWrites) {
  std::vector<Route> table = {
      {"GET", "/health", Bind(h, &Handler::Health), Cost::kConstant},
      {"GET", "/startup", Bind(h, &Handler::Startup), Cost::kConstant},
      {"GET", "/ready", Bind(h, &Handler::Ready), Cost::kConstant},
      {"POST", "/transaction", Bind(h, &Handler::SendTransaction),
       signsWrites ? Cost::kBlocking : Cost::kConstant},
      {"GET", "/transaction/{hash}", Bind(h, &Handler::GetTransactionByHash), Cost::kGrowing,
       LookupCost(h)},
      {"POST", "/stake", Bind(h, &Handler::PostStake), Cost::kBlocking},
      {"POST", "/unstake", Bind(h, &Handler::PostUnstake), Cost::kBlocking},
      {"GET", "/stake/{address}", Bind(h, &Handler::GetStakeInfo), Cost::kConstant},
      {"POST", "/dao/proposals", Bind(h, &Handler::CreateProposal), Cost::kBlocking},
      {"POST", "/dao/proposals/{id}/vote", Bind(h, &Handler::VoteProposal), Cost::kBlocking},
      {"GET", "/dao/proposals", Bind(h, &Handler::ListProposals), Cost::kGrowing},
      {"GET", "/dao/proposals/{id}", Bind(h, &Handler::GetProposal), Cost::kGrowing},
      {"GET", "/accounts/{address}", Bind(h, &Handler::HandleGetBalance), Cost::kConstant},
      {"GET", "/accounts/{address}/txs", Bind(h, &Handler::HandleGetTransactionsByAddress),
       Cost::kGrowing},
  };
  if (signsWrites) {
    table.push_back(
        {"GET", "/accounts/{address}/sequence", Bind(h, &Handler::GetSequence), Cost::kConstant});
  }
  return table;
}

}  // namespace

std::vector<std::string> RoutePatterns(bool signsWrites) {
  std::vector<std::string> patterns;
  for (const Route& route : RouteTable(nullptr, signsWrites)) {
    if (std::find(patterns.begin(), patterns.end(), route.pattern) == patterns.end()) {
      patterns.emplace_back(route.pattern);
    }
  }
  return patterns;
}

std::unique_ptr<http::Router> NewRouter(Handler& h) {
  auto router = std::make_unique<http::Router>();
  for (const Route& route : RouteTable(&h, h.SignsWrites())) {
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
