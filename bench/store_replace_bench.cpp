// What a running replica's reload after a snapshot's install costs, store
// by store: the replacing load of a file into a store that holds another
// state of the same size (freed by the replace), against the load of the
// same file into an empty store that a start does. On the in-memory file
// system, so the figures are the decode and the swap, not the disk.
//
//   BM_ReplaceStakes/N, BM_LoadStakes/N        a staking file of N stakes
//   BM_ReplaceBalances/N, BM_LoadBalances/N    a balances file of N balances
//   BM_ReplaceProposals/N, BM_LoadProposals/N  a proposals file of N proposals
//                                              of 10 votes each

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "dao/proposal_store.h"
#include "platform/base/clock.h"
#include "platform/files/testing/memory_file_system.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "state/state.h"

namespace kavo {
namespace {

constexpr int64_t kStart = 1'700'000'000;
constexpr const char* kPath = "/store.db";

std::string Address(std::string_view prefix, int64_t i) {
  return fmt::format("{}-{:08}", prefix, i);
}

// The bytes of each store's file with `n` records under names of `prefix`.
std::string StakesFile(std::string_view prefix, int64_t n) {
  std::map<std::string, staking::StakeEntry> stakes;
  for (int64_t i = 0; i < n; ++i) {
    stakes[Address(prefix, i)] = staking::StakeEntry{.Amount = static_cast<uint64_t>(1000 + i),
                                                     .StartTime = kStart,
                                                     .Duration = 3600,
                                                     .Locked = true};
  }
  return recordfile::Encode(stakes).value_or("");
}

std::string BalancesFile(std::string_view prefix, int64_t n) {
  std::map<std::string, uint64_t> balances;
  for (int64_t i = 0; i < n; ++i) balances[Address(prefix, i)] = static_cast<uint64_t>(1000 + i);
  return recordfile::Encode(balances).value_or("");
}

std::string ProposalsFile(std::string_view prefix, int64_t n) {
  dao::ProposalStoreFile file{.proposals = {}, .nextID = static_cast<uint64_t>(n) + 1};
  for (int64_t i = 1; i <= n; ++i) {
    dao::ProposalRecord& r = file.proposals[static_cast<uint64_t>(i)];
    r.ID = static_cast<uint64_t>(i);
    r.Title = Address(prefix, i);
    r.Content = "content";
    r.Type = "TEXT";
    r.Creator = "creator";
    r.CreatedAt = kStart;
    r.Duration = 3600;
    for (int v = 0; v < 10; ++v) r.Votes[Address("voter", v)] = v % 2 == 0;
  }
  return recordfile::Encode(file).value_or("");
}

std::unique_ptr<staking::StakingStore> NewStore(testing::MemoryFileSystem& fs,
                                                staking::StakingStore*) {
  return std::make_unique<staking::StakingStore>(SystemClock(), StoreFile(kPath, fs));
}
std::unique_ptr<state::State> NewStore(testing::MemoryFileSystem& fs, state::State*) {
  return std::make_unique<state::State>(StoreFile(kPath, fs));
}
std::unique_ptr<dao::ProposalStore> NewStore(testing::MemoryFileSystem& fs, dao::ProposalStore*) {
  return std::make_unique<dao::ProposalStore>(SystemClock(), StoreFile(kPath, fs));
}

// `replace`: a store loaded with another file of the same size replaces
// its state with the file's; otherwise an empty store loads the file.
template <class Store>
void Run(benchmark::State& state, std::string (*file)(std::string_view, int64_t), bool replace) {
  testing::MemoryFileSystem fs;
  const std::string before = file("old", state.range(0));
  const std::string after = file("new", state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = NewStore(fs, static_cast<Store*>(nullptr));
    if (replace) {
      fs.Put(kPath, before);
      if (!store->LoadFromDisk()) state.SkipWithError("load of the old state failed");
    }
    fs.Put(kPath, after);
    state.ResumeTiming();
    if (!(replace ? store->ReplaceFromDisk() : store->LoadFromDisk())) {
      state.SkipWithError("load failed");
    }
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * after.size()));
}

void BM_ReplaceStakes(benchmark::State& s) { Run<staking::StakingStore>(s, StakesFile, true); }
void BM_LoadStakes(benchmark::State& s) { Run<staking::StakingStore>(s, StakesFile, false); }
void BM_ReplaceBalances(benchmark::State& s) { Run<state::State>(s, BalancesFile, true); }
void BM_LoadBalances(benchmark::State& s) { Run<state::State>(s, BalancesFile, false); }
void BM_ReplaceProposals(benchmark::State& s) { Run<dao::ProposalStore>(s, ProposalsFile, true); }
void BM_LoadProposals(benchmark::State& s) { Run<dao::ProposalStore>(s, ProposalsFile, false); }

BENCHMARK(BM_ReplaceStakes)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStakes)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceBalances)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadBalances)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceProposals)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadProposals)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kavo
