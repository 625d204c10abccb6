/*
 * Brings a cluster replica's files and stores to a state from which it can go on applying the log.
 * At start-up PrepareCluster works on the files alone, in a fixed order: journal recovery, genesis
 * seed, snapshot, then the search for the highest block. The index of the last applied entry runs
 * through these steps, each one starting from what the step before left. ReplaceReplicaStores does
 * the in-memory half for stores that already exist, reading the files again. The last two
 * functions translate consensus messages between the log's flat record and the round loop's
 * message classes.
 */
#include "node/node_cluster.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "cluster/apply_journal.h"
#include "cluster/etcd_client.h"
#include "cluster/genesis_seed.h"
#include "cluster/record_numbering.h"
#include "cluster/snapshot.h"
#include "platform/base/data_file_names.h"
#include "platform/files/files.h"
#include "storage/block_store.h"

namespace kavo::node {
namespace {

// The height in a block file's name ("block_7.gob"); nullopt for another name.
std::optional<uint64_t> BlockHeight(std::string_view name) {
  // The name check comes first because the slicing below relies on an underscore followed by a
  // dot. In "block_7.gob" start is 6 and end is 7, so only "7" is parsed.
  if (!storage::IsSavedBlockName(name)) return std::nullopt;
  const size_t start = name.find('_') + 1;
  const size_t end = name.find('.', start);
  uint64_t height = 0;
  auto [ptr, ec] = std::from_chars(name.data() + start, name.data() + end, height);
  // A number too large for 64 bits also ends here, and its file then counts as no block.
  if (ec != std::errc()) return std::nullopt;
  return height;
}

}  // namespace

// Compares heights as numbers, since as text "block_10.gob" would sort before "block_9.gob". A
// directory that cannot be listed gives nullopt, the same as one without block files.
std::optional<uint64_t> HighestBlock(FileSystem& fs, const std::string& blockDir) {
  std::optional<uint64_t> highest;
  if (auto names = fs.List(blockDir); names) {
    for (const std::string& name : *names) {
      // Starting from 0 loses nothing: a lone block of height 0 still sets the result to 0, which
      // stays distinct from nullopt.
      if (auto height = BlockHeight(name)) highest = std::max(highest.value_or(0), *height);
    }
  }
  return highest;
}

// config.cluster must be set, as it is dereferenced unchecked. The data files, block directory and
// name test are the same ones PrepareCluster gives the journal, so both cover the same set of
// files.
cluster::Snapshots::Options ClusterSnapshotOptions(const NodeConfig& config) {
  return cluster::Snapshots::Options{.clusterName = config.cluster->name,
                                     .replicaId = config.cluster->replicaId,
                                     .dataFiles = ClusterDataFiles(config),
                                     .blockDir = config.blockDir,
                                     .isBlockFile = storage::IsSavedBlockName,
                                     .every = config.cluster->snapshotEvery};
}

// The journal and the snapshots both take their list from here, so a file added to it reaches
// both.
std::vector<std::string> ClusterDataFiles(const NodeConfig& config) {
  return {JoinPath(config.dataDir, kBalancesFile), JoinPath(config.dataDir, kStakesFile),
          JoinPath(config.dataDir, kProposalsFile), JoinPath(config.dataDir, kClosingTalliesFile),
          JoinPath(config.dataDir, kSequencesFile)};
}

Result<ClusterStart> PrepareCluster(const NodeConfig& config, FileSystem& fs) {
  cluster::NumberRecordShapes();
  ClusterStart start;
  cluster::ApplyJournal journal(fs, config.dataDir, ClusterDataFiles(config), config.blockDir,
                                storage::IsSavedBlockName);
  // Recovery goes before every other use of the data files, so that neither the seed nor a
  // snapshot builds on an entry applied halfway.
  auto applied = journal.Recover();
  if (!applied) return Fail(applied.error().Wrap("❌ Erro ao retomar o log do cluster: "));
  start.applied = *applied;
  // Only index 0 makes the files a seed. With a recovered index of 12 they hold the log's own
  // results and stay where they are, and seed remains unset.
  if (start.applied == 0) {
    auto seed = cluster::TakeGenesisSeed(fs, config.dataDir);
    if (!seed) return Fail(seed.error().Wrap("❌ Erro ao ler a semente da gênese: "));
    start.seed = std::move(*seed);
  }
  // A replica stopped for long, or started empty, whose log was compacted
  // behind a snapshot starts from the snapshot: its stores load it below.
  // A short try: an etcd that does not answer now is the apply thread's
  // to wait for.
  cluster::EtcdClient etcd({.endpoints = *cluster::ParseEndpoints(config.cluster->urls),
                            .requestTimeout = std::chrono::milliseconds(1000)});
  cluster::Snapshots snapshots(etcd, fs, journal, ClusterSnapshotOptions(config));
  auto installed = cluster::InstallNewerSnapshot(snapshots, start.applied);
  if (!installed) {
    return Fail(installed.error().Wrap("❌ Erro ao instalar o snapshot do cluster: "));
  }
  // The snapshot may have moved the index forward, so the caller must resume from this value and
  // not from the recovered one.
  start.applied = *installed;
  // Searched last, so that the answer reflects the block directory as recovery and the snapshot
  // left it.
  start.finalizedHeight = HighestBlock(fs, config.blockDir);
  return start;
}

// Returns at the first failure it checks: if the balances fail, the new stakes stand beside the
// old proposals and sequences.
Status ReplaceReplicaStores(const ReplicaStores& stores) {
  // The stakes first, as at start-up: the proposals' counts and the
  // validator set read them.
  if (auto loaded = stores.stakes.ReplaceFromDisk(); !loaded) {
    return Fail(NamingFile(loaded.error(), stores.stakes.Path()).Wrap("Erro ao carregar stakes: "));
  }
  if (auto loaded = stores.balances.ReplaceFromDisk(); !loaded) {
    return Fail(
        NamingFile(loaded.error(), stores.balances.Path()).Wrap("Erro ao carregar saldos: "));
  }
  // Unread by a replica's answers; kept as the files are all the same.
  (void)stores.apiBalances.ReplaceFromDisk();
  if (auto loaded = stores.proposals.ReplaceFromDisk(); !loaded) {
    return Fail(NamingFile(loaded.error(), stores.proposals.Path())
                    .Wrap("Erro ao carregar propostas DAO: "));
  }
  if (stores.sequences) {
    if (auto loaded = stores.sequences->LoadFromDisk(); !loaded) {
      return Fail(NamingFile(loaded.error(), stores.sequences->Path())
                      .Wrap("Erro ao carregar sequências: "));
    }
  }
  return {};
}

// The type picks the class to build. Moving base in several places is sound because each branch
// returns at once.
std::shared_ptr<const consensus::ConsensusMessage> FromLog(const ledger::ConsensusMessage& m) {
  consensus::BaseMsg base(m.type, m.height, m.round, m.validator, m.time);
  if (m.type == consensus::kProposal) {
    return std::make_shared<consensus::ProposalMsg>(std::move(base), m.blockHash);
  }
  if (m.type == consensus::kPrevote) {
    return std::make_shared<consensus::PrevoteMsg>(std::move(base), m.blockHash);
  }
  if (m.type == consensus::kPrecommit) {
    return std::make_shared<consensus::PrecommitMsg>(std::move(base), m.blockHash);
  }
  // Any other type becomes a plain base message, and a block hash in the record is dropped.
  return std::make_shared<consensus::BaseMsg>(std::move(base));
}

ledger::ConsensusMessage ToLog(const consensus::ConsensusMessage& m) {
  // Null for a message that carries no block hash; the log then records an empty string.
  const std::string* hash = consensus::BlockHashOf(m);
  return ledger::ConsensusMessage{.type = m.Type(),
                                  .height = m.Height(),
                                  .round = m.Round(),
                                  .validator = m.ValidatorID(),
                                  .time = m.Timestamp(),
                                  .blockHash = hash != nullptr ? *hash : std::string()};
}

}  // namespace kavo::node
