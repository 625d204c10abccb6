#include "staking/staking_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/files/testing/memory_file_system.h"
#include "platform/files/testing/scratch_dir.h"
#include "recordfile/recordfile.h"

namespace kavo::staking {
namespace {

using kavo::testing::FsOp;

constexpr int64_t kStart = 1'700'000'000;

class StakingStoreTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_ / name; }
  StoreFile On(const std::string& name) const { return StoreFile(File(name), PosixFileSystem()); }
  // The stakes the file `name` holds, as a fresh store loads them.
  std::map<std::string, StakeEntry> Load(const std::string& name) {
    StakingStore loaded(clock_, On(name));
    EXPECT_TRUE(loaded.LoadFromDisk());
    return loaded.Snapshot();
  }

  kavo::testing::ScratchDir dir_{"kavo-staking-test-"};
  FakeClock clock_{kStart};
  StakingStore store_{clock_, On("staking.db")};
};

// A store over the in-memory file system, whose saves a test can fail,
// pause or lose in a crash.
class StakingStoreFsTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/data/staking.db";

  void SetUp() override { ASSERT_TRUE(fs_.MakeDir("/data")); }

  // The stakes the file holds now, as a fresh store loads them.
  std::map<std::string, StakeEntry> OnDisk() {
    StakingStore loaded(clock_, StoreFile(kPath, fs_));
    EXPECT_TRUE(loaded.LoadFromDisk());
    return loaded.Snapshot();
  }

  // Runs `changes` as one batch of the group commit, whose save fails at
  // its rename: an opening stake's save is held at its rename while the
  // changes queue behind it one after the other (the queue hook tells when
  // each has joined), so the next commit takes them all, in order.
  // Returns each change's outcome.
  std::vector<Status> FailedBatch(const std::vector<std::function<Status()>>& changes) {
    std::mutex mu;
    std::condition_variable joined;
    size_t queued = 0;
    store_.SetQueueHook([&](size_t n) {
      std::lock_guard lock(mu);
      queued = n;
      joined.notify_all();
    });
    kavo::testing::Pause pause(FsOp::kRename, kPath);
    fs_.SetHook(pause.Hook());
    std::thread opener([&] { EXPECT_TRUE(store_.StakeAndSave("opener", 1, 0)); });
    EXPECT_TRUE(pause.WaitUntilReached());
    std::vector<Status> outcomes(changes.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < changes.size(); ++i) {
      threads.emplace_back([&, i] { outcomes[i] = changes[i](); });
      std::unique_lock lock(mu);
      EXPECT_TRUE(joined.wait_for(lock, std::chrono::seconds(5), [&] { return queued == i + 2; }))
          << "change " << i << " never queued";
    }
    fs_.SetHook([](FsOp op, const std::string&) -> Status {
      if (op == FsOp::kRename) return Fail(ErrorKind::kIo, "input/output error");
      return {};
    });
    pause.Release();
    opener.join();
    for (auto& t : threads) t.join();
    fs_.SetHook(nullptr);
    store_.SetQueueHook(nullptr);
    return outcomes;
  }

  kavo::testing::MemoryFileSystem fs_;
  FakeClock clock_{kStart};
  std::vector<bool> saves_;
  StakingStore store_{clock_, StoreFile(kPath, fs_, [this](double seconds, bool ok) {
                        EXPECT_GE(seconds, 0.0);
                        saves_.push_back(ok);
                      })};
};

TEST_F(StakingStoreTest, StakeStoresALockedEntryStampedNow) {
  ASSERT_TRUE(store_.Stake("alice", 1000, 60));
  auto entry = store_.GetStakeInfo("alice");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry, (StakeEntry{1000, kStart, 60, true}));
  EXPECT_EQ(store_.GetStakeInfo("Alice"), nullptr);
  EXPECT_EQ(store_.GetStakeInfo("bob"), nullptr);
}

TEST(StakeEntryTest, JsonMembersAreTheFieldNamesInOrder) {
  EXPECT_EQ(json::Encode(StakeEntry{1000, kStart, -60, true}),
            R"({"Amount":1000,"StartTime":1700000000,"Duration":-60,"Locked":true})");
}

