// Replicas of the ledger in one process, each with its own stores and files
// in a directory of its own, sharing one log in real etcd members on
// loopback. What these catch: an entry applied twice or lost (the proposal
// ids and counts), replicas that apply in different orders (their files'
// bytes differ), a restart that applies again what it had applied (the
// journal), a write answered as done while etcd has no quorum.

#include "cluster/etcd_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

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

// One replica's parts, over the files in `dir`; destroying it is a stop,
// building it again on the same directory a restart.
struct Replica {
  Replica(const std::string& id, const std::string& urls, const std::string& dir)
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
                ledger::ApplierOptions{.finalizedHeight = std::nullopt,
                                       .onTransactionAccepted = {},
                                       .onBlockSaved = {},
                                       .onMessage = {}}),
        journal(PosixFileSystem(), dir, DataFiles(dir), JoinPath(dir, "blocks"),
                storage::IsSavedBlockName),
        client({.endpoints = *ParseEndpoints(urls), .requestTimeout = milliseconds(1000)}) {
    auto applied = journal.Recover();
    EXPECT_TRUE(applied) << applied.error().text;
    EXPECT_TRUE(stakes.LoadFromDisk());
    (void)balances.LoadFromDisk();
    EXPECT_TRUE(proposals.LoadFromDisk());
    EtcdLog::Options options;
    options.replicaId = id;
    options.submitWait = milliseconds(4000);
    log = std::make_unique<EtcdLog>(client, applier, journal, options);
    log->Start(applied.value_or(0));
  }

  static std::vector<std::string> DataFiles(const std::string& dir) {
    return {JoinPath(dir, kBalancesFile), JoinPath(dir, kStakesFile),
            JoinPath(dir, kProposalsFile)};
  }

  // Every data file's bytes ("" for a missing one).
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (std::string_view name : {kBalancesFile, kStakesFile, kProposalsFile}) {
      out[std::string(name)] =
          ReadFileIfExists(PosixFileSystem(), JoinPath(dir, name))->value_or("");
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
  std::unique_ptr<EtcdLog> log;
};

