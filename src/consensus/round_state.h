#ifndef KAVO_CONSENSUS_ROUND_STATE_H_
#define KAVO_CONSENSUS_ROUND_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace kavo::consensus {

// The round being decided at one height. Start-up creates one and hands it to
// the round loop, its only writer, which holds Mu exclusively for the work of
// each tick; anyone else (a test, a diagnostics reader) takes Mu shared.
// Mu guards every other field.
struct RoundState {
  explicit RoundState(uint64_t height) : Height(height) {}
  RoundState(const RoundState&) = delete;
  RoundState& operator=(const RoundState&) = delete;

  // Starts round `round` afresh: takes Mu exclusively itself, so the caller
  // must not hold it. Height and LockedBlock are kept; Proposal is emptied
  // and both vote maps replaced by empty ones.
  void ResetRound(uint64_t round);

  uint64_t Height = 0;
  uint64_t Round = 0;
  std::string LockedBlock;                        // never set by this system; kept for its shape
  std::string Proposal;                           // hash this node proposed in the current round
  std::map<std::string, std::string> Prevotes;    // validator id → block hash
  std::map<std::string, std::string> Precommits;  // validator id → block hash
  mutable std::shared_mutex Mu;
};

// A round state at `height`, round 0, with nothing proposed or voted.
std::unique_ptr<RoundState> NewRoundState(uint64_t height);

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_ROUND_STATE_H_