TEST_F(StakingStoreTest, SecondStakeFailsAndKeepsTheFirst) {
  ASSERT_TRUE(store_.Stake("alice", 1000, 60));
  clock_.Advance(10);
  auto again = store_.Stake("alice", 5, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "stake já existente — use Unstake primeiro");
  EXPECT_EQ(*store_.GetStakeInfo("alice"), (StakeEntry{1000, kStart, 60, true}));
}

TEST_F(StakingStoreTest, AnyAmountDurationAndAddressIsAccepted) {
  EXPECT_TRUE(store_.Stake("", 0, 0));
  EXPECT_TRUE(store_.Stake("neg", 1, -5));
  EXPECT_EQ(store_.Snapshot().size(), 2u);
}

// The lock ends exactly at StartTime + Duration; the sum is taken exactly,
// so durations near the int64 limits neither wrap into "over" nor "locked".
TEST_F(StakingStoreTest, UnstakeLockBoundary) {
  struct Case {
    const char* name;
    int64_t duration;
    int64_t at;  // seconds after the stake
    bool released;
  } cases[] = {
      {"one second early", 3600, 3599, false},
      {"exactly at the end", 3600, 3600, true},
      {"well after", 3600, 100000, true},
      {"zero duration", 0, 0, true},
      {"negative duration", -10, 0, true},
      {"at once is early", 1, 0, false},
      {"enormous duration", std::numeric_limits<int64_t>::max(), 1'000'000, false},
      {"very negative duration", std::numeric_limits<int64_t>::min(), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Set(kStart);
    StakingStore store(clock_);
    ASSERT_TRUE(store.Stake("alice", 70, c.duration));
    clock_.Advance(c.at);
    auto released = store.Unstake("alice");
    if (c.released) {
      ASSERT_TRUE(released);
      EXPECT_EQ(*released, 70u);
      EXPECT_EQ(store.GetStakeInfo("alice"), nullptr);
    } else {
      ASSERT_FALSE(released);
      EXPECT_EQ(released.error().text, "stake ainda bloqueado");
      EXPECT_NE(store.GetStakeInfo("alice"), nullptr);
    }
  }
}

TEST_F(StakingStoreTest, UnstakeWithoutStakeFails) {
  auto released = store_.Unstake("nobody");
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().text, "nenhum stake encontrado");
}

TEST_F(StakingStoreTest, UnstakeReleasesAndAllowsANewStake) {
  ASSERT_TRUE(store_.Stake("alice", 300, 10));
  auto held = store_.GetStakeInfo("alice");
  clock_.Advance(10);
  ASSERT_EQ(store_.Unstake("alice"), 300u);
  EXPECT_EQ(store_.GetStakeInfo("alice"), nullptr);
  // An entry handed out earlier stays valid after its removal.
  EXPECT_EQ(held->Amount, 300u);

  clock_.Advance(5);
  ASSERT_TRUE(store_.Stake("alice", 40, 1));
  EXPECT_EQ(*store_.GetStakeInfo("alice"), (StakeEntry{40, kStart + 15, 1, true}));
  EXPECT_FALSE(store_.Unstake("alice"));
}

TEST_F(StakingStoreTest, SnapshotIsIndependentOfTheStore) {
  EXPECT_TRUE(store_.Snapshot().empty());
  ASSERT_TRUE(store_.Stake("alice", 1, 0));
  auto snapshot = store_.Snapshot();
  ASSERT_TRUE(store_.Stake("bob", 2, 0));
  ASSERT_TRUE(store_.Unstake("alice"));
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot.at("alice"), (StakeEntry{1, kStart, 0, true}));

  snapshot["bob"].Amount = 999;
  EXPECT_EQ(store_.GetStakeInfo("bob")->Amount, 2u);
}

