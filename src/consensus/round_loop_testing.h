#ifndef KAVO_CONSENSUS_ROUND_LOOP_TESTING_H_
#define KAVO_CONSENSUS_ROUND_LOOP_TESTING_H_

// Test-only: what the round loop's tests share, the lines the loop logs and
// a run of the loop as the node starts it.

#include <filesystem>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include "consensus/round_loop.h"
#include "dao/proposal_store.h"
#include "ledger/applier.h"
#include "ledger/log.h"
#include "platform/base/mutex.h"
#include "platform/files/durable_store.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace kavo::consensus::round_loop_testing {

inline constexpr int64_t kNow = 1'700'000'000;

inline constexpr char kStart[] = "🚀 Iniciando loop de consenso para altura 1";
inline constexpr char kNotValidator[] =
    "⚠️ Este nó não é validador ativo — encerrando consenso nesta altura";
inline constexpr char kProposing[] = "📤 Fase de PROPOSTA - propondo bloco";
inline constexpr char kPrevoting[] = "🗳️ Fase de PREVOTE";
inline constexpr char kPrecommitting[] = "🔐 Fase de PRECOMMIT";
inline constexpr char kQuorum[] = "🎉 Quórum alcançado! Bloco finalizado: ";
inline constexpr char kNoQuorum[] = "⚠️ Quórum NÃO alcançado - iniciando nova rodada";
inline constexpr char kStopped[] = "🛑 Loop de consenso encerrado";
inline constexpr char kPersisted[] = "💾 Bloco persistido com sucesso! Height: 1";

inline bool IsEmptyDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_empty(path, ec) && !ec;
}

// A file of the operating system's file system.
inline StoreFile OnDisk(const std::string& path, SaveObserver onSave = {}) {
  return StoreFile(path, PosixFileSystem(), std::move(onSave));
}

// True when nobody holds `mu`; leaves it free.
inline bool IsFree(SharedMutex& mu) {
  if (!mu.TryLock()) return false;
  mu.Unlock();
  return true;
}

// Runs a loop as the node does: the ledger's State over `stakes`, loaded
// from its balances file before the loop starts, and the loop's
// finalisations applied through a LocalLog.
inline void RunLoop(std::stop_token stop, const std::string& nodeID, RoundState& round,
                    BroadcastFn broadcast, storage::BlockStore& blocks,
                    staking::StakingStore& stakes, StoreFile stateFile, LoopOptions options,
                    ledger::ApplierOptions ledgerOptions = {}) {
  state::State state(stakes, std::move(stateFile));
  static_cast<void>(state.LoadFromDisk());
  transactions::Mempool mempool;
  dao::ProposalStore proposals;
  ledger::Applier applier(ledger::ApplierParts{.mempool = mempool,
                                               .stakes = stakes,
                                               .proposals = proposals,
                                               .balances = state,
                                               .blocks = blocks},
                          std::move(ledgerOptions));
  ledger::LocalLog log(applier, nodeID);
  RoundLoop loop(
      nodeID,
      LoopParts{
          .broadcast = std::move(broadcast), .roundState = round, .stakes = stakes, .ledger = log},
      std::move(options));
  loop.Run(stop);
}

}  // namespace kavo::consensus::round_loop_testing

#endif  // KAVO_CONSENSUS_ROUND_LOOP_TESTING_H_
