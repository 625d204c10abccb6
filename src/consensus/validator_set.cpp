/*
 * Filters stake entries into members, sorts them, then indexes them by final position; lookups and
 * the proposer choice read that result. Indexing must follow the sort, because IndexMap stores
 * positions in the sorted vector.
 */
#include "consensus/validator_set.h"

#include <algorithm>

namespace kavo::consensus {

StakeSum ValidatorSet::TotalStake() const {
  StakeSum total = 0;
  for (const Validator& v : Validators) total += v.Stake;
  return total;
}

bool ValidatorSet::IsValidator(const std::string& address) const {
  return IndexMap.contains(address);
}

const Validator* ValidatorSet::SelectProposer(uint64_t height) const {
  if (Validators.empty()) return nullptr;
  // The empty check above also keeps this modulo from dividing by zero. With three members, height
  // 4 picks position 1.
  return &Validators[height % Validators.size()];
}

const Validator* ValidatorSet::ValidatorByAddress(const std::string& address) const {
  auto it = IndexMap.find(address);
  if (it == IndexMap.end() || it->second >= Validators.size()) return nullptr;
  return &Validators[it->second];
}

std::unique_ptr<ValidatorSet> NewValidatorSetFromStakes(
    const std::map<std::string, staking::StakeEntry>& stakes, uint64_t minStake) {
  auto set = std::make_unique<ValidatorSet>();
  for (const auto& [address, entry] : stakes) {
    if (!entry.Locked || entry.Amount < minStake) continue;
    set->Validators.push_back(Validator{address, entry.Amount});
  }
  // Addresses are unique map keys, so the address tie-break leaves no two members equal and the
  // unstable std::sort has one possible result.
  std::sort(set->Validators.begin(), set->Validators.end(),
            [](const Validator& a, const Validator& b) {
              if (a.Stake != b.Stake) return a.Stake > b.Stake;
              return a.Address < b.Address;
            });
  for (std::size_t i = 0; i < set->Validators.size(); ++i) {
    set->IndexMap.emplace(set->Validators[i].Address, i);
  }
  return set;
}

std::unique_ptr<ValidatorSet> NewValidatorSetFromStaking(const staking::StakingStore& store,
                                                         uint64_t minStake) {
  return NewValidatorSetFromStakes(store.Snapshot(), minStake);
}

}  // namespace kavo::consensus
