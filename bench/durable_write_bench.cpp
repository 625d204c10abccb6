// A durable write of a store against the file write it cannot avoid: the
// same bytes written with the same temp-file pattern (create, write, fsync,
// rename, directory fsync), so the store's own cost is the difference.
//
//   BM_Stake/N            StakeAndSave of a new address into a store of N
//                         stakes, then UnstakeAndSave of it (so the file
//                         keeps its size); with ->Threads(16) sixteen
//                         writers share the group commit
//   BM_StakePlainEncode/N the same writes as the save made them before the
//                         kept encoding: the whole map encoded each time
//   BM_StakeFilePattern/N the write alone, of the store's file bytes
//   BM_Vote/N             one VoteAndSave (a vote flips) on a proposal of N
//                         voters
//   BM_VoteFilePattern/N  the write alone, of the proposals file's bytes
//   BM_StakeBesidePattern/N, BM_StakePlainBesidePattern/N,
//   BM_VoteBesidePattern/N
//                         a store write (or the plain save) and a pattern
//                         write in turn, each timed: a side by side that a
//                         noisy disk skews alike (store_rate_share: the
//                         store's rate over the pattern's)
//
// The files go to the system's temporary directory: TMPDIR=/var/tmp for a
// real disk, TMPDIR=/dev/shm for tmpfs. KAVO_PATTERN_FILE makes
// BM_StakeFilePattern write that file's bytes instead of the store's.
// bench/durable_writes.sh runs the rows in interleaved rounds and prints
// ranges.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <sys/resource.h>

#include "dao/proposal_store.h"
#include "platform/base/clock.h"
#include "platform/files/files.h"
#include "platform/files/testing/scratch_dir.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"

namespace {

constexpr int64_t kTenYears = int64_t{10} * 365 * 24 * 3600;

// The process's CPU time (user and system, every thread), in microseconds.
double ProcessCpuMicros() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Reports the process's CPU per write since `start` (taken after the setup,
// while the other threads of the run wait for the loop to begin).
void ReportCpu(benchmark::State& state, double start, int64_t writes) {
  state.counters["cpu_us_per_write"] =
      writes > 0 ? (ProcessCpuMicros() - start) / static_cast<double>(writes) : 0.0;
}

std::string Read(const std::string& path) {
  auto bytes = kavo::ReadFileIfExists(kavo::PosixFileSystem(), path);
  return bytes && bytes->has_value() ? **bytes : std::string();
}

// A store of `n` stakes on disk, shared by the threads of one run.
struct Stakes {
  explicit Stakes(int64_t n)
      : dir("kavo-durable-bench-"),
        store(kavo::SystemClock(),
              kavo::StoreFile((dir.Path() / "staking.db").string(), kavo::PosixFileSystem(),
                              [this](double, bool) { saves.fetch_add(1); })) {
    for (int64_t i = 0; i < n; ++i) (void)store.Stake("prefill-" + std::to_string(i), 100, 0);
    (void)store.SaveNow();
  }
  std::atomic<uint64_t> saves{0};  // the file writes, each carrying a batch
  kavo::testing::ScratchDir dir;
  kavo::staking::StakingStore store;
  std::atomic<uint64_t> next{0};
};

std::unique_ptr<Stakes> shared;

void BM_Stake(benchmark::State& state) {
  if (state.thread_index() == 0) shared = std::make_unique<Stakes>(state.range(0));
  const double cpu = ProcessCpuMicros();
  // Every thread waits here for the store the first one made.
  for (auto _ : state) {
    // A stake and its release: two durable writes that keep the file at
    // the size the file pattern writes.
    const std::string address = "w-" + std::to_string(shared->next.fetch_add(2));
    auto staked = shared->store.StakeAndSave(address, 1, 0);
    if (!staked) state.SkipWithError(staked.error().text.c_str());
    auto released = shared->store.UnstakeAndSave(address);
    if (!released) state.SkipWithError(released.error().text.c_str());
  }
  state.SetItemsProcessed(2 * state.iterations());
  if (state.thread_index() == 0) {
    ReportCpu(state, cpu, static_cast<int64_t>(shared->next.load()));
    // Saves counted from the prefill's on; it made one.
    state.counters["writes_per_save"] =
        static_cast<double>(shared->next.load()) / static_cast<double>(shared->saves.load() - 1);
    state.counters["file_bytes"] = static_cast<double>(Read(shared->store.Path()).size());
  }
}

void BM_StakePlainEncode(benchmark::State& state) {
  Stakes stakes(state.range(0));
  // The store's twin as the save used to encode it: the whole map, anew.
  std::map<std::string, std::shared_ptr<const kavo::staking::StakeEntry>> twin;
  for (const auto& [a, e] : stakes.store.Snapshot()) {
    twin.emplace_hint(twin.end(), a, std::make_shared<const kavo::staking::StakeEntry>(e));
  }
  uint64_t i = 0;
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    const std::string address = "w-" + std::to_string(i);
    i += 2;
    twin.emplace(address,
                 std::make_shared<const kavo::staking::StakeEntry>(kavo::staking::StakeEntry{
                     .Amount = 1, .StartTime = 0, .Duration = 0, .Locked = true}));
    auto saved = kavo::recordfile::SaveFile(kavo::PosixFileSystem(), stakes.store.Path(), twin);
    if (!saved) state.SkipWithError(saved.error().text.c_str());
    twin.erase(address);
    saved = kavo::recordfile::SaveFile(kavo::PosixFileSystem(), stakes.store.Path(), twin);
    if (!saved) state.SkipWithError(saved.error().text.c_str());
  }
  ReportCpu(state, cpu, 2 * state.iterations());
  state.SetItemsProcessed(2 * state.iterations());
}

