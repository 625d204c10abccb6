#ifndef KAVO_STATE_STATE_H_
#define KAVO_STATE_STATE_H_

// The balance of every address and the rules that apply a transaction to the
// ledger. Safe for concurrent use: every operation takes mu_ itself (shared
// for reads and saves, exclusive for changes and loads). The STAKE and
// UNSTAKE rules call the staking store given at construction while mu_ is
// held, so the lock order is always this state's mu_ first, then the staking
// store's.
//
// Balances never wrap: Mint saturates at 2^64 - 1 (it has no error to
// report), and a transfer that would carry the receiver past 2^64 - 1 fails
// with "saldo do destinatário excederia o máximo" and changes nothing. The
// node's own operations cannot get there; a foreign balances file can.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/files/durable_store.h"
#include "staking/staking_store.h"
#include "transactions/transaction.h"

namespace kavo::state {

class State {
 public:
  // A state whose STAKE and UNSTAKE rules fail with "staking store não está
  // inicializado": balances only, as the API serves them. `file` is where
  // its balances are loaded from and saved to (none by default: the load
  // finds nothing and every save fails).
  explicit State(StoreFile file = {}) : file_(std::move(file)) {}
  // A state whose STAKE and UNSTAKE rules act on `stakes`, which must outlive
  // it.
  State(staking::StakingStore& stakes, StoreFile file) : file_(std::move(file)), stakes_(&stakes) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // 0 for an address without an entry; creates no entry.
  uint64_t GetBalance(const std::string& addr) const;

  // Moves `amount` from `from` to `to`, creating the receiver's entry. Fails,
  // checked in this order, with "origem e destino não podem ser iguais",
  // "valor da transferência deve ser maior que zero", "saldo insuficiente"
  // or "saldo do destinatário excederia o máximo"; a failure changes nothing.
  kavo::Status Transfer(const std::string& from, const std::string& to, uint64_t amount);

  // Credits `amount` to `to`, creating the entry even for 0; saturates.
  void Mint(const std::string& to, uint64_t amount);

  // Applies `tx` by its Type, compared exactly: "TRANSFER" moves balance;
  // "STAKE" stakes ValueToAmount(Value) for NonceToPeriod(Nonce) seconds in
  // this state's staking store; "UNSTAKE" releases the stake of From there
  // (no balance is debited or credited by either). Other types fail with
  // "tipo de transação não suportado: <Type>". A failed rule changes
  // nothing. The texts are those of the rules in apply.cpp. `now` (Unix
  // seconds) is the moment a STAKE starts and an UNSTAKE is asked at; the
  // form without it takes the staking store's clock.
  kavo::Status ApplyTx(const transactions::Transaction& tx, int64_t now);
  kavo::Status ApplyTx(const transactions::Transaction& tx);

  // Replaces the state's file with the bare balances map, atomically and
  // durably, and tells the file's observer. Fails with "open <path>:
  // <cause>" (or "write", "sync", "rename") or the encoder's error.
  kavo::Status SaveToDisk() const;

  // Merges the balances of the state's file into this state; a missing
  // file empties the balances instead. Fails with "open <path>: <cause>"
  // (nothing changed) or the decoder's error ("EOF" for an empty file; the
  // entries read before the fault may have been merged).
  kavo::Status LoadFromDisk();

  // Replaces every balance with those of the state's file: an address the
  // file lacks has no entry afterwards, and a missing file leaves none.
  // Readers see the old balances or the new ones, never a mix. Fails as
  // LoadFromDisk does, with the balances left as they were. A change made
  // by another thread while the file is read is lost: for an owner that
  // replaced the file (a cluster snapshot's install) while nothing changes
  // the state.
  kavo::Status ReplaceFromDisk();

  // The file SaveToDisk writes.
  const std::string& Path() const { return file_.path; }

  // A copy of every balance, for tests and diagnostics.
  std::map<std::string, uint64_t> Balances() const;

 private:
  // The rules; each runs with mu_ already held exclusively.
  kavo::Status applyTransfer(const transactions::Transaction& tx) REQUIRES(mu_);
  // `now` empty: the staking store's clock.
  kavo::Status applyTx(const transactions::Transaction& tx, std::optional<int64_t> now);
  kavo::Status applyStake(const transactions::Transaction& tx, std::optional<int64_t> now)
      REQUIRES(mu_);
  kavo::Status applyUnstake(const transactions::Transaction& tx, std::optional<int64_t> now)
      REQUIRES(mu_);
  kavo::Status transferLocked(const std::string& from, const std::string& to, uint64_t amount)
      REQUIRES(mu_);

  const StoreFile file_;
  staking::StakingStore* const stakes_ = nullptr;  // null: no stake rules
  // Taken before the staking store's lock: the stake rules call the store
  // while holding it.
  mutable SharedMutex mu_ ACQUIRED_BEFORE(stakes_->Mu());
  std::map<std::string, uint64_t> balances_ GUARDED_BY(mu_);
};

std::unique_ptr<State> NewState();

// A transaction's Value as an amount: truncated toward zero; 2^64 or more
// gives 2^64 - 1; negative values and NaN give 0.
uint64_t ValueToAmount(double value);

// A transaction's Nonce as a signed lock period: the same 64 bits.
int64_t NonceToPeriod(uint64_t nonce);

}  // namespace kavo::state

#endif  // KAVO_STATE_STATE_H_
