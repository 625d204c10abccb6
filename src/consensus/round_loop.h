#ifndef KAVO_CONSENSUS_ROUND_LOOP_H_
#define KAVO_CONSENSUS_ROUND_LOOP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "consensus/messages.h"
#include "consensus/round_state.h"
#include "consensus/ticker.h"
#include "consensus/validator_set.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/files/files.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/block.h"

namespace kavo::consensus {

// Sends one message; start-up binds it to the transport's Broadcast.
using BroadcastFn = std::function<void(std::shared_ptr<const ConsensusMessage>)>;

// The source of the block this node proposes.
using CreateBlockFn = std::function<std::shared_ptr<transactions::Block>()>;

// The balance reward minted to each validator whose precommit backed the
// finalised block, whatever its stake.
inline constexpr uint64_t kValidatorReward = 5;

// Seams of the round loop. The defaults are what the node runs with. The
// observers (each may be empty) are called on the loop's thread; the node
// connects them to its metrics.
struct LoopOptions {
  // The least stake that makes an address a validator of the loop's set.
  uint64_t minStake = kMinValidatorStake;
  // The source of the block this node proposes; empty (or yielding nullptr)
  // leaves the round without a proposal.
  CreateBlockFn createBlock;
  // Builds the loop's ticker when the loop starts; empty (or returning
  // nullptr) means NewPeriodicTicker(kRoundTick).
  std::function<std::unique_ptr<Ticker>()> makeTicker;
  // Called once when a block is finalised, after its balances and block file
  // were written (whether or not those writes succeeded) and after Mu was
  // released. Not called when the quorum backs another hash.
  std::function<void(const transactions::Block&)> onFinalized;
  // The time put into messages; must outlive the loop.
  const Clock* clock = &SystemClock();
  // The height and round the loop works on: told once as the loop starts
  // and again after every change of round, without Mu held.
  std::function<void(uint64_t height, uint64_t round)> onPosition;
  // The validator set, once it is built and before the loop checks that
  // this node belongs to it.
  std::function<void(const ValidatorSet&)> onValidatorSet;
  // The finalisation's save of the block (see FinalizeBlock); called with
  // Mu held. The balances' save is told to the observer of the State's own
  // file.
  SaveObserver onBlockSaved;
};

// What a round loop works on. The owner (the node) holds every part and
// hands references; each must outlive the loop.
struct LoopParts {
  // Sends this node's messages; empty sends nothing.
  BroadcastFn broadcast;
  storage::BlockStore& blocks;
  RoundState& roundState;
  // The loop's own balances, apart from the instance the API serves, already
  // loaded by the owner from its file, which each finalisation rewrites; its
  // stake rules act on `stakes`.
  state::State& state;
  // Where the validator set comes from.
  staking::StakingStore& stakes;
};

// The consensus round of one height for the node `nodeID`: drives the round
// state through proposal, prevote and precommit, one phase per tick. Only
// this node's own votes are recorded, so a quorum comes exactly when the node
// holds more than two thirds of the validator stake. When the quorum backs
// the block this node proposed, the block is finalised (FinalizeBlock) into
// the loop's State.
//
// Run is called once, on a thread of the owner's; only that thread uses the
// loop.
//
// Locking: the loop holds roundState.Mu() exclusively for the work of each
// tick and calls the broadcast, its State and the block store while holding
// it; the State in turn takes the staking store's lock. Mu() is free whenever
// the loop waits and on every way out, and the ticker is stopped on every way
// out.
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

 private:
  // What the precommit phase decided, acted on once Mu is released.
  struct Decision {
    bool ended = false;      // a quorum was reached
    bool finalized = false;  // ... and it backed this node's block
    uint64_t nextRound = 0;  // the round to start when not ended
  };

  // Logs the start, reports the position and builds the ticker.
  void begin();
  // Builds the validator set and finds this height's proposer; false when
  // this node is not a validator.
  bool joinValidatorSet();
  void propose() REQUIRES(parts_.roundState.Mu());
  void prevote() REQUIRES(parts_.roundState.Mu());
  Decision precommit() REQUIRES(parts_.roundState.Mu());
  // Starts round `round` afresh; Mu must be free.
  void startRound(uint64_t round);

  // The header of a message this node sends in the current round.
  BaseMsg header(std::string_view type) const REQUIRES_SHARED(parts_.roundState.Mu());
  void send(std::shared_ptr<const ConsensusMessage> msg) const;

  const std::string nodeID_;
  LoopParts parts_;
  LoopOptions options_;
  const Clock& clock_;
  uint64_t height_ = 0;
  std::unique_ptr<Ticker> ticker_;
  std::unique_ptr<ValidatorSet> validatorSet_;
  std::string proposer_;  // the address of this height's proposer
  std::shared_ptr<transactions::Block> proposedBlock_;
};

// Applies `block` to `state` and writes it out: each transaction through
// ApplyTx (a failure is logged and the next one applied), kValidatorReward
// minted to every entry of `precommits` that names block.Hash and is a member
// of `validatorSet`, the balances saved to the state's file (a failure is
// logged as "❌ Erro ao salvar <path>: <cause>" and does not stop the block),
// then the block saved to `store`. Returns SaveBlock's result, which is also
// logged. `onBlockSaved`, when set, is told of the block's save, a failed one
// included. Both saves are durable when this returns with success.
Status FinalizeBlock(const transactions::Block& block,
                     const std::map<std::string, std::string>& precommits,
                     const ValidatorSet& validatorSet, state::State& state,
                     storage::BlockStore& store, const SaveObserver& onBlockSaved = {});

// The block source start-up hands to the loop: each call returns a new block
// of index 1 after "genesis", without transactions, stamped by `clock`, which
// must outlive the factory.
CreateBlockFn GenesisBlockFactory(const Clock& clock = SystemClock());

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_ROUND_LOOP_H_
