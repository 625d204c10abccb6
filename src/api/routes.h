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
  kGetValidators,
  kProposalPage,
  kProposalDetail,
  kProposalVoters,
  kGetSequence,  // the signed-writes mode only
  kGetCluster,   // the cluster mode only
};

struct RouteEntry {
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
inline constexpr std::array kRoutes{
    RouteEntry{"GET", "/health", Op::kHealth},
    RouteEntry{"GET", "/startup", Op::kStartup},
    RouteEntry{"GET", "/ready", Op::kReady},
    RouteEntry{"POST", "/transaction", Op::kSendTransaction},
    RouteEntry{"GET", "/transaction/{hash}", Op::kGetTransaction},
    RouteEntry{"POST", "/stake", Op::kPostStake},
    RouteEntry{"POST", "/unstake", Op::kPostUnstake, "address", true},
    RouteEntry{"GET", "/stake/{address}", Op::kGetStake},
    RouteEntry{"POST", "/dao/proposals", Op::kCreateProposal},
    RouteEntry{"POST", "/dao/proposals/{id}/vote", Op::kVoteProposal},
    // On the I/O thread while at most 8 proposals with at most 4 KiB of
    // text and voters in all; on the read pool beyond (router.cpp).
    RouteEntry{"GET", "/dao/proposals", Op::kListProposals},
    // On the I/O thread while the proposal has at most 4 KiB of text and
    // voters; on the read pool beyond (router.cpp).
    RouteEntry{"GET", "/dao/proposals/{id}", Op::kGetProposal},
    RouteEntry{"GET", "/accounts/{address}", Op::kGetBalance},
    // On the I/O thread while the history index holds at most 32 entries
    // with at most 4 KiB of addresses and hashes; on the read pool beyond,
    // and whenever the block directory is not watched (router.cpp).
    RouteEntry{"GET", "/accounts/{address}/txs", Op::kGetAccountTransactions},
    RouteEntry{"GET", "/blocks", Op::kListBlocks, "limit before"},
    RouteEntry{"GET", "/blocks/{height}", Op::kGetBlock},
    RouteEntry{"GET", "/mempool", Op::kGetMempool, "limit"},
    RouteEntry{"GET", "/params", Op::kGetParams},
    RouteEntry{"GET", "/validators", Op::kGetValidators},
    RouteEntry{"GET", "/governance/proposals", Op::kProposalPage, "state limit before voter"},
    RouteEntry{"GET", "/governance/proposals/{id}", Op::kProposalDetail, "voter"},
    RouteEntry{"GET", "/governance/proposals/{id}/voters", Op::kProposalVoters, "limit after"},
};

// Served only by a node started with --auth signatures, after kRoutes.
inline constexpr std::array kSignedRoutes{
    RouteEntry{"GET", "/accounts/{address}/sequence", Op::kGetSequence},
};

// Served only by a cluster replica (kavod --cluster), after the others.
inline constexpr std::array kClusterRoutes{
    RouteEntry{"GET", "/cluster", Op::kGetCluster},
};

}  // namespace kavo::api

#endif  // KAVO_API_ROUTES_H_
