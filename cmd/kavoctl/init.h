#ifndef KAVO_CMD_KAVOCTL_INIT_H_
#define KAVO_CMD_KAVOCTL_INIT_H_

// `kavoctl init`: seeds a data directory so that a node started on it is a
// validator from its first round: the balances file and the validators'
// locked stakes, written with the node's own records and crash-safe save,
// owned as the directory is (owned_files.h). With --cluster the same
// balances and stakes become the first entry of a cluster's log instead,
// and no data directory is touched.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/etcd_client.h"
#include "consensus/validator_set.h"
#include "ledger/entry.h"
#include "platform/base/error.h"

namespace kavo::ctl {

// Ten years: a stake the node is built on should outlive any node's
// service life without a date to remember; `stake remove` refuses before.
inline constexpr int64_t kDefaultInitLock = 3650LL * 24 * 60 * 60;

// The least stake the node takes as a validator's.
inline constexpr uint64_t kNodeMinStake = consensus::kMinValidatorStake;

struct InitPlan {
  std::string dataDir = "data";
  std::map<std::string, uint64_t> validators;  // address -> locked stake
  std::map<std::string, uint64_t> balances;
  int64_t lockSeconds = kDefaultInitLock;
  int64_t now = 0;  // the stakes' start (Unix seconds)
  bool force = false;
  uint64_t minStake = kNodeMinStake;
};

// "ID=AMOUNT" (an unsigned integer); fails with kInvalidInput naming the
// text and what it lacks.
Result<std::pair<std::string, uint64_t>> ParseAssignment(std::string_view text);

// Writes <dataDir>/state.gob and <dataDir>/staking.db. Refuses, with
// kInvalidInput and nothing written, when there is no validator, a
// validator's stake is below `minStake`, or (unless `force`) any of the
// node's data files already exists ("<path> exists; --force replaces it").
// I/O failures keep the texts of the crash-safe write.
Status InitDataDir(const InitPlan& plan);

// The genesis `plan` describes; refuses as InitDataDir does.
Result<ledger::Genesis> PlanGenesis(const InitPlan& plan);

// The cluster whose log `kavoctl init --cluster` seeds.
struct ClusterTarget {
  std::vector<cluster::Endpoint> endpoints;
  std::string name = "kavo";
  cluster::EtcdClient::Options client;  // its endpoints are `endpoints`
};

// Puts the plan's genesis as the first entry of the cluster's log, through
// the same fenced put a replica seeding the log uses. Refuses as
// InitDataDir does (kInvalidInput); fails with kConflict, nothing written,
// when the log has a genesis already, and with the etcd client's kIo text
// when no member answers.
Status InitCluster(const InitPlan& plan, const ClusterTarget& target);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_INIT_H_
