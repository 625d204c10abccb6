// A transaction lookup that misses the mempool and searches the stored
// blocks, over 100 block files of 10 transactions each: with every file's
// block kept (files long settled) and with every file read and decoded
// afresh (a clock at which every file looks just written), as each lookup
// did before blocks were kept.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/clock.h"
#include "platform/files/testing/scratch_dir.h"
#include "storage/block_store.h"
#include "transactions/block.h"

namespace {

using kavo::storage::BlockStore;
using kavo::transactions::Transaction;

constexpr int kBlocks = 100;
constexpr int kPerBlock = 10;

std::shared_ptr<const Transaction> Numbered(int i) {
  return std::make_shared<const Transaction>(
      Transaction{"TRANSFER", "alice", "bob", 1, static_cast<uint64_t>(i), 0, ""});
}

// The directory, written once for the whole run.
const std::string& Directory() {
  static kavo::testing::ScratchDir scratch("kavo-block-bench-");
  static const std::string dir = [] {
    BlockStore writer(scratch.Path().string(), kavo::PosixFileSystem());
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<std::shared_ptr<const Transaction>> txs;
      for (int t = 0; t < kPerBlock; ++t) txs.push_back(Numbered(b * kPerBlock + t));
      (void)writer.SaveBlock(*kavo::transactions::CreateBlock("prev", txs, b + 1));
    }
    return scratch.Path().string();
  }();
  return dir;
}

void Search(benchmark::State& state, const kavo::Clock& clock) {
  BlockStore store(Directory(), kavo::PosixFileSystem(), clock);
  // Not stored: every lookup walks all files.
  const auto missing = Numbered(-1)->Digest();
  for (auto _ : state) benchmark::DoNotOptimize(store.FindTransaction(missing));
  state.counters["kept_files"] = static_cast<double>(store.KeptFiles());
}

void BM_FindTransactionMissKept(benchmark::State& state) {
  kavo::FakeClock later(kavo::SystemClock().NowUnixSeconds() + 3600);
  Search(state, later);
}

void BM_FindTransactionMissReadAfresh(benchmark::State& state) {
  kavo::FakeClock epoch(0);
  Search(state, epoch);
}

BENCHMARK(BM_FindTransactionMissKept)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindTransactionMissReadAfresh)->Unit(benchmark::kMicrosecond);

}  // namespace