void BM_StakeFilePattern(benchmark::State& state) {
  Stakes stakes(state.range(0));
  // KAVO_PATTERN_FILE names another file whose bytes to write (a node's
  // staking.db, to set the node's stakes beside the write they cost).
  const char* other = std::getenv("KAVO_PATTERN_FILE");
  const std::string bytes = Read(other != nullptr ? std::string(other) : stakes.store.Path());
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    auto written = kavo::WriteFileAtomically(kavo::PosixFileSystem(), stakes.store.Path(), bytes);
    if (!written) state.SkipWithError(written.error().text.c_str());
  }
  ReportCpu(state, cpu, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// A proposal of `n` voters, loaded from its file as the node does.
struct Votes {
  explicit Votes(int64_t n)
      : dir("kavo-durable-bench-"),
        proposals(kavo::SystemClock(), kavo::StoreFile((dir.Path() / "proposals.db").string(),
                                                       kavo::PosixFileSystem())) {
    kavo::dao::ProposalStoreFile file{.proposals = {}, .nextID = 2};
    kavo::dao::ProposalRecord& p = file.proposals[1] = kavo::dao::NewProposalRecord(
        1, "bench", "", "creator", "TEXT", kTenYears, kavo::SystemClock());
    for (int64_t i = 0; i < n; ++i) p.Votes["prefill-" + std::to_string(i)] = true;
    (void)kavo::recordfile::SaveFile(kavo::PosixFileSystem(), proposals.Path(), file);
    (void)proposals.LoadFromDisk();
  }
  kavo::testing::ScratchDir dir;
  kavo::dao::ProposalStore proposals;
};

void BM_Vote(benchmark::State& state) {
  Votes votes(state.range(0));
  uint64_t n = 0;
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    // A voter's vote flips every 100 votes, so every vote changes the file.
    const uint64_t i = n++;
    auto voted = votes.proposals.VoteAndSave(1, "prefill-" + std::to_string(i % 100),
                                             (i / 100) % 2 == 1, {}, kavo::SystemClock());
    if (!voted) state.SkipWithError(voted.error().text.c_str());
  }
  ReportCpu(state, cpu, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["file_bytes"] = static_cast<double>(Read(votes.proposals.Path()).size());
}

void BM_VoteFilePattern(benchmark::State& state) {
  Votes votes(state.range(0));
  const std::string bytes = Read(votes.proposals.Path());
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) {
    auto written =
        kavo::WriteFileAtomically(kavo::PosixFileSystem(), votes.proposals.Path(), bytes);
    if (!written) state.SkipWithError(written.error().text.c_str());
  }
  ReportCpu(state, cpu, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

// One write of the store, then one of the file pattern, in turn, each
// timed: on a shared disk whose fsync times swing from second to second, the
// two see the same disk. Reports the mean time of each and the store's rate
// as a share of the pattern's.
template <class Write>
void Beside(benchmark::State& state, Write storeWrite, const std::string& path,
            const std::string& bytes) {
  using Clock = std::chrono::steady_clock;
  Clock::duration store{}, pattern{};
  uint64_t i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    storeWrite(i++);
    const auto t1 = Clock::now();
    auto written = kavo::WriteFileAtomically(kavo::PosixFileSystem(), path + ".pattern", bytes);
    if (!written) state.SkipWithError(written.error().text.c_str());
    pattern += Clock::now() - t1;
    store += t1 - t0;
  }
  const double n = static_cast<double>(state.iterations());
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / n;
  };
  state.counters["store_ms"] = ms(store);
  state.counters["pattern_ms"] = ms(pattern);
  state.counters["store_rate_share"] = ms(pattern) / ms(store);
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}

