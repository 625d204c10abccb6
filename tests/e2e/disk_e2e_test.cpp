// kavod on a full disk and on a read-only one. The data directory (and, for
// the round loop, the block directory) is a small tmpfs mounted inside the
// test process's private mount namespace, so filling it or remounting it
// read-only touches nothing outside the test. A save that cannot be made must
// be answered as an error with its cause, leave the previous file whole and
// loadable, leave memory as the file has it, leave no temporary file, and
// not stop the node: the next save after the disk is healed succeeds.

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint16_t kApi = 8080;

enum class Fault { kFull, kReadOnly };

std::string FaultName(const ::testing::TestParamInfo<Fault>& info) {
  return info.param == Fault::kFull ? "Full" : "ReadOnly";
}

// A size-limited tmpfs at a directory, which the test can fill or make
// read-only and heal again.
class SmallDisk {
 public:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }

  void Break(Fault fault) {
    if (fault == Fault::kFull) {
      fill();
    } else {
      ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
          << std::strerror(errno);
    }
  }
  void Heal(Fault fault) {
    if (fault == Fault::kFull) {
      ASSERT_EQ(::unlink(filler().c_str()), 0);
    } else {
      ASSERT_EQ(::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, nullptr), 0)
          << std::strerror(errno);
    }
  }
  // Files the node did not write: temporary files left by a failed save.
  std::vector<std::string> Debris() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".")) names.push_back(name);
    }
    return names;
  }

 private:
  std::string filler() const { return dir_ + "/filler"; }
  // Writes until the file system refuses even a single byte.
  void fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }

  std::string dir_;
  bool mounted_ = false;
};

std::string CauseOf(Fault fault, const std::string& path) {
  return fault == Fault::kFull ? "write " + path + ": no space left on device"
                               : "open " + path + ": read-only file system";
}

std::string SaveError(Fault fault, const std::string& path) {
  return R"({"error":"erro ao salvar dados: )" + CauseOf(fault, path) + R"(","success":false})" +
         "\n";
}

class DiskE2ETest : public E2ETest, public ::testing::WithParamInterface<Fault> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    data_ = std::make_unique<SmallDisk>(dir_ + "/data");
    if (!data_->Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }

  std::unique_ptr<NodeProcess> StartNode() {
    auto node = NodeProcess::Start(dir_);
    EXPECT_TRUE(node->WaitForPort(kApi, seconds(20))) << node->Log();
    return node;
  }
  std::string DataFile(const std::string& name) const {
    return ReadFile(dir_ + "/data/" + name).value_or("<missing>");
  }

  std::unique_ptr<SmallDisk> data_;
};

// Stakes, unstakes and proposals whose save fails: the error answer with the
// cause, memory as the file, the file as before, the node serving, and the
// next write saved once the disk is healed.
TEST_P(DiskE2ETest, FailedSavesAreAnsweredAndLeaveFileAndMemoryAlike) {
  const Fault fault = GetParam();
  auto node = StartNode();
  ASSERT_EQ(Post(kApi, "/stake", R"({"address":"alice","amount":500,"duration":0})")->status, 200);
  ASSERT_EQ(Post(kApi, "/dao/proposals",
                 R"({"title":"t","content":"c","creator":"alice","type":"X","duration":3600})")
                ->status,
            200);
  const std::string stakes = DataFile("staking.db");
  const std::string proposals = DataFile("proposals.db");

  data_->Break(fault);

  auto stake = Post(kApi, "/stake", R"({"address":"bob","amount":700,"duration":3600})");
  ASSERT_TRUE(stake);
  EXPECT_EQ(stake->status, 500);
  EXPECT_EQ(stake->body, SaveError(fault, "data/staking.db"));
  EXPECT_EQ(Get(kApi, "/stake/bob")->status, 404) << "the refused stake stayed in memory";

  auto unstake = Post(kApi, "/unstake?address=alice", "");
  ASSERT_TRUE(unstake);
  EXPECT_EQ(unstake->status, 500);
  EXPECT_EQ(unstake->body, SaveError(fault, "data/staking.db"));
  EXPECT_EQ(Get(kApi, "/stake/alice")->status, 200) << "the refused unstake left memory";

  auto create = Post(kApi, "/dao/proposals",
                     R"({"title":"u","content":"c","creator":"bob","type":"X","duration":3600})");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->status, 500);
  EXPECT_EQ(create->body, SaveError(fault, "data/proposals.db"));
  EXPECT_THAT(Get(kApi, "/dao/proposals")->body, Not(HasSubstr(R"("Title":"u")")));

  EXPECT_EQ(DataFile("staking.db"), stakes);
  EXPECT_EQ(DataFile("proposals.db"), proposals);
  EXPECT_THAT(data_->Debris(), ::testing::IsEmpty());
  EXPECT_EQ(Get(kApi, "/health")->status, 200);
  EXPECT_TRUE(node->Running());

  // The previous files load: a restart on the broken disk finds alice and
  // the first proposal, nothing of the refused writes.
  node->Kill();
  node = StartNode();
  EXPECT_EQ(Get(kApi, "/stake/alice")->status, 200) << node->Log();
  EXPECT_EQ(Get(kApi, "/stake/bob")->status, 404);
  auto listed = Get(kApi, "/dao/proposals");
  EXPECT_THAT(listed->body, HasSubstr(R"("Title":"t")"));
  EXPECT_THAT(listed->body, Not(HasSubstr(R"("Title":"u")")));

  data_->Heal(fault);
  EXPECT_EQ(Post(kApi, "/stake", R"({"address":"bob","amount":700,"duration":3600})")->status, 200);
  EXPECT_EQ(Post(kApi, "/unstake?address=alice", "")->status, 200);
  EXPECT_EQ(Post(kApi, "/dao/proposals",
                 R"({"title":"v","content":"c","creator":"bob","type":"X","duration":3600})")
                ->status,
            200);
  node->Kill();
  node = StartNode();
  EXPECT_EQ(Get(kApi, "/stake/bob")->status, 200) << node->Log();
  EXPECT_EQ(Get(kApi, "/stake/alice")->status, 404);
  EXPECT_THAT(Get(kApi, "/dao/proposals")->body, HasSubstr(R"("Title":"v")"));
}

