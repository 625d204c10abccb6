// An account's history against the number of block files: answered from the
// history index (what the route does) and by a walk over every block as the
// route did before (list, stat each file, filter), for an address with no
// match and for one with a match in every block. The index's cost should not
// grow with the files for the first and grow with the answer for the second;
// and readers on several threads at once should not wait for each other.

#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/testing/scratch_dir.h"
#include "recordfile/recordfile.h"
#include "storage/block_store.h"
#include "transactions/block.h"

namespace {

using kavo::storage::BlockStore;
using kavo::transactions::Transaction;

// A directory of `files` blocks, written once per size for the whole run:
// five transactions each, one of them from "every".
const std::string& Directory(int files) {
  static std::map<int, std::unique_ptr<kavo::testing::ScratchDir>> dirs;
  auto& dir = dirs[files];
  if (!dir) {
    dir = std::make_unique<kavo::testing::ScratchDir>("kavo-history-bench-");
    uint64_t nonce = 0;
    for (int b = 1; b <= files; ++b) {
      std::vector<std::shared_ptr<const Transaction>> txs;
      for (int t = 0; t < 4; ++t) {
        txs.push_back(std::make_shared<const Transaction>(
            Transaction{"TRANSFER", "alice", "bob", 1, ++nonce, 0, ""}));
      }
      txs.push_back(std::make_shared<const Transaction>(
          Transaction{"TRANSFER", "every", "bob", 1, ++nonce, 0, ""}));
      auto bytes = kavo::recordfile::Encode(*kavo::transactions::CreateBlock("prev", txs, b));
      std::ofstream((dir->Path() / ("block_" + std::to_string(b) + ".gob")).string(),
                    std::ios::binary)
          << *bytes;
    }
  }
  static std::map<int, std::string> paths;
  return paths[files] = dir->Path().string();
}

// Long after every file was written, so the walk keeps what it decoded, as
// a node does for settled files.
const kavo::FakeClock& Later() {
  static kavo::FakeClock later(kavo::SystemClock().NowUnixSeconds() + 3600);
  return later;
}

void Index(benchmark::State& state, const char* address) {
  BlockStore store(Directory(static_cast<int>(state.range(0))), kavo::PosixFileSystem(), Later());
  size_t found = store.History().Of(address).size();  // builds the index
  for (auto _ : state) benchmark::DoNotOptimize(store.History().Of(address));
  state.counters["matches"] = static_cast<double>(found);
}

void Walk(benchmark::State& state, const char* address) {
  BlockStore store(Directory(static_cast<int>(state.range(0))), kavo::PosixFileSystem(), Later());
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const auto& block : store.LoadAll()) {
      for (const auto& tx : block->Txns) {
        if (tx->From == address || tx->To == address) ++found;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
}

// Several threads asking at once, as the API's I/O threads do, over 10
// files: the read path should let them run side by side.
void Readers(benchmark::State& state, const char* address) {
  static const BlockStore store(Directory(10), kavo::PosixFileSystem(), Later());
  size_t found = store.History().Of(address).size();
  for (auto _ : state) benchmark::DoNotOptimize(store.History().Of(address));
  state.counters["matches"] = static_cast<double>(found);
}

void BM_HistoryIndexNoMatch(benchmark::State& state) { Index(state, "nobody"); }
void BM_HistoryReadersNoMatch(benchmark::State& state) { Readers(state, "nobody"); }
void BM_HistoryReadersMatchPerBlock(benchmark::State& state) { Readers(state, "every"); }
void BM_HistoryIndexMatchPerBlock(benchmark::State& state) { Index(state, "every"); }
void BM_HistoryWalkNoMatch(benchmark::State& state) { Walk(state, "nobody"); }

BENCHMARK(BM_HistoryIndexNoMatch)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_HistoryReadersNoMatch)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HistoryReadersMatchPerBlock)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_HistoryIndexMatchPerBlock)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryWalkNoMatch)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
