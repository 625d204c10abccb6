// The log compacted behind snapshots, with replicas of the stores in one
// process over a real etcd member: the log stays bounded while writes go
// on, a replica that starts empty installs the snapshot into its empty
// stores and ends with the same files and state, and one that had applied
// part of the log and finds the rest deleted installs it while it runs,
// its stores replacing what they held (a stake released meanwhile is gone).
// Without a reload such a replica applies nothing more (it would skip
// batches) until a start installs the snapshot under its stores.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>

#include "cluster/etcd_log.h"
#include "cluster/snapshot.h"
#include "cluster/testing/etcd_cluster.h"
#include "dao/proposal_store.h"
#include "ledger/encoding.h"
#include "platform/base/clock.h"
#include "platform/base/data_file_names.h"
#include "platform/files/files.h"
#include "platform/files/testing/scratch_dir.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/mempool.h"

namespace kavo::cluster {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kEvery = 5;

std::vector<std::string> DataFiles(const std::string& dir) {
  return {JoinPath(dir, kBalancesFile), JoinPath(dir, kStakesFile), JoinPath(dir, kProposalsFile)};
}

// One replica over the files in `dir`; destroying it is a stop. With
// `installAtStart` it installs a newer snapshot before its stores load, as
// a node's start does; without `reloads` it cannot load one while it runs.
struct Replica {
  Replica(const std::string& id, const std::string& urls, const std::string& dir,
          bool installAtStart, bool canReload = true)
      : dir(dir),
        blocks(JoinPath(dir, "blocks"), PosixFileSystem()),
        stakes(SystemClock(), StoreFile(JoinPath(dir, kStakesFile), PosixFileSystem())),
        proposals(SystemClock(), StoreFile(JoinPath(dir, kProposalsFile), PosixFileSystem())),
        balances(stakes, StoreFile(JoinPath(dir, kBalancesFile), PosixFileSystem())),
        applier({.mempool = mempool,
                 .stakes = stakes,
                 .proposals = proposals,
                 .balances = balances,
                 .blocks = blocks},
                ledger::ApplierOptions{}),
        journal(PosixFileSystem(), dir, DataFiles(dir), JoinPath(dir, "blocks"),
                storage::IsSavedBlockName),
        client({.endpoints = *ParseEndpoints(urls), .requestTimeout = milliseconds(1000)}),
        snapshots(client, PosixFileSystem(), journal,
                  {.clusterName = "kavo",
                   .replicaId = id,
                   .dataFiles = DataFiles(dir),
                   .blockDir = JoinPath(dir, "blocks"),
                   .isBlockFile = storage::IsSavedBlockName,
                   .every = kEvery,
                   .chunkBytes = 256}) {
    auto applied = journal.Recover();
    EXPECT_TRUE(applied) << applied.error().text;
    if (installAtStart) applied = InstallNewerSnapshot(snapshots, applied.value_or(0));
    EXPECT_TRUE(Load());
    EtcdLog::Options options;
    options.replicaId = id;
    options.submitWait = milliseconds(4000);
    options.snapshots = &snapshots;
    if (canReload) {
      options.reload = [this] {
        ++reloads;
        return Replace();
      };
    }
    log = std::make_unique<EtcdLog>(client, applier, journal, options);
    log->Start(applied.value_or(0));
  }

  Status Load() {
    if (Status loaded = stakes.LoadFromDisk(); !loaded) return loaded;
    (void)balances.LoadFromDisk();
    return proposals.LoadFromDisk();
  }

  // What the node does after an install under stores that hold a state.
  Status Replace() {
    if (Status loaded = stakes.ReplaceFromDisk(); !loaded) return loaded;
    if (Status loaded = balances.ReplaceFromDisk(); !loaded) return loaded;
    return proposals.ReplaceFromDisk();
  }

  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const std::string& path : DataFiles(dir)) {
      out[path.substr(dir.size())] = ReadFileIfExists(PosixFileSystem(), path)->value_or("");
    }
    return out;
  }

  std::string dir;
  storage::BlockStore blocks;
  transactions::Mempool mempool;
  staking::StakingStore stakes;
  dao::ProposalStore proposals;
  state::State balances;
  ledger::Applier applier;
  ApplyJournal journal;
  EtcdClient client;
  Snapshots snapshots;
  std::atomic<int> reloads{0};
  std::unique_ptr<EtcdLog> log;
};

ledger::Entry Genesis() {
  ledger::Genesis g;
  g.balances = {{"alice", 1000}};
  g.stakes = {
      {"alice", staking::StakeEntry{
                    .Amount = 300, .StartTime = 1'700'000'000, .Duration = 0, .Locked = true}}};
  return ledger::MakeEntry(g, SystemClock());
}

ledger::Entry Propose(int i) {
  return ledger::MakeEntry(ledger::CreateProposal{.title = "p" + std::to_string(i),
                                                  .content = "c",
                                                  .creator = "alice",
                                                  .type = dao::ProposalType{},
                                                  .duration = 3600},
                           SystemClock());
}

template <class Predicate>
bool Eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

int64_t LogKeys(EtcdClient& client) {
  RangeRequest r;
  r.key = "/kavo/log/";
  r.rangeEnd = PrefixEnd(r.key);
  r.countOnly = true;
  return client.Range(r).value_or(RangeResult{}).count;
}

class SnapshotLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::EtcdMissing(); !missing.empty()) GTEST_SKIP() << missing;
  }
  std::string Dir(int i) { return dirs_[i] / ""; }
  kavo::testing::ScratchDir dirs_[4];
};

