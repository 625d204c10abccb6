#include "node/node.h"

#include <stdlib.h>
#include <algorithm>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/handler.h"
#include "api/router.h"
#include "auth/sequence_store.h"
#include "cluster/apply_journal.h"
#include "cluster/etcd_client.h"
#include "cluster/etcd_log.h"
#include "consensus/network.h"
#include "consensus/round_loop.h"
#include "consensus/round_state.h"
#include "consensus/ticker.h"
#include "consensus/validator_set.h"
#include "dao/proposal_store.h"
#include "ledger/applier.h"
#include "ledger/log.h"
#include "monitoring/metrics.h"
#include "node/node_cluster.h"
#include "node/version.h"
#include "platform/base/data_file_names.h"
#include "platform/base/log.h"
#include "platform/base/mutex.h"
#include "platform/base/thread_pool.h"
#include "platform/files/directory_lock.h"
#include "platform/files/files.h"
#include "platform/http/http_router.h"
#include "platform/http/http_server.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace kavo::node {

std::string NodeIdFrom(const std::optional<std::string>& validators) {
  if (!validators || validators->empty()) return "node-A";
  // Not trimmed, and an empty first entry stays empty: ",x" names the empty id.
  return validators->substr(0, validators->find(','));
}

std::string AddressText(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// "❌ Erro ao abrir a porta :8080: address already in use". The listener's
// error ends in the operating system's reason; the line shows only that,
// beside the address as the operator wrote it.
void LogListenFailure(std::string_view address, const Error& error) {
  const size_t colon = error.text.rfind(": ");
  std::string cause = colon == std::string::npos ? error.text : error.text.substr(colon + 2);
  if (!cause.empty()) {
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  }
  log::Printf("❌ Erro ao abrir a porta {}: {}", address, cause);
}

// The fatal line after a listener failed under exitOnListenFailure.
Error ListenExit(std::string_view address) {
  return Error{
      ErrorKind::kIo,
      fmt::format("❌ Encerrando: a porta {} não pôde ser aberta (--exit-on-listen-failure)",
                  address)};
}

// The base names of the files the node writes: its data files and its
// blocks. Only their temporaries are the node's to clean up.
bool IsNodeFileName(std::string_view base) {
  return base == kBalancesFile || base == kStakesFile || base == kProposalsFile ||
         base == kClosingTalliesFile || base == kSequencesFile || storage::IsSavedBlockName(base);
}

// The save observer that times the saves of `file` in `metrics`.
std::function<void(double, bool)> SaveTimer(monitoring::Metrics& metrics,
                                            monitoring::SavedFile file) {
  return [&metrics, file](double seconds, bool ok) { metrics.ObserveSave(file, seconds, ok); };
}

// The round loop's observers, each wired to the metric it feeds; `nodeID`
// is this node's validator id.
consensus::LoopOptions MetricsLoopHooks(monitoring::Metrics& metrics, const std::string& nodeID) {
  consensus::LoopOptions options;
  options.onFinalized = [&metrics](const transactions::Block&) { metrics.CountFinalizedBlock(); };
  options.onPosition = [&metrics](uint64_t height, uint64_t round) {
    metrics.SetConsensusPosition(height, round);
  };
  options.onValidatorSet = [&metrics, nodeID](const consensus::ValidatorSet& set) {
    const consensus::Validator* self = set.ValidatorByAddress(nodeID);
    metrics.SetActiveValidator(self != nullptr && self->Stake > 0);
    // The exact total may pass 2^64; the gauge shows it saturated.
    const consensus::StakeSum total =
        std::min<consensus::StakeSum>(set.TotalStake(), std::numeric_limits<uint64_t>::max());
    metrics.SetValidators(set.Validators.size(), static_cast<uint64_t>(total));
  };
  return options;
}

// The API server's options: each answered request is timed in `metrics`.
http::Server::Options ApiServerOptions(monitoring::Metrics& metrics, const NodeConfig& config) {
  // The workers serve the requests that touch files. A write waits on its
  // store's group commit, so the number of workers bounds how many writes one
  // save can carry; an idle worker costs only its stack.
  http::Server::Options options{.workerThreads = 32, .maxBytesInFlight = config.memoryBudget};
  options.maxConnections = config.maxConnections;
  options.stalledWriteTimeout = config.stalledWriteTimeout;
  options.onAcceptFailure = [&metrics] { metrics.CountAcceptFailure(monitoring::Listener::kApi); };
  options.observer = [&metrics](const http::RequestRecord& request) {
    metrics.ObserveRequest(request.route, request.method, request.status,
                           std::chrono::duration<double>(request.duration).count());
  };
  return options;
}

// `dir` as the operator finds it: absolute, symbolic links resolved once it
// exists.
std::string ResolvedDir(const std::string& dir) {
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    std::string resolved = real;
    ::free(real);
    return resolved;
  }
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ignored);
  return absolute.empty() ? dir : absolute.lexically_normal().string();
}

