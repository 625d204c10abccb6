#ifndef KAVO_CMD_KAVOCTL_INIT_H_
#define KAVO_CMD_KAVOCTL_INIT_H_

// `kavoctl init`: seeds a data directory so that a node started on it is a
// validator from its first round: the balances file and the validators'
// locked stakes, written with the node's own records and crash-safe save,
// owned as the directory is (owned_files.h).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "consensus/validator_set.h"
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

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_INIT_H_
