#ifndef KAVO_CLUSTER_GENESIS_SEED_H_
#define KAVO_CLUSTER_GENESIS_SEED_H_

// A replica that has never applied an entry of the cluster's log starts
// from nothing and applies the log from its first entry, so that every
// replica's files come from the same entries. The data files it finds then
// (what kavoctl init wrote) are not its state but the seed of the ledger's
// genesis: TakeGenesisSeed moves each one aside to "<name>.genesis" (kept
// for the operator, never read again once the log has its genesis) and
// returns the balances and stakes they held, for the replica to put as the
// log's first entry if no replica has.

#include <optional>
#include <string>

#include "cluster/etcd_client.h"
#include "cluster/etcd_log.h"
#include "ledger/entry.h"
#include "platform/base/error.h"
#include "platform/files/file_system.h"

namespace kavo::cluster {

inline constexpr std::string_view kGenesisSuffix = ".genesis";

// Run before the stores load, and only at applied index 0. nullopt when
// there is neither a data file nor a seed moved aside by an earlier start.
// Fails with the load error of an unreadable file (nothing is moved then).
Result<std::optional<ledger::Genesis>> TakeGenesisSeed(FileSystem& fs, const std::string& dataDir);

// Puts `genesis` (an entry whose replica and serial are set) as the first
// entry of the log under `keys` unless the log has one. The put is
// conditional on the genesis key not existing, so of any number of seeders
// at once (replicas starting together, kavoctl init) exactly one puts it.
// True when the log's genesis is this entry, a retry whose first answer was
// lost included; false when the log had another one.
Result<bool> PutGenesis(EtcdClient& client, const ClusterKeys& keys, const ledger::Entry& genesis);

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_GENESIS_SEED_H_