// Keeps every other writer out of the node's directories for its life: a
// second node on the same files would answer writes that this one's next
// save erases. Fails with the line that names the directory and its holder.
// A lock that cannot be taken for another reason (the directory is missing
// or refuses the lock file) is logged and start-up goes on: such a
// directory cannot take a save from either node anyway.
Result<std::vector<DirectoryLock>> LockDirectories(const std::string& dataDir,
                                                   const std::string& blockDir) {
  std::vector<DirectoryLock> locks;
  std::vector<std::string> done;
  for (const std::string& dir : {ResolvedDir(dataDir), ResolvedDir(blockDir)}) {
    // One directory for both is locked once: a second lock would be refused
    // by the first.
    if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
    done.push_back(dir);
    auto attempt = DirectoryLock::TryAcquire(dir);
    if (!attempt) {
      log::Printf("⚠️ Diretório sem trava contra um segundo nó: {}", attempt.error().text);
      continue;
    }
    if (!attempt->lock) {
      if (attempt->holder <= 0) {
        return Fail(ErrorKind::kInvalidInput,
                    fmt::format("❌ Diretório {} em uso por outro processo ({}): só um nó por "
                                "diretório",
                                dir, kLockFileName));
      }
      return Fail(ErrorKind::kInvalidInput,
                  fmt::format("❌ Diretório {} em uso pelo processo {} ({}): só um nó por diretório",
                              dir, attempt->holder, kLockFileName));
    }
    locks.push_back(std::move(*attempt->lock));
  }
  return locks;
}

// The directories the node writes, made ready and locked before any store
// opens or anything is written; fails when another process holds one.
Result<std::vector<DirectoryLock>> PrepareDirectories(const NodeConfig& config) {
  FileSystem& fs = *config.fs;
  // A node started in a fresh directory must be able to save its first
  // stake, proposal and balances; without "data" every save would fail.
  // A failure here surfaces later as the save's own open error.
  (void)CreateDirectories(fs, config.dataDir);
  (void)CreateDirectories(fs, config.blockDir);
  auto locks = LockDirectories(config.dataDir, config.blockDir);
  if (!locks) return locks;
  // A save killed before its rename leaves its temporary file; nothing reads
  // it, so without this each crash would leave debris for good. An unlistable
  // directory is no reason not to start.
  for (const std::string& dir : {config.dataDir, config.blockDir}) {
    auto removed = RemoveLeftoverTempFiles(fs, dir, IsNodeFileName);
    if (!removed) continue;
    for (const std::string& path : *removed) {
      log::Printf("🧹 Arquivo temporário removido: {}", path);
    }
  }
  return locks;
}

}  // namespace

