// Governance through the route table: creation, ids in paths, the order of
// the vote's checks, vote weights from the stakes, and the file after each
// change. Also the answers when a save fails, for stakes and proposals alike.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "api/api_test_util.h"
#include "platform/base/log.h"
#include "recordfile/recordfile.h"

namespace kavo::api {
namespace {

using testing::ApiTest;
using testing::kT0;

std::string ProposalJson(uint64_t id, const std::string& votes, bool closed, bool approved,
                         int64_t duration = 60) {
  return "{\"ID\":" + std::to_string(id) +
         R"(,"Title":"t","Content":"c","Type":"GENERIC","Creator":"alice","CreatedAt":)" +
         std::to_string(kT0) + ",\"Duration\":" + std::to_string(duration) + ",\"Votes\":" + votes +
         ",\"Closed\":" + (closed ? "true" : "false") +
         ",\"Approved\":" + (approved ? "true" : "false") + "}";
}

class GovernanceEndpointsTest : public ApiTest {
 protected:
  http::Response Create(int64_t duration = 60) {
    return Call("POST", "/dao/proposals",
                R"({"title":"t","content":"c","type":"GENERIC","creator":"alice","duration":)" +
                    std::to_string(duration) + "}");
  }
  http::Response Vote(const std::string& id, const std::string& body) {
    return Call("POST", "/dao/proposals/" + id + "/vote", body);
  }
  // Through the staking file and its load, as a restarted node gets it: a
  // stake that is not locked comes only from a file.
  void GiveStake(const std::string& address, uint64_t amount, bool locked = true) {
    const std::map<std::string, staking::StakeEntry> file{
        {address, staking::StakeEntry{amount, kT0, 0, locked}}};
    ASSERT_TRUE(recordfile::SaveFile(PosixFileSystem(), stakesStore_->Path(), file));
    ASSERT_TRUE(stakesStore_->LoadFromDisk());
  }
};

TEST_F(GovernanceEndpointsTest, CreationNumbersFromOneAndReachesTheFile) {
  http::Response first = Create();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, DataBody(ProposalJson(1, "{}", false, false)));
  EXPECT_EQ(Header(first, "Content-Type"), "application/json");
  EXPECT_TRUE(Create().body.starts_with(R"({"data":{"ID":2,)"));

  dao::ProposalStore loaded(clock_, StoreFile(daoStore_->Path(), PosixFileSystem()));
  ASSERT_TRUE(loaded.LoadFromDisk());
  ASSERT_TRUE(loaded.Get(1).has_value());
  ASSERT_TRUE(loaded.Get(2).has_value());
  EXPECT_EQ((*loaded.Get(1))->Record().Title, "t");
}

TEST_F(GovernanceEndpointsTest, CreationKeysMatchWithoutRegardToCaseAndCreatorComesBeforeType) {
  http::Response r =
      Call("POST", "/dao/proposals",
           R"({"Title":"T","CONTENT":"{}","TYPE":"PARAM_CHANGE","Creator":"bob","Duration":5})");
  EXPECT_EQ(
      r.body,
      DataBody(
          R"({"ID":1,"Title":"T","Content":"{}","Type":"PARAM_CHANGE","Creator":"bob",)"
          R"("CreatedAt":1700000000,"Duration":5,"Votes":{},"Closed":false,"Approved":false})"));
}

TEST_F(GovernanceEndpointsTest, CreationBodiesThatDoNotDecode) {
  const char* bodies[] = {
      "",
      "nope",
      R"({"title":"t","duration":"60"})",
      R"({"title":"t","duration":1.5})",
      R"({"title":5})",
      R"({"creator":true})",
      R"(["t"])",
  };
  for (const char* body : bodies) {
    http::Response r = Call("POST", "/dao/proposals", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, ErrorBody("JSON inválido")) << body;
  }
  EXPECT_EQ(Call("GET", "/dao/proposals").body, DataBody("null"));
}

TEST_F(GovernanceEndpointsTest, ProposalIdsInThePath) {
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Create().status, 200);
  struct Case {
    const char* id;
    int status;  // 200: proposal 7
  };
  const Case cases[] = {
      {"7", 200},
      {"007", 200},
      {"00000000000000000000000000007", 200},
      {"8", 404},
      {"0", 404},
      {"18446744073709551615", 404},
      {"18446744073709551616", 400},
      {"99999999999999999999", 400},
      {"+7", 400},
      {"-7", 400},
      {"%207", 400},
      {"7%20", 400},
      {"1.0", 400},
      {"0x7", 400},
      {"abc", 400},
      {"7a", 400},
  };
  for (const Case& c : cases) {
    http::Response r = Call("GET", std::string("/dao/proposals/") + c.id);
    EXPECT_EQ(r.status, c.status) << c.id;
    if (c.status == 200) {
      EXPECT_TRUE(r.body.starts_with(R"({"data":{"ID":7,)")) << c.id << " " << r.body;
    } else {
      EXPECT_EQ(r.body, ErrorBody(c.status == 400 ? "ID inválido" : "Proposta não encontrada"))
          << c.id;
    }
  }
}

