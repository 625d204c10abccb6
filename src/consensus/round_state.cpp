/*
 * Clears the proposal and both vote maps in the same locked step that changes the round number.
 */
#include "consensus/round_state.h"

namespace kavo::consensus {

void RoundState::ResetRound(uint64_t round) {
  WriterLock lock(mu_);
  Round = round;
  Proposal.clear();
  Prevotes = {};
  Precommits = {};
}

std::unique_ptr<RoundState> NewRoundState(uint64_t height) {
  return std::make_unique<RoundState>(height);
}

}  // namespace kavo::consensus
