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

struct Route {
  std::string_view method;
  std::string_view pattern;
  http::Router::RouteHandler handler;
  bool mayBlock;                                // reads or writes files
  http::Router::BlockTest blockTest = nullptr;  // decides per request instead
};

// A lookup that the mempool answers, or whose hash no block can hold, stays on
// the I/O thread; only one that must read the block files goes to a worker.
http::Router::BlockTest LookupMayBlock(const Handler* h) {
  return [h](const http::Request&, const http::PathVars& vars) {
    auto hash = vars.find("hash");
    return hash == vars.end() || h->LookupReadsBlocks(hash->second);
  };
}

// The route table, bound to `h`. Matching follows this order: GET
// /dao/proposals reaches ListProposals although CreateProposal has the same
// pattern, and a POST to /dao/proposals/7 is a 405 because only
// GetProposal's pattern matches.
std::vector<Route> RouteTable(Handler* h) {
  return {
      {"GET", "/health", Bind(h, &Handler::Health), false},
      {"GET", "/startup", Bind(h, &Handler::Startup), false},
      {"GET", "/ready", Bind(h, &Handler::Ready), false},
      {"POST", "/transaction", Bind(h, &Handler::SendTransaction), false},
      {"GET", "/transaction/{hash}", Bind(h, &Handler::GetTransactionByHash), true,
       LookupMayBlock(h)},
      {"POST", "/stake", Bind(h, &Handler::PostStake), true},
      {"POST", "/unstake", Bind(h, &Handler::PostUnstake), true},
      {"GET", "/stake/{address}", Bind(h, &Handler::GetStakeInfo), false},
      {"POST", "/dao/proposals", Bind(h, &Handler::CreateProposal), true},
      {"POST", "/dao/proposals/{id}/vote", Bind(h, &Handler::VoteProposal), true},
      {"GET", "/dao/proposals", Bind(h, &Handler::ListProposals), false},
      {"GET", "/dao/proposals/{id}", Bind(h, &Handler::GetProposal), false},
      {"GET", "/accounts/{address}", Bind(h, &Handler::HandleGetBalance), false},
      {"GET", "/accounts/{address}/txs", Bind(h, &Handler::HandleGetTransactionsByAddress), true},
  };
}

}  // namespace

std::vector<std::string> RoutePatterns() {
  std::vector<std::string> patterns;
  for (const Route& route : RouteTable(nullptr)) {
    if (std::find(patterns.begin(), patterns.end(), route.pattern) == patterns.end()) {
      patterns.emplace_back(route.pattern);
    }
  }
  return patterns;
}

std::unique_ptr<http::Router> NewRouter(Handler& h) {
  auto router = std::make_unique<http::Router>();
  for (const Route& route : RouteTable(&h)) {
    if (route.blockTest) {
      router->Handle(std::string(route.method), std::string(route.pattern), route.handler,
                     route.blockTest);
    } else {
      router->Handle(std::string(route.method), std::string(route.pattern), route.handler,
                     route.mayBlock);
    }
  }
  return router;
}

}  // namespace kavo::api
