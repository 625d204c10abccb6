// What a snapshot of the cluster's files costs, against one real etcd
// member on loopback: taking and publishing it (the pause of the apply
// thread of the replica that takes it, once every threshold of batches),
// and fetching and installing it (a replica catching up). The files are a
// state file of the given size and 100 block files of 2 KiB, on disk.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "cluster/apply_journal.h"
#include "cluster/etcd_client.h"
#include "cluster/snapshot.h"
#include "cluster/testing/etcd_cluster.h"
#include "platform/files/files.h"
#include "platform/files/testing/scratch_dir.h"

namespace kavo::cluster {
namespace {

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

bool IsBlock(std::string_view name) { return name.starts_with("block_"); }

struct Replica {
  Replica(EtcdClient& client, const std::string& id)
      : dataFiles{JoinPath(dir.Path().string(), "state.gob"),
                  JoinPath(dir.Path().string(), "staking.db")},
        journal(PosixFileSystem(), dir.Path().string(), dataFiles, blocks(), IsBlock),
        snapshots(client, PosixFileSystem(), journal,
                  {.clusterName = "bench",
                   .replicaId = id,
                   .dataFiles = dataFiles,
                   .blockDir = blocks(),
                   .isBlockFile = IsBlock,
                   .every = 0}) {
    (void)PosixFileSystem().MakeDir(blocks());
  }
  std::string blocks() const { return JoinPath(dir.Path().string(), "blocks"); }

  kavo::testing::ScratchDir dir{"kavo-snapshot-bench-"};
  std::vector<std::string> dataFiles;
  ApplyJournal journal;
  Snapshots snapshots;
};

void BM_SnapshotPublishAndFetchInstall(benchmark::State& state) {
  if (std::string missing = testing::EtcdMissing(); !missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  testing::EtcdCluster etcd(1);
  if (!etcd.Ok()) {
    state.SkipWithError("etcd did not start");
    return;
  }
  EtcdClient client({.endpoints = *ParseEndpoints(etcd.ClientUrls()),
                     .requestTimeout = std::chrono::milliseconds(5000)});
  Replica source(client, "r1");
  const size_t stateBytes = static_cast<size_t>(state.range(0)) << 10;
  (void)WriteFileAtomically(PosixFileSystem(), source.dataFiles[0], Bytes(stateBytes, 1));
  (void)WriteFileAtomically(PosixFileSystem(), source.dataFiles[1], Bytes(4096, 2));
  for (int b = 1; b <= 100; ++b) {
    (void)WriteFileAtomically(PosixFileSystem(),
                              JoinPath(source.blocks(), "block_" + std::to_string(b) + ".gob"),
                              Bytes(2048, 10 + b));
  }
  const bool install = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new revision for each snapshot to stand at.
    auto head = client.Put({.key = "/bench/log/r1/x", .value = "b", .lease = 0});
    Replica target(client, "r2");
    state.ResumeTiming();
    if (!install) {
      auto done = source.snapshots.SnapshotAndCompact(*head);
      if (!done || !*done) state.SkipWithError("publish failed");
      continue;
    }
    state.PauseTiming();
    auto done = source.snapshots.SnapshotAndCompact(*head);
    state.ResumeTiming();
    if (!done || !*done) state.SkipWithError("publish failed");
    auto read = target.snapshots.Read();
    auto image = target.snapshots.Fetch(*read->newest, read->revision);
    if (!image || !target.snapshots.Install(*image)) state.SkipWithError("install failed");
  }
  state.counters["image_MiB"] = static_cast<double>(stateBytes + 4096 + 100 * 2048) / (1 << 20);
}
// Args: the state file's KiB, then 0 = take and publish, 1 = fetch and install.
BENCHMARK(BM_SnapshotPublishAndFetchInstall)
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({16 * 1024, 0})
    ->Args({16 * 1024, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->UseRealTime();

}  // namespace
}  // namespace kavo::cluster