// A vote whose save fails: the error answer, the file as before and
// loadable, the node serving, the next vote saved once the disk is healed,
// and memory as the file.
TEST_P(DiskE2ETest, FailedVoteIsAnsweredAndLeavesTheFileWhole) {
  const Fault fault = GetParam();
  auto node = StartNode();
  ASSERT_EQ(Post(kApi, "/dao/proposals",
                 R"({"title":"t","content":"c","creator":"alice","type":"X","duration":3600})")
                ->status,
            200);
  const std::string proposals = DataFile("proposals.db");

  data_->Break(fault);
  auto vote = Post(kApi, "/dao/proposals/1/vote", R"({"address":"carol","approve":true})");
  ASSERT_TRUE(vote);
  EXPECT_EQ(vote->status, 500);
  EXPECT_EQ(vote->body, SaveError(fault, "data/proposals.db"));
  EXPECT_THAT(Get(kApi, "/dao/proposals/1")->body, Not(HasSubstr("carol")));
  EXPECT_EQ(DataFile("proposals.db"), proposals);
  EXPECT_THAT(data_->Debris(), ::testing::IsEmpty());
  EXPECT_EQ(Get(kApi, "/health")->status, 200);

  node->Kill();
  node = StartNode();
  auto loaded = Get(kApi, "/dao/proposals/1");
  EXPECT_EQ(loaded->status, 200) << node->Log();
  EXPECT_THAT(loaded->body, Not(HasSubstr("carol")));

  data_->Heal(fault);
  EXPECT_EQ(Post(kApi, "/dao/proposals/1/vote", R"({"address":"dave","approve":false})")->status,
            200);
  node->Kill();
  node = StartNode();
  auto healed = Get(kApi, "/dao/proposals/1");
  EXPECT_THAT(healed->body, HasSubstr(R"("dave":false)")) << node->Log();
  EXPECT_THAT(healed->body, Not(HasSubstr("carol")));
}

// The round loop's balances and block saves on a broken disk: the block's
// failure is logged with its cause, the previous balances file is whole, and
// the API goes on serving.
TEST_P(DiskE2ETest, RoundLoopSavesFailLoggedAndNodeGoesOn) {
  const Fault fault = GetParam();
  {
    auto node = StartNode();
    ASSERT_EQ(Post(kApi, "/stake", R"({"address":"node-A","amount":1000,"duration":3600})")->status,
              200);
  }
  {
    // One good round: the balances file holds node-A's first reward.
    auto node = StartNode();
    ASSERT_TRUE(node->WaitForLog("💾 Bloco persistido com sucesso! Height: 1\n", seconds(30)))
        << node->Log();
  }
  const std::string balances = DataFile("state.gob");
  ASSERT_NE(balances, "<missing>");

  SmallDisk blocks("/tmp/kavo-data");
  ASSERT_TRUE(blocks.Mounted());
  blocks.Break(fault);
  data_->Break(fault);

  // Every run appends to the same log; this run's lines start here.
  const size_t earlier = ReadFile(dir_ + "/kavod.log").value_or("").size();
  auto node = StartNode();
  const std::string cause = CauseOf(fault, "/tmp/kavo-data/block_1.gob");
  ASSERT_TRUE(node->WaitForLog("❌ Erro ao persistir bloco: " + cause + "\n", seconds(30)))
      << node->Log();
  EXPECT_THAT(node->Log().substr(earlier), Not(HasSubstr("Bloco persistido com sucesso")));
  EXPECT_EQ(DataFile("state.gob"), balances);
  EXPECT_THAT(data_->Debris(), ::testing::IsEmpty());
  EXPECT_THAT(blocks.Debris(), ::testing::IsEmpty());
  EXPECT_EQ(Get(kApi, "/health")->status, 200);
  EXPECT_EQ(Get(kApi, "/accounts/node-A")->body, "{\"address\":\"node-A\",\"balance\":5}\n");
  EXPECT_TRUE(node->Running());
}

INSTANTIATE_TEST_SUITE_P(Disk, DiskE2ETest, ::testing::Values(Fault::kFull, Fault::kReadOnly),
                         FaultName);

}  // namespace
}  // namespace kavo::e2e
