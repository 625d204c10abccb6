// Lookups by hash in a full mempool: a hit on the newest transaction (the
// worst case of a scan from the oldest) and a miss, at two pool sizes; and
// the cost of one transaction hash.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "transactions/mempool.h"

namespace {

using kavo::transactions::Mempool;
using kavo::transactions::Transaction;

std::shared_ptr<const Transaction> Numbered(int64_t i) {
  auto tx = std::make_shared<Transaction>();
  tx->Type = "TRANSFER";
  tx->From = "alice";
  tx->To = "bob";
  tx->Value = 1;
  tx->Nonce = static_cast<uint64_t>(i);
  return tx;
}

// Pools are built once per size and shared by the hit and miss cases.
Mempool& PoolOf(int64_t size) {
  static std::map<int64_t, std::unique_ptr<Mempool>> pools;
  auto& pool = pools[size];
  if (!pool) {
    pool = kavo::transactions::NewMempool();
    for (int64_t i = 0; i < size; ++i) pool->Add(Numbered(i));
  }
  return *pool;
}

void BM_GetByHashHit(benchmark::State& state) {
  Mempool& pool = PoolOf(state.range(0));
  std::string hash = Numbered(state.range(0) - 1)->Hash();
  for (auto _ : state) benchmark::DoNotOptimize(pool.GetByHash(hash));
}

void BM_GetByHashMiss(benchmark::State& state) {
  Mempool& pool = PoolOf(state.range(0));
  std::string hash = Numbered(state.range(0))->Hash();
  for (auto _ : state) benchmark::DoNotOptimize(pool.GetByHash(hash));
}

// What Add pays once per transaction, and what a scan without the index
// would pay for every pooled transaction it passes.
void BM_TransactionHash(benchmark::State& state) {
  auto tx = Numbered(123456);
  for (auto _ : state) benchmark::DoNotOptimize(tx->Hash());
}

BENCHMARK(BM_TransactionHash);
BENCHMARK(BM_GetByHashHit)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_GetByHashMiss)->Arg(1'000)->Arg(1'000'000);

}  // namespace
