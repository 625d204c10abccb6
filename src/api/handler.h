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
// The writes (POST /transaction, /stake, /unstake, /dao/proposals and
// /dao/proposals/{id}/vote) hold no rule: each decodes its request, makes it
// an entry stamped with the Handler's clock, submits it to the ledger's Log
// and renders the outcome, which the Applier decided (ledger/applier.h). A
// success answer always means the change is on disk. When a save fails the
// endpoint answers 500 "erro ao salvar dados: <cause>" (the Applier has
// logged "❌ Erro ao salvar <path>: <cause>" with the store's own file) and
// nothing has changed. The reads look at the stores directly.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/sequence_store.h"
#include "dao/proposal_store.h"
#include "ledger/log.h"
#include "platform/base/clock.h"
#include "platform/http/http.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace kavo::api {

// What a cluster replica knows of its place in the cluster, read at each
// GET /cluster.
struct ClusterView {
  std::string replicaId;
  std::string clusterName;
  int64_t appliedIndex = 0;  // the last log revision this replica applied
  int64_t logIndex = 0;      // the newest log revision it has seen
  bool connected = false;    // whether etcd answers it
  bool caughtUp = false;     // what /ready says
  int64_t replicas = 0;      // replicas with a live presence in the cluster
  uint64_t height = 0;       // the round loop's height
};

struct HandlerConfig {
  // The wall clock that stamps the entries of the writes: the start of a
  // stake, the creation of a proposal, the "now" of a vote's closing check
  // and of an unstake's reward. Must outlive the Handler.
  const Clock* clock = &SystemClock();
  // Whether /ready answers ready; empty: always (the single node, whose
  // listener opens only once it is). A cluster replica is ready once it has
  // caught up with the log.
  std::function<bool()> ready;
  // Who this node is and the least stake that makes a validator, for the
  // validators read route.
  std::string nodeID;
  uint64_t minStake = 0;
  // The signed-writes mode: the last sequence of each address, which the
  // sequence route reads. Set, every write must be signed by the key of the
  // address it acts for (auth::Authorize, before the entry is made), and its
  // entry carries the (address, sequence) the Applier spends; null, no
  // write looks at a signature and every answer is as without the mode.
  // Must outlive the Handler.
  const auth::SequenceStore* sequences = nullptr;
  // The cluster mode: this replica's view of the cluster, which GET
  // /cluster serves. Empty in single-node mode, where the route does not
  // exist.
  std::function<ClusterView()> cluster = nullptr;
};

// The stores the endpoints work on. Every one must outlive the Handler.
struct HandlerStores {
  storage::BlockStore& blocks;  // written by the round loop
  transactions::Mempool& mempool;
  staking::StakingStore& stakes;
  // Read by the balance endpoint; the round loop keeps balances of its own,
  // so these never change while serving.
  const state::State& startupBalances;
  dao::ProposalStore& proposals;  // the governance endpoints
  // The order every write goes through; its Applier changes the stores
  // above.
  ledger::Log& ledger;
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
  // What ListProposals would answer: how many proposals, and the bytes of
  // their texts and voters (dao::Proposal::TextBytes). Looks at no more than
  // `most` proposals: nullopt when there are more.
  struct ListExtent {
    size_t proposals = 0;
    size_t textBytes = 0;
  };
  std::optional<ListExtent> ProposalListExtent(size_t most) const;
  // The bytes of text and voters of the proposal GetProposal would answer
  // for `id` (the path's text); 0 when it answers an error.
  size_t ProposalTextBytes(std::string_view id) const;

  // GET /accounts/{address} and GET /accounts/{address}/txs. They answer
  // without the envelope: the JSON value and a line feed under
  // "application/json"; an empty address gets the plain-text 400 "endereço
  // inválido". The address is taken from the decoded path, not from the path
  // variable, so that they answer alike when called outside the route table.
  void HandleGetBalance(http::Response& w, const http::Request& r) const;
  void HandleGetTransactionsByAddress(http::Response& w, const http::Request& r) const;
  // What HandleGetTransactionsByAddress would answer for `address`, from
  // memory; nullopt when only reading the block files could tell.
  std::optional<storage::AccountHistory::Extent> HistoryExtent(std::string_view address) const;

  // GET /accounts/{address}/sequence, in the signed-writes mode only: the
  // last sequence accepted from the address, 0 when none.
  void GetSequence(http::Response& w, const http::Request& r) const;
  // Whether every write must be signed.
  bool SignsWrites() const { return config_.sequences != nullptr; }

  // GET /cluster, in cluster mode only (cluster_handlers.cpp): the
  // replica's id, its lag behind the log it sees, whether etcd answers it,
  // the replicas seen, and whether this node's validator proposes the
  // round's height under the stakes of now.
  void GetCluster(http::Response& w, const http::Request& r) const;
  bool InCluster() const { return static_cast<bool>(config_.cluster); }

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
  // Submits `request`, the decoded body of `r`, as an entry taken now by
  // this replica. In the signed-writes mode `r` must first be signed by the
  // key of the address the request acts for (refused with 401, 400 or 403
  // otherwise, nothing submitted), and the entry carries its sequence.
  ledger::Outcome submit(const http::Request& r, ledger::Request request) const;

  const HandlerStores stores_;
  const HandlerConfig config_;
};

// A Handler over `stores`; the caller keeps them alive.
std::unique_ptr<Handler> NewHandler(HandlerStores stores, HandlerConfig config = {});

}  // namespace kavo::api

#endif  // KAVO_API_HANDLER_H_
