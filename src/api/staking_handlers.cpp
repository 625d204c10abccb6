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
  std::optional<auth::Grant> grant;
  if (!authorize(w, r, req.Address, grant)) return;
  // Nothing is validated here: an empty address, an amount of 0 and a zero or
  // negative duration are the store's to accept.
  staking::StakingStore& store = stores_.stakingStore;
  if (!spend(w, grant)) return;
  if (auto staked = store.StakeAndSave(req.Address, req.Amount, req.Duration); !staked) {
    AnswerWriteFailure(w, store.Path(), staked.error());
    return;
  }
  WriteJSON(w, MessageAnswer{"Stake registrado com sucesso"});
}

void Handler::PostUnstake(http::Response& w, const http::Request& r) const {
  const std::string address = r.QueryValue("address");
  std::optional<auth::Grant> grant;
  if (!authorize(w, r, address, grant)) return;
  if (!stores_.stakingStore.GetStakeInfo(address)) {
    WriteError(w, 404, "Nenhum stake encontrado");
    return;
  }
  if (!spend(w, grant)) return;
  auto released = stores_.stakingStore.UnstakeAndSave(address);
  if (!released) {
    // A refusal is always 400, whatever its kind: a stake missing before the
    // release was answered 404 above, so "nenhum stake encontrado" here means
    // another request released it in between, which this request reports as
    // its release having failed.
    AnswerWriteFailure(w, stores_.stakingStore.Path(), released.error());
    return;
  }
  // The reward comes from the entry released: once it has left the store
  // there is nothing else to compute it from.
  const staking::StakeEntry& entry = **released;
  const uint64_t reward =
      staking::CalculateRewards(entry.Amount, entry.StartTime, kRewardRate, *config_.clock);
  WriteJSON(w, UnstakeAnswer{reward, SaturatingAdd(entry.Amount, reward), entry.Amount});
}

void Handler::GetStakeInfo(http::Response& w, const http::Request& r) const {
  auto entry = stores_.stakingStore.GetStakeInfo(std::string(r.Var("address")));
  if (!entry) {
    WriteError(w, 404, "Stake não encontrado");
    return;
  }
  // Entries never change once stored, so it is written without a lock.
  WriteJSON(w, *entry);
}

}  // namespace kavo::api