// A stake that is not locked, or one from the past, comes only from a file:
// loaded, saved again and loaded, every field comes back.
TEST_F(StakingStoreTest, SaveAndLoadRoundTripEveryField) {
  const std::map<std::string, StakeEntry> written{{"carol", StakeEntry{5, -3, 0, false}}};
  ASSERT_TRUE(recordfile::SaveFile(PosixFileSystem(), File("staking.db"), written));
  ASSERT_TRUE(store_.LoadFromDisk());
  ASSERT_TRUE(store_.Stake("alice", 1000, 60));
  ASSERT_TRUE(store_.Stake("bob", 0, -7));
  ASSERT_TRUE(store_.SaveNow());
  EXPECT_EQ(Load("staking.db"), store_.Snapshot());
  EXPECT_EQ(store_.Snapshot().at("carol"), written.at("carol"));
}

TEST_F(StakingStoreTest, EmptyStoreRoundTripsAsEmptyMap) {
  ASSERT_TRUE(store_.SaveNow());
  EXPECT_GT(std::filesystem::file_size(File("staking.db")), 0u);
  EXPECT_TRUE(Load("staking.db").empty());
}

TEST_F(StakingStoreTest, LoadMergesIntoExistingEntries) {
  ASSERT_TRUE(store_.Stake("alice", 1, 0));
  ASSERT_TRUE(store_.SaveNow());

  StakingStore other(clock_, On("staking.db"));
  ASSERT_TRUE(other.Stake("alice", 99, 99));
  ASSERT_TRUE(other.Stake("zed", 3, 3));
  ASSERT_TRUE(other.LoadFromDisk());
  EXPECT_EQ(other.GetStakeInfo("alice")->Amount, 1u);
  EXPECT_EQ(other.GetStakeInfo("zed")->Amount, 3u);
}

TEST_F(StakingStoreTest, LoadFailures) {
  std::ofstream(File("empty.db")).close();
  std::ofstream(File("text.db")) << "not a stake file";
  std::filesystem::create_directory(File("dir.db"));
  struct Case {
    const char* name;
    std::optional<std::string> error;  // nullopt: loads without error
  };
  const Case cases[] = {
      {"missing.db", std::nullopt},
      {"empty.db", "EOF"},
      {"text.db", ""},
      {"dir.db", "open " + File("dir.db") + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StakingStore store(clock_, On(c.name));
    ASSERT_TRUE(store.Stake("alice", 1, 0));
    auto loaded = store.LoadFromDisk();
    ASSERT_EQ(loaded.has_value(), !c.error);
    if (c.error && !c.error->empty()) {
      EXPECT_EQ(loaded.error().text, *c.error);
    }
    EXPECT_EQ(store.Size(), 1u);
  }
  StakingStore fileless(clock_);
  EXPECT_TRUE(fileless.LoadFromDisk());
}

// A snapshot's install replaces the file under a store that holds stakes
// of its own: afterwards the store holds the file's stakes and no other,
// and goes on from them, its saves included.
TEST_F(StakingStoreTest, ReplaceLeavesExactlyTheFilesStakes) {
  // Enough addresses for the kept encoding to hold several runs of them.
  std::map<std::string, StakeEntry> image{{"bob", StakeEntry{2, kStart, 60, true}}};
  for (int i = 0; i < 200; ++i) {
    const std::string address = fmt::format("addr-{:03}", i);
    ASSERT_TRUE(store_.Stake(address, 1, 0));
    image[address] = StakeEntry{7, kStart, 0, true};
  }
  ASSERT_TRUE(store_.Stake("zed", 3, 0));
  ASSERT_TRUE(store_.SaveNow());
  ASSERT_TRUE(recordfile::SaveFile(PosixFileSystem(), File("staking.db"), image));
  auto held = store_.GetStakeInfo("zed");

  ASSERT_TRUE(store_.ReplaceFromDisk());
  EXPECT_EQ(store_.Snapshot(), image);
  EXPECT_EQ(held->Amount, 3u);  // an entry handed out stays the caller's
  ASSERT_TRUE(store_.StakeAndSave("zed", 5, 0));
  std::map<std::string, StakeEntry> expected = image;
  expected["zed"] = StakeEntry{5, kStart, 0, true};
  EXPECT_EQ(Load("staking.db"), expected);
}

TEST_F(StakingStoreTest, ReplaceFailuresKeepTheStakesAndAMissingFileLeavesNone) {
  std::ofstream(File("empty.db")).close();
  std::ofstream(File("text.db")) << "not a stake file";
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& c : {Case{"empty.db", true}, Case{"text.db", true}, Case{"missing.db", false}}) {
    SCOPED_TRACE(c.name);
    StakingStore store(clock_, On(c.name));
    ASSERT_TRUE(store.Stake("alice", 1, 0));
    EXPECT_EQ(store.ReplaceFromDisk().has_value(), !c.fails);
    EXPECT_EQ(store.Size(), c.fails ? 1u : 0u);
  }
}