TEST_F(SnapshotLogTest, ReplicasBehindTheCompactionCatchUpFromTheSnapshot) {
  testing::EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.Ok());
  auto first = std::make_unique<Replica>("r0", etcd.ClientUrls(), Dir(0), true);
  ASSERT_TRUE(first->log->SeedGenesis(Genesis()));
  // Two replicas that reach etcd through one member only, and lose it once
  // they have applied the start of the log; the second cannot reload its
  // stores while it runs.
  auto behind = std::make_unique<Replica>("r2", etcd.ClientUrl(2), Dir(2), true);
  auto stuck = std::make_unique<Replica>("r3", etcd.ClientUrl(2), Dir(3), true, false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(first->log->Submit(Propose(i)).answer);
  ASSERT_TRUE(Eventually([&] {
    return behind->log->CaughtUp() && stuck->log->CaughtUp() &&
           behind->log->AppliedIndex() >= first->log->AppliedIndex() &&
           stuck->log->AppliedIndex() >= first->log->AppliedIndex();
  }));
  ASSERT_TRUE(behind->stakes.GetStakeInfo("alice"));
  const int64_t stoppedAt = stuck->log->AppliedIndex();
  etcd.Kill(2);

  // Released while they are away: the image has no stake of alice's.
  ASSERT_TRUE(
      first->log->Submit(ledger::MakeEntry(ledger::Unstake{.address = "alice"}, SystemClock()))
          .answer);
  constexpr int kWrites = 40;
  for (int i = 3; i < kWrites; ++i) {
    ledger::Outcome o = first->log->Submit(Propose(i));
    ASSERT_TRUE(o.answer) << o.answer.error().text;
  }
  auto state = first->snapshots.Read();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->newest);
  EXPECT_GT(state->floor, stoppedAt);
  EXPECT_LE(LogKeys(first->client), 2 * kEvery + 1);

  // Started empty: the snapshot goes into its empty stores while it runs.
  auto empty = std::make_unique<Replica>("r1", etcd.ClientUrls(), Dir(1), false);
  ASSERT_TRUE(Eventually([&] {
    return empty->log->CaughtUp() && empty->log->AppliedIndex() == first->log->AppliedIndex();
  }));
  EXPECT_EQ(empty->reloads.load(), 1);
  EXPECT_EQ(empty->Files(), first->Files());
  EXPECT_EQ(empty->proposals.CountByState().open, static_cast<size_t>(kWrites));
  // And it applies what comes after, on top of it.
  ASSERT_TRUE(empty->log->Submit(Propose(kWrites)).answer);
  ASSERT_TRUE(Eventually([&] { return first->log->AppliedIndex() == empty->log->AppliedIndex(); }));
  EXPECT_EQ(empty->Files(), first->Files());
  EXPECT_EQ(first->proposals.CountByState().open, static_cast<size_t>(kWrites + 1));

  // Their member back, the lagging replicas find the log past them
  // deleted. The one with a reload installs the snapshot as it runs, its
  // stores holding the image's state and nothing of what they held.
  etcd.Restart(2);
  ASSERT_TRUE(etcd.WaitHealthy(2));
  ASSERT_TRUE(Eventually([&] {
    return behind->log->CaughtUp() && behind->log->AppliedIndex() == first->log->AppliedIndex();
  }));
  EXPECT_EQ(behind->reloads.load(), 1);
  EXPECT_EQ(behind->Files(), first->Files());
  EXPECT_EQ(behind->stakes.GetStakeInfo("alice"), nullptr);
  EXPECT_EQ(behind->stakes.Snapshot(), first->stakes.Snapshot());
  EXPECT_EQ(behind->balances.Balances(), first->balances.Balances());
  EXPECT_EQ(behind->proposals.CountByState().open, static_cast<size_t>(kWrites + 1));
  ASSERT_TRUE(behind->log->Submit(Propose(kWrites + 1)).answer);
  ASSERT_TRUE(
      Eventually([&] { return first->log->AppliedIndex() == behind->log->AppliedIndex(); }));
  EXPECT_EQ(behind->Files(), first->Files());

  // The one without applies nothing (it would skip batches) and says it is
  // not ready; its next start installs the snapshot before the stores load.
  EXPECT_TRUE(Eventually([&] { return !stuck->log->CaughtUp(); }));
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(stuck->log->AppliedIndex(), stoppedAt);
  stuck.reset();
  stuck = std::make_unique<Replica>("r3", etcd.ClientUrls(), Dir(3), true, false);
  ASSERT_TRUE(Eventually([&] {
    return stuck->log->CaughtUp() && stuck->log->AppliedIndex() == first->log->AppliedIndex();
  }));
  EXPECT_EQ(stuck->Files(), first->Files());
  EXPECT_EQ(stuck->proposals.CountByState().open, static_cast<size_t>(kWrites + 2));
}

}  // namespace
}  // namespace kavo::cluster
