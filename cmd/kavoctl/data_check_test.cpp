// `data check` must agree with the node: for each way a data file can be
// bad, the check's verdict and text are compared with what an in-process
// node's start-up actually does on the same directory.

#include "cmd/kavoctl/data_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include "cmd/kavoctl/data_files.h"
#include "node/node.h"
#include "platform/base/log.h"
#include "platform/files/files.h"
#include "platform/files/testing/scratch_dir.h"

namespace kavo::ctl {
namespace {

using Outcome = FileVerdict::Outcome;

void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

class DataCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateDirectories(data_).has_value());
    ASSERT_TRUE(CreateDirectories(blocks_).has_value());
  }

  void Write(DataKind kind, const std::string& json, const std::string& path) {
    auto st = WriteDataFile(kind, json, path);
    ASSERT_TRUE(st.has_value()) << st.error().text;
  }

  // What the real start-up sequence says about the directories.
  std::optional<std::string> NodeFailure() {
    node::NodeConfig config;
    config.listenAddress = "127.0.0.1";
    config.apiPort = 0;
    config.metricsPort = 0;
    config.dataDir = data_;
    config.blockDir = blocks_;
    log::SetSink([](std::string_view) {});
    std::optional<std::string> failure;
    {
      auto started = node::Node::Start(std::move(config));
      if (!started) failure = started.error().text;
    }  // a node that did start is stopped here, before its log goes back to stderr
    log::SetSink(nullptr);
    return failure;
  }

  const FileVerdict& Verdict(const CheckReport& r, const std::string& path) {
    for (const auto& f : r.files)
      if (f.path == path) return f;
    ADD_FAILURE() << "no verdict for " << path;
    static FileVerdict none;
    return none;
  }

  kavo::testing::ScratchDir root_{"kavoctl-check-"};
  std::string data_ = root_ / "data";
  std::string blocks_ = root_ / "blocks";
};

TEST_F(DataCheckTest, EmptyDirectoryStartsWithEveryStoreEmpty) {
  CheckReport r = CheckData(data_, root_ / "no-blocks");
  EXPECT_TRUE(r.nodeWouldStart);
  ASSERT_EQ(r.files.size(), 4u);  // the three data files and the missing block directory
  for (const auto& f : r.files) EXPECT_EQ(f.outcome, Outcome::kMissing) << f.path;
  EXPECT_EQ(FormatReport(r).substr(FormatReport(r).rfind('\n', FormatReport(r).size() - 2) + 1),
            "the node would start\n");
}

TEST_F(DataCheckTest, GoodFilesLoadAndAreCounted) {
  Write(DataKind::kStakes,
        R"({"a":{"Amount":1,"StartTime":0,"Duration":0,"Locked":true},)"
        R"("b":{"Amount":1,"StartTime":0,"Duration":0,"Locked":false}})",
        data_ + "/staking.db");
  Write(DataKind::kBalances, R"({"a":1})", data_ + "/state.gob");
  Write(DataKind::kProposals, R"({"proposals":{},"nextID":7})", data_ + "/proposals.db");
  Write(DataKind::kBlock,
        R"({"Index":1,"PrevHash":"","Txns":[],"Timestamp":0,"Nonce":0,"Hash":""})",
        blocks_ + "/block_1.gob");
  CheckReport r = CheckData(data_, blocks_);
  EXPECT_TRUE(r.nodeWouldStart);
  EXPECT_EQ(Verdict(r, data_ + "/staking.db").detail, "2 stakes, 1 locked");
  EXPECT_EQ(Verdict(r, data_ + "/state.gob").detail, "1 balance");
  EXPECT_EQ(Verdict(r, data_ + "/proposals.db").detail, "0 proposals, next ID 7");
  EXPECT_EQ(Verdict(r, blocks_ + "/block_1.gob").detail, "block 1, 0 transactions");
}

TEST_F(DataCheckTest, BadStakesOrProposalsStopTheNodeWithItsOwnText) {
  const struct {
    std::string file;
    std::string contents;  // raw bytes, or empty to write the balances file below
  } cases[] = {
      {"staking.db", ""},                      // "EOF"
      {"staking.db", "\x05\x7f\x04\x01\x02"},  // definitions cut short
      {"proposals.db", "garbage"},
      {"staking.db", "balances"},  // a balances file under the stakes name
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_);
    ASSERT_TRUE(CreateDirectories(data_).has_value());
    const std::string path = data_ + "/" + c.file;
    if (c.contents == "balances") {
      Write(DataKind::kBalances, R"({"a":1})", path);
    } else {
      WriteFile(path, c.contents);
    }
    CheckReport r = CheckData(data_, blocks_);
    EXPECT_FALSE(r.nodeWouldStart) << c.file;
    const FileVerdict& v = Verdict(r, path);
    EXPECT_EQ(v.outcome, Outcome::kFatal);
    auto failure = NodeFailure();
    ASSERT_TRUE(failure.has_value()) << "the node started on " << c.file;
    EXPECT_EQ(v.effect, "the node stops: " + *failure);
    EXPECT_NE(failure->find(v.detail), std::string::npos) << *failure;
    EXPECT_NE(FormatReport(r).find("the node would refuse to start\n"), std::string::npos);
  }
}

