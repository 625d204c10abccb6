// What the single apply path costs a write beyond the store's own work: a
// stake and its release taken straight through the staking store's durable
// writes, against the same two taken as the API takes them now, entries
// submitted to the LocalLog and applied by the Applier (the unstake with its
// existence check and its reward). Both run over the in-memory file system
// (no fsync), with `n` stakes stored throughout, so the difference is the
// entries' construction, the dispatch and the outcome, not the disk.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "dao/proposal_store.h"
#include "ledger/applier.h"
#include "ledger/log.h"
#include "platform/base/clock.h"
#include "platform/files/testing/memory_file_system.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace {

struct Stores {
  explicit Stores(int64_t n) {
    (void)fs.MakeDir("/data");
    for (int64_t i = 0; i < n; ++i) (void)stakes.Stake("addr-" + std::to_string(i), 100, 0);
  }
  kavo::testing::MemoryFileSystem fs;
  kavo::transactions::Mempool mempool;
  kavo::staking::StakingStore stakes{kavo::SystemClock(), kavo::StoreFile("/data/staking.db", fs)};
  kavo::dao::ProposalStore proposals{kavo::SystemClock(),
                                     kavo::StoreFile("/data/proposals.db", fs)};
  kavo::storage::BlockStore blocks{"/blocks", fs};
  kavo::state::State balances{stakes, kavo::StoreFile("/data/state.gob", fs)};
  kavo::ledger::Applier applier{kavo::ledger::ApplierParts{.mempool = mempool,
                                                           .stakes = stakes,
                                                           .proposals = proposals,
                                                           .balances = balances,
                                                           .blocks = blocks}};
  kavo::ledger::LocalLog log{applier, "node-A"};
};

void BM_StakeThroughTheStore(benchmark::State& state) {
  Stores stores(state.range(0));
  const std::string address = "new";
  for (auto _ : state) {
    const int64_t now = kavo::SystemClock().NowUnixSeconds();
    benchmark::DoNotOptimize(stores.stakes.StakeAndSave(address, 100, 0, now));
    benchmark::DoNotOptimize(stores.stakes.UnstakeAndSave(address, now));
  }
}

void BM_StakeThroughTheLedger(benchmark::State& state) {
  Stores stores(state.range(0));
  const std::string address = "new";
  for (auto _ : state) {
    benchmark::DoNotOptimize(stores.log.Submit(
        kavo::ledger::MakeEntry(kavo::ledger::Stake{address, 100, 0}, kavo::SystemClock())));
    benchmark::DoNotOptimize(stores.log.Submit(
        kavo::ledger::MakeEntry(kavo::ledger::Unstake{address}, kavo::SystemClock())));
  }
}

BENCHMARK(BM_StakeThroughTheStore)->Arg(0)->Arg(1000);
BENCHMARK(BM_StakeThroughTheLedger)->Arg(0)->Arg(1000);

}  // namespace
