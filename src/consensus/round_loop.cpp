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

}  // namespace

Status FinalizeBlock(const transactions::Block& block,
                     const std::map<std::string, std::string>& precommits,
                     const ValidatorSet& validatorSet, state::State& state,
                     storage::BlockStore& store, const SaveObserver& onBlockSaved) {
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
  if (auto balancesSaved = state.SaveToDisk(); !balancesSaved) {
    log::Printf("❌ Erro ao salvar {}: {}", state.Path(), balancesSaved.error().text);
  }
  Status saved = TimedSave(onBlockSaved, [&] { return store.SaveBlock(block); });
  if (!saved) {
    log::Println("❌ Erro ao persistir bloco:", saved.error().text);
  } else {
    log::Println("💾 Bloco persistido com sucesso! Height:", block.Index);
  }
  return saved;
}

RoundLoop::RoundLoop(std::string nodeID, LoopParts parts, LoopOptions options)
    : nodeID_(std::move(nodeID)),
      parts_(std::move(parts)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : SystemClock()) {}

void RoundLoop::Run(std::stop_token ctx) {
  begin();
  TickerStopper stopper(*ticker_);
  if (!joinValidatorSet()) return;

  Phase phase = Phase::kProposal;
  while (true) {
    if (!ticker_->Wait(ctx)) {
      log::Println("🛑 Loop de consenso encerrado");
      return;
    }
    Decision decision;
    {
      WriterLock lock(parts_.roundState.Mu());
      switch (phase) {
        case Phase::kProposal:
          propose();
          phase = Phase::kPrevote;
          continue;
        case Phase::kPrevote:
          prevote();
          phase = Phase::kPrecommit;
          continue;
        case Phase::kPrecommit:
          decision = precommit();
          break;
      }
    }
    if (decision.ended) {
      if (decision.finalized && options_.onFinalized) options_.onFinalized(*proposedBlock_);
      return;
    }
    startRound(decision.nextRound);
    phase = Phase::kProposal;
  }
}

void RoundLoop::begin() {
  uint64_t round = 0;
  {
    ReaderLock lock(parts_.roundState.Mu());
    height_ = parts_.roundState.Height;
    round = parts_.roundState.Round;
  }
  log::Println("🚀 Iniciando loop de consenso para altura", height_);
  if (options_.onPosition) options_.onPosition(height_, round);
  if (options_.makeTicker) ticker_ = options_.makeTicker();
  if (!ticker_) ticker_ = NewPeriodicTicker(kRoundTick);
}

bool RoundLoop::joinValidatorSet() {
  validatorSet_ = NewValidatorSetFromStaking(parts_.stakes, options_.minStake);
  if (options_.onValidatorSet) options_.onValidatorSet(*validatorSet_);
  if (!validatorSet_->IsValidator(nodeID_)) {
    log::Println("⚠️ Este nó não é validador ativo — encerrando consenso nesta altura");
    return false;
  }
  // The set holds this node, so it is not empty.
  proposer_ = validatorSet_->SelectProposer(height_)->Address;
  return true;
}

void RoundLoop::propose() {
  if (proposer_ != nodeID_) {
    log::Println("⏳ Aguardando proposta do propositor", proposer_);
    return;
  }
  log::Println("📤 Fase de PROPOSTA - propondo bloco");
  proposedBlock_ = options_.createBlock ? options_.createBlock() : nullptr;
  // A source that yields nothing leaves the round without a proposal.
  std::string hash = proposedBlock_ ? proposedBlock_->Hash : std::string();
  parts_.roundState.Proposal = hash;
  send(std::make_shared<const ProposalMsg>(header(kProposal), std::move(hash)));
}

void RoundLoop::prevote() {
  log::Println("🗳️ Fase de PREVOTE");
  auto msg = std::make_shared<const PrevoteMsg>(header(kPrevote), parts_.roundState.Proposal);
  parts_.roundState.Prevotes[nodeID_] = parts_.roundState.Proposal;
  send(std::move(msg));
}

RoundLoop::Decision RoundLoop::precommit() {
  log::Println("🔐 Fase de PRECOMMIT");
  auto msg = std::make_shared<const PrecommitMsg>(header(kPrecommit), parts_.roundState.Proposal);
  parts_.roundState.Precommits[nodeID_] = parts_.roundState.Proposal;
  send(std::move(msg));

  Decision decision;
  auto [quorumReached, blockHash] =
      CheckQuorumWeighted(parts_.roundState.Precommits, *validatorSet_);
  if (!quorumReached) {
    log::Println("⚠️ Quórum NÃO alcançado - iniciando nova rodada");
    decision.nextRound = parts_.roundState.Round + 1;
    return decision;
  }
  log::Println("🎉 Quórum alcançado! Bloco finalizado:", blockHash);
  if (proposedBlock_ && proposedBlock_->Hash == blockHash) {
    static_cast<void>(FinalizeBlock(*proposedBlock_, parts_.roundState.Precommits, *validatorSet_,
                                    parts_.state, parts_.blocks, options_.onBlockSaved));
    decision.finalized = true;
  }
  decision.ended = true;
  return decision;
}

void RoundLoop::startRound(uint64_t round) {
  // ResetRound takes Mu itself.
  parts_.roundState.ResetRound(round);
  if (options_.onPosition) options_.onPosition(height_, round);
}

BaseMsg RoundLoop::header(std::string_view type) const {
  return BaseMsg(MessageType(type), parts_.roundState.Height, parts_.roundState.Round, nodeID_,
                 clock_.Now());
}

void RoundLoop::send(std::shared_ptr<const ConsensusMessage> msg) const {
  if (parts_.broadcast) parts_.broadcast(std::move(msg));
}

CreateBlockFn GenesisBlockFactory(const Clock& clock) {
  return [&clock] { return transactions::CreateBlock("genesis", {}, 1, clock); };
}

}  // namespace kavo::consensus