// The id is checked first, then the body, then the lookup.
TEST_F(GovernanceEndpointsTest, VoteChecksInOrder) {
  ASSERT_EQ(Create().status, 200);
  struct Case {
    const char* id;
    const char* body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"abc", R"({"address":"bob","approve":true})", 400, "ID inválido"},
      {"abc", "not json", 400, "ID inválido"},
      {"99", R"({"address":"bob","approve":true})", 404, "Proposta não encontrada"},
      {"99", "not json", 400, "JSON inválido"},
      {"1", "not json", 400, "JSON inválido"},
      {"1", "", 400, "JSON inválido"},
      {"1", R"({"address":"bob","approve":"yes"})", 400, "JSON inválido"},
      {"1", R"({"address":"bob","approve":1})", 400, "JSON inválido"},
  };
  for (const Case& c : cases) {
    http::Response r = Vote(c.id, c.body);
    EXPECT_EQ(r.status, c.status) << c.id << " " << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.id << " " << c.body;
  }
  EXPECT_EQ(Call("GET", "/dao/proposals/1").body, DataBody(ProposalJson(1, "{}", false, false)));
}

TEST_F(GovernanceEndpointsTest, LaterVoteOfTheSameAddressReplacesItAndReachesTheFile) {
  ASSERT_EQ(Create().status, 200);
  EXPECT_EQ(Vote("1", R"({"address":"bob","approve":true})").body,
            DataBody(ProposalJson(1, R"({"bob":true})", false, false)));
  EXPECT_EQ(Vote("1", R"({"Address":"bob"})").body,
            DataBody(ProposalJson(1, R"({"bob":false})", false, false)));

  dao::ProposalStore loaded(clock_, StoreFile(daoStore_->Path(), PosixFileSystem()));
  ASSERT_TRUE(loaded.LoadFromDisk());
  auto stored = loaded.Get(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->Record().Votes, (std::map<std::string, bool>{{"bob", false}}));
}

// A proposal whose period has passed is closed by the vote that follows, and
// weighed with every stake, locked or not.
TEST_F(GovernanceEndpointsTest, DurationZeroClosesAtTheFirstVote) {
  GiveStake("carol", 100);
  GiveStake("dave", 100, /*locked=*/false);
  struct Case {
    const char* voter;
    bool approve;
    bool approved;
  };
  const Case cases[] = {
      {"carol", true, true},
      {"dave", true, true},
      {"carol", false, false},
      {"nobody", true, false},  // weighs nothing: no stake voted at all
  };
  uint64_t id = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(Create(0).status, 200);
    ++id;
    std::string body = std::string(R"({"address":")") + c.voter + R"(","approve":)" +
                       (c.approve ? "true" : "false") + "}";
    http::Response r = Vote(std::to_string(id), body);
    EXPECT_EQ(r.body,
              DataBody(ProposalJson(
                  id, std::string("{\"") + c.voter + "\":" + (c.approve ? "true" : "false") + "}",
                  true, c.approved, 0)))
        << c.voter;
  }
}

