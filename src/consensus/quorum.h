#ifndef KAVO_CONSENSUS_QUORUM_H_
#define KAVO_CONSENSUS_QUORUM_H_

#include <map>
#include <string>
#include <utility>

#include "consensus/validator_set.h"

namespace kavo::consensus {

// (2 × total) / 3, rounded down; a hash passes with a sum strictly above it.
// Exact in 128 bits, so totals beyond 64 bits neither wrap nor saturate.
StakeSum QuorumThreshold(StakeSum totalStake);

// Weighs `votes` (validator id → block hash) by the stake of each voter that
// is a member of `valSet`; other votes count for nothing. Returns true and the
// hash whose sum exceeds QuorumThreshold(valSet.TotalStake()), or false and
// the empty text. The empty hash is a hash like any other. Takes no lock: the
// caller holds whatever guards `votes`.
std::pair<bool, std::string> CheckQuorumWeighted(const std::map<std::string, std::string>& votes,
                                                 const ValidatorSet& valSet);

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_QUORUM_H_
