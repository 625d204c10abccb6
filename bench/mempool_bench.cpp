// The mempool under growth and under lookups.
//
// BM_AddWhileGrowing fills a fresh pool from empty to 1,000,000 transactions
// with short addresses and times every Add on its own: the percentiles and the
// worst Add show whether growing the pool ever stalls an Add, and the
// resident-memory growth per pooled transaction (the transaction objects
// included) shows what the pool costs to hold. It runs first, before any
// other pool exists, so that no memory freed by another benchmark is reused
// and hides part of the growth.
//
// The lookups run at 1,000 and 1,000,000 pooled transactions: a hit on the
// newest transaction and a miss, each repeated (the structure's own work);
// hits cycling over 1,024 transactions spread evenly through the pool (the
// same working set at both sizes, so a longer probe or chain would show);
// and hits on random pooled transactions (the memory hierarchy at scale).
// Then lookups and Adds from several threads at once on one pool of 100,000
// (one Add per 16 operations, as a node under mixed traffic sees): where one
// lock guards the whole pool, threads wait for each other's Adds.
// Last, the cost of one transaction hash, which every Add pays.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// Resident set size of this process, from /proc/self/statm.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t total = 0;
  int64_t resident = 0;
  statm >> total >> resident;
  return resident * static_cast<int64_t>(::sysconf(_SC_PAGESIZE));
}

// Fills a fresh pool with n transactions, timing each Add into nanos[i];
// returns the resident-memory growth per transaction.
double FillTimed(int64_t n, std::vector<uint32_t>& nanos) {
  const int64_t before = ResidentBytes();
  auto pool = kavo::transactions::NewMempool();
  for (int64_t i = 0; i < n; ++i) {
    auto tx = Numbered(i);
    auto start = std::chrono::steady_clock::now();
    (void)pool->Add(std::move(tx));
    auto took = std::chrono::steady_clock::now() - start;
    nanos[static_cast<size_t>(i)] = static_cast<uint32_t>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(took).count(), UINT32_MAX));
  }
  return static_cast<double>(ResidentBytes() - before) / static_cast<double>(n);
}

