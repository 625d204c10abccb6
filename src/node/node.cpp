#include "node/node.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "api/handler.h"
#include "api/published.h"
#include "api/router.h"
#include "consensus/network.h"
#include "consensus/round_loop.h"
#include "consensus/round_state.h"
#include "consensus/ticker.h"
#include "dao/proposal_store.h"
#include "monitoring/metrics.h"
#include "platform/files.h"
#include "platform/http_router.h"
#include "platform/http_server.h"
#include "platform/log.h"
#include "state/state.h"

namespace kavo::node {

std::string NodeIdFrom(const std::optional<std::string>& validators) {
  if (!validators || validators->empty()) return "node-A";
  // Not trimmed, and an empty first entry stays empty: ",x" names the empty id.
  return validators->substr(0, validators->find(','));
}

// Members are declared in the order of construction, so they are destroyed
// in reverse: the round loop and the listeners stop before the stores they
// use go away.
struct Node::Parts {
  NodeConfig config;
  monitoring::Metrics metrics;
  std::unique_ptr<api::Handler> handler;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<monitoring::MetricsListener> metricsListener;
  std::unique_ptr<state::State> apiState;
  std::unique_ptr<dao::ProposalStore> daoStore;
  std::unique_ptr<http::Server> apiServer;
  uint16_t apiPort = 0;
  std::unique_ptr<consensus::RoundState> roundState;
  std::unique_ptr<consensus::Transport> transport;
  std::jthread roundLoop;
  std::mutex loopMu;
  std::condition_variable loopDone;
  bool loopEnded = false;  // guarded by loopMu

  ~Parts() {
    if (roundLoop.joinable()) {
      roundLoop.request_stop();
      roundLoop.join();
    }
    if (apiServer) apiServer->Stop();
    if (metricsListener) metricsListener->Stop();
    // Nothing may read the published stores once they are gone.
    api::Publish(nullptr, nullptr, nullptr);
    if (handler && state::GlobalStakingStore() == handler->StakingStore.get()) {
      state::SetGlobalStakingStore(nullptr);
    }
  }
};

Node::Node(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Node::~Node() = default;

uint16_t Node::apiPort() const { return parts_->apiPort; }
uint16_t Node::metricsPort() const {
  return parts_->metricsListener ? parts_->metricsListener->port() : 0;
}

void Node::WaitForRoundLoop() {
  std::unique_lock lock(parts_->loopMu);
  parts_->loopDone.wait(lock, [this] { return parts_->loopEnded; });
}

Result<std::unique_ptr<Node>> Node::Start(NodeConfig config) {
  // The metrics (and the moment uptime counts from) exist before step 1.
  auto parts = std::make_unique<Parts>();
  parts->config = std::move(config);
  const NodeConfig& cfg = parts->config;
  Parts& p = *parts;

  // A node started in a fresh directory must be able to save its first
  // stake, proposal and balances; without "data" every save would fail.
  // A failure here surfaces later as the save's own open error.
  (void)CreateDirectories(cfg.dataDir);
  const std::string stakingPath = JoinPath(cfg.dataDir, "staking.db");
  const std::string statePath = JoinPath(cfg.dataDir, "state.gob");
  const std::string proposalsPath = JoinPath(cfg.dataDir, "proposals.db");

  // 1-2: the handler with its block store, mempool and staking store; the router.
  p.handler = api::NewHandler(api::HandlerConfig{
      .blockDir = cfg.blockDir, .dataDir = cfg.dataDir, .mempoolMaxBytes = cfg.mempoolMaxBytes});
  p.handler->onTransactionAccepted = [&metrics = p.metrics] { metrics.CountTransaction(); };
  p.router = api::NewRouter(*p.handler);

  // 3: the metrics listener.
  p.metricsListener = monitoring::Init(
      p.metrics, monitoring::InitOptions{.address = cfg.listenAddress, .port = cfg.metricsPort});

  // 4-5: the stakes, then the store the STAKE and UNSTAKE rules act on.
  if (auto loaded = p.handler->StakingStore->LoadFromDisk(stakingPath); !loaded) {
    return Fail(loaded.error().Wrap("Erro ao carregar stakes: "));
  }
  state::SetGlobalStakingStore(p.handler->StakingStore.get());

  // 6-7: the API's balances, as they are at start-up; an unreadable file is ignored.
  p.apiState = state::NewState();
  (void)p.apiState->LoadFromDisk(statePath);

  // 8-9: the proposals.
  p.daoStore = std::make_unique<dao::ProposalStore>();
  if (auto loaded = p.daoStore->LoadFromDisk(proposalsPath); !loaded) {
    return Fail(loaded.error().Wrap("Erro ao carregar propostas DAO: "));
  }
  api::Publish(p.apiState.get(), p.handler->Store.get(), p.daoStore.get());

  // 10-11: the API listener. Its line comes first, even if the port is taken;
  // a listener that cannot open leaves the node running without an API.
  log::Printf("🚀 Servidor iniciado na porta :{}", cfg.apiPort);
  // Four workers serve the requests that touch files; more only add wake-ups
  // and contention on a queue that stays short.
  p.apiServer =
      std::make_unique<http::Server>(*p.router, http::Server::Options{.worker_threads = 4});
  if (p.apiServer->Listen(cfg.listenAddress, cfg.apiPort)) {
    p.apiPort = p.apiServer->port();
    p.apiServer->Start();
  } else {
    p.apiServer.reset();
  }

  // 12-16: the node id, the round state, the transport and its logging handler.
  std::string nodeID = NodeIdFrom(cfg.validators);
  p.roundState = consensus::NewRoundState(1);
  p.transport = consensus::NewTransport();
  for (const char* type : {"PROPOSAL", "PREVOTE", "PRECOMMIT"}) {
    p.transport->Register(type, consensus::LogMessage);
  }
  static std::atomic<uint64_t> minStake;
  minStake.store(cfg.minStake);

  // 17: the round loop in a task of its own.
  consensus::LoopOptions options;
  options.statePath = statePath;
  options.makeTicker = [tick = cfg.tick] { return consensus::NewPeriodicTicker(tick); };
  options.onFinalized = [&metrics = p.metrics](const transactions::Block&) {
    metrics.CountFinalizedBlock();
  };
  p.roundLoop = std::jthread([&p, nodeID = std::move(nodeID), options = std::move(options),
                              minStake = minStake.load()](std::stop_token stop) mutable {
    consensus::Transport& transport = *p.transport;
    consensus::StartConsensusLoop(
        stop, nodeID, *p.roundState,
        [&transport](std::shared_ptr<const consensus::ConsensusMessage> msg) {
          transport.Broadcast(std::move(msg));
        },
        *p.handler->Store, consensus::GenesisBlockFactory(), *p.handler->StakingStore, minStake,
        std::move(options));
    std::lock_guard lock(p.loopMu);
    p.loopEnded = true;
    p.loopDone.notify_all();
  });

  return std::unique_ptr<Node>(new Node(std::move(parts)));
}

}  // namespace kavo::node
