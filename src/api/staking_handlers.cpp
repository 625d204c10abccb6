// POST /stake, POST /unstake and GET /stake/{address}.

#include <limits>
#include <string>

#include "api/envelope.h"
#include "api/handler.h"
#include "api/records.h"
#include "api/save_failure.h"
#include "staking/rewards.h"

namespace kavo::api {
namespace {

constexpr double kRewardRate = 0.12;

// The answer's "total" when amount + reward would pass 2^64−1: it stays at
// 2^64−1 rather than wrapping to a figure smaller than the amount released.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

void Handler::PostStake(http::Response& w, const http::Request& r) const {
  StakeRequest req;
  if (!json::DecodeFirstValue(r.body, req)) {
    WriteError(w, 400, "JSON inválido");
    return;
  }
  // Nothing is validated here: an empty address, an amount of 0 and a zero or
  // negative duration are the store's to accept.
  if (auto staked = stores_.StakingStore.Stake(req.Address, req.Amount, req.Duration); !staked) {
    WriteError(w, staked.error());
    return;
  }
  auto entry = stores_.StakingStore.GetStakeInfo(req.Address);
  const std::string path = stakingPath();
  if (auto saved = stores_.StakingStore.SaveToDisk(path); !saved) {
    // Removes only the entry this request created, should another request
    // have replaced it meanwhile.
    if (entry) stores_.StakingStore.RemoveEntry(req.Address, entry);
    ReportSaveFailure(w, path, saved.error());
    return;
  }
  WriteJSON(w, MessageAnswer{"Stake registrado com sucesso"});
}

void Handler::PostUnstake(http::Response& w, const http::Request& r) const {
  const std::string address = r.QueryValue("address");
  auto entry = stores_.StakingStore.GetStakeInfo(address);
  if (!entry) {
    WriteError(w, 404, "Nenhum stake encontrado");
    return;
  }
  // The reward comes from the entry as looked up: once Unstake has released
  // it there is nothing left to compute it from.
  const uint64_t reward =
      staking::CalculateRewards(entry->Amount, entry->StartTime, kRewardRate, *config_.clock);
  auto released = stores_.StakingStore.Unstake(address);
  if (!released) {
    // Always 400, whatever the kind: a stake missing before the release was
    // answered 404 above, so "nenhum stake encontrado" here means another
    // request released it in between, which this request reports as its
    // release having failed.
    WriteError(w, 400, released.error().text);
    return;
  }
  const std::string path = stakingPath();
  if (auto saved = stores_.StakingStore.SaveToDisk(path); !saved) {
    stores_.StakingStore.RestoreEntry(address, entry);
    ReportSaveFailure(w, path, saved.error());
    return;
  }
  WriteJSON(w, UnstakeAnswer{reward, SaturatingAdd(*released, reward), *released});
}

void Handler::GetStakeInfo(http::Response& w, const http::Request& r) const {
  auto entry = stores_.StakingStore.GetStakeInfo(std::string(r.Var("address")));
  if (!entry) {
    WriteError(w, 404, "Stake não encontrado");
    return;
  }
  // Entries never change once stored, so it is written without a lock.
  WriteJSON(w, *entry);
}

}  // namespace kavo::api
