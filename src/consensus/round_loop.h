#ifndef KAVO_CONSENSUS_ROUND_LOOP_H_
#define KAVO_CONSENSUS_ROUND_LOOP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/messages.h"
#include "consensus/round_state.h"
#include "consensus/ticker.h"
#include "consensus/validator_set.h"
#include "ledger/entry.h"
#include "ledger/log.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "staking/staking_store.h"
#include "transactions/block.h"

namespace kavo::consensus {

// Sends one message; start-up binds it to the transport's Broadcast.
using BroadcastFn = std::function<void(std::shared_ptr<const ConsensusMessage>)>;

// The source of the block this node proposes.
using CreateBlockFn = std::function<std::shared_ptr<transactions::Block>()>;

// The balance reward minted to each validator whose precommit backed the
// finalised block, whatever its stake (the Applier mints it).
inline constexpr uint64_t kValidatorReward = ledger::kValidatorReward;

// Seams of the round loop. The defaults are what the node runs with. The
// observers (each may be empty) are called on the loop's thread; the node
// connects them to its metrics.
struct LoopOptions {
  // The least stake that makes an address a validator of the loop's set.
  uint64_t minStake = 100;
  // The source of the block this node proposes; empty (or yielding nullptr)
  // leaves the round without a proposal.
  CreateBlockFn createBlock;
  // Builds the loop's ticker when the loop starts; empty (or returning
  // nullptr) means NewPeriodicTicker(kRoundTick).
  std::function<std::unique_ptr<Ticker>()> makeTicker;
  // Called once when a block is finalised, after its balances and block file
  // were written (whether or not those writes succeeded) and after Mu was
  // released. Not called when the quorum backs another hash, nor when the
  // ledger had finalised that height already.
  std::function<void(const transactions::Block&)> onFinalized;
  // The time put into messages and into the finalisation's entry; must
  // outlive the loop.
  const Clock* clock = &SystemClock();
  // The height and round the loop works on: told once as the loop starts
  // and again after every change of round, without Mu held.
  std::function<void(uint64_t height, uint64_t round)> onPosition;
  // The validator set, once it is built and before the loop checks that
  // this node belongs to it.
  std::function<void(const ValidatorSet&)> onValidatorSet;
};

// What a round loop works on. The owner (the node) holds every part and
// hands references; each must outlive the loop.
struct LoopParts {
  // Sends this node's messages; empty sends nothing.
  BroadcastFn broadcast;
  RoundState& roundState;
  // Where the validator set comes from.
  staking::StakingStore& stakes;
  // Where a finalised block goes, as a FinalizeBlock entry: its Applier
  // applies the transactions to the ledger's balances, mints the rewards
  // and writes the balances and the block file.
  ledger::Log& ledger;
};

// The consensus round of one height for the node `nodeID`: drives the round
// state through proposal, prevote and precommit, one phase per tick. It
// records its own votes, and those of the other validators that Receive is
// given (the proposer's proposal, every validator's prevotes and
// precommits), so with no other validator heard from a quorum comes exactly
// when this node holds more than two thirds of the validator stake. When
// the quorum backs the block this node proposed, the block and the
// validators it rewards go to the ledger as one FinalizeBlock entry; the
// ledger applies a height once.
//
// A precommit of another validator may arrive after this node's own
// precommit phase found no quorum and started the next round. The loop keeps
// the precommits of the round it just left; when a late one completes a
// quorum there, the next tick ends the height as the precommit phase would
// have ("🎉 Quórum alcançado! …", and the finalisation when the block is this
// node's), before any work of the new round.
//
// Run is called once, on a thread of the owner's; Receive from any thread
// (the transport's), before, during and after Run.
//
// Locking: the loop and Receive hold roundState.Mu() exclusively for their
// work; the loop calls the broadcast while holding it, and submits the
// finalisation after releasing it (a Log may wait for an apply thread that
// delivers messages to Receive). Mu() is free whenever the loop waits and on
// every way out, and the ticker is stopped on every way out.
class RoundLoop {
 public:
  RoundLoop(std::string nodeID, LoopParts parts, LoopOptions options = {});
  RoundLoop(const RoundLoop&) = delete;
  RoundLoop& operator=(const RoundLoop&) = delete;

