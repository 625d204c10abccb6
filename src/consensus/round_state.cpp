#include "consensus/round_state.h"

#include <mutex>

namespace kavo::consensus {

void RoundState::ResetRound(uint64_t round) {
  std::unique_lock lock(Mu);
  Round = round;
  Proposal.clear();
  Prevotes = {};
  Precommits = {};
}

std::unique_ptr<RoundState> NewRoundState(uint64_t height) {
  return std::make_unique<RoundState>(height);
}

}  // namespace kavo::consensus
