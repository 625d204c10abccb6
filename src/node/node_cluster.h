#pragma once

// The cluster mode's start-up helpers and the conversions between the
// round loop's messages and the log's entries. Internal to the node.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/sequence_store.h"
#include "cluster/snapshot.h"
#include "consensus/messages.h"
#include "dao/proposal_store.h"
#include "ledger/entry.h"
#include "node/node.h"
#include "platform/base/error.h"
#include "platform/files/file_system.h"
#include "staking/staking_store.h"
#include "state/state.h"

namespace kavo::node {

// What a cluster replica finds before its stores load: the journal has
// undone an entry cut short, and a replica that never applied an entry has
// moved its files aside as the genesis seed.
struct ClusterStart {
  int64_t applied = 0;
  std::optional<ledger::Genesis> seed;
  // The highest block file left: heights up to it are finalised already.
  std::optional<uint64_t> finalizedHeight;
};

// The data files an entry may change, as the journal records them.
std::vector<std::string> ClusterDataFiles(const NodeConfig& config);

// Where a replica's snapshots are kept and what they hold.
cluster::Snapshots::Options ClusterSnapshotOptions(const NodeConfig& config);

// The highest height among the block files in `blockDir`.
std::optional<uint64_t> HighestBlock(FileSystem& fs, const std::string& blockDir);

// Recovers the apply journal, takes the genesis seed of a replica that never
// applied an entry, installs the cluster's newest snapshot when it is past
// the applied index, and finds the highest block already finalised.
Result<ClusterStart> PrepareCluster(const NodeConfig& config, FileSystem& fs);

// The stores of a replica that hold what its data files hold.
struct ReplicaStores {
  staking::StakingStore& stakes;
  // The ledger's balances, and the copy loaded for the single node's API.
  state::State& balances;
  state::State& apiBalances;
  dao::ProposalStore& proposals;
  // Null without signed writes: the file is then never read.
  auth::SequenceStore* sequences;
};

// Replaces every store's state with its file's, after a snapshot replaced
// the files under a running replica: what the image lacks is gone from
// memory too. Fails with the store's line ("Erro ao carregar stakes:
// <file>: …"); the stores before it hold the image's state then, the rest
// their old one, so the caller applies nothing more.
Status ReplaceReplicaStores(const ReplicaStores& stores);

// A consensus message from the log as the round loop's handlers take it.
std::shared_ptr<const consensus::ConsensusMessage> FromLog(const ledger::ConsensusMessage& m);

// A round loop's message as the log records it.
ledger::ConsensusMessage ToLog(const consensus::ConsensusMessage& m);

}  // namespace kavo::node