// Readers on other threads while the file alternates between two stores
// of stakes: each snapshot is one of them whole.
TEST_F(StakingStoreTest, ConcurrentReadersDuringReplacesSeeOneFileWhole) {
  std::map<std::string, StakeEntry> images[2];
  for (int i = 0; i < 40; ++i) {
    images[0]["a-" + std::to_string(i)] = StakeEntry{1, kStart, 0, true};
    images[1]["b-" + std::to_string(i)] = StakeEntry{2, kStart, 0, true};
  }
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto seen = store_.Snapshot();
      if (!seen.empty() && seen != images[0] && seen != images[1]) ++mixed;
    }
  });
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(recordfile::SaveFile(PosixFileSystem(), File("staking.db"), images[round % 2]));
    ASSERT_TRUE(store_.ReplaceFromDisk());
  }
  done = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST_F(StakingStoreTest, SaveIntoMissingDirectoryFails) {
  StakingStore store(clock_, On("no/such/dir/staking.db"));
  auto saved = store.SaveNow();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text.starts_with("open ")) << saved.error().text;
  EXPECT_TRUE(saved.error().text.ends_with("no such file or directory")) << saved.error().text;
}

// Stakes, unstakes, lookups, snapshots and saves from several threads at
// once. Beyond the final counts, this is for ThreadSanitizer: any access to
// the map outside mu_ shows up as a race.
TEST_F(StakingStoreTest, ConcurrentUse) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 50;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&, w] {
      std::string address = "addr-" + std::to_string(w);
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(store_.Stake(address, static_cast<uint64_t>(i + 1), 0));
        EXPECT_EQ(store_.GetStakeInfo(address)->Amount, static_cast<uint64_t>(i + 1));
        EXPECT_EQ(store_.Unstake(address), static_cast<uint64_t>(i + 1));
      }
      EXPECT_TRUE(store_.Stake(address, 7, 0));
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& [address, entry] : store_.Snapshot()) EXPECT_TRUE(entry.Locked);
    }
  });
  std::thread saver([&] {
    while (!done.load()) EXPECT_TRUE(store_.SaveNow());
  });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  saver.join();

  auto snapshot = store_.Snapshot();
  ASSERT_EQ(snapshot.size(), static_cast<size_t>(kWorkers));
  ASSERT_TRUE(store_.SaveNow());
  EXPECT_EQ(Load("staking.db"), snapshot);
}

// The durable writes: what is answered as done is in the file, and the
// rules answer as Stake and Unstake do.
TEST_F(StakingStoreTest, DurableWritesAreInTheFile) {
  ASSERT_TRUE(store_.StakeAndSave("alice", 1000, 0));
  ASSERT_TRUE(store_.StakeAndSave("bob", 7, 60));
  auto again = store_.StakeAndSave("alice", 1, 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "stake já existente — use Unstake primeiro");

  EXPECT_EQ(Load("staking.db"), store_.Snapshot());
  EXPECT_EQ(store_.Snapshot().size(), 2u);

  auto released = store_.UnstakeAndSave("alice");
  ASSERT_TRUE(released);
  EXPECT_EQ(**released, (StakeEntry{1000, kStart, 0, true}));
  auto locked = store_.UnstakeAndSave("bob");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text, "stake ainda bloqueado");
  auto missing = store_.UnstakeAndSave("nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "nenhum stake encontrado");

  EXPECT_EQ(Load("staking.db"), store_.Snapshot());
  EXPECT_FALSE(Load("staking.db").contains("alice"));
}

