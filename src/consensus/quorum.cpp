/*
 * Adds up the stake behind each voted hash and looks for a sum above two thirds of the total
 * stake, members that did not vote included.
 */
#include "consensus/quorum.h"

namespace kavo::consensus {

StakeSum QuorumThreshold(StakeSum totalStake) { return (2 * totalStake) / 3; }

std::pair<bool, std::string> CheckQuorumWeighted(const std::map<std::string, std::string>& votes,
                                                 const ValidatorSet& valSet) {
  const StakeSum threshold = QuorumThreshold(valSet.TotalStake());
  std::map<std::string, StakeSum> weighted;
  for (const auto& [validatorID, hash] : votes) {
    const Validator* member = valSet.ValidatorByAddress(validatorID);
    if (member == nullptr) continue;
    weighted[hash] += member->Stake;
  }
  // Each id votes once, so at most one hash can pass.
  for (const auto& [hash, sum] : weighted) {
    // With a total of 1200 the threshold is 800: a sum of 800 fails, 801 passes.
    if (sum > threshold) return {true, hash};
  }
  return {false, std::string()};
}

}  // namespace kavo::consensus
