#ifndef KAVO_LEDGER_APPLIER_H_
#define KAVO_LEDGER_APPLIER_H_

// The Applier is the one place the ledger changes: Apply turns an entry into
// its outcome against the stores, with the rules of each request. Every
// write of the API and every finalisation of the round loop reaches the
// stores through it, in single-node mode (fed by LocalLog, on the caller's
// thread) and in cluster mode (fed by the replicated log's apply thread, in
// log order) alike; nothing else calls a store's changing operations.
//
// Deterministic: the outcome and every byte written depend only on the
// entry and the state the stores are in, never on the applying replica's
// clock (every "now" is the entry's takenAt) or on who applies it.
//
// Ownership: the Applier borrows every part; the owner (the node) keeps them
// alive for as long as the Applier is used.
//
// Concurrency: Apply may be called from any number of threads at once, as
// single-node mode does (every API worker and the round loop). Each store
// guards its own data, and concurrent writes to one store share its group
// commit, so one save serves many entries. Finalisations are serialised by
// finalizeMu_, held for the whole finalisation; lock order: finalizeMu_,
// then the balances' lock, then the staking store's. Apply never takes the
// round state's lock: a caller may hold it only where no Log waits for an
// apply thread that might need it. Callers that need a total order (cluster
// mode) call Apply from one thread, one entry after another.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "auth/sequence_store.h"
#include "dao/proposal_store.h"
#include "ledger/entry.h"
#include "ledger/outcome.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/files/files.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace kavo::ledger {

// The stores an Applier changes. Each must outlive it.
struct ApplierParts {
  transactions::Mempool& mempool;
  staking::StakingStore& stakes;
  dao::ProposalStore& proposals;
  // The ledger's balances: what finalised blocks, their rewards and the
  // genesis change (the round loop's balances, not the copy the API reads).
  // Its stake rules act on `stakes`; its own file is where they are saved,
  // and that file's observer hears of each save.
  state::State& balances;
  storage::BlockStore& blocks;
  // The last sequence of each signing address, in the signed-writes mode;
  // null without it.
  auth::SequenceStore* sequences = nullptr;
};

struct ApplierOptions {
  // Heights up to this one count as finalised already: a finalisation of
  // one of them applies nothing. None in single-node mode (every start
  // finalises height 1 anew, as it always has); in cluster mode the owner
  // restores it with the applied index, so a restart keeps the rule.
  std::optional<uint64_t> finalizedHeight;
  // Runs once for every transaction the mempool accepted; may be empty.
  std::function<void()> onTransactionAccepted;
  // Told of a finalisation's block save, a failed one included.
  SaveObserver onBlockSaved;
  // Receives every consensus message entry, on the applying thread, in the
  // order applied; may be empty (the message is then dropped).
  std::function<void(const ConsensusMessage&)> onMessage;
};

class Applier {
 public:
  Applier(ApplierParts parts, ApplierOptions options = {});
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;

  // Applies `entry` and returns its outcome. A refused request (CheckRequest,
  // or a rule of the state) changes nothing. An entry with an authorization
  // first spends its sequence, durably, before its change is applied: a
  // sequence not above the address's last fails with kind kConflict
  // ("sequência já usada (última aceita: N)") and changes nothing; once
  // spent, a sequence stays spent whatever the change's outcome, so a
  // signed request is applied at most once. A write whose save fails
  // changes nothing either and fails with kind kIo, its file named in the
  // outcome and logged as "❌ Erro ao salvar <file>: <cause>". A
  // finalisation logs today's lines in today's order ("❌ Tx inválida
  // ignorada: …", "💸 Recompensa de 5 tokens para …", "❌ Erro ao salvar
  // <balances>: …", then "💾 Bloco persistido com sucesso! Height: N" or
  // "❌ Erro ao persistir bloco: …").
  Outcome Apply(const Entry& entry) EXCLUDES(finalizeMu_);

  // A batch, for a caller that applies a run of entries from one thread
  // (the cluster's apply of log revisions): from BeginBatch until a
  // SaveBatch succeeds, Apply changes the stores in memory only (their
  // durable writes deferred, the balances' saves left pending), and
  // SaveBatch then writes each file the batch changed once. The outcomes
  // are those the entries would have one by one, and the files the same
  // bytes. A change is visible before it is saved, so the caller answers
  // nobody before SaveBatch succeeded, journals the batch so that a crash
  // before is undone (cluster::ApplyJournal), and is the only one applying
  // meanwhile; single-node mode, whose writers each wait for their own
  // save, never batches.
  void BeginBatch() EXCLUDES(finalizeMu_);
  // Fails with the first save that failed, kind kIo, logged as "❌ Erro ao
  // salvar <file>: <cause>"; the files not saved yet stay pending and the
  // next call saves them. Ends the batch once every file is saved.
  Status SaveBatch() EXCLUDES(finalizeMu_);

  // The highest height finalised through this Applier (or given in the
  // options); none before the first finalisation.
  std::optional<uint64_t> FinalizedHeight() const EXCLUDES(finalizeMu_);

 private:
  Outcome apply(const SubmitTransaction& r, const Entry& e);
  Outcome apply(const Stake& r, const Entry& e);
  Outcome apply(const Unstake& r, const Entry& e);
  Outcome apply(const CreateProposal& r, const Entry& e);
  Outcome apply(const Vote& r, const Entry& e);
  Outcome apply(const FinalizeBlock& r, const Entry& e) EXCLUDES(finalizeMu_);
  Outcome apply(const Genesis& r, const Entry& e) EXCLUDES(finalizeMu_);
  Outcome apply(const ConsensusMessage& r, const Entry& e);

  // Spends the sequence of `authorization`; the refusal's outcome when it
  // cannot be spent.
  std::optional<Outcome> spend(const Authorization& authorization);

  // The outcome of a failed durable write of the store whose file is `path`.
  static Outcome failedWrite(const std::string& path, const Error& error);

  ApplierParts parts_;
  const ApplierOptions options_;
  mutable Mutex finalizeMu_;
  std::optional<uint64_t> finalizedHeight_ GUARDED_BY(finalizeMu_);
  // Between BeginBatch and the SaveBatch that succeeds; the batch's saves of
  // the balances and of the whole staking store (a genesis) still to do.
  bool batching_ GUARDED_BY(finalizeMu_) = false;
  bool balancesPending_ GUARDED_BY(finalizeMu_) = false;
  bool stakesSaveNowPending_ GUARDED_BY(finalizeMu_) = false;
};

// The checks a request passes or fails by itself, whatever the state: a
// transaction needs From, To and a non-zero Value ("Campos obrigatórios
// faltando", kInvalidInput). Apply runs them first; a Log may run them
// before ordering, so that a request refused anyway takes no place in it.
Status CheckRequest(const Request& request);

}  // namespace kavo::ledger

#endif  // KAVO_LEDGER_APPLIER_H_