  // Blocks until the loop ends: when a quorum is reached, when `ctx` is
  // raised, or at once when this node is not in the validator set built from
  // the staking store as the loop starts (one snapshot for the whole run:
  // stakes taken later do not change it); without a quorum it runs for as
  // long as `ctx` is not raised.
  void Run(std::stop_token ctx);

  // Feeds a message of another validator into the round: a PROPOSAL of this
  // height's proposer sets the round's Proposal (when it has none), a
  // PREVOTE or PRECOMMIT is recorded under its validator. Only messages of
  // this height and of the current round (precommits also of the round just
  // left) from a member of the validator set other than this node count;
  // the rest, and everything before the set is built or after the loop
  // ended, is ignored. Safe to call from any thread.
  void Receive(const ConsensusMessage& msg);

 private:
  // What the precommit phase decided, acted on once Mu is released.
  struct Decision {
    bool ended = false;  // a quorum was reached
    // ... and it backed this node's block, to be finalised with these
    // rewards.
    std::optional<ledger::FinalizeBlock> finalize;
    uint64_t nextRound = 0;  // the round to start when not ended
  };
  // The precommits of the round the loop left last, still counted.
  struct PastRound {
    std::optional<uint64_t> round;
    std::map<std::string, std::string> precommits;
  };

  // Logs the start, reports the position and builds the ticker.
  void begin();
  // Builds the validator set and finds this height's proposer; false when
  // this node is not a validator.
  bool joinValidatorSet();
  void propose() REQUIRES(parts_.roundState.Mu());
  void prevote() REQUIRES(parts_.roundState.Mu());
  Decision precommit() REQUIRES(parts_.roundState.Mu());
  // The end of the height once `precommits` reach a quorum; nullopt without
  // one.
  std::optional<Decision> decide(const std::map<std::string, std::string>& precommits)
      REQUIRES(parts_.roundState.Mu());
  // Acts on a decision with Mu free; true when the loop ends.
  bool conclude(Decision decision);
  // Starts round `round` afresh; Mu must be free.
  void startRound(uint64_t round);

  // The header of a message this node sends in the current round.
  BaseMsg header(std::string_view type) const REQUIRES_SHARED(parts_.roundState.Mu());
  void send(std::shared_ptr<const ConsensusMessage> msg) const;

  const std::string nodeID_;
  LoopParts parts_;
  LoopOptions options_;
  const Clock& clock_;
  // Set once as Run begins, before any message is taken in.
  uint64_t height_ = 0;
  std::unique_ptr<Ticker> ticker_;
  // Built once by joinValidatorSet; Receive reads them only once joined_.
  std::unique_ptr<ValidatorSet> validatorSet_;
  std::string proposer_;  // the address of this height's proposer
  std::shared_ptr<transactions::Block> proposedBlock_;
  // Whether Receive takes messages in: from the moment this node is known
  // to be a validator until the loop ends.
  bool joined_ GUARDED_BY(parts_.roundState.Mu()) = false;
  PastRound past_ GUARDED_BY(parts_.roundState.Mu());
};

// The validators a finalised block rewards: every id of `precommits` whose
// hash is `blockHash` and that is a member of `validatorSet`, ascending.
std::vector<std::string> RewardedValidators(const std::map<std::string, std::string>& precommits,
                                            const std::string& blockHash,
                                            const ValidatorSet& validatorSet);

// The block source start-up hands to the loop: each call returns a new block
// of index 1 after "genesis", without transactions, stamped by `clock`, which
// must outlive the factory.
CreateBlockFn GenesisBlockFactory(const Clock& clock = SystemClock());

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_ROUND_LOOP_H_