// Every part of one node. Members are declared in the order of construction,
// so they are destroyed in reverse: the round loop and the listeners stop
// before the stores they use go away. Constructing the stores has no effect
// beyond creating the block directory; Start fills and opens them in order.
//
// The metrics see the parts through hooks only: the stores time their saves
// through the observers they are built with, the round loop reports through
// its options, and the gauges that mirror a store are read from it at each
// scrape, so no part depends on the metrics.
struct Node::Parts {
  Parts(NodeConfig cfg, std::vector<DirectoryLock> dirLocks, ClusterStart clusterStart)
      : locks(std::move(dirLocks)),
        config(std::move(cfg)),
        clusterStart(std::move(clusterStart)),
        blocks(config.blockDir, fs),
        mempool(config.mempoolMaxBytes),
        stakes(SystemClock(), StoreFile(JoinPath(config.dataDir, kStakesFile), fs,
                                        SaveTimer(metrics, monitoring::SavedFile::kStaking))),
        proposals(SystemClock(),
                  StoreFile(JoinPath(config.dataDir, kProposalsFile), fs,
                            SaveTimer(metrics, monitoring::SavedFile::kProposals)),
                  StoreFile(JoinPath(config.dataDir, kClosingTalliesFile), fs)),
        sequences(StoreFile(JoinPath(config.dataDir, kSequencesFile), fs)),
        applier(ledger::ApplierParts{.mempool = mempool,
                                     .stakes = stakes,
                                     .proposals = proposals,
                                     .balances = loopState,
                                     .blocks = blocks,
                                     .sequences = config.signedWrites ? &sequences : nullptr},
                ledger::ApplierOptions{
                    .finalizedHeight =
                        config.cluster ? this->clusterStart.finalizedHeight : std::nullopt,
                    .onTransactionAccepted = [this] { metrics.CountTransaction(); },
                    .onBlockSaved = SaveTimer(metrics, monitoring::SavedFile::kBlock),
                    // In cluster mode the other validators' messages come
                    // through the log, in its order, to the round's handlers.
                    .onMessage =
                        [this](const ledger::ConsensusMessage& m) {
                          if (config.cluster) transport.Broadcast(FromLog(m));
                        }}),
        ledgerLog(applier, NodeIdFrom(config.validators)),
        etcd(config.cluster ? std::make_unique<cluster::EtcdClient>(cluster::EtcdClient::Options{
                                  .endpoints = *cluster::ParseEndpoints(config.cluster->urls),
                                  .requestTimeout = std::chrono::milliseconds(2000),
                                  .tls = {.caFile = config.cluster->caFile,
                                          .certFile = config.cluster->certFile,
                                          .keyFile = config.cluster->keyFile},
                                  .user = config.cluster->user,
                                  .password = config.cluster->password})
                            : nullptr),
        snapshots(config.cluster ? std::make_unique<cluster::Snapshots>(
                                       *etcd, fs, *journal, ClusterSnapshotOptions(config))
                                 : nullptr),
        clusterLog(config.cluster ? std::make_unique<cluster::EtcdLog>(*etcd, applier, *journal,
                                                                       ClusterLogOptions())
                                  : nullptr),
        handler(api::HandlerStores{.blocks = blocks,
                                   .mempool = mempool,
                                   .stakes = stakes,
                                   // A replica's reads show the applied state.
                                   .startupBalances = config.cluster ? loopState : apiState,
                                   .proposals = proposals,
                                   .ledger = ActiveLog()},
                api::HandlerConfig{.clock = &SystemClock(),
                                   .ready = ReadyProbe(),
                                   .nodeID = NodeIdFrom(config.validators),
                                   .minStake = config.minStake,
                                   .sequences = config.signedWrites ? &sequences : nullptr,
                                   .cluster = ClusterProbe()}),
        router(api::NewRouter(handler)) {
    router->LimitBody("POST", "/transaction", config.transactionMaxBody);
    // Read at scrape time: every change of these stores, whoever makes it
    // (the API, the round loop's stake rules, a load), shows in the next
    // scrape without a hook in the stores' paths.
    metrics.SetCollectHook([this] {
      metrics.SetMempoolSize(mempool.Size());
      metrics.SetStakes(stakes.Size());
      const dao::ProposalStore::StateCounts counts = proposals.CountByState();
      metrics.SetProposals(counts.open, counts.closed);
      metrics.SetMempoolBytes(mempool.Bytes(), config.mempoolMaxBytes);
      if (clusterLog) {
        metrics.SetCluster(clusterLog->AppliedIndex(), clusterLog->LogIndex(),
                           clusterLog->Replicas(), clusterLog->Connected());
        metrics.SetClusterSnapshot(snapshots->NewestIndex());
      }
    });
    if (config.cluster) metrics.EnableCluster();
    metrics.SetBuildInfo(kVersion, kRevision);
    metrics.SetNodeInfo(NodeIdFrom(config.validators));
  }