ledger::Entry Genesis() {
  ledger::Genesis g;
  g.balances = {{"alice", 1000}, {"bob", 500}};
  g.stakes = {
      {"alice", staking::StakeEntry{
                    .Amount = 300, .StartTime = 1'700'000'000, .Duration = 3600, .Locked = true}}};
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

ledger::Entry StakeOf(const std::string& address) {
  return ledger::MakeEntry(ledger::Stake{.address = address, .amount = 150, .durationSeconds = 0},
                           SystemClock());
}

ledger::Entry UnstakeOf(const std::string& address) {
  return ledger::MakeEntry(ledger::Unstake{.address = address}, SystemClock());
}

// Waits (at most 20 s) until every replica has applied the newest batch any
// of them has seen.
bool Quiesce(const std::vector<std::unique_ptr<Replica>>& replicas) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int64_t head = 0;
    for (const auto& r : replicas) head = std::max(head, r->log->LogIndex());
    bool all = head > 0;
    for (const auto& r : replicas) all = all && r->log->AppliedIndex() >= head;
    if (all) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

class EtcdLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::EtcdMissing(); !missing.empty()) GTEST_SKIP() << missing;
  }
  std::string Dir(int i) { return dirs_[i] / ""; }
  kavo::testing::ScratchDir dirs_[3];
};

TEST_F(EtcdLogTest, ConcurrentWritesThroughEveryReplicaGiveTheSameFilesAndNoEntryTwice) {
  testing::EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.Ok());
  std::vector<std::unique_ptr<Replica>> replicas;
  for (int i = 0; i < 3; ++i) {
    replicas.push_back(
        std::make_unique<Replica>("r" + std::to_string(i), etcd.ClientUrls(), Dir(i)));
  }
  // Before the genesis no write takes a place in the log.
  ledger::Outcome early = replicas[0]->log->Submit(Propose(0));
  ASSERT_FALSE(early.answer);
  EXPECT_EQ(early.answer.error().kind, ErrorKind::kExhausted);

  // Three replicas seeding at once put one genesis.
  std::atomic<int> seeded{0};
  {
    std::vector<std::jthread> seeders;
    for (auto& r : replicas) {
      seeders.emplace_back([&r, &seeded] {
        auto put = r->log->SeedGenesis(Genesis());
        ASSERT_TRUE(put) << put.error().text;
        if (*put) ++seeded;
      });
    }
  }
  EXPECT_EQ(seeded.load(), 1);

  constexpr int kClients = 12;
  constexpr int kWritesEach = 15;
  std::mutex mu;
  std::set<uint64_t> proposalIds;
  int acknowledged = 0;
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 random(static_cast<unsigned>(c));
        const std::string address = "addr-" + std::to_string(c);
        for (int i = 0; i < kWritesEach; ++i) {
          Replica& r = *replicas[random() % replicas.size()];
          // Stake, unstake and create in turn: the stake rules depend on
          // the order, the proposal ids on every create being applied once.
          ledger::Entry e = i % 3 == 0   ? StakeOf(address)
                            : i % 3 == 1 ? UnstakeOf(address)
                                         : Propose(c * 100 + i);
          ledger::Outcome o = r.log->Submit(std::move(e));
          ASSERT_TRUE(o.answer) << o.answer.error().text;
          if (auto* p = std::get_if<ledger::ProposalAnswer>(&*o.answer)) {
            std::lock_guard lock(mu);
            EXPECT_TRUE(proposalIds.insert(p->proposal->ID()).second) << p->proposal->ID();
            ++acknowledged;
          }
        }
      });
    }
  }
  ASSERT_TRUE(Quiesce(replicas));
  for (auto& r : replicas) {
    const dao::ProposalStore::StateCounts counts = r->proposals.CountByState();
    EXPECT_EQ(counts.open + counts.closed, static_cast<size_t>(acknowledged)) << r->dir;
  }
  EXPECT_EQ(acknowledged, kClients * (kWritesEach / 3));
  const auto files = replicas[0]->Files();
  EXPECT_FALSE(files.at(std::string(kStakesFile)).empty());
  for (size_t i = 1; i < replicas.size(); ++i) EXPECT_EQ(replicas[i]->Files(), files) << i;
  // Every replica knows the genesis stake, and none took it twice.
  for (auto& r : replicas) EXPECT_EQ(r->stakes.GetStakeInfo("alice")->Amount, 300u);
}

TEST_F(EtcdLogTest, ARestartedReplicaResumesAfterItsIndexAndAnEmptyOneCatchesUp) {
  testing::EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.Ok());
  std::vector<std::unique_ptr<Replica>> replicas;
  replicas.push_back(std::make_unique<Replica>("r0", etcd.ClientUrls(), Dir(0)));
  replicas.push_back(std::make_unique<Replica>("r1", etcd.ClientUrls(), Dir(1)));
  ASSERT_TRUE(replicas[0]->log->SeedGenesis(Genesis()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(replicas[i % 2]->log->Submit(Propose(i)).answer);
  ASSERT_TRUE(Quiesce(replicas));

  // r1 stops; writes go on without it; it comes back on its own files.
  replicas[1].reset();
  for (int i = 5; i < 10; ++i) ASSERT_TRUE(replicas[0]->log->Submit(Propose(i)).answer);
  replicas[1] = std::make_unique<Replica>("r1", etcd.ClientUrls(), Dir(1));
  // A third replica that has never seen the log starts from nothing.
  replicas.push_back(std::make_unique<Replica>("r2", etcd.ClientUrls(), Dir(2)));
  ASSERT_TRUE(Quiesce(replicas));
  for (auto& r : replicas) {
    EXPECT_EQ(r->proposals.CountByState().open, 10u) << r->dir;
    EXPECT_TRUE(r->log->CaughtUp());
  }
  EXPECT_EQ(replicas[1]->Files(), replicas[0]->Files());
  EXPECT_EQ(replicas[2]->Files(), replicas[0]->Files());
}

TEST_F(EtcdLogTest, AReplicaStartingBehindEtcdsCompactionCatchesUpFromTheLogsKeys) {
  testing::EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.Ok());
  std::vector<std::unique_ptr<Replica>> replicas;
  replicas.push_back(std::make_unique<Replica>("r0", etcd.ClientUrls(), Dir(0)));
  ASSERT_TRUE(replicas[0]->log->SeedGenesis(Genesis()));
  // More batches than one page of the catch-up read.
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(replicas[0]->log->Submit(Propose(i)).answer);
  ASSERT_TRUE(Quiesce(replicas));
  ASSERT_TRUE(replicas[0]->client.Compact(replicas[0]->log->LogIndex()));
  replicas.push_back(std::make_unique<Replica>("r1", etcd.ClientUrls(), Dir(1)));
  ASSERT_TRUE(Quiesce(replicas));
  // And it keeps following the log after the catch-up.
  ASSERT_TRUE(replicas[0]->log->Submit(Propose(70)).answer);
  ASSERT_TRUE(Quiesce(replicas));
  EXPECT_EQ(replicas[1]->proposals.CountByState().open, 71u);
  EXPECT_EQ(replicas[1]->Files(), replicas[0]->Files());
}