// A save that fails at any step leaves memory and file as they were: the
// stake is not shown, the unstaked entry is still there, the old file
// still loads; the observer hears of each save, failed ones included, and
// of nothing that wrote no file.
TEST_F(StakingStoreFsTest, AFailedDurableWriteChangesNothing) {
  ASSERT_TRUE(store_.StakeAndSave("alice", 1000, 0));
  ASSERT_TRUE(store_.StakeAndSave("bob", 5, 3600));
  ASSERT_FALSE(store_.StakeAndSave("alice", 1, 1));
  ASSERT_FALSE(store_.UnstakeAndSave("nobody"));
  EXPECT_EQ(saves_, std::vector<bool>(2, true));
  const std::string before = *fs_.Contents(kPath);

  for (FsOp failing : {FsOp::kCreate, FsOp::kAppend, FsOp::kSync, FsOp::kRename}) {
    fs_.SetHook([failing](FsOp op, const std::string&) -> Status {
      if (op == failing) return Fail(ErrorKind::kIo, "input/output error");
      return {};
    });
    auto staked = store_.StakeAndSave("carol", 5, 0);
    ASSERT_FALSE(staked);
    EXPECT_EQ(staked.error().kind, ErrorKind::kIo);
    EXPECT_TRUE(staked.error().text.ends_with(std::string(kPath) + ": input/output error"))
        << staked.error().text;
    EXPECT_EQ(store_.GetStakeInfo("carol"), nullptr);

    auto released = store_.UnstakeAndSave("alice");
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error().kind, ErrorKind::kIo);
    EXPECT_NE(store_.GetStakeInfo("alice"), nullptr);
    EXPECT_EQ(store_.Size(), 2u);
    EXPECT_EQ(*fs_.Contents(kPath), before);
    EXPECT_EQ(fs_.Files(), std::set<std::string>{kPath}) << "no temporary file is left";
  }
  EXPECT_EQ(saves_.size(), 10u);
  EXPECT_EQ(std::count(saves_.begin(), saves_.end(), false), 8);

  fs_.SetHook(nullptr);
  ASSERT_TRUE(store_.StakeAndSave("carol", 3, 0));
  EXPECT_EQ(OnDisk(), store_.Snapshot());
  EXPECT_EQ(store_.Size(), 3u);
}

// A failed batch of several changes to one address is taken back newest
// first, so the staged twin ends as it began: taken back oldest first, the
// first case leaves a phantom stake and the second drops an acknowledged
// one, and the next successful save writes either into the file.
TEST_F(StakingStoreFsTest, AFailedBatchOfSeveralChangesLeavesNoTrace) {
  struct Case {
    const char* name;
    bool stakedBefore;  // alice holds an acknowledged stake of 10
    std::vector<std::function<Status()>> changes;
  };
  auto stake = [this](uint64_t amount) {
    return [this, amount]() -> Status { return store_.StakeAndSave("alice", amount, 0); };
  };
  auto unstake = [this]() -> Status {
    auto released = store_.UnstakeAndSave("alice");
    if (!released) return Fail(released.error());
    return {};
  };
  const Case cases[] = {
      {"stake, then unstake", false, {stake(20), unstake}},
      {"unstake, then stake again", true, {unstake, stake(20)}},
      {"unstake, stake, unstake", true, {unstake, stake(20), unstake}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store_.UnstakeAndSave("alice");
    (void)store_.UnstakeAndSave("opener");
    if (c.stakedBefore) {
      ASSERT_TRUE(store_.StakeAndSave("alice", 10, 0));
    }
    const auto before = store_.GetStakeInfo("alice");

    for (const Status& outcome : FailedBatch(c.changes)) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, ErrorKind::kIo);
    }
    EXPECT_EQ(store_.GetStakeInfo("alice"), before);
    ASSERT_TRUE(store_.StakeAndSave("later", 1, 0));
    EXPECT_EQ(OnDisk(), store_.Snapshot());
    EXPECT_EQ(OnDisk().contains("alice"), c.stakedBefore);
    ASSERT_TRUE(store_.UnstakeAndSave("later"));
  }
}