  ~Parts() { Stop(std::nullopt); }

  ledger::Log& ActiveLog() {
    if (clusterLog) return *clusterLog;
    return ledgerLog;
  }

  std::function<bool()> ReadyProbe() {
    if (!config.cluster) return {};
    return [this] { return clusterLog->CaughtUp(); };
  }

  std::function<api::ClusterView()> ClusterProbe() {
    if (!config.cluster) return {};
    return [this] {
      api::ClusterView view{.replicaId = config.cluster->replicaId,
                            .clusterName = config.cluster->name,
                            .appliedIndex = clusterLog->AppliedIndex(),
                            .logIndex = clusterLog->LogIndex(),
                            .connected = clusterLog->Connected(),
                            .caughtUp = clusterLog->CaughtUp(),
                            .replicas = clusterLog->Replicas(),
                            .height = 0};
      ReaderLock lock(roundState.Mu());
      view.height = roundState.Height;
      return view;
    };
  }

  cluster::EtcdLog::Options ClusterLogOptions() {
    cluster::EtcdLog::Options options;
    options.clusterName = config.cluster->name;
    options.replicaId = config.cluster->replicaId;
    options.onAppend = [this](double seconds, bool) { metrics.ObserveClusterAppend(seconds); };
    options.snapshots = snapshots.get();
    // On the apply thread, between two groups: nothing else changes the
    // stores meanwhile, and answers read the old state or the new one.
    options.reload = [this]() -> Status {
      if (Status loaded =
              ReplaceReplicaStores({.stakes = stakes,
                                    .balances = loopState,
                                    .apiBalances = apiState,
                                    .proposals = proposals,
                                    .sequences = config.signedWrites ? &sequences : nullptr});
          !loaded) {
        return loaded;
      }
      if (auto height = HighestBlock(fs, config.blockDir)) {
        applier.RaiseFinalizedHeight(*height);
        EndPassedHeight(*height);
      }
      return {};
    };
    return options;
  }

  // The round loop works on one height; once a snapshot installed under
  // the running replica holds that height's block, the round's messages
  // are gone with the log behind the snapshot and no quorum can come: the
  // loop ends the height as a quorum would have ended it, or never starts
  // it.
  void EndPassedHeight(uint64_t finalized) {
    uint64_t height = 0;
    {
      ReaderLock lock(roundState.Mu());
      height = roundState.Height;
    }
    if (finalized < height) return;
    {
      MutexLock lock(loopMu);
      if (loopEnded || heightPassed) return;
      heightPassed = true;
    }
    log::Printf(
        "⏭️ Altura {} já finalizada no snapshot do cluster: consenso encerrado nesta altura",
        height);
    roundStop.request_stop();
  }

  // Cluster mode: the log applies from the entry after the journal's index,
  // seeding the genesis first when this replica brought the seed.
  void StartCluster() {
    if (!clusterLog) return;
    log::Printf("🔗 Réplica {} do cluster {} ({})", config.cluster->replicaId, config.cluster->name,
                config.cluster->urls);
    std::optional<ledger::Entry> seed;
    if (clusterStart.seed) seed = ledger::MakeEntry(*clusterStart.seed, SystemClock());
    clusterLog->Start(clusterStart.applied, std::move(seed));
  }

  // Without a grace the API closes at once, dropping answers not yet sent.
  void Stop(std::optional<std::chrono::steady_clock::duration> grace) {
    if (apiServer) {
      if (grace) {
        apiServer->Shutdown(*grace);
      } else {
        apiServer->Stop();
      }
      metrics.SetApiListening(false);
    }
    if (roundLoop.joinable()) {
      roundLoop.request_stop();
      roundLoop.join();
    }
    // The messages still queued are dropped: the round they belong to is over.
    if (sender) sender->Stop(ThreadPool::Pending::kDrop);
    // Before the transport goes: the apply thread hands it the log's messages.
    if (clusterLog) clusterLog->Stop();
    if (metricsListener) metricsListener->Stop();
    // The hook reads stores that are destroyed before the metrics.
    metrics.SetCollectHook(nullptr);
  }

