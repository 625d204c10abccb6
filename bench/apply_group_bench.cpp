// What the cluster's apply costs on this machine's disk, through the
// operating system's file system, with `stakes` stakes stored:
//   - BM_OneGroup: `entries` new stakes applied as one group (ApplyRevisions
//     over one revision: the stakes file kept by rename, one save of it, the
//     index);
//   - BM_EntryByEntry: the same entries, each its own group, so each pays
//     its own save and journal records, as every entry did before the
//     apply grouped them;
//   - BM_JournalAlone: the journal's own records alone (Begin, which writes
//     nothing, and Commit's index);
//   - BM_IntentCopied: an intent that copies the bytes of every data file
//     and hashes them, then the index: the cost of the journal's earlier
//     form, for the same files.
// Each iteration stakes new addresses, so the stakes file grows by
// `entries` per iteration from `stakes`.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cluster/apply_journal.h"
#include "cluster/etcd_log.h"
#include "dao/proposal_store.h"
#include "ledger/applier.h"
#include "ledger/encoding.h"
#include "platform/base/clock.h"
#include "platform/crypto/sha256.h"
#include "platform/files/files.h"
#include "platform/files/testing/scratch_dir.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace {

using kavo::StoreFile;

struct Replica {
  explicit Replica(int64_t n)
      : data(dir / "data"),
        blockDir(dir / "blocks"),
        journal(kavo::PosixFileSystem(), data, Files(data), blockDir,
                kavo::storage::IsSavedBlockName) {
    (void)kavo::PosixFileSystem().MakeDir(data);
    (void)kavo::PosixFileSystem().MakeDir(blockDir);
    for (int64_t i = 0; i < n; ++i) (void)stakes.Stake("addr-" + std::to_string(i), 100, 0, 0);
    (void)stakes.SaveNow();
    (void)balances.SaveToDisk();
  }

  static std::vector<std::string> Files(const std::string& data) {
    return {kavo::JoinPath(data, "state.gob"), kavo::JoinPath(data, "staking.db"),
            kavo::JoinPath(data, "proposals.db")};
  }

  // A revision holding `entries` stakes of addresses never used before.
  kavo::cluster::KeyValue Revision(int64_t entries) {
    std::vector<std::string> encoded;
    for (int64_t i = 0; i < entries; ++i) {
      kavo::ledger::Entry e = kavo::ledger::MakeEntry(
          kavo::ledger::Stake{"new-" + std::to_string(next++), 100, 3600}, kavo::SystemClock());
      e.replica = "r1";
      encoded.push_back(kavo::ledger::EncodeEntry(e));
    }
    kavo::cluster::KeyValue kv;
    kv.value = kavo::cluster::EncodeBatch(encoded);
    kv.modRevision = ++revision;
    return kv;
  }

  bool Apply(std::span<const kavo::cluster::KeyValue> revisions) {
    return kavo::cluster::ApplyRevisions(journal, applier, revisions, "r1", [] { return false; })
        .has_value();
  }

  kavo::testing::ScratchDir dir{"kavo-apply-bench-"};
  const std::string data;
  const std::string blockDir;
  kavo::cluster::ApplyJournal journal;
  kavo::transactions::Mempool mempool;
  kavo::staking::StakingStore stakes{
      kavo::SystemClock(), StoreFile(kavo::JoinPath(data, "staking.db"), journal.Files())};
  kavo::dao::ProposalStore proposals{
      kavo::SystemClock(), StoreFile(kavo::JoinPath(data, "proposals.db"), journal.Files())};
  kavo::storage::BlockStore blocks{blockDir, journal.Files()};
  kavo::state::State balances{stakes,
                              StoreFile(kavo::JoinPath(data, "state.gob"), journal.Files())};
  kavo::ledger::Applier applier{kavo::ledger::ApplierParts{.mempool = mempool,
                                                           .stakes = stakes,
                                                           .proposals = proposals,
                                                           .balances = balances,
                                                           .blocks = blocks}};
  int64_t next = 0;
  int64_t revision = 0;
};

void BM_OneGroup(benchmark::State& state) {
  Replica replica(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<kavo::cluster::KeyValue> group = {replica.Revision(state.range(1))};
    state.ResumeTiming();
    if (!replica.Apply(group)) state.SkipWithError("apply failed");
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_EntryByEntry(benchmark::State& state) {
  Replica replica(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<kavo::cluster::KeyValue> revisions;
    for (int64_t i = 0; i < state.range(1); ++i) revisions.push_back(replica.Revision(1));
    state.ResumeTiming();
    for (const auto& kv : revisions) {
      if (!replica.Apply(std::span(&kv, 1))) state.SkipWithError("apply failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_JournalAlone(benchmark::State& state) {
  Replica replica(state.range(0));
  for (auto _ : state) {
    ++replica.revision;
    if (!replica.journal.Begin(replica.revision) || !replica.journal.Commit(replica.revision)) {
      state.SkipWithError("journal failed");
    }
  }
}

void BM_IntentCopied(benchmark::State& state) {
  Replica replica(state.range(0));
  const std::string intent = kavo::JoinPath(replica.data, "copied.intent");
  const std::string index = kavo::JoinPath(replica.data, "copied.index");
  for (auto _ : state) {
    std::string out;
    for (const std::string& path : Replica::Files(replica.data)) {
      auto bytes = kavo::ReadFileIfExists(kavo::PosixFileSystem(), path);
      if (bytes && bytes->has_value()) out += **bytes;
    }
    const kavo::Sha256Digest digest = kavo::Sha256Of(out);
    out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    if (!kavo::WriteFileAtomically(kavo::PosixFileSystem(), intent, out) ||
        !kavo::WriteFileAtomically(kavo::PosixFileSystem(), index, "1\n")) {
      state.SkipWithError("write failed");
    }
  }
}

BENCHMARK(BM_OneGroup)->Args({1'000, 16})->Args({100'000, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryByEntry)->Args({1'000, 16})->Args({100'000, 16})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalAlone)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntentCopied)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