// The file is written from an encoding kept between saves; after any mix of
// durable writes, changes outside them, refused changes, failed saves
// (single and batched) and reloads, its bytes must be those of the plain
// encoder over the store's stakes. A stale run (a change not reported, a
// failed save's staged change taken back without telling the kept encoding)
// shows as a difference here even when the file still decodes.
TEST_F(StakingStoreFsTest, SavedBytesEqualThePlainEncodingOverRandomChanges) {
  std::mt19937 rng(7);
  auto address = [&] { return "addr-" + std::to_string(rng() % 400); };
  auto failRenames = [this](bool fail) {
    fs_.SetHook(
        fail ? kavo::testing::MemoryFileSystem::Hook([](FsOp op, const std::string&) -> Status {
          if (op == FsOp::kRename) return Fail(ErrorKind::kIo, "input/output error");
          return {};
        })
             : nullptr);
  };
  auto plain = [this] {
    std::map<std::string, std::shared_ptr<const StakeEntry>> stakes;
    for (const auto& [a, e] : store_.Snapshot()) {
      stakes.emplace(a, std::make_shared<const StakeEntry>(e));
    }
    auto bytes = recordfile::Encode(stakes);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::string();
  };
  for (int step = 0; step < 800; ++step) {
    const uint32_t op = rng() % 16;
    const bool failing = rng() % 5 == 0;
    // Durations: free to unstake at once, or locked for good.
    const int64_t duration = rng() % 3 == 0 ? int64_t{1} << 40 : 0;
    if (op < 6) {
      failRenames(failing);
      (void)store_.StakeAndSave(address(), rng() % 1000, duration);
    } else if (op < 10) {
      failRenames(failing);
      (void)store_.UnstakeAndSave(address());
    } else if (op < 12) {
      (void)store_.Stake(address(), rng() % 1000, duration);
      ASSERT_TRUE(store_.SaveNow());  // a change outside the durable path
    } else if (op < 14) {
      (void)store_.Unstake(address());
      ASSERT_TRUE(store_.SaveNow());
    } else if (op == 14) {
      const std::string a = address(), b = address();
      (void)store_.UnstakeAndSave("opener");  // the batch's opening stake must be new
      (void)FailedBatch({[&] { return store_.StakeAndSave(a, 1, 0); },
                         [&]() -> Status {
                           auto released = store_.UnstakeAndSave(b);
                           return released ? Status() : Fail(released.error());
                         }});
    } else if (rng() % 4 == 0) {
      // A reload merges a file's stakes into the store: here a file that
      // gives every stake another amount, as a file written elsewhere may.
      std::map<std::string, std::shared_ptr<const StakeEntry>> other;
      for (auto [a, e] : store_.Snapshot()) {
        e.Amount += 1;
        other.emplace(a, std::make_shared<const StakeEntry>(e));
      }
      fs_.Put(kPath, recordfile::Encode(other).value());
      ASSERT_TRUE(store_.LoadFromDisk());
      ASSERT_TRUE(store_.SaveNow());
    }
    failRenames(false);
    // The file as the durable writes left it: a save of the test's own
    // after every change would hide a stale run the next write reuses.
    if (fs_.Contents(kPath)) {
      ASSERT_EQ(fs_.Contents(kPath), plain()) << "step " << step;
    }
  }
}

// Every durable write answered as done survives a crash right after it.
TEST_F(StakingStoreFsTest, AcknowledgedWritesSurviveACrash) {
  ASSERT_TRUE(store_.StakeAndSave("alice", 1000, 0));
  ASSERT_TRUE(store_.StakeAndSave("bob", 5, 0));
  ASSERT_TRUE(store_.UnstakeAndSave("alice"));
  const auto acknowledged = store_.Snapshot();
  fs_.Crash();
  EXPECT_EQ(OnDisk(), acknowledged);
}

