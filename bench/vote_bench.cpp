// The cost of one durable vote against the number of stakes and of voters
// already on the proposal: a vote as the API makes it, the stakes read only
// when it can close the proposal.
//
// BM_VoteInMemory runs over the in-memory file system (no fsync), so it
// shows the store's own work: staging, encoding, publishing.
// BM_VoteOnDisk writes a real file in the system's temporary directory,
// fsyncs included.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dao/proposal_store.h"
#include "platform/base/clock.h"
#include "platform/files/testing/memory_file_system.h"
#include "platform/files/testing/scratch_dir.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"

namespace {

constexpr int64_t kTenYears = int64_t{10} * 365 * 24 * 3600;

// `n` stakes and a proposal with `n` votes, loaded from the file as the
// node does at start-up.
struct Ledger {
  Ledger(kavo::FileSystem& fs, const std::string& dir, int64_t n)
      : stakes(kavo::SystemClock(), kavo::StoreFile(dir + "/staking.db", fs)),
        proposals(kavo::SystemClock(), kavo::StoreFile(dir + "/proposals.db", fs)) {
    for (int64_t i = 0; i < n; ++i) (void)stakes.Stake("addr-" + std::to_string(i), 100, 0);
    kavo::dao::ProposalStoreFile file{.proposals = {}, .nextID = 2};
    kavo::dao::ProposalRecord& p = file.proposals[1] = kavo::dao::NewProposalRecord(
        1, "bench", "", "creator", "TEXT", kTenYears, kavo::SystemClock());
    for (int64_t i = 0; i < n; ++i) p.Votes["addr-" + std::to_string(i)] = true;
    (void)kavo::recordfile::SaveFile(fs, proposals.Path(), file);
    (void)proposals.LoadFromDisk();
  }

  kavo::staking::StakingStore stakes;
  kavo::dao::ProposalStore proposals;
};

void Vote(benchmark::State& state, Ledger& ledger) {
  const kavo::staking::StakingStore& stakes = ledger.stakes;
  uint64_t n = 0;
  for (auto _ : state) {
    // Each vote changes the proposal: a voter's vote flips every 100 votes.
    const uint64_t i = n++;
    auto voted = ledger.proposals.VoteAndSave(
        1, "addr-" + std::to_string(i % 100), (i / 100) % 2 == 1, [&] { return stakes.Amounts(); },
        kavo::SystemClock());
    if (!voted) state.SkipWithError(voted.error().text.c_str());
  }
}

void BM_VoteInMemory(benchmark::State& state) {
  kavo::testing::MemoryFileSystem fs;
  (void)fs.MakeDir("/data");
  Ledger ledger(fs, "/data", state.range(0));
  Vote(state, ledger);
}

void BM_VoteOnDisk(benchmark::State& state) {
  kavo::testing::ScratchDir dir("kavo-vote-bench-");
  Ledger ledger(kavo::PosixFileSystem(), dir.Path().string(), state.range(0));
  Vote(state, ledger);
}

BENCHMARK(BM_VoteInMemory)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VoteOnDisk)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
