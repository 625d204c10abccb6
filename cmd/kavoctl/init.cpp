#include "cmd/kavoctl/init.h"

#include <sys/stat.h>

#include <memory>

#include "cluster/genesis_seed.h"
#include "cmd/kavoctl/data_files.h"
#include "cmd/kavoctl/owned_files.h"
#include "cmd/kavoctl/units.h"
#include "platform/files/files.h"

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

namespace {

Status CheckPlan(const InitPlan& plan) {
  if (plan.validators.empty())
    return Fail(ErrorKind::kInvalidInput, "no validator: give --validator ID=AMOUNT");
  for (const auto& [id, amount] : plan.validators) {
    if (amount < plan.minStake) {
      return Fail(ErrorKind::kInvalidInput,
                  "validator " + id + ": a stake of " + std::to_string(amount) +
                      " is below the node's minimum of " + std::to_string(plan.minStake));
    }
  }
  return {};
}

staking::StakeEntry LockedStake(const InitPlan& plan, uint64_t amount) {
  staking::StakeEntry entry;
  entry.Amount = amount;
  entry.StartTime = plan.now;
  entry.Duration = plan.lockSeconds;
  entry.Locked = true;
  return entry;
}

uint64_t MicrosNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

Status InitDataDir(const InitPlan& plan) {
  if (auto st = CheckPlan(plan); !st) return st;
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
    stakes.emplace(id, std::make_shared<staking::StakeEntry>(LockedStake(plan, amount)));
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

Result<ledger::Genesis> PlanGenesis(const InitPlan& plan) {
  if (auto st = CheckPlan(plan); !st) return Fail(st.error());
  ledger::Genesis genesis;
  genesis.balances = plan.balances;
  for (const auto& [id, amount] : plan.validators)
    genesis.stakes.emplace(id, LockedStake(plan, amount));
  return genesis;
}

Status InitCluster(const InitPlan& plan, const ClusterTarget& target) {
  auto genesis = PlanGenesis(plan);
  if (!genesis) return Fail(genesis.error());
  ledger::Entry entry{
      .request = std::move(*genesis),
      .takenAt = std::chrono::system_clock::time_point(std::chrono::seconds(plan.now)),
      .replica = "kavoctl",
      // As a replica's serials: unique to this put, so a
      // retried put recognises its own genesis.
      .serial = MicrosNow(),
      .authorization = std::nullopt};
  cluster::EtcdClient::Options options = target.client;
  options.endpoints = target.endpoints;
  cluster::EtcdClient client(std::move(options));
  auto put = cluster::PutGenesis(client, cluster::ClusterKeys(target.name), entry);
  if (!put) return Fail(put.error());
  if (!*put) {
    return Fail(ErrorKind::kConflict,
                "the log of cluster " + target.name +
                    " already has its genesis; nothing written (a ledger starts once)");
  }
  return {};
}

}  // namespace kavo::ctl
