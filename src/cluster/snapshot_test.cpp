// Snapshots of a replica's files: the image refuses what is not this
// replica's files, an install cut short at any step comes back as the old
// files or the new (never a mix), and against a real etcd a published
// snapshot lets the log behind it go (its keys and etcd's history) while
// an empty replica installs the same bytes; a replica without the lock, or
// behind the pointer, publishes nothing.

#include "cluster/snapshot.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "cluster/testing/etcd_cluster.h"
#include "platform/files/files.h"
#include "platform/files/testing/memory_file_system.h"

namespace kavo::cluster {
namespace {

using kavo::testing::FsOp;
using kavo::testing::MemoryFileSystem;
using std::chrono::milliseconds;

bool IsBlock(std::string_view name) { return name.starts_with("block_"); }

const std::vector<std::string> kDataFiles = {"/d/state.gob", "/d/staking.db", "/d/proposals.db",
                                             "/d/sequences.db"};

// One replica's directories in memory, its journal and its snapshots.
struct Files {
  explicit Files(EtcdClient& client, std::string replica = "r1", size_t chunkBytes = 64)
      : journal(fs, "/d", kDataFiles, "/b", IsBlock),
        snapshots(client, fs, journal,
                  Snapshots::Options{.clusterName = "t",
                                     .replicaId = std::move(replica),
                                     .dataFiles = kDataFiles,
                                     .blockDir = "/b",
                                     .isBlockFile = IsBlock,
                                     .every = 0,
                                     .chunkBytes = chunkBytes,
                                     .lockTtlSeconds = 30}) {
    EXPECT_TRUE(fs.MakeDir("/d"));
    EXPECT_TRUE(fs.MakeDir("/b"));
  }

  // The data and block files; the journal's own files (its index, an
  // earlier form's intent, the files a group keeps or marks) and temp files
  // left out.
  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> out;
    for (const std::string& path : fs.Files()) {
      const std::string base = path.substr(path.rfind('/') + 1);
      if (base == kIndexFile || base == kIntentFile || base.starts_with(kKeptPrefix) ||
          base.starts_with(kCreatedPrefix) || IsAtomicWriteTempName(base)) {
        continue;
      }
      out[path] = fs.Contents(path).value_or("");
    }
    return out;
  }