// The five largest, with the pool size each happened at.
std::string Worst(const std::vector<uint32_t>& nanos) {
  std::vector<size_t> order(nanos.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::partial_sort(order.begin(), order.begin() + 5, order.end(),
                    [&](size_t a, size_t b) { return nanos[a] > nanos[b]; });
  std::string worst;
  for (size_t k = 0; k < 5; ++k) {
    // Appended piece by piece: g++ 12 warns falsely on chained operator+.
    worst.append(" ").append(std::to_string(nanos[order[k]]));
    worst.append("ns@").append(std::to_string(order[k]));
  }
  return worst;
}

double Quantile(std::vector<uint32_t> nanos, double q) {
  const auto at = nanos.begin() + static_cast<ptrdiff_t>(q * static_cast<double>(nanos.size() - 1));
  std::nth_element(nanos.begin(), at, nanos.end());
  return *at;
}

// The first fill gives the percentiles and the worst Add as they happened,
// interruptions of the process included (on a shared machine a preempted
// Add can take milliseconds). Two more fills give each Add's least time
// over the three: a stall that growth causes happens at the same pool size
// every time and survives the minimum, an interruption does not.
void BM_AddWhileGrowing(benchmark::State& state) {
  const int64_t n = state.range(0);
  constexpr int kFills = 3;
  for (auto _ : state) {
    // Touched before the first baseline so that they do not count as the pool's.
    std::vector<uint32_t> nanos(static_cast<size_t>(n), 0);
    std::vector<uint32_t> least(static_cast<size_t>(n), UINT32_MAX);
    std::string firstWorst;
    for (int fill = 0; fill < kFills; ++fill) {
      const double perTx = FillTimed(n, nanos);
      for (size_t i = 0; i < nanos.size(); ++i) least[i] = std::min(least[i], nanos[i]);
      if (fill > 0) continue;
      const double median = Quantile(nanos, 0.5);
      const double max = *std::max_element(nanos.begin(), nanos.end());
      state.counters["p50_ns"] = median;
      state.counters["p99_ns"] = Quantile(nanos, 0.99);
      state.counters["p999_ns"] = Quantile(nanos, 0.999);
      state.counters["max_ns"] = max;
      state.counters["max_per_p50"] = max / median;
      state.counters["rss_per_tx"] = perTx;
      firstWorst = Worst(nanos);
    }
    const double leastMedian = Quantile(least, 0.5);
    const double leastMax = *std::max_element(least.begin(), least.end());
    state.counters["least_p50_ns"] = leastMedian;
    state.counters["least_max_ns"] = leastMax;
    state.counters["least_max_per_p50"] = leastMax / leastMedian;
    // The first Add of each fill is also the first allocation after the
    // previous fill's million transactions went back to the system, which
    // costs it tens of microseconds in every fill; the pool's own growth
    // starts with the second.
    const double pastFirst = *std::max_element(least.begin() + 1, least.end());
    state.counters["least_max_past_first_ns"] = pastFirst;
    state.counters["least_max_past_first_per_p50"] = pastFirst / leastMedian;
    state.SetLabel("worst:" + firstWorst + " least-worst:" + Worst(least));
  }
}

// Pools are built once per size and shared by the lookup cases.
Mempool& PoolOf(int64_t size) {
  static std::map<int64_t, std::unique_ptr<Mempool>> pools;
  auto& pool = pools[size];
  if (!pool) {
    pool = kavo::transactions::NewMempool();
    for (int64_t i = 0; i < size; ++i) (void)pool->Add(Numbered(i));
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

void LookUpInTurn(benchmark::State& state, const std::vector<std::string>& hashes) {
  Mempool& pool = PoolOf(state.range(0));
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.GetByHash(hashes[next]));
    if (++next == hashes.size()) next = 0;
  }
}

void BM_GetByHashHitSpread(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::vector<std::string> hashes;
  for (int64_t k = 0; k < 1024; ++k) hashes.push_back(Numbered(k * size / 1024)->Hash());
  LookUpInTurn(state, hashes);
}

void BM_GetByHashHitRandom(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::mt19937_64 random(42);
  std::uniform_int_distribution<int64_t> pick(0, size - 1);
  std::vector<std::string> hashes;
  for (int k = 0; k < 65536; ++k) hashes.push_back(Numbered(pick(random))->Hash());
  LookUpInTurn(state, hashes);
}

void BM_TransactionHash(benchmark::State& state) {
  auto tx = Numbered(123456);
  for (auto _ : state) benchmark::DoNotOptimize(tx->Hash());
}

// One pool for every thread count, filled once; each thread adds
// transactions numbered apart from every other thread's.
Mempool& SharedPool() {
  static Mempool* pool = [] {
    auto* p = new Mempool();
    for (int64_t i = 0; i < 100'000; ++i) (void)p->Add(Numbered(i));
    return p;
  }();
  return *pool;
}

void BM_MixedConcurrent(benchmark::State& state) {
  Mempool& pool = SharedPool();
  std::vector<std::string> hashes;
  for (int64_t i = 0; i < 1024; ++i) hashes.push_back(Numbered(i * 97)->Hash());
  int64_t next = (int64_t{state.thread_index()} + 1) << 40;
  size_t i = 0;
  for (auto _ : state) {
    if ((++i & 15) == 0) {
      benchmark::DoNotOptimize(pool.Add(Numbered(next++)));
    } else {
      benchmark::DoNotOptimize(pool.GetByHash(hashes[i & 1023]));
    }
  }
}

// Adds alone from 1 to 16 threads at once into one fresh pool, each thread
// with transactions of its own made beforehand: the admission as the POST
// route pays it (hash, bound, order, index), and what threads waiting for
// each other's Adds add to it. Time is per Add of one thread; items/s is the
// pool's rate.
constexpr int64_t kAddsPerThread = 50'000;
std::unique_ptr<Mempool> addPool;

void BM_AddConcurrent(benchmark::State& state) {
  std::vector<std::shared_ptr<const Transaction>> txs;
  txs.reserve(kAddsPerThread);
  for (int64_t i = 0; i < kAddsPerThread; ++i) {
    txs.push_back(Numbered((int64_t{state.thread_index()} << 40) + i));
  }
  // The benchmark's threads start and stop their loops together.
  if (state.thread_index() == 0) addPool = kavo::transactions::NewMempool();
  size_t next = 0;
  for (auto _ : state) benchmark::DoNotOptimize(addPool->Add(std::move(txs[next++])));
  if (state.thread_index() == 0) {
    state.counters["pooled"] = static_cast<double>(addPool->Size());
    addPool.reset();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AddWhileGrowing)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetByHashHit)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_GetByHashMiss)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_GetByHashHitSpread)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_GetByHashHitRandom)->Arg(1'000)->Arg(1'000'000);
BENCHMARK(BM_MixedConcurrent)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(BM_TransactionHash);
BENCHMARK(BM_AddConcurrent)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->Threads(8)
    ->Threads(16)
    ->Iterations(kAddsPerThread)
    ->UseRealTime();

}  // namespace