TEST_F(GovernanceEndpointsTest, VoterWithoutStakeWeighsNothingAndClosedProposalsIgnoreVotes) {
  GiveStake("carol", 100);
  ASSERT_EQ(Create(60).status, 200);
  ASSERT_EQ(Vote("1", R"({"address":"dave","approve":false})").status, 200);
  ASSERT_EQ(Vote("1", R"({"address":"carol","approve":true})").status, 200);
  // Reading an expired proposal does not close it.
  clock_.Advance(60);
  EXPECT_EQ(Call("GET", "/dao/proposals/1").body,
            DataBody(ProposalJson(1, R"({"carol":true,"dave":false})", false, false)));
  // dave's no weighs 0, so carol's yes is the whole count.
  const std::string closed =
      DataBody(ProposalJson(1, R"({"carol":true,"dave":false})", true, true));
  EXPECT_EQ(Vote("1", R"({"address":"dave","approve":false})").body, closed);
  EXPECT_EQ(Vote("1", R"({"address":"erin","approve":false})").body, closed);
}

TEST_F(GovernanceEndpointsTest, ListIsNullWhenEmptyAndHoldsEveryProposal) {
  EXPECT_EQ(Call("GET", "/dao/proposals").body, "{\"data\":null,\"success\":true}\n");
  ASSERT_EQ(Create().status, 200);
  ASSERT_EQ(Create().status, 200);
  http::Response r = Call("GET", "/dao/proposals");
  EXPECT_EQ(r.status, 200);
  // The order is unspecified.
  const std::string a = ProposalJson(1, "{}", false, false);
  const std::string b = ProposalJson(2, "{}", false, false);
  EXPECT_TRUE(r.body == DataBody("[" + a + "," + b + "]") ||
              r.body == DataBody("[" + b + "," + a + "]"))
      << r.body;
}

// Requests of different connections run at once: votes, reads and lists of
// one proposal, stakes and submissions side by side. Under ThreadSanitizer
// this catches a proposal written out without its lock; everywhere it
// checks that every vote is kept and the file ends up holding all of them.
TEST_F(GovernanceEndpointsTest, ConcurrentRequestsKeepEveryVote) {
  ASSERT_EQ(Create().status, 200);
  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string voter = "v" + std::to_string(t) + "-" + std::to_string(i);
        if (Vote("1", R"({"address":")" + voter + R"(","approve":true})").status != 200) ++failures;
        if (Call("GET", "/dao/proposals/1").status != 200) ++failures;
        if (Call("GET", "/dao/proposals").status != 200) ++failures;
        if (Call("POST", "/stake", R"({"address":")" + voter + R"(","amount":1})").status != 200) {
          ++failures;
        }
        if (Call("POST", "/transaction", R"({"From":")" + voter + R"(","To":"x","Value":1})")
                .status != 200) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ((*daoStore_->Get(1))->Record().Votes.size(), static_cast<size_t>(kThreads * kRounds));
  dao::ProposalStore loaded(clock_, StoreFile(daoStore_->Path(), PosixFileSystem()));
  ASSERT_TRUE(loaded.LoadFromDisk());
  EXPECT_EQ((*loaded.Get(1))->Record().Votes.size(), static_cast<size_t>(kThreads * kRounds));
  EXPECT_EQ(stakesStore_->Snapshot().size(), static_cast<size_t>(kThreads * kRounds));
}

