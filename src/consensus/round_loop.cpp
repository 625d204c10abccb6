#include "consensus/round_loop.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "consensus/quorum.h"
#include "platform/base/log.h"
#include "transactions/transaction.h"

namespace kavo::consensus {
namespace {

// Stops the ticker on every way out of the loop.
class TickerStopper {
 public:
  explicit TickerStopper(Ticker& ticker) : ticker_(ticker) {}
  ~TickerStopper() { ticker_.Stop(); }
  TickerStopper(const TickerStopper&) = delete;
  TickerStopper& operator=(const TickerStopper&) = delete;

 private:
  Ticker& ticker_;
};

// The phase of the round that the next tick works on.
enum class Phase { kProposal, kPrevote, kPrecommit };

// The header of a message this node sends in the current round.
BaseMsg Header(const RoundState& roundState, std::string_view type, const std::string& nodeID,
               const Clock& clock) REQUIRES_SHARED(roundState.Mu()) {
  return BaseMsg(MessageType(type), roundState.Height, roundState.Round, nodeID, clock.Now());
}

}  // namespace

Status FinalizeBlock(const transactions::Block& block,
                     const std::map<std::string, std::string>& precommits,
                     const ValidatorSet& validatorSet, state::State& state,
                     storage::BlockStore& store, const std::string& statePath,
                     const SaveObserver& onStateSaved, const SaveObserver& onBlockSaved) {
  for (const auto& tx : block.Txns) {
    if (!tx) continue;
    if (auto applied = state.ApplyTx(*tx); !applied) {
      log::Printf("❌ Tx inválida ignorada: {} ({})", transactions::FormatWithFieldNames(*tx),
                  applied.error().text);
    }
  }
  for (const auto& [validatorID, votedHash] : precommits) {
    if (votedHash != block.Hash || !validatorSet.IsValidator(validatorID)) continue;
    state.Mint(validatorID, kValidatorReward);
    log::Printf("💸 Recompensa de {} tokens para {}\n", kValidatorReward, validatorID);
  }
  // The block is saved even when the balances could not be written.
  if (auto balancesSaved = TimedSave(onStateSaved, [&] { return state.SaveToDisk(statePath); });
      !balancesSaved) {
    log::Printf("❌ Erro ao salvar {}: {}", statePath, balancesSaved.error().text);
  }
  Status saved = TimedSave(onBlockSaved, [&] { return store.SaveBlock(block); });
  if (!saved) {
    log::Println("❌ Erro ao persistir bloco:", saved.error().text);
  } else {
    log::Println("💾 Bloco persistido com sucesso! Height:", block.Index);
  }
  return saved;
}

void StartConsensusLoop(std::stop_token ctx, std::string nodeID, RoundState& roundState,
                        BroadcastFn broadcast, storage::BlockStore& store,
                        CreateBlockFn createBlockFn, staking::StakingStore& stakingStore,
                        uint64_t minStake, LoopOptions options) {
  uint64_t height = 0;
  uint64_t round = 0;
  {
    ReaderLock lock(roundState.Mu());
    height = roundState.Height;
    round = roundState.Round;
  }
  log::Println("🚀 Iniciando loop de consenso para altura", height);
  if (options.onPosition) options.onPosition(height, round);

  std::unique_ptr<Ticker> ticker = options.makeTicker ? options.makeTicker() : nullptr;
  if (!ticker) ticker = NewPeriodicTicker(kRoundTick);
  TickerStopper stopper(*ticker);

  // One snapshot for the whole run: stakes taken later do not change it.
  const std::unique_ptr<ValidatorSet> validatorSet =
      NewValidatorSetFromStaking(stakingStore, minStake);
  if (options.onValidatorSet) options.onValidatorSet(*validatorSet);

  // The loop's own balances, apart from the instance the API serves; its
  // stake rules act on the store the validators come from.
  state::State globalState(stakingStore);
  static_cast<void>(globalState.LoadFromDisk(options.statePath));

  if (!validatorSet->IsValidator(nodeID)) {
    log::Println("⚠️ Este nó não é validador ativo — encerrando consenso nesta altura");
    return;
  }
  // The set holds this node, so it is not empty.
  const Validator proposer = *validatorSet->SelectProposer(height);
  const Clock& clock = options.clock ? *options.clock : SystemClock();
  Phase phase = Phase::kProposal;
  std::shared_ptr<transactions::Block> proposedBlock;

  auto send = [&](std::shared_ptr<const ConsensusMessage> msg) {
    if (broadcast) broadcast(std::move(msg));
  };

  while (true) {
    if (!ticker->Wait(ctx)) {
      log::Println("🛑 Loop de consenso encerrado");
      return;
    }

    // What the tick decided, acted on once Mu is released.
    bool finalized = false;
    bool ended = false;
    uint64_t nextRound = 0;
    {
      WriterLock lock(roundState.Mu());
      if (phase == Phase::kProposal) {
        if (proposer.Address == nodeID) {
          log::Println("📤 Fase de PROPOSTA - propondo bloco");
          proposedBlock = createBlockFn ? createBlockFn() : nullptr;
          // A source that yields nothing leaves the round without a proposal.
          std::string hash = proposedBlock ? proposedBlock->Hash : std::string();
          roundState.Proposal = hash;
          send(std::make_shared<const ProposalMsg>(Header(roundState, kProposal, nodeID, clock),
                                                   std::move(hash)));
        } else {
          log::Println("⏳ Aguardando proposta do propositor", proposer.Address);
        }
        phase = Phase::kPrevote;
        continue;
      }

      if (phase == Phase::kPrevote) {
        log::Println("🗳️ Fase de PREVOTE");
        auto msg = std::make_shared<const PrevoteMsg>(Header(roundState, kPrevote, nodeID, clock),
                                                      roundState.Proposal);
        roundState.Prevotes[nodeID] = roundState.Proposal;
        send(std::move(msg));
        phase = Phase::kPrecommit;
        continue;
      }

      // The precommit phase.
      log::Println("🔐 Fase de PRECOMMIT");
      auto msg = std::make_shared<const PrecommitMsg>(Header(roundState, kPrecommit, nodeID, clock),
                                                      roundState.Proposal);
      roundState.Precommits[nodeID] = roundState.Proposal;
      send(std::move(msg));

      auto [quorumReached, blockHash] = CheckQuorumWeighted(roundState.Precommits, *validatorSet);
      if (quorumReached) {
        log::Println("🎉 Quórum alcançado! Bloco finalizado:", blockHash);
        if (proposedBlock && proposedBlock->Hash == blockHash) {
          static_cast<void>(FinalizeBlock(*proposedBlock, roundState.Precommits, *validatorSet,
                                          globalState, store, options.statePath,
                                          options.onStateSaved, options.onBlockSaved));
          finalized = true;
        }
        ended = true;
      } else {
        log::Println("⚠️ Quórum NÃO alcançado - iniciando nova rodada");
        nextRound = roundState.Round + 1;
      }
    }

    if (ended) {
      if (finalized && options.onFinalized) options.onFinalized(*proposedBlock);
      return;
    }
    // ResetRound takes Mu itself.
    roundState.ResetRound(nextRound);
    if (options.onPosition) options.onPosition(height, nextRound);
    phase = Phase::kProposal;
  }
}

CreateBlockFn GenesisBlockFactory(const Clock& clock) {
  return [&clock] { return transactions::CreateBlock("genesis", {}, 1, clock); };
}

}  // namespace kavo::consensus
