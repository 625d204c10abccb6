#include "ledger/applier.h"

#include <limits>
#include <memory>
#include <utility>

#include "platform/base/log.h"
#include "staking/rewards.h"
#include "transactions/transaction.h"

namespace kavo::ledger {
namespace {

// The answer's "total" when amount + reward would pass 2^64−1: it stays at
// 2^64−1 rather than wrapping to a figure smaller than the amount released.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

Outcome Refused(ErrorKind kind, std::string text) {
  return Outcome{.answer = Fail(kind, std::move(text)), .unsavedFile = {}};
}

Outcome Answered(Answer answer) { return Outcome{.answer = std::move(answer), .unsavedFile = {}}; }

}  // namespace

Status CheckRequest(const Request& request) {
  if (const auto* submit = std::get_if<SubmitTransaction>(&request)) {
    // Only these three are required; a negative or fractional Value passes,
    // and the signature is carried without being looked at.
    const transactions::Transaction& tx = submit->tx;
    if (tx.From.empty() || tx.To.empty() || tx.Value == 0) {
      return Fail(ErrorKind::kInvalidInput, "Campos obrigatórios faltando");
    }
  }
  return {};
}

Applier::Applier(ApplierParts parts, ApplierOptions options)
    : parts_(parts), options_(std::move(options)), finalizedHeight_(options_.finalizedHeight) {}

Outcome Applier::Apply(const Entry& entry) {
  if (Status checked = CheckRequest(entry.request); !checked) {
    return Outcome{.answer = Fail(checked.error()), .unsavedFile = {}};
  }
  // Decided here, when the entry is applied, so that every replica given a
  // replayed request refuses it alike; and on disk before the change, so
  // that no change is ever kept without its sequence.
  if (entry.authorization) {
    if (auto refused = spend(*entry.authorization)) return *std::move(refused);
  }
  return std::visit([this, &entry](const auto& request) { return apply(request, entry); },
                    entry.request);
}

void Applier::BeginBatch() {
  MutexLock lock(finalizeMu_);
  batching_ = true;
  parts_.stakes.DeferSaves(true);
  parts_.proposals.DeferSaves(true);
  if (parts_.sequences != nullptr) parts_.sequences->DeferSaves(true);
}

Status Applier::SaveBatch() {
  MutexLock lock(finalizeMu_);
  auto failed = [](const std::string& path, const Error& error) {
    log::Printf("❌ Erro ao salvar {}: {}", path, error.text);
    return Fail(ErrorKind::kIo, error.text);
  };
  // The sequences first, as a lone signed entry saves them before its change.
  if (parts_.sequences != nullptr) {
    if (Status saved = parts_.sequences->FlushDeferred(); !saved) {
      return failed(parts_.sequences->Path(), saved.error());
    }
  }
  if (balancesPending_) {
    if (Status saved = parts_.balances.SaveToDisk(); !saved) {
      return failed(parts_.balances.Path(), saved.error());
    }
    balancesPending_ = false;
  }
  staking::StakingStore& stakes = parts_.stakes;
  if (Status saved = stakesSaveNowPending_ ? stakes.SaveNow() : stakes.FlushDeferred(); !saved) {
    return failed(stakes.Path(), saved.error());
  }
  stakesSaveNowPending_ = false;
  if (Status saved = parts_.proposals.FlushDeferred(); !saved) {
    return failed(parts_.proposals.Path(), saved.error());
  }
  stakes.DeferSaves(false);
  parts_.proposals.DeferSaves(false);
  if (parts_.sequences != nullptr) parts_.sequences->DeferSaves(false);
  batching_ = false;
  return {};
}

std::optional<uint64_t> Applier::FinalizedHeight() const {
  MutexLock lock(finalizeMu_);
  return finalizedHeight_;
}

std::optional<Outcome> Applier::spend(const Authorization& authorization) {
  if (parts_.sequences == nullptr) {
    // A node that keeps no sequences cannot tell a replay: it refuses
    // rather than apply a signed change unchecked.
    return Refused(ErrorKind::kConflict, "sequência não verificável: nó sem assinaturas");
  }
  auth::SequenceStore& sequences = *parts_.sequences;
  Status spent = sequences.Spend(authorization.address, authorization.sequence);
  if (spent) return std::nullopt;
  if (spent.error().kind == ErrorKind::kIo) return failedWrite(sequences.Path(), spent.error());
  return Refused(spent.error().kind, spent.error().text);
}

Outcome Applier::failedWrite(const std::string& path, const Error& error) {
  log::Printf("❌ Erro ao salvar {}: {}", path, error.text);
  return Outcome{.answer = Fail(ErrorKind::kIo, error.text), .unsavedFile = path};
}

Outcome Applier::apply(const SubmitTransaction& r, const Entry&) {
  auto hash = parts_.mempool.Add(std::make_shared<const transactions::Transaction>(r.tx));
  // A full pool refuses (kExhausted); only accepted transactions are counted.
  if (!hash) return Outcome{.answer = Fail(hash.error()), .unsavedFile = {}};
  if (options_.onTransactionAccepted) options_.onTransactionAccepted();
  return Answered(TransactionAccepted{std::move(*hash)});
}

Outcome Applier::apply(const Stake& r, const Entry& e) {
  // Nothing is validated: an empty address, an amount of 0 and a zero or
  // negative duration are the store's to accept.
  staking::StakingStore& stakes = parts_.stakes;
  if (auto staked = stakes.StakeAndSave(r.address, r.amount, r.durationSeconds, e.UnixSeconds());
      !staked) {
    if (staked.error().kind == ErrorKind::kIo) return failedWrite(stakes.Path(), staked.error());
    return Refused(ErrorKind::kInvalidInput, staked.error().text);
  }
  return Answered(Staked{});
}

Outcome Applier::apply(const Unstake& r, const Entry& e) {
  staking::StakingStore& stakes = parts_.stakes;
  if (!stakes.GetStakeInfo(r.address))
    return Refused(ErrorKind::kNotFound, "Nenhum stake encontrado");
  const int64_t now = e.UnixSeconds();
  auto released = stakes.UnstakeAndSave(r.address, now);
  if (!released) {
    if (released.error().kind == ErrorKind::kIo)
      return failedWrite(stakes.Path(), released.error());
    // A refusal is answered 400 whatever its kind: a stake missing before
    // the release was answered 404 above, so "nenhum stake encontrado" here
    // means another entry released it in between (possible only where
    // entries are applied concurrently, in single-node mode).
    return Refused(ErrorKind::kInvalidInput, released.error().text);
  }
  // The reward comes from the entry released: once it has left the store
  // there is nothing else to compute it from.
  const staking::StakeEntry& entry = **released;
  const uint64_t reward =
      staking::CalculateRewards(entry.Amount, entry.StartTime, staking::kRewardRate, now);
  return Answered(Unstaked{reward, SaturatingAdd(entry.Amount, reward), entry.Amount});
}

Outcome Applier::apply(const CreateProposal& r, const Entry& e) {
  dao::ProposalStore& proposals = parts_.proposals;
  auto created =
      proposals.CreateAndSave(r.title, r.content, r.creator, r.type, r.duration, e.UnixSeconds());
  // Creation has no rule to break: only its save can fail.
  if (!created) return failedWrite(proposals.Path(), created.error());
  return Answered(ProposalAnswer{*std::move(created)});
}

Outcome Applier::apply(const Vote& r, const Entry& e) {
  dao::ProposalStore& proposals = parts_.proposals;
  const staking::StakingStore& stakes = parts_.stakes;
  // The stakes are read only if the vote reaches the closing check. A vote
  // on a closed proposal changes nothing; its answer is the proposal as it
  // is.
  auto voted = proposals.VoteAndSave(
      r.proposalID, r.address, r.approve, [&stakes] { return stakes.Amounts(); }, e.UnixSeconds());
  if (!voted) {
    // The store's own lower-case text is not shown.
    if (voted.error().kind == ErrorKind::kNotFound) {
      return Refused(ErrorKind::kNotFound, "Proposta não encontrada");
    }
    return failedWrite(proposals.Path(), voted.error());
  }
  return Answered(ProposalAnswer{*std::move(voted)});
}

Outcome Applier::apply(const FinalizeBlock& r, const Entry& e) {
  const transactions::Block& block = r.block;
  MutexLock lock(finalizeMu_);
  if (finalizedHeight_ && block.Index <= *finalizedHeight_) {
    return Answered(BlockApplied{.finalized = false, .blockSaveError = std::nullopt});
  }
  state::State& balances = parts_.balances;
  const int64_t now = e.UnixSeconds();
  for (const auto& tx : block.Txns) {
    if (!tx) continue;
    if (auto applied = balances.ApplyTx(*tx, now); !applied) {
      log::Printf("❌ Tx inválida ignorada: {} ({})", transactions::FormatWithFieldNames(*tx),
                  applied.error().text);
    }
  }
  for (const std::string& validatorID : r.rewarded) {
    balances.Mint(validatorID, kValidatorReward);
    log::Printf("💸 Recompensa de {} tokens para {}\n", kValidatorReward, validatorID);
  }
  // The block is saved even when the balances could not be written.
  if (batching_) {
    balancesPending_ = true;
  } else if (auto balancesSaved = balances.SaveToDisk(); !balancesSaved) {
    log::Printf("❌ Erro ao salvar {}: {}", balances.Path(), balancesSaved.error().text);
  }
  Status saved = TimedSave(options_.onBlockSaved, [&] { return parts_.blocks.SaveBlock(block); });
  finalizedHeight_ = block.Index;
  if (!saved) {
    log::Println("❌ Erro ao persistir bloco:", saved.error().text);
    return Answered(BlockApplied{.finalized = true, .blockSaveError = saved.error()});
  }
  log::Println("💾 Bloco persistido com sucesso! Height:", block.Index);
  return Answered(BlockApplied{.finalized = true, .blockSaveError = std::nullopt});
}

Outcome Applier::apply(const Genesis& r, const Entry&) {
  MutexLock lock(finalizeMu_);
  state::State& balances = parts_.balances;
  staking::StakingStore& stakes = parts_.stakes;
  for (const auto& [address, balance] : r.balances) balances.Mint(address, balance);
  for (const auto& [address, stake] : r.stakes) {
    // An address that already has a stake keeps it: a genesis only fills an
    // empty ledger.
    (void)stakes.Stake(address, stake.Amount, stake.Duration, stake.StartTime);
  }
  if (batching_) {
    balancesPending_ = stakesSaveNowPending_ = true;
    return Answered(Done{});
  }
  if (auto saved = balances.SaveToDisk(); !saved)
    return failedWrite(balances.Path(), saved.error());
  if (auto saved = stakes.SaveNow(); !saved) return failedWrite(stakes.Path(), saved.error());
  return Answered(Done{});
}

Outcome Applier::apply(const ConsensusMessage& r, const Entry&) {
  if (options_.onMessage) options_.onMessage(r);
  return Answered(Done{});
}

}  // namespace kavo::ledger