// Break() puts a regular file where the data directory's parent was, so
// every save fails, as root too. The client must not be told that a change
// it cannot find on disk succeeded, and nothing of the change may show.
class SaveFailureTest : public ApiTest {
 protected:
  std::string DataDir() override { return (root_ / "blocker" / "data").string(); }
  void SetUp() override {
    std::filesystem::create_directories(DataDir());
    ApiTest::SetUp();
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    ApiTest::TearDown();
  }
  void Break() {
    std::filesystem::remove_all(root_ / "blocker");
    std::ofstream(root_ / "blocker") << "not a directory";
  }
  // The 500 answer and its one log line, for a save of `file`.
  void ExpectSaveFailure(const http::Response& r, const std::string& file) {
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with(R"({"error":"erro ao salvar dados: )")) << r.body;
    EXPECT_TRUE(r.body.ends_with("\",\"success\":false}\n")) << r.body;
    EXPECT_GT(r.body.size(), ErrorBody("erro ao salvar dados: ").size()) << "the cause is missing";
    ASSERT_EQ(lines_.size(), 1u);
    const std::string path = (root_ / "blocker" / "data" / file).string();
    EXPECT_NE(lines_[0].find(" ❌ Erro ao salvar " + path + ": "), std::string::npos) << lines_[0];
    lines_.clear();
  }
  std::vector<std::string> lines_;
};

TEST_F(SaveFailureTest, StakeIsNotStored) {
  Break();
  ExpectSaveFailure(Call("POST", "/stake", R"({"address":"x","amount":10})"), "staking.db");
  EXPECT_EQ(Call("GET", "/stake/x").status, 404);
}

TEST_F(SaveFailureTest, UnstakeKeepsTheStake) {
  ASSERT_EQ(Call("POST", "/stake", R"({"address":"x","amount":10,"duration":0})").status, 200);
  auto entry = stakesStore_->GetStakeInfo("x");
  Break();
  ExpectSaveFailure(Call("POST", "/unstake?address=x"), "staking.db");
  EXPECT_EQ(stakesStore_->GetStakeInfo("x"), entry);
}

// The proposal is not stored and its id is still free for the next
// creation.
TEST_F(SaveFailureTest, NewProposalLeavesNoTraceAndItsIdStaysFree) {
  Break();
  ExpectSaveFailure(Call("POST", "/dao/proposals", R"({"title":"t"})"), "proposals.db");
  EXPECT_EQ(Call("GET", "/dao/proposals/1").status, 404);
  EXPECT_EQ(Call("GET", "/dao/proposals").body, DataBody("null"));
  std::filesystem::remove(root_ / "blocker");
  std::filesystem::create_directories(DataDir());
  EXPECT_TRUE(
      Call("POST", "/dao/proposals", R"({"title":"t"})").body.starts_with(R"({"data":{"ID":1,)"));
}

TEST_F(SaveFailureTest, VoteIsNotRecorded) {
  ASSERT_EQ(Call("POST", "/dao/proposals",
                 R"({"title":"t","content":"c","type":"GENERIC","creator":"alice","duration":60})")
                .status,
            200);
  Break();
  ExpectSaveFailure(Call("POST", "/dao/proposals/1/vote", R"({"address":"bob","approve":true})"),
                    "proposals.db");
  EXPECT_EQ(Call("GET", "/dao/proposals/1").body, DataBody(ProposalJson(1, "{}", false, false)));
}

// A vote that would close and execute a proposal, in a batch whose save
// fails: the proposal stays open and nothing is executed.
TEST_F(SaveFailureTest, ClosingVoteNeitherClosesNorExecutes) {
  ASSERT_EQ(Call("POST", "/stake", R"({"address":"bob","amount":100})").status, 200);
  ASSERT_EQ(Call("POST", "/dao/proposals",
                 R"({"title":"t","content":"{\"target\":\"x\",\"value\":1}",)"
                 R"("type":"PARAM_CHANGE","creator":"alice","duration":0})")
                .status,
            200);
  auto p = daoStore_->Get(1);
  ASSERT_TRUE(p.has_value());
  Break();
  ExpectSaveFailure(Call("POST", "/dao/proposals/1/vote", R"({"address":"bob","approve":true})"),
                    "proposals.db");
  EXPECT_FALSE((*p)->Record().Closed);
  EXPECT_TRUE((*p)->Record().Votes.empty());
  EXPECT_TRUE(lines_.empty()) << lines_[0];
}

}  // namespace
}  // namespace kavo::api
