#include "consensus/round_loop.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "consensus/quorum.h"
#include "ledger/outcome.h"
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

std::vector<std::string> RewardedValidators(const std::map<std::string, std::string>& precommits,
                                            const std::string& blockHash,
                                            const ValidatorSet& validatorSet) {
  std::vector<std::string> rewarded;
  for (const auto& [validatorID, votedHash] : precommits) {
    if (votedHash == blockHash && validatorSet.IsValidator(validatorID)) {
      rewarded.push_back(validatorID);
    }
  }
  return rewarded;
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
  // From here on Receive takes messages in, until the loop ends.
  struct Leave {
    RoundLoop& loop;
    ~Leave() {
      WriterLock lock(loop.parts_.roundState.Mu());
      loop.joined_ = false;
    }
  } leave{*this};

  Phase phase = Phase::kProposal;
  while (true) {
    if (!ticker_->Wait(ctx)) {
      log::Println("🛑 Loop de consenso encerrado");
      return;
    }
    Decision decision;
    {
      WriterLock lock(parts_.roundState.Mu());
      // Late precommits may have completed the round left last; that ends
      // the height before any work of the new round.
      if (auto late = past_.round ? decide(past_.precommits) : std::nullopt) {
        decision = *std::move(late);
      } else {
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
    }
    if (conclude(std::move(decision))) return;
    phase = Phase::kProposal;
  }
}

bool RoundLoop::conclude(Decision decision) {
  if (!decision.ended) {
    startRound(decision.nextRound);
    return false;
  }
  if (!decision.finalize) return true;
  // Submitted with Mu free: the ledger may wait for an apply thread that
  // delivers messages to Receive.
  const ledger::Outcome outcome =
      parts_.ledger.Submit(ledger::MakeEntry(*std::move(decision.finalize), clock_));
  if (!outcome.answer) {
    log::Println("❌ Erro ao registrar bloco finalizado:", outcome.answer.error().text);
    return true;
  }
  const auto* applied = std::get_if<ledger::BlockApplied>(&*outcome.answer);
  if (applied && applied->finalized && options_.onFinalized) options_.onFinalized(*proposedBlock_);
  return true;
}

void RoundLoop::Receive(const ConsensusMessage& msg) {
  const std::string* hash = BlockHashOf(msg);
  if (hash == nullptr) return;
  const std::string sender = msg.ValidatorID();
  const MessageType type = msg.Type();
  WriterLock lock(parts_.roundState.Mu());
  // This node's own messages come back on a shared transport; they are
  // recorded already.
  if (!joined_ || sender == nodeID_ || msg.Height() != parts_.roundState.Height ||
      !validatorSet_->IsValidator(sender)) {
    return;
  }
  if (type == kPrecommit && past_.round == msg.Round()) past_.precommits[sender] = *hash;
  if (msg.Round() != parts_.roundState.Round) return;
  if (type == kProposal) {
    if (sender == proposer_ && parts_.roundState.Proposal.empty())
      parts_.roundState.Proposal = *hash;
  } else if (type == kPrevote) {
    parts_.roundState.Prevotes[sender] = *hash;
  } else if (type == kPrecommit) {
    parts_.roundState.Precommits[sender] = *hash;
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
  // Built before Receive can look at it: Receive reads the set and the
  // proposer only once joined_ is set, under Mu, below.
  validatorSet_ = NewValidatorSetFromStaking(parts_.stakes, options_.minStake);
  if (options_.onValidatorSet) options_.onValidatorSet(*validatorSet_);
  if (!validatorSet_->IsValidator(nodeID_)) {
    log::Println("⚠️ Este nó não é validador ativo — encerrando consenso nesta altura");
    return false;
  }
  // The set holds this node, so it is not empty.
  proposer_ = validatorSet_->SelectProposer(height_)->Address;
  WriterLock lock(parts_.roundState.Mu());
  joined_ = true;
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

  if (auto decision = decide(parts_.roundState.Precommits)) return *std::move(decision);
  log::Println("⚠️ Quórum NÃO alcançado - iniciando nova rodada");
  // Precommits of this round that others sent before they saw ours may
  // still be on their way.
  past_ = PastRound{.round = parts_.roundState.Round, .precommits = parts_.roundState.Precommits};
  Decision decision;
  decision.nextRound = parts_.roundState.Round + 1;
  return decision;
}

std::optional<RoundLoop::Decision> RoundLoop::decide(
    const std::map<std::string, std::string>& precommits) {
  auto [quorumReached, blockHash] = CheckQuorumWeighted(precommits, *validatorSet_);
  if (!quorumReached) return std::nullopt;
  log::Println("🎉 Quórum alcançado! Bloco finalizado:", blockHash);
  Decision decision;
  decision.ended = true;
  if (proposedBlock_ && proposedBlock_->Hash == blockHash) {
    decision.finalize = ledger::FinalizeBlock{
        .block = *proposedBlock_,
        .rewarded = RewardedValidators(precommits, blockHash, *validatorSet_)};
  }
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
