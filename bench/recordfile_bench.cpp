// Record file encoding throughput on the two largest files the node writes:
// a block of 10,000 transactions and a stake map of 100,000 entries.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "recordfile/recordfile.h"
#include "recordfile/test_records.h"

namespace {

using namespace kavo::recordfile;
using namespace kavo::recordfile::test_records;

TestBlock BigBlock() {
  TestBlock block;
  block.Index = 42;
  block.PrevHash = std::string(64, 'e');
  block.Timestamp = 1700000000;
  block.Nonce = 7;
  block.Hash = std::string(64, 'f');
  for (int i = 0; i < 10000; ++i) {
    block.Txns.push_back(std::make_shared<TestTransaction>(
        TestTransaction{"TRANSFER", "addr-" + std::to_string(i), "addr-" + std::to_string(i + 1),
                        1.5 * i, static_cast<uint64_t>(i), 21000, std::string(128, 's')}));
  }
  return block;
}

Stakes BigStakes() {
  Stakes stakes;
  for (int i = 0; i < 100000; ++i) {
    stakes.emplace("validator-" + std::to_string(i),
                   std::make_shared<TestStakeEntry>(TestStakeEntry{
                       100u + static_cast<uint64_t>(i), 1700000000 + i, 3600, i % 2 == 0}));
  }
  return stakes;
}

template <class T>
std::string MustEncode(const T& value) {
  auto bytes = Encode(value);
  if (!bytes) std::abort();
  return *bytes;
}

void BM_EncodeBlock10k(benchmark::State& state) {
  TestBlock block = BigBlock();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = MustEncode(block);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeBlock10k)->Unit(benchmark::kMillisecond);

void BM_DecodeBlock10k(benchmark::State& state) {
  std::string bytes = MustEncode(BigBlock());
  for (auto _ : state) {
    TestBlock block;
    if (!Decode(bytes, block)) std::abort();
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBlock10k)->Unit(benchmark::kMillisecond);

void BM_EncodeStakes100k(benchmark::State& state) {
  Stakes stakes = BigStakes();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = MustEncode(stakes);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeStakes100k)->Unit(benchmark::kMillisecond);

void BM_DecodeStakes100k(benchmark::State& state) {
  std::string bytes = MustEncode(BigStakes());
  for (auto _ : state) {
    Stakes stakes;
    if (!Decode(bytes, stakes)) std::abort();
    benchmark::DoNotOptimize(stakes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeStakes100k)->Unit(benchmark::kMillisecond);

// Reference points for the two above, no encoding involved: walking the
// same map and reading every entry, and building and dropping a map of the
// same entries from keys and values already at hand (one node and one
// record allocation per entry). Encoding cannot beat the first, nor
// decoding, which also builds its map, the second by much.
void BM_WalkStakes100k(benchmark::State& state) {
  Stakes stakes = BigStakes();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& [address, entry] : stakes) sum += address.size() + entry->Amount;
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_WalkStakes100k)->Unit(benchmark::kMillisecond);

void BM_BuildStakes100k(benchmark::State& state) {
  Stakes source = BigStakes();
  std::vector<std::pair<std::string, TestStakeEntry>> entries;
  for (const auto& [address, entry] : source) entries.emplace_back(address, *entry);
  for (auto _ : state) {
    Stakes stakes;
    for (const auto& [address, entry] : entries) {
      stakes.emplace_hint(stakes.end(), address, std::make_shared<const TestStakeEntry>(entry));
    }
    benchmark::DoNotOptimize(stakes);
  }
}
BENCHMARK(BM_BuildStakes100k)->Unit(benchmark::kMillisecond);

}  // namespace
