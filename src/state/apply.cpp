// The rules that apply one transaction to the account state. Each runs while
// ApplyTx holds mu_ exclusively, and a rule that fails changes nothing.

#include <limits>

#include "state/state.h"

namespace kavo::state {

// The caller's time reaches the stake rules, which hand it to the staking store in place of the
// store's own reading of the time; transfers take no time at all.
kavo::Status State::ApplyTx(const transactions::Transaction& tx, int64_t now) {
  return applyTx(tx, now);
}

kavo::Status State::ApplyTx(const transactions::Transaction& tx) {
  return applyTx(tx, std::nullopt);
}

kavo::Status State::applyTx(const transactions::Transaction& tx, std::optional<int64_t> now) {
  WriterLock lock(mu_);
  // Types match exactly, case included: "transfer" falls through to the error at the end.
  if (tx.Type == "TRANSFER") return applyTransfer(tx);
  if (tx.Type == "STAKE") return applyStake(tx, now);
  if (tx.Type == "UNSTAKE") return applyUnstake(tx, now);
  return kavo::Fail(ErrorKind::kInvalidInput, "tipo de transação não suportado: " + tx.Type);
}

kavo::Status State::applyTransfer(const transactions::Transaction& tx) {
  if (tx.From == tx.To) return kavo::Fail(ErrorKind::kInvalidInput, "origem e destino iguais");
  // Written as a negation so that NaN, for which each comparison is false, is refused along with
  // zero and negatives.
  if (!(tx.Value > 0)) return kavo::Fail(ErrorKind::kInvalidInput, "valor inválido");
  // The check above sees the fraction, the ledger does not: 10.9 moves 10, while 0.5 passes here,
  // becomes 0 and is refused by transferLocked.
  return transferLocked(tx.From, tx.To, ValueToAmount(tx.Value));
}

kavo::Status State::applyStake(const transactions::Transaction& tx, std::optional<int64_t> now) {
  if (stakes_ == nullptr)
    return kavo::Fail(ErrorKind::kInvalidInput, "staking store não está inicializado");
  if (!(tx.Value > 0)) return kavo::Fail(ErrorKind::kInvalidInput, "valor inválido para stake");
  const uint64_t amount = ValueToAmount(tx.Value);
  // The Nonce carries the lock period in seconds; 2^64 - 1 comes out as -1, a lock that is already
  // over.
  const int64_t period = NonceToPeriod(tx.Nonce);
  auto staked =
      now ? stakes_->Stake(tx.From, amount, period, *now) : stakes_->Stake(tx.From, amount, period);
  if (!staked) return kavo::Fail(staked.error().Wrap("erro ao aplicar stake: "));
  return {};
}

kavo::Status State::applyUnstake(const transactions::Transaction& tx, std::optional<int64_t> now) {
  if (stakes_ == nullptr)
    return kavo::Fail(ErrorKind::kInvalidInput, "staking store não está inicializado");
  // The released amount is deliberately not credited: stakes and balances
  // are separate ledgers.
  auto released = now ? stakes_->Unstake(tx.From, *now) : stakes_->Unstake(tx.From);
  if (!released) return kavo::Fail(released.error().Wrap("erro ao aplicar unstake: "));
  return {};
}

// Needs mu_ held and two different addresses. The receiver's balance is read before the sender is
// debited, so with from equal to to, a balance of 10 and an amount of 4 would end at 14.
kavo::Status State::transferLocked(const std::string& from, const std::string& to,
                                   uint64_t amount) {
  if (amount == 0)
    return kavo::Fail(ErrorKind::kInvalidInput, "valor da transferência deve ser maior que zero");
  auto sender = balances_.find(from);
  // An unknown sender counts as 0. As amount is at least 1 here, passing the next check proves
  // that the iterator points at an entry.
  uint64_t available = sender == balances_.end() ? 0 : sender->second;
  if (available < amount) return kavo::Fail(ErrorKind::kInvalidInput, "saldo insuficiente");
  auto receiver = balances_.find(to);
  uint64_t held = receiver == balances_.end() ? 0 : receiver->second;
  // Subtracting from the maximum avoids a sum that could wrap: with 3 left below the maximum, an
  // amount of 4 is refused before either balance changes.
  if (held > std::numeric_limits<uint64_t>::max() - amount) {
    return kavo::Fail(ErrorKind::kInvalidInput, "saldo do destinatário excederia o máximo");
  }
  // A sender emptied by this keeps its entry, with balance 0.
  sender->second -= amount;
  balances_[to] = held + amount;
  return {};
}

}  // namespace kavo::state
