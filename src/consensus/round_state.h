#ifndef KAVO_CONSENSUS_ROUND_STATE_H_
#define KAVO_CONSENSUS_ROUND_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/base/mutex.h"

namespace kavo::consensus {

// The round being decided at one height. Start-up creates one and hands it to
// the round loop, its only writer (its tick and the messages of other
// validators it takes in), which holds Mu() exclusively for that work;
// anyone else (a test, a diagnostics reader) takes it shared.
// Mu() guards every field, and the analysis checks each access against it.
//
// Lock order: the round state comes first. The loop calls the transport, its
// account state and the block store while holding Mu(), and the account state
// in turn takes the staking store's lock; none of them calls back into the
// round state.
class RoundState {
 public:
  explicit RoundState(uint64_t height) : Height(height) {}
  RoundState(const RoundState&) = delete;
  RoundState& operator=(const RoundState&) = delete;

  // Starts round `round` afresh: takes Mu() exclusively itself, so the caller
  // must not hold it. Height and LockedBlock are kept; Proposal is emptied
  // and both vote maps replaced by empty ones.
  void ResetRound(uint64_t round) EXCLUDES(mu_);

  // The lock over every field below.
  SharedMutex& Mu() const RETURN_CAPABILITY(mu_) { return mu_; }

 private:
  mutable SharedMutex mu_;

 public:
  uint64_t Height GUARDED_BY(mu_) = 0;
  uint64_t Round GUARDED_BY(mu_) = 0;
  std::string LockedBlock GUARDED_BY(mu_);  // never set by this system; kept for its shape
  std::string Proposal GUARDED_BY(mu_);     // hash proposed in the current round, here or received
  std::map<std::string, std::string> Prevotes GUARDED_BY(mu_);    // validator id → block hash
  std::map<std::string, std::string> Precommits GUARDED_BY(mu_);  // validator id → block hash
};

// A round state at `height`, round 0, with nothing proposed or voted.
std::unique_ptr<RoundState> NewRoundState(uint64_t height);

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_ROUND_STATE_H_