void BM_StakeBesidePattern(benchmark::State& state) {
  Stakes stakes(state.range(0));
  const std::string bytes = Read(stakes.store.Path());
  Beside(
      state,
      [&](uint64_t i) {
        // A stake, then its release: the file keeps the pattern's size.
        const std::string address = "w-" + std::to_string(i / 2);
        if (i % 2 == 0) {
          if (!stakes.store.StakeAndSave(address, 1, 0)) state.SkipWithError("stake failed");
        } else if (!stakes.store.UnstakeAndSave(address)) {
          state.SkipWithError("unstake failed");
        }
      },
      stakes.store.Path(), bytes);
}

// The save before the kept encoding, beside the same pattern.
void BM_StakePlainBesidePattern(benchmark::State& state) {
  Stakes stakes(state.range(0));
  const std::string bytes = Read(stakes.store.Path());
  std::map<std::string, std::shared_ptr<const kavo::staking::StakeEntry>> twin;
  for (const auto& [a, e] : stakes.store.Snapshot()) {
    twin.emplace_hint(twin.end(), a, std::make_shared<const kavo::staking::StakeEntry>(e));
  }
  Beside(
      state,
      [&](uint64_t i) {
        const std::string address = "w-" + std::to_string(i / 2);
        if (i % 2 == 0) {
          twin.emplace(address,
                       std::make_shared<const kavo::staking::StakeEntry>(kavo::staking::StakeEntry{
                           .Amount = 1, .StartTime = 0, .Duration = 0, .Locked = true}));
        } else {
          twin.erase(address);
        }
        if (!kavo::recordfile::SaveFile(kavo::PosixFileSystem(), stakes.store.Path(), twin)) {
          state.SkipWithError("save failed");
        }
      },
      stakes.store.Path(), bytes);
}

void BM_VoteBesidePattern(benchmark::State& state) {
  Votes votes(state.range(0));
  const std::string bytes = Read(votes.proposals.Path());
  Beside(
      state,
      [&](uint64_t i) {
        auto voted = votes.proposals.VoteAndSave(1, "prefill-" + std::to_string(i % 100),
                                                 (i / 100) % 2 == 1, {}, kavo::SystemClock());
        if (!voted) state.SkipWithError(voted.error().text.c_str());
      },
      votes.proposals.Path(), bytes);
}

BENCHMARK(BM_Stake)->Arg(10'000)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_StakePlainEncode)->Arg(10'000)->UseRealTime();
BENCHMARK(BM_StakeFilePattern)->Arg(10'000)->UseRealTime();
BENCHMARK(BM_Vote)->Arg(100'000)->UseRealTime();
BENCHMARK(BM_VoteFilePattern)->Arg(100'000)->UseRealTime();
BENCHMARK(BM_StakeBesidePattern)->Arg(10'000)->UseRealTime();
BENCHMARK(BM_StakePlainBesidePattern)->Arg(10'000)->UseRealTime();
BENCHMARK(BM_VoteBesidePattern)->Arg(100'000)->UseRealTime();

}  // namespace