  MemoryFileSystem fs;
  ApplyJournal journal;
  Snapshots snapshots;
};

// A client no test here lets reach etcd.
EtcdClient Unreachable() {
  return EtcdClient(
      {.endpoints = *ParseEndpoints("http://127.0.0.1:1"), .requestTimeout = milliseconds(200)});
}

void PutOld(MemoryFileSystem& fs) {
  fs.Put("/d/state.gob", "balances-old");
  fs.Put("/d/staking.db", "stakes-old");
  fs.Put("/d/sequences.db", "sequences-old");  // the image has none
  fs.Put("/b/block_1.gob", "block-1");
}

void PutNew(MemoryFileSystem& fs) {
  fs.Put("/d/state.gob", "balances-new, longer than before");
  fs.Put("/d/staking.db", "stakes-new");
  fs.Put("/d/proposals.db", "proposals-new");
  fs.Put("/b/block_1.gob", "block-1");
  fs.Put("/b/block_2.gob", "block-2");
  fs.Put("/b/notes.txt", "not a block");
}

TEST(SnapshotImageTest, HoldsTheFilesAndRefusesWhatIsNotThisReplicasFiles) {
  EtcdClient client = Unreachable();
  Files a(client);
  PutNew(a.fs);
  auto image = a.snapshots.Take(42);
  ASSERT_TRUE(image) << image.error().text;
  auto decoded = a.snapshots.Decode(*image);
  ASSERT_TRUE(decoded) << decoded.error().text;
  EXPECT_EQ(decoded->index, 42);
  using Named = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(decoded->dataFiles, (Named{{"state.gob", "balances-new, longer than before"},
                                       {"staking.db", "stakes-new"},
                                       {"proposals.db", "proposals-new"}}));
  EXPECT_EQ(decoded->blockFiles, (Named{{"block_1.gob", "block-1"}, {"block_2.gob", "block-2"}}));

  // Every cut of a good image is refused, not read past its end.
  for (size_t n = 0; n < image->size(); ++n) {
    EXPECT_FALSE(a.snapshots.Decode(std::string_view(*image).substr(0, n))) << n;
  }
  EXPECT_FALSE(a.snapshots.Decode(*image + "x"));

  // Images whose files are not this replica's, hand-made.
  auto u64 = [](uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); };
  auto file = [&](std::string_view name, std::string_view bytes) {
    return u64(name.size()) + std::string(name) + u64(bytes.size()) + std::string(bytes);
  };
  const std::string head = "KAVOSNP1" + u64(7);
  struct Case {
    const char* what;
    std::string image;
  } cases[] = {
      {"a path", head + u64(1) + file("../state.gob", "x") + u64(0)},
      {"an unknown data file", head + u64(1) + file("passwd", "x") + u64(0)},
      {"a data file twice",
       head + u64(2) + file("state.gob", "x") + file("state.gob", "y") + u64(0)},
      {"a block name not ours", head + u64(0) + u64(1) + file("notes.txt", "x")},
      {"a block in a subdirectory", head + u64(0) + u64(1) + file("block_1/x", "x")},
      {"a count the bytes cannot hold", head + u64(uint64_t{1} << 60) + u64(0)},
      {"another magic", "KAVOSNP2" + u64(7) + u64(0) + u64(0)},
  };
  for (const Case& c : cases) EXPECT_FALSE(a.snapshots.Decode(c.image)) << c.what;
  EXPECT_TRUE(a.snapshots.Decode(head + u64(0) + u64(0)));
}

TEST(SnapshotManifestTest, RoundTripsAndRefusesBadPointers) {
  const SnapshotManifest m{.index = 99,
                           .id = "0000000000000063-r1",
                           .chunks = 3,
                           .bytes = 150,
                           .sha256 = std::string(64, 'a')};
  EXPECT_EQ(DecodeManifest(EncodeManifest(m)), m);
  for (const char* bad :
       {"", "99 id 3 150", "99 id 3 150 aa", "x id 3 150 " /* no hash */,
        "99 a/b 3 150 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "-1 id 3 150 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
        "99 id 3 150 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
        "99 id 3 150 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa x"}) {
    EXPECT_FALSE(DecodeManifest(bad)) << bad;
  }
}

TEST(SnapshotInstallTest, AFaultAndACrashAtAnyStepLeaveTheOldFilesOrTheNew) {
  EtcdClient client = Unreachable();
  Files source(client);
  PutNew(source.fs);
  auto image = source.snapshots.Take(42);
  ASSERT_TRUE(image);

  const std::map<std::string, std::string> newState = source.State();
  std::map<std::string, std::string> oldState;
  bool sawOld = false;
  bool sawNew = false;
  // The k-th file operation of the install fails and the machine then loses
  // what was not synced; k grows until the install runs without reaching it.
  for (int k = 0;; ++k) {
    ASSERT_LT(k, 1000) << "the install never ended";
    Files r(client);
    PutOld(r.fs);
    r.fs.Put("/b/notes.txt", "not a block");
    ASSERT_TRUE(ApplyJournal(r.fs, "/d", kDataFiles, "/b", IsBlock).Commit(5));
    if (oldState.empty()) oldState = r.State();
    int ops = 0;
    r.fs.SetHook([&](FsOp, const std::string&) -> Status {
      if (ops++ == k) return Fail(ErrorKind::kIo, "planted");
      return {};
    });
    const bool installed = static_cast<bool>(r.snapshots.Install(*image));
    r.fs.SetHook(nullptr);
    const bool faulted = ops > k;
    // Old files at the old index, or new ones at the new: as the install
    // left them (a failed one has put the old files back already, so a
    // later try starts from them), and after a crash and the recovery.
    auto consistent = [&](const char* when, int64_t applied) {
      const auto state = r.State();
      if (installed || applied == 42) {
        EXPECT_EQ(applied, 42) << when << ", " << k << " operations";
        EXPECT_EQ(state, newState) << when << ", " << k << " operations";
        sawNew = true;
      } else {
        EXPECT_EQ(applied, 5) << when << ", " << k << " operations";
        EXPECT_EQ(state, oldState) << when << ", " << k << " operations";
        sawOld = true;
      }
    };
    consistent("returned", std::stoll(r.fs.Contents("/d/cluster.index").value_or("0")));
    r.fs.Crash();
    ApplyJournal journal(r.fs, "/d", kDataFiles, "/b", IsBlock);
    auto applied = journal.Recover();
    ASSERT_TRUE(applied) << applied.error().text;
    consistent("crashed", *applied);
    if (!faulted) break;
  }
  EXPECT_TRUE(sawNew);
  EXPECT_TRUE(sawOld);
}

class SnapshotEtcdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::EtcdMissing(); !missing.empty()) GTEST_SKIP() << missing;
  }
};

int64_t CountKeys(EtcdClient& client, const std::string& prefix) {
  RangeRequest r;
  r.key = prefix;
  r.rangeEnd = PrefixEnd(prefix);
  r.countOnly = true;
  auto range = client.Range(r);
  EXPECT_TRUE(range);
  return range ? range->count : -1;
}

TEST_F(SnapshotEtcdTest, APublishedSnapshotLetsTheLogGoAndAnEmptyReplicaInstallsTheSameBytes) {
  testing::EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.Ok());
  EtcdClient client(
      {.endpoints = *ParseEndpoints(etcd.ClientUrls()), .requestTimeout = milliseconds(2000)});
  ASSERT_TRUE(client.Put({.key = "/t/log/genesis", .value = "g", .lease = 0}));
  int64_t head = 0;
  for (int i = 0; i < 30; ++i) {
    auto put =
        client.Put({.key = "/t/log/r1/" + std::to_string(100 + i), .value = "b", .lease = 0});
    ASSERT_TRUE(put);
    head = *put;
  }
  // A batch after the snapshot's revision stays.
  ASSERT_TRUE(client.Put({.key = "/t/log/r1/999", .value = "b", .lease = 0}));

  Files a(client, "r1");
  PutNew(a.fs);
  // Another replica holds the lock: nothing is published, nothing deleted.
  {
    Files other(client, "r2");
    ASSERT_TRUE(client.Put({.key = "/t/snapshot/lock", .value = "r9", .lease = 0}));
    EXPECT_EQ(other.snapshots.SnapshotAndCompact(head), false);
    ASSERT_TRUE(client.DeleteRange("/t/snapshot/lock", ""));
    EXPECT_EQ(CountKeys(client, "/t/log/"), 32);
    EXPECT_EQ(CountKeys(client, "/t/snapshot/"), 0);
  }
  auto done = a.snapshots.SnapshotAndCompact(head);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(*done);
  // The first snapshot deletes nothing: the log keeps one threshold more.
  EXPECT_EQ(CountKeys(client, "/t/log/"), 32);
  RangeRequest lock;
  lock.key = "/t/snapshot/lock";
  EXPECT_TRUE(client.Range(lock)->kvs.empty());
  auto state = a.snapshots.Read();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->newest);
  EXPECT_EQ(state->newest->index, head);
  EXPECT_EQ(state->floor, 0);
  EXPECT_GT(state->newest->chunks, 1u);

  // An empty replica installs the same bytes, at the snapshot's index.
  Files b(client, "r2");
  auto installed = InstallNewerSnapshot(b.snapshots, 0);
  ASSERT_TRUE(installed) << installed.error().text;
  EXPECT_EQ(*installed, head);
  auto expected = a.State();
  expected.erase("/b/notes.txt");
  EXPECT_EQ(b.State(), expected);
  EXPECT_EQ(ApplyJournal(b.fs, "/d", kDataFiles, "/b", IsBlock).Recover(), head);
  // Caught up already: nothing more to install.
  EXPECT_EQ(InstallNewerSnapshot(b.snapshots, head), head);

  // A replica that is not past the pointer publishes nothing; a newer one
  // replaces the image, whose chunks go, and compacts up to the old one.
  EXPECT_EQ(b.snapshots.SnapshotAndCompact(head), false);
  const std::string oldImage = "/t/snapshot/data/" + state->newest->id + "/";
  ASSERT_EQ(CountKeys(client, oldImage), static_cast<int64_t>(state->newest->chunks));
  a.fs.Put("/d/state.gob", "x");
  auto next = client.Put({.key = "/t/log/r1/1000", .value = "b", .lease = 0});
  ASSERT_TRUE(next);
  ASSERT_EQ(a.snapshots.SnapshotAndCompact(*next), true);
  auto newest = a.snapshots.Read()->newest;
  EXPECT_EQ(newest->index, *next);
  EXPECT_EQ(CountKeys(client, oldImage), 0);
  EXPECT_EQ(CountKeys(client, "/t/snapshot/data/"), static_cast<int64_t>(newest->chunks));
  // The genesis and the two batches past the first snapshot are left.
  EXPECT_EQ(CountKeys(client, "/t/log/"), 3);
  EXPECT_EQ(a.snapshots.Read()->floor, head);
  // etcd's history up to the first snapshot is compacted away.
  RangeRequest old;
  old.key = "/t/log/genesis";
  old.revision = head - 5;
  EXPECT_FALSE(client.Range(old));
  old.revision = head + 1;
  EXPECT_TRUE(client.Range(old));
}