TEST_F(DataCheckTest, BadBalancesAreIgnoredAndBadBlocksSkipped) {
  // A balances file whose second entry announces a 9-byte number: the first
  // entry is read before the fault.
  Write(DataKind::kBalances, R"({"a":1,"b":2})", data_ + "/state.gob");
  std::ifstream in(data_ + "/state.gob", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  bytes.back() = '\xf7';
  WriteFile(data_ + "/state.gob", bytes);
  WriteFile(blocks_ + "/block_2.gob", "not a block");
  WriteFile(blocks_ + "/other.gob", "not matched");
  Write(DataKind::kBlock,
        R"({"Index":1,"PrevHash":"","Txns":[],"Timestamp":0,"Nonce":0,"Hash":""})",
        blocks_ + "/block_1.gob");

  CheckReport r = CheckData(data_, blocks_);
  EXPECT_TRUE(r.nodeWouldStart);
  const FileVerdict& state = Verdict(r, data_ + "/state.gob");
  EXPECT_EQ(state.outcome, Outcome::kIgnored);
  EXPECT_EQ(state.effect, "ignored: the node starts with the 1 balance read before the fault");
  ASSERT_EQ(r.files.size(), 5u);  // other.gob is not a block file name
  EXPECT_EQ(r.files[3].path, blocks_ + "/block_1.gob");
  EXPECT_EQ(r.files[3].outcome, Outcome::kLoads);
  EXPECT_EQ(r.files[4].path, blocks_ + "/block_2.gob");
  EXPECT_EQ(r.files[4].outcome, Outcome::kSkipped);
  EXPECT_FALSE(r.files[4].detail.empty());
  EXPECT_FALSE(NodeFailure().has_value());
}

// As root, every file reads; the node runs as the owner of its directory
// and may not. The check must take that user's rights, not the caller's.
TEST_F(DataCheckTest, TheCheckUsesTheRightsOfTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking on another user's rights needs root";
  constexpr uid_t kUid = 4242;
  constexpr gid_t kGid = 4343;
  ASSERT_EQ(::chmod(root_.Path().c_str(), 0755), 0);
  for (const std::string& dir : {data_, blocks_}) ASSERT_EQ(::chown(dir.c_str(), kUid, kGid), 0);
  const std::string stakes = data_ + "/staking.db";
  Write(DataKind::kStakes, R"({"a":{"Amount":1,"StartTime":0,"Duration":0,"Locked":true}})",
        stakes);
  // Root's, as a root shell's own tools leave it (kavoctl would give it the
  // directory's owner).
  ASSERT_EQ(::chown(stakes.c_str(), 0, 0), 0);

  auto account = FindNodeAccount("", data_);
  ASSERT_TRUE(account.has_value()) << account.error().text;
  EXPECT_EQ(account->uid, kUid);
  EXPECT_EQ(account->gid, kGid);
  EXPECT_EQ(Verdict(CheckData(data_, blocks_), stakes).outcome, Outcome::kLoads);

  const struct {
    mode_t stakesMode, dataDirMode;
    Outcome stakes;
    std::string stakesDetail;
    bool readOnlyDir;
    bool starts;
  } cases[] = {
      {0600, 0755, Outcome::kFatal, "open " + stakes + ": permission denied", false, false},
      {0644, 0555, Outcome::kLoads, "1 stake, 1 locked", true, true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(stakes.c_str(), c.stakesMode), 0);
    ASSERT_EQ(::chmod(data_.c_str(), c.dataDirMode), 0);
    auto r = CheckDataAs(*account, data_, blocks_);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->checkedAs, "uid 4242");
    EXPECT_EQ(r->nodeWouldStart, c.starts) << FormatReport(*r);
    EXPECT_EQ(Verdict(*r, stakes).outcome, c.stakes) << FormatReport(*r);
    EXPECT_EQ(Verdict(*r, stakes).detail, c.stakesDetail);
    const bool readOnly =
        !r->files.empty() && r->files[0].path == data_ && r->files[0].outcome == Outcome::kReadOnly;
    EXPECT_EQ(readOnly, c.readOnlyDir) << FormatReport(*r);
  }
}

}  // namespace
}  // namespace kavo::ctl
