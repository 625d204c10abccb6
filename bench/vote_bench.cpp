// The cost of one durable vote against the number of stakes and of voters
// already on the proposal, over the in-memory file system (no fsync, so the
// figures show the store's own work: staging, encoding, publishing).
//
// BM_Vote is a vote as the API makes it now: the stakes are read only when
// the vote can close the proposal. BM_VoteCopyingStakes adds the copy of
// the stake map every vote used to pay for, for the side-by-side ratio.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dao/proposal_store.h"
#include "platform/clock.h"
#include "platform/testing/memory_file_system.h"
#include "staking/staking_store.h"

namespace {

constexpr int64_t kTenYears = int64_t{10} * 365 * 24 * 3600;

struct Ledger {
  explicit Ledger(int64_t n) {
    (void)fs.MakeDir("/data");
    for (int64_t i = 0; i < n; ++i) (void)stakes.Stake("addr-" + std::to_string(i), 100, 0);
    auto p = proposals.CreateAndSave("bench", "", "creator", "TEXT", kTenYears);
    for (int64_t i = 0; i < n; ++i) (*p)->Vote("addr-" + std::to_string(i), true);
    // Loaded back so the votes are in the store's own records.
    (void)proposals.SaveToDisk("/data/proposals.db");
    fresh = std::make_unique<kavo::dao::ProposalStore>(
        kavo::SystemClock(), kavo::StoreFile("/data/proposals.db", fs));
    (void)fresh->LoadFromDisk("/data/proposals.db");
  }

  kavo::testing::MemoryFileSystem fs;
  kavo::staking::StakingStore stakes{kavo::SystemClock(), kavo::StoreFile("/data/staking.db", fs)};
  kavo::dao::ProposalStore proposals{kavo::SystemClock(),
                                     kavo::StoreFile("/data/proposals.db", fs)};
  std::unique_ptr<kavo::dao::ProposalStore> fresh;
};

void Vote(benchmark::State& state, bool copyStakes) {
  Ledger ledger(state.range(0));
  const kavo::staking::StakingStore& stakes = ledger.stakes;
  uint64_t n = 0;
  for (auto _ : state) {
    if (copyStakes) benchmark::DoNotOptimize(stakes.Amounts());
    const uint64_t i = n++;
    auto voted = ledger.fresh->VoteAndSave(
        1, "addr-" + std::to_string(i % 100), (i / 100) % 2 == 0, [&] { return stakes.Amounts(); },
        kavo::SystemClock());
    if (!voted) state.SkipWithError(voted.error().text.c_str());
  }
}

void BM_Vote(benchmark::State& state) { Vote(state, false); }
void BM_VoteCopyingStakes(benchmark::State& state) { Vote(state, true); }

BENCHMARK(BM_Vote)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoteCopyingStakes)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
