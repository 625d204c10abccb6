#ifndef KAVO_API_HANDLER_H_
#define KAVO_API_HANDLER_H_

// The Handler holds the stores that the API's endpoints work on; routes 1 to
// 12 of the route table are its operations. The node has exactly one, built by
// NewHandler at start-up; it is not changed after the router has been built
// over it, so any number of requests use it at once without a lock. Every
// store guards its own data; the endpoints take no lock of their own.
//
// Every route handler takes the response being written and the request, and
// says everything it has to say through the response.
//
// A change that the endpoints make to the stakes or the proposals is followed
// by a save of the whole store; a success answer always means the change is
// on disk. When the save fails the endpoint answers 500 "erro ao salvar
// dados: <cause>", logs "❌ Erro ao salvar <path>: <cause>", and undoes what
// it can undo without side effects (a new stake, an unstake, a new proposal).
// A vote stays recorded in memory and reaches the file with the next
// successful save.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/http.h"
#include "staking/staking_store.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace kavo::api {

struct HandlerConfig {
  std::string blockDir = "/tmp/kavo-data";  // where the block store keeps its files
  std::string dataDir = "data";             // holds "staking.db" and "proposals.db"
  // The wall clock of the staking store, the rewards and the closing check of
  // votes; nullptr means the system clock. Must outlive the Handler.
  const Clock* clock = &SystemClock();
  // What the mempool's transactions may hold (Mempool::Cost) before it
  // refuses more.
  uint64_t mempoolMaxBytes = transactions::Mempool::kDefaultMaxBytes;
};

struct Handler {
  std::shared_ptr<storage::BlockStore> Store;
  std::shared_ptr<transactions::Mempool> Mempool;
  std::shared_ptr<staking::StakingStore> StakingStore;

  HandlerConfig config;
  // Runs once for every transaction that SendTransaction accepts (the node
  // counts them); may be empty.
  std::function<void()> onTransactionAccepted;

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

  // POST /stake, POST /unstake?address=…, GET /stake/{address}.
  void PostStake(http::Response& w, const http::Request& r) const;
  void PostUnstake(http::Response& w, const http::Request& r) const;
  void GetStakeInfo(http::Response& w, const http::Request& r) const;

  // The governance endpoints, over DaoStore().
  void CreateProposal(http::Response& w, const http::Request& r) const;
  void VoteProposal(http::Response& w, const http::Request& r) const;
  void ListProposals(http::Response& w, const http::Request& r) const;
  void GetProposal(http::Response& w, const http::Request& r) const;

  // Every address of the staking store with its staked amount, whatever its
  // lock period and Locked flag: the weights of a vote count.
  std::map<std::string, uint64_t> snapshotStakes() const;

  std::string stakingPath() const;    // <dataDir>/staking.db
  std::string proposalsPath() const;  // <dataDir>/proposals.db
};

// A Handler over a new block store in config.blockDir (created with its
// parents; a failure to create it is ignored), a new empty mempool bounded at
// config.mempoolMaxBytes and a new
// empty staking store.
std::unique_ptr<Handler> NewHandler(HandlerConfig config = {});

// Routes 13 and 14: free functions over the published stores (published.h).
// They answer without the envelope, the JSON value and a line feed under
// "application/json"; an empty address gets the plain-text 400 "endereço
// inválido". The address is taken from the decoded path, not from the path
// variable, so that they answer alike when called outside the route table.
void HandleGetBalance(http::Response& w, const http::Request& r);
void HandleGetTransactionsByAddress(http::Response& w, const http::Request& r);

}  // namespace kavo::api

#endif  // KAVO_API_HANDLER_H_
