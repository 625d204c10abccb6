#ifndef KAVO_API_HANDLER_H_
#define KAVO_API_HANDLER_H_

// The Handler is the API: every route of the route table is one of its
// operations, over the stores it is given at construction. It owns none of
// them; the node owns every store and keeps it alive for as long as the
// Handler and its router serve. The Handler is not changed after
// construction, so any number of requests use it at once without a lock of
// its own: every store guards its own data.
//
// Every route handler takes the response being written and the request, and
// says everything it has to say through the response.
//
// A change that the endpoints make to the stakes or the proposals is written
// with its whole store before it is shown (the stores' durable writes); a
// success answer always means the change is on disk. When the save fails the
// endpoint answers 500 "erro ao salvar dados: <cause>", logs "❌ Erro ao
// salvar <path>: <cause>" with the store's own file, and nothing has
// changed. Each store is built with its file; no path goes from here into
// a store.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "dao/proposal_store.h"
#include "platform/base/clock.h"
#include "platform/http/http.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace kavo::api {

struct HandlerConfig {
  // The wall clock of the rewards and the closing check of votes. Must
  // outlive the Handler.
  const Clock* clock = &SystemClock();
  // Runs once for every transaction that SendTransaction accepts (the node
  // counts them); may be empty.
  std::function<void()> onTransactionAccepted;
  // Who this node is and the least stake that makes a validator, for the
  // validators read route.
  std::string nodeID;
  uint64_t minStake = 0;
};

// The stores the endpoints work on. Every one must outlive the Handler.
struct HandlerStores {
  storage::BlockStore& store;  // blocks written by the round loop
  transactions::Mempool& mempool;
  staking::StakingStore& stakingStore;
  // The balances as loaded at start-up, read by the balance endpoint; the
  // round loop keeps its own, so this one never changes while serving.
  const state::State& globalState;
  dao::ProposalStore& daoStore;  // the governance endpoints
};

class Handler {
 public:
  Handler(HandlerStores stores, HandlerConfig config);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Probes: 200 with "ok", "started" and "ready", without line feed and
  // without Content-Type. They look at neither the request nor any store.
  void Health(http::Response& w, const http::Request& r) const;
  void Startup(http::Response& w, const http::Request& r) const;
  void Ready(http::Response& w, const http::Request& r) const;

  // POST /transaction: adds the body's transaction to the mempool; 503
  // "mempool cheio" when the pool's bound leaves no room for it.
  void SendTransaction(http::Response& w, const http::Request& r) const;
  // GET /transaction/{hash}: the mempool first, then every stored block.
  void GetTransactionByHash(http::Response& w, const http::Request& r) const;
  // Whether GetTransactionByHash would read block files for `hash`: not when
  // the mempool holds it, nor when the text is no transaction hash at all.
  bool LookupReadsBlocks(std::string_view hash) const;
  // Whether GetTransactionByHash answers `hash` from memory with a small
  // answer: a pooled transaction of a few KiB, or a text that is no hash.
  bool LookupIsSmall(std::string_view hash) const;

  // POST /stake, POST /unstake?address=…, GET /stake/{address}.
  void PostStake(http::Response& w, const http::Request& r) const;
  void PostUnstake(http::Response& w, const http::Request& r) const;
  void GetStakeInfo(http::Response& w, const http::Request& r) const;

  // The governance endpoints, over the proposal store.
  void CreateProposal(http::Response& w, const http::Request& r) const;
  void VoteProposal(http::Response& w, const http::Request& r) const;
  void ListProposals(http::Response& w, const http::Request& r) const;
  void GetProposal(http::Response& w, const http::Request& r) const;

  // GET /accounts/{address} and GET /accounts/{address}/txs. They answer
  // without the envelope: the JSON value and a line feed under
  // "application/json"; an empty address gets the plain-text 400 "endereço
  // inválido". The address is taken from the decoded path, not from the path
  // variable, so that they answer alike when called outside the route table.
  void HandleGetBalance(http::Response& w, const http::Request& r) const;
  void HandleGetTransactionsByAddress(http::Response& w, const http::Request& r) const;

  // The explorer's read routes (block_handlers.cpp). Each answers a bounded
  // page: its work grows with the page asked for, not with the chain.
  // GET /blocks?limit=N&before=H: summaries of the stored blocks, newest
  // first, below height H when given. GET /blocks/{height}: one block with
  // its transactions. GET /mempool?limit=N: the pool's size and bytes and
  // its newest transactions. GET /params: the rules' constants that clients
  // show (the approval share, the reward rate).
  void ListBlocks(http::Response& w, const http::Request& r) const;
  void GetBlock(http::Response& w, const http::Request& r) const;
  void GetMempool(http::Response& w, const http::Request& r) const;
  void GetParams(http::Response& w, const http::Request& r) const;
  // GET /validators: the set the round loop would build from the stakes of
  // now, highest stake first (at most kMaxPageLimit of them), which of them
  // is this node, and their total.
  void GetValidators(http::Response& w, const http::Request& r) const;

  // Governance read routes (governance_handlers.cpp): a page of proposals,
  // newest first, with their tallies under the current stakes; one
  // proposal with its tally; a page of its voters in address order.
  void ProposalPage(http::Response& w, const http::Request& r) const;
  void ProposalDetail(http::Response& w, const http::Request& r) const;
  void ProposalVoters(http::Response& w, const http::Request& r) const;

 private:
  const HandlerStores stores_;
  const HandlerConfig config_;
};

// A Handler over `stores`; the caller keeps them alive.
std::unique_ptr<Handler> NewHandler(HandlerStores stores, HandlerConfig config = {});

}  // namespace kavo::api

#endif  // KAVO_API_HANDLER_H_
