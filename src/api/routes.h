#ifndef KAVO_API_ROUTES_H_
#define KAVO_API_ROUTES_H_

// The API's routes as data: method, pattern and the query members each reads.
// The router binds every entry to its operation (router.cpp: a switch over
// Op, so an entry without an operation does not compile), and kavoctl's
// console forwards exactly these, so the two can never disagree. Header-only
// and free of dependencies for that reason.

#include <array>
#include <string_view>

namespace kavo::api {

enum class Op {
  kHealth,
  kStartup,
  kReady,
  kSendTransaction,
  kGetTransaction,
  kPostStake,
  kPostUnstake,
  kGetStake,
  kCreateProposal,
  kVoteProposal,
  kListProposals,
  kGetProposal,
  kGetBalance,
  kGetAccountTransactions,
  kListBlocks,
  kGetBlock,
  kGetMempool,
  kGetParams,
  kProposalPage,
  kProposalDetail,
  kProposalVoters,
  kGetSequence,  // the signed-writes mode only
};

struct RouteSpec {
  std::string_view method;
  std::string_view pattern;  // "{name}" is one path variable
  Op op;
  // The query members the operation reads, each at most once, separated by
  // one space; empty when it reads none.
  std::string_view query = {};
  // The query must be exactly one member, the first of `query`.
  bool queryRequired = false;
};

// In matching order: GET /dao/proposals reaches ListProposals although
// CreateProposal has the same pattern, and a POST to /dao/proposals/7 is a
// 405 because only GetProposal's pattern matches.
inline constexpr std::array kRouteSpecs{
    RouteSpec{"GET", "/health", Op::kHealth},
    RouteSpec{"GET", "/startup", Op::kStartup},
    RouteSpec{"GET", "/ready", Op::kReady},
    RouteSpec{"POST", "/transaction", Op::kSendTransaction},
    RouteSpec{"GET", "/transaction/{hash}", Op::kGetTransaction},
    RouteSpec{"POST", "/stake", Op::kPostStake},
    RouteSpec{"POST", "/unstake", Op::kPostUnstake, "address", true},
    RouteSpec{"GET", "/stake/{address}", Op::kGetStake},
    RouteSpec{"POST", "/dao/proposals", Op::kCreateProposal},
    RouteSpec{"POST", "/dao/proposals/{id}/vote", Op::kVoteProposal},
    RouteSpec{"GET", "/dao/proposals", Op::kListProposals},
    RouteSpec{"GET", "/dao/proposals/{id}", Op::kGetProposal},
    RouteSpec{"GET", "/accounts/{address}", Op::kGetBalance},
    RouteSpec{"GET", "/accounts/{address}/txs", Op::kGetAccountTransactions},
    RouteSpec{"GET", "/blocks", Op::kListBlocks, "limit before"},
    RouteSpec{"GET", "/blocks/{height}", Op::kGetBlock},
    RouteSpec{"GET", "/mempool", Op::kGetMempool, "limit"},
    RouteSpec{"GET", "/params", Op::kGetParams},
    RouteSpec{"GET", "/governance/proposals", Op::kProposalPage, "state limit before"},
    RouteSpec{"GET", "/governance/proposals/{id}", Op::kProposalDetail},
    RouteSpec{"GET", "/governance/proposals/{id}/voters", Op::kProposalVoters, "limit after"},
};

// Served only by a node started with --auth signatures, after kRouteSpecs.
inline constexpr std::array kSignedRouteSpecs{
    RouteSpec{"GET", "/accounts/{address}/sequence", Op::kGetSequence},
};

}  // namespace kavo::api

#endif  // KAVO_API_ROUTES_H_
