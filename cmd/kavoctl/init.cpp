#include "cmd/kavoctl/init.h"

#include <sys/stat.h>

#include <memory>

#include "cmd/kavoctl/data_files.h"
#include "cmd/kavoctl/owned_files.h"
#include "cmd/kavoctl/units.h"
#include "platform/files.h"

namespace kavo::ctl {

Result<std::pair<std::string, uint64_t>> ParseAssignment(std::string_view text) {
  const std::size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || eq == 0) {
    return Fail(ErrorKind::kInvalidInput,
                "invalid \"" + std::string(text) + "\": expected ADDRESS=AMOUNT");
  }
  auto amount = ParseAmount(text.substr(eq + 1));
  if (!amount) return Fail(amount.error().Wrap("invalid \"" + std::string(text) + "\": "));
  return std::pair{std::string(text.substr(0, eq)), *amount};
}

Status InitDataDir(const InitPlan& plan) {
  if (plan.validators.empty())
    return Fail(ErrorKind::kInvalidInput, "no validator: give --validator ID=AMOUNT");
  for (const auto& [id, amount] : plan.validators) {
    if (amount < plan.minStake) {
      return Fail(ErrorKind::kInvalidInput,
                  "validator " + id + ": a stake of " + std::to_string(amount) +
                      " is below the node's minimum of " + std::to_string(plan.minStake));
    }
  }
  const std::string balancesPath = JoinPath(plan.dataDir, kBalancesFile);
  const std::string stakesPath = JoinPath(plan.dataDir, kStakesFile);
  if (!plan.force) {
    for (std::string_view name : {kBalancesFile, kStakesFile, kProposalsFile}) {
      const std::string path = JoinPath(plan.dataDir, name);
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0)
        return Fail(ErrorKind::kInvalidInput, path + " exists; --force replaces it");
    }
  }

  Stakes stakes;
  for (const auto& [id, amount] : plan.validators) {
    auto entry = std::make_shared<staking::StakeEntry>();
    entry->Amount = amount;
    entry->StartTime = plan.now;
    entry->Duration = plan.lockSeconds;
    entry->Locked = true;
    stakes.emplace(id, std::move(entry));
  }
  auto stakeBytes = EncodeData(DataValue(std::move(stakes)));
  if (!stakeBytes) return Fail(stakeBytes.error());
  auto balanceBytes = EncodeData(DataValue(Balances(plan.balances)));
  if (!balanceBytes) return Fail(balanceBytes.error());
  // Stakes last: a node started after a failure between the two writes is
  // no validator, which `data check` and the log both show, rather than a
  // validator without its balances.
  if (auto st = WriteOwnedFile(balancesPath, *balanceBytes); !st) return st;
  return WriteOwnedFile(stakesPath, *stakeBytes);
}

}  // namespace kavo::ctl
