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

#include "ledger/entry.h"
#include "platform/base/error.h"
#include "platform/files/file_system.h"

namespace kavo::cluster {

inline constexpr std::string_view kGenesisSuffix = ".genesis";

// Run before the stores load, and only at applied index 0. nullopt when
// there is neither a data file nor a seed moved aside by an earlier start.
// Fails with the load error of an unreadable file (nothing is moved then).
Result<std::optional<ledger::Genesis>> TakeGenesisSeed(FileSystem& fs, const std::string& dataDir);

}  // namespace kavo::cluster

#endif  // KAVO_CLUSTER_GENESIS_SEED_H_