TEST_F(EtcdLogTest, WithoutAQuorumAWriteIsRefusedAsUnavailableAndLaterAppliedAtMostOnce) {
  testing::EtcdCluster etcd(3);
  ASSERT_TRUE(etcd.Ok());
  std::vector<std::unique_ptr<Replica>> replicas;
  replicas.push_back(std::make_unique<Replica>("r0", etcd.ClientUrls(), Dir(0)));
  ASSERT_TRUE(replicas[0]->log->SeedGenesis(Genesis()));
  ASSERT_TRUE(replicas[0]->log->Submit(Propose(1)).answer);
  etcd.Kill(0);
  etcd.Kill(1);
  ledger::Outcome lost = replicas[0]->log->Submit(Propose(2));
  ASSERT_FALSE(lost.answer);
  EXPECT_EQ(lost.answer.error().kind, ErrorKind::kExhausted);
  EXPECT_TRUE(lost.answer.error().text.starts_with("cluster indisponível: "))
      << lost.answer.error().text;
  etcd.Restart(0);
  etcd.Restart(1);
  ASSERT_TRUE(etcd.WaitHealthy(0));
  // Writes go on once the quorum is back; the refused one is in the log
  // once or not at all.
  ledger::Outcome after = replicas[0]->log->Submit(Propose(3));
  for (int i = 0; i < 20 && !after.answer; ++i) after = replicas[0]->log->Submit(Propose(3));
  ASSERT_TRUE(after.answer) << after.answer.error().text;
  ASSERT_TRUE(Quiesce(replicas));
  const size_t open = replicas[0]->proposals.CountByState().open;
  EXPECT_GE(open, 2u);
  EXPECT_LE(open, 3u);
}

TEST(BatchTest, DecodesWhatItEncodesAndRefusesEverythingElse) {
  const std::vector<std::string> entries = {"", std::string("a\0b", 3), std::string(300, 'x')};
  auto decoded = DecodeBatch(EncodeBatch(entries));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, entries);
  const std::string good = EncodeBatch(entries);
  for (const std::string& bad :
       {std::string(), good.substr(0, 3), good.substr(0, good.size() - 1), good + "x",
        std::string("\xff\xff\xff\xff", 4), std::string("\x01\0\0\0\xff\xff\xff\x7f", 8)}) {
    auto refused = DecodeBatch(bad);
    ASSERT_FALSE(refused) << bad.size();
    EXPECT_EQ(refused.error().kind, ErrorKind::kCorrupt);
  }
}

}  // namespace
}  // namespace kavo::cluster