  // Loads the stores in their fixed order; fails with the complete fatal
  // line. The stakes come first: the proposals' vote counts and the
  // validator set both read them.
  Status LoadStores() {
    if (auto loaded = stakes.LoadFromDisk(); !loaded) {
      return Fail(NamingFile(loaded.error(), stakes.Path()).Wrap("Erro ao carregar stakes: "));
    }
    // An unreadable balances file is ignored: the API then shows no balances.
    (void)apiState.LoadFromDisk();
    if (auto loaded = proposals.LoadFromDisk(); !loaded) {
      return Fail(
          NamingFile(loaded.error(), proposals.Path()).Wrap("Erro ao carregar propostas DAO: "));
    }
    // Without the mode the file is not read: a node that never signed has none.
    if (config.signedWrites) {
      if (auto loaded = sequences.LoadFromDisk(); !loaded) {
        return Fail(
            NamingFile(loaded.error(), sequences.Path()).Wrap("Erro ao carregar sequências: "));
      }
    }
    return {};
  }

  // Where the node keeps its files and what it found there, so that an
  // empty start on a mistyped directory shows as one.
  void LogLoaded() {
    const dao::ProposalStore::StateCounts counts = proposals.CountByState();
    log::Printf("📂 Dados em {}: {} saldos, {} stakes, {} propostas; blocos em {}: {} blocos",
                ResolvedDir(config.dataDir), apiState.Balances().size(), stakes.Size(),
                counts.open + counts.closed, ResolvedDir(config.blockDir),
                blocks.ListBlockFiles().size());
    if (config.signedWrites) {
      log::Printf("🔏 Escritas assinadas: cada escrita precisa da chave do seu endereço ({})",
                  sequences.Path());
    }
    const std::string nodeID = NodeIdFrom(config.validators);
    // A replica's stakes come from the cluster's log, not from init.
    if (!config.cluster &&
        !consensus::NewValidatorSetFromStaking(stakes, config.minStake)->IsValidator(nodeID)) {
      // kavoctl may run from elsewhere: a directory other than its default
      // is named as found.
      const std::string dataDirOption = config.dataDir == NodeConfig().dataDir
                                            ? ""
                                            : " --data-dir " + ResolvedDir(config.dataDir);
      log::Printf(
          "ℹ️ Nenhum stake de validador para {}: o nó não finaliza blocos. Com o nó parado, "
          "crie-o com kavoctl init{} --validator {}=1000",
          nodeID, dataDirOption, nodeID);
    }
  }

  // The API listener opens only once every store is loaded, so answering at
  // all means start-up is complete. Its line comes first, even if the port is
  // taken; a listener that cannot open is reported on the next line and
  // leaves the node running without an API (kavo_api_listening stays 0).
  // Fails, after that line, when the port cannot open and the config says
  // to exit.
  Status OpenApi() {
    log::Printf("🚀 Servidor iniciado na porta {}",
                AddressText(config.listenAddress, config.apiPort));
    apiServer = std::make_unique<http::Server>(*router, ApiServerOptions(metrics, config));
    if (Status opened = apiServer->Listen(config.listenAddress, config.apiPort); opened) {
      // The kernel queues connections from the moment the socket listens, so
      // a client may scrape before Start returns: the gauge says so first.
      apiPort = apiServer->Port();
      metrics.SetApiListening(true);
      apiServer->Start();
    } else {
      apiServer.reset();
      const std::string address = AddressText(config.listenAddress, config.apiPort);
      LogListenFailure(address, opened.error());
      if (config.exitOnListenFailure) return Fail(ListenExit(address));
    }
    return {};
  }

