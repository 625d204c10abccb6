#ifndef KAVO_CONSENSUS_VALIDATOR_SET_H_
#define KAVO_CONSENSUS_VALIDATOR_SET_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "staking/staking_store.h"

namespace kavo::consensus {

// The least locked stake that makes an address a validator of the node's
// set, unless the node is configured otherwise.
inline constexpr uint64_t kMinValidatorStake = 100;

// A sum of stakes. Stakes are 64-bit, but their total (and twice it, for the
// quorum threshold) may not fit in 64 bits; 128 bits hold the sum of any
// number of stakes the process could ever keep, so nothing wraps.
using StakeSum = unsigned __int128;

// One member of the set: an address and its locked stake.
struct Validator {
  std::string Address;
  uint64_t Stake = 0;

  bool operator==(const Validator&) const = default;
};

// The addresses that take part in consensus, highest stake first. Built once
// from a snapshot of the stakes and never changed afterwards, so any thread
// may read it without a lock.
//
// Invariants: no address occurs twice; IndexMap holds exactly the addresses
// of Validators, each mapped to its own position.
struct ValidatorSet {
  std::vector<Validator> Validators;
  std::map<std::string, std::size_t> IndexMap;

  // The sum of every member's stake, computed exactly (see StakeSum).
  StakeSum TotalStake() const;

  bool IsValidator(const std::string& address) const;

  // The member at position height mod the number of members; nullptr when
  // the set is empty. The pointer lives as long as the set.
  const Validator* SelectProposer(uint64_t height) const;

  // The member with this address; nullptr when the address is not a member.
  const Validator* ValidatorByAddress(const std::string& address) const;
};

// Builds the set from one snapshot of `store`: every locked entry whose
// amount is at least `minStake`. Members with equal stakes are ordered by
// address (bytewise ascending), so the proposer choice does not depend on
// the snapshot's iteration order.
std::unique_ptr<ValidatorSet> NewValidatorSetFromStaking(const staking::StakingStore& store,
                                                         uint64_t minStake);

// The same, from stake entries already in hand.
std::unique_ptr<ValidatorSet> NewValidatorSetFromStakes(
    const std::map<std::string, staking::StakeEntry>& stakes, uint64_t minStake);

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_VALIDATOR_SET_H_