TEST_F(SnapshotEtcdTest, AfterAppliedSnapshotsOnceTheLogBehindHoldsTheThreshold) {
  testing::EtcdCluster etcd(1);
  ASSERT_TRUE(etcd.Ok());
  EtcdClient client(
      {.endpoints = *ParseEndpoints(etcd.ClientUrls()), .requestTimeout = milliseconds(2000)});
  // Two replicas with the same files, whose counts of applied batches are
  // out of step: the second checks two batches after the first.
  Files a(client, "r1");
  Files b(client, "r2");
  for (Files* f : {&a, &b}) PutNew(f->fs);
  auto options = [](const char* id) {
    return Snapshots::Options{.clusterName = "t",
                              .replicaId = id,
                              .dataFiles = kDataFiles,
                              .blockDir = "/b",
                              .isBlockFile = IsBlock,
                              .every = 5};
  };
  Snapshots first(client, a.fs, a.journal, options("r1"));
  Snapshots second(client, b.fs, b.journal, options("r2"));
  int published = 0;
  for (int i = 0; i < 22; ++i) {
    auto put =
        client.Put({.key = "/t/log/r1/" + std::to_string(100 + i), .value = "b", .lease = 0});
    ASSERT_TRUE(put);
    for (Snapshots* s : {&first, &second}) {
      if (s == &second && i < 2) continue;
      auto done = s->AfterApplied(*put);
      ASSERT_TRUE(done) << done.error().text;
      if (*done) ++published;
    }
    // Never more than two thresholds kept.
    EXPECT_LE(CountKeys(client, "/t/log/"), 10) << i;
  }
  // One snapshot per threshold of batches, whichever replica takes it: a
  // replica whose count comes due soon after another's snapshot finds
  // too few batches behind it.
  EXPECT_EQ(published, 4);
  EXPECT_GE(CountKeys(client, "/t/log/"), 5);
  EXPECT_GT(first.NewestIndex(), 0);
  EXPECT_EQ(second.NewestIndex(), first.NewestIndex());
}

}  // namespace
}  // namespace kavo::cluster