// Size follows every kind of change, those that write no file included.
TEST_F(StakingStoreTest, SizeCountsEveryChange) {
  ASSERT_TRUE(store_.StakeAndSave("alice", 1000, 0));
  ASSERT_TRUE(store_.StakeAndSave("bob", 5, 3600));
  ASSERT_TRUE(store_.UnstakeAndSave("alice"));
  EXPECT_EQ(store_.Size(), 1u);
  ASSERT_TRUE(store_.Stake("carol", 1, 0));
  EXPECT_EQ(store_.Size(), 2u);
  ASSERT_TRUE(store_.Unstake("carol"));
  EXPECT_EQ(store_.Size(), 1u);
  StakingStore loaded(clock_, On("staking.db"));
  ASSERT_TRUE(loaded.Stake("dave", 1, 0));
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ(loaded.Size(), 2u);
}

// Held between its write and its publication, a durable stake is in the
// file and in no answer: readers see it only once the save has finished.
TEST_F(StakingStoreFsTest, ConcurrentReadersNeverSeeAStakeBeforeItIsSaved) {
  for (FsOp at : {FsOp::kAppend, FsOp::kSync, FsOp::kRename, FsOp::kSyncDir}) {
    const std::string address = "alice-" + std::to_string(static_cast<int>(at));
    kavo::testing::Pause pause(at, at == FsOp::kSyncDir ? "/data" : "");
    fs_.SetHook(pause.Hook());
    std::thread writer([&] { EXPECT_TRUE(store_.StakeAndSave(address, 1000, 0)); });
    EXPECT_TRUE(pause.WaitUntilReached()) << "the save never reached op " << static_cast<int>(at);
    EXPECT_EQ(store_.GetStakeInfo(address), nullptr);
    EXPECT_FALSE(store_.Snapshot().contains(address));
    EXPECT_FALSE(store_.Amounts().contains(address));
    pause.Release();
    writer.join();
    fs_.SetHook(nullptr);
    EXPECT_NE(store_.GetStakeInfo(address), nullptr);
  }
}

// A change made while a batch is being saved waits for the batch to be
// published, then meets the saved stake; memory ends equal to the file.
TEST_F(StakingStoreFsTest, ConcurrentChangeDuringASaveWaitsForItsPublication) {
  kavo::testing::Pause pause(FsOp::kSyncDir, "/data");
  fs_.SetHook(pause.Hook());
  std::thread writer([&] { EXPECT_TRUE(store_.StakeAndSave("alice", 1000, 0)); });
  EXPECT_TRUE(pause.WaitUntilReached());
  std::atomic<bool> finished{false};
  Status direct;
  std::thread other([&] {
    direct = store_.Stake("alice", 7, 0);
    finished = true;
  });
  // Long enough for the other change to finish if nothing held it back.
  for (int i = 0; i < 50 && !finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(finished) << "a change ran while a saved batch was not yet published";
  pause.Release();
  writer.join();
  other.join();
  fs_.SetHook(nullptr);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().text, "stake já existente — use Unstake primeiro");
  EXPECT_EQ(store_.GetStakeInfo("alice")->Amount, 1000u);
  EXPECT_EQ(OnDisk(), store_.Snapshot());
}

// Many writers at once (for ThreadSanitizer too): every stake answered as
// done is visible at once, and the file the last save left holds exactly
// what memory does.
TEST_F(StakingStoreTest, ConcurrentDurableWriters) {
  constexpr int kWriters = 16;
  constexpr int kEach = 20;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) (void)store_.GetStakeInfo("w0-0");
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string address = "w" + std::to_string(w) + "-" + std::to_string(i);
        EXPECT_TRUE(store_.StakeAndSave(address, 1, 0));
        EXPECT_NE(store_.GetStakeInfo(address), nullptr);
        if (i % 2 == 1) {
          EXPECT_TRUE(store_.UnstakeAndSave(address));
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(Load("staking.db"), store_.Snapshot());
  EXPECT_EQ(store_.Snapshot().size(), static_cast<size_t>(kWriters * kEach / 2));
}

}  // namespace
}  // namespace kavo::staking