  // The round loop in a thread of its own; it finishes after one finalised
  // height, or at once when this node is no validator.
  void StartRoundLoop() {
    const std::string nodeID = NodeIdFrom(config.validators);
    consensus::LoopOptions options = MetricsLoopHooks(metrics, nodeID);
    options.minStake = config.minStake;
    options.createBlock = consensus::GenesisBlockFactory();
    options.makeTicker = [tick = config.tick] { return consensus::NewPeriodicTicker(tick); };
    // An unreadable balances file is ignored: the loop then starts from none.
    // A replica's balances were loaded before its apply thread started.
    if (!config.cluster) (void)loopState.LoadFromDisk();
    loop = std::make_unique<consensus::RoundLoop>(
        nodeID,
        consensus::LoopParts{.broadcast =
                                 [this](std::shared_ptr<const consensus::ConsensusMessage> msg) {
                                   if (!clusterLog) {
                                     transport.Broadcast(std::move(msg));
                                     return;
                                   }
                                   // The loop holds the round's lock here,
                                   // and the apply thread needs it to
                                   // deliver: the append waits elsewhere.
                                   // Cut off from etcd each append waits
                                   // its whole bound while the round posts
                                   // one more every tick: past a few
                                   // waiting, a message is dropped (its
                                   // round misses the quorum and the next
                                   // one sends its own).
                                   if (sending.fetch_add(1) >= kMaxSending) {
                                     sending.fetch_sub(1);
                                     return;
                                   }
                                   (void)sender->Post([this, msg = std::move(msg)] {
                                     (void)clusterLog->Submit(
                                         ledger::MakeEntry(ToLog(*msg), SystemClock()));
                                     sending.fetch_sub(1);
                                   });
                                 },
                             .roundState = roundState,
                             .stakes = stakes,
                             .ledger = ActiveLog()},
        std::move(options));
    // Every message is logged, and the round takes in those of the other
    // validators (none reach a node that runs alone).
    for (std::string_view type :
         {consensus::kProposal, consensus::kPrevote, consensus::kPrecommit}) {
      transport.Register(std::string(type), consensus::LogMessage);
      transport.Register(std::string(type),
                         [this](const consensus::ConsensusMessage& msg) { loop->Receive(msg); });
    }
    if (clusterLog) {
      sender =
          std::make_unique<ThreadPool>(ThreadPool::Options{.name = "cluster-sender", .threads = 1});
    }
    roundLoop = std::jthread([this](std::stop_token stop) {
      // The height ends with the node's stop, or when a snapshot passed it.
      std::stop_callback forward(stop, [this] { roundStop.request_stop(); });
      const std::stop_token ends = roundStop.get_token();
      // A replica's validator set comes from the log: the round starts once
      // the replica has applied the genesis and caught up with the log.
      while (clusterLog && !ends.stop_requested() &&
             !(clusterLog->CaughtUp() && clusterLog->AppliedIndex() > 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      bool passed = false;
      {
        MutexLock lock(loopMu);
        passed = heightPassed;
      }
      if (!passed) loop->Run(ends);
      MutexLock lock(loopMu);
      loopEnded = true;
      loopDone.NotifyAll();
    });
  }

  // First, so they are released last: nothing of the node writes after.
  std::vector<DirectoryLock> locks;
  NodeConfig config;
  ClusterStart clusterStart;
  const std::string statePath = JoinPath(config.dataDir, kBalancesFile);
  // Cluster mode only: what undoes a batch of entries cut short. The stores
  // write through it, so that it can keep each file a batch replaces.
  std::unique_ptr<cluster::ApplyJournal> journal =
      config.cluster ? std::make_unique<cluster::ApplyJournal>(
                           *config.fs, config.dataDir, ClusterDataFiles(config), config.blockDir,
                           storage::IsSavedBlockName)
                     : nullptr;
  FileSystem& fs = journal ? journal->Files() : *config.fs;
  // Counts from here: uptime starts before the first start-up step.
  monitoring::Metrics metrics{&std::chrono::steady_clock::now,
                              api::RoutePatterns(config.signedWrites, config.cluster.has_value())};
  storage::BlockStore blocks;
  transactions::Mempool mempool;
  staking::StakingStore stakes;
  // The API's balances, as they are at start-up; the round loop keeps its own.
  state::State apiState{StoreFile(statePath, fs)};
  dao::ProposalStore proposals;
  // Read and written only in the signed-writes mode.
  auth::SequenceStore sequences;
  // The ledger's balances, which the round loop's finalisations change
  // through the Applier; its stake rules act on `stakes`.
  state::State loopState{
      stakes, StoreFile(statePath, fs, SaveTimer(metrics, monitoring::SavedFile::kState))};
  // Every change to the ledger goes through the Applier, in the order of the
  // local log.
  ledger::Applier applier;
  ledger::LocalLog ledgerLog;
  // Cluster mode only; the log's apply thread is stopped by Stop, before
  // the transport it feeds goes away.
  std::unique_ptr<cluster::EtcdClient> etcd;
  std::unique_ptr<cluster::Snapshots> snapshots;
  std::unique_ptr<cluster::EtcdLog> clusterLog;
  api::Handler handler;
  std::unique_ptr<http::Router> router;
  std::unique_ptr<monitoring::MetricsListener> metricsListener;
  std::unique_ptr<http::Server> apiServer;
  uint16_t apiPort = 0;
  consensus::RoundState roundState{1};
  std::unique_ptr<consensus::RoundLoop> loop;
  // After the loop: destroying the transport runs its deliveries to their
  // end, and they call the loop's Receive.
  consensus::Transport transport;
  Mutex loopMu;
  CondVar loopDone;
  bool loopEnded GUARDED_BY(loopMu) = false;
  // A snapshot installed under the running replica finalised the loop's
  // height: the loop does not start, and roundStop ends a running one (the
  // node's stop requests it too).
  bool heightPassed GUARDED_BY(loopMu) = false;
  std::stop_source roundStop;
  // Appends this replica's consensus messages, off the round loop's thread.
  std::unique_ptr<ThreadPool> sender;
  static constexpr int kMaxSending = 16;
  std::atomic<int> sending{0};  // messages posted to the sender, not yet appended
  std::jthread roundLoop;
};

Node::Node(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Node::~Node() = default;

uint16_t Node::ApiPort() const { return parts_->apiPort; }
uint16_t Node::MetricsPort() const {
  return parts_->metricsListener ? parts_->metricsListener->Port() : 0;
}

void Node::Shutdown(std::chrono::steady_clock::duration grace) { parts_->Stop(grace); }

void Node::WaitForRoundLoop() {
  MutexLock lock(parts_->loopMu);
  // The analysis cannot see that Wait calls the predicate with the lock held.
  parts_->loopDone.Wait(parts_->loopMu, [this] {
    parts_->loopMu.AssertHeld();
    return parts_->loopEnded;
  });
}

Result<std::unique_ptr<Node>> Node::Start(NodeConfig config) {
  auto locks = PrepareDirectories(config);
  if (!locks) return Fail(locks.error());
  // The stores, the handler over them and its route table.
  ClusterStart clusterStart;
  if (config.cluster) {
    // Before any store reads its file: the journal may put files back.
    auto prepared = PrepareCluster(config, PosixFileSystem());
    if (!prepared) return Fail(prepared.error());
    clusterStart = std::move(*prepared);
  }
  auto parts =
      std::make_unique<Parts>(std::move(config), std::move(*locks), std::move(clusterStart));
  Parts& p = *parts;
  const NodeConfig& cfg = p.config;

  p.metricsListener = monitoring::Init(
      p.metrics,
      monitoring::InitOptions{.address = cfg.metricsListenAddress.value_or(cfg.listenAddress),
                              .port = cfg.metricsPort,
                              .maxBytesInFlight = cfg.memoryBudget,
                              .maxConnections = cfg.maxConnections,
                              .stalledWriteTimeout = cfg.stalledWriteTimeout});
  if (!p.metricsListener->Opened()) {
    const std::string address =
        AddressText(cfg.metricsListenAddress.value_or(cfg.listenAddress), cfg.metricsPort);
    LogListenFailure(address, p.metricsListener->Opened().error());
    if (cfg.exitOnListenFailure) return Fail(ListenExit(address));
  }
  if (auto loaded = p.LoadStores(); !loaded) return Fail(loaded.error());
  p.LogLoaded();
  if (cfg.cluster) {
    (void)p.loopState.LoadFromDisk();
    p.StartCluster();
  }
  if (cfg.onLoaded) cfg.onLoaded();
  if (auto opened = p.OpenApi(); !opened) return Fail(opened.error());
  p.StartRoundLoop();
  return std::unique_ptr<Node>(new Node(std::move(parts)));
}

}  // namespace kavo::node
