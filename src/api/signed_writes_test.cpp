// The API in the signed-writes mode: where its routes run, the sequence
// route, and that a write refused before its entry is made leaves the
// sequence where it was. The refusals themselves are auth_test's and the
// signed e2e test's.

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "auth/signature.h"

namespace kavo::api {
namespace {

using testing::ApiTest;

class SignedWritesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    sequences_ = std::make_unique<auth::SequenceStore>(
        StoreFile(JoinPath(DataDir(), "sequences.db"), PosixFileSystem()));
    signedApplier_ =
        std::make_unique<ledger::Applier>(ledger::ApplierParts{.mempool = mempool_,
                                                               .stakes = *stakesStore_,
                                                               .proposals = *daoStore_,
                                                               .balances = *ledgerState_,
                                                               .blocks = blocks_,
                                                               .sequences = sequences_.get()});
    signedLog_ = std::make_unique<ledger::LocalLog>(*signedApplier_, "node-A");
    handler_ = NewHandler(HandlerStores{.blocks = blocks_,
                                        .mempool = mempool_,
                                        .stakes = *stakesStore_,
                                        .startupBalances = state_,
                                        .proposals = *daoStore_,
                                        .ledger = *signedLog_},
                          HandlerConfig{.clock = &clock_,
                                        .ready = {},
                                        .nodeID = "node-A",
                                        .minStake = 100,
                                        .sequences = sequences_.get()});
    router_ = NewRouter(*handler_);
  }

  http::Response Signed(const auth::PrivateKey& key, const std::string& target,
                        const std::string& body, uint64_t sequence) {
    http::Request r;
    r.method = "POST";
    r.target = target;
    const size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string_view::npos) r.rawQuery = r.target.substr(q + 1);
    r.body = body;
    auto h = auth::SignRequest(key, "POST", target, body, clock_.NowUnixSeconds(), sequence);
    EXPECT_TRUE(h);
    r.headers = {{"Content-Digest", r.Keep(h->contentDigest)},
                 {"Signature-Input", r.Keep(h->signatureInput)},
                 {"Signature", r.Keep(h->signature)}};
    http::Response w;
    router_->Serve(r, w);
    return w;
  }

  auth::PrivateKey key_ = *auth::PrivateKey::Generate();
  std::unique_ptr<auth::SequenceStore> sequences_;
  std::unique_ptr<ledger::Applier> signedApplier_;
  std::unique_ptr<ledger::LocalLog> signedLog_;
};

// Checking a signature and saving a sequence must not hold up an I/O
// thread: POST /transaction, answered from memory without the mode, goes to
// the pool with it. The sequence route answers from memory.
TEST_F(SignedWritesTest, SignedRoutesRunOffTheIoThreads) {
  using http::Cost;
  const std::pair<std::string, Cost> routes[] = {
      {"/transaction", Cost::kBlocking},
      {"/stake", Cost::kBlocking},
      {"/unstake", Cost::kBlocking},
      {"/dao/proposals", Cost::kBlocking},
      {"/dao/proposals/1/vote", Cost::kBlocking},
  };
  for (const auto& [path, cost] : routes) {
    http::Request request;
    request.method = "POST";
    request.target = request.path = path;
    EXPECT_EQ(router_->Plan(request), cost) << path;
  }
  http::Request sequence;
  sequence.method = "GET";
  sequence.target = sequence.path = sequence.Keep("/accounts/" + key_.Address() + "/sequence");
  EXPECT_EQ(router_->Plan(sequence), Cost::kConstant);
  EXPECT_EQ(RoutePatterns(true).back(), "/accounts/{address}/sequence");
  EXPECT_EQ(RoutePatterns(false).size() + 1, RoutePatterns(true).size());
}

TEST_F(SignedWritesTest, TheSequenceRouteFollowsTheAcceptedWrites) {
  const std::string route = "/accounts/" + key_.Address() + "/sequence";
  EXPECT_EQ(Call("GET", route).body, DataBody("0"));
  const std::string stake = R"({"address":")" + key_.Address() + R"(","amount":5,"duration":0})";
  // Refused before the entry is made (another key signed it): no sequence.
  EXPECT_EQ(Signed(*auth::PrivateKey::Generate(), "/stake", stake, 4).status, 403);
  EXPECT_EQ(Call("GET", route).body, DataBody("0"));
  EXPECT_EQ(Signed(key_, "/stake", stake, 4).status, 200);
  EXPECT_EQ(Call("GET", route).body, DataBody("4"));
  const http::Response replay = Signed(key_, "/unstake?address=" + key_.Address(), "", 4);
  EXPECT_EQ(replay.status, 409);
  EXPECT_EQ(replay.body, ErrorBody("sequência já usada (última aceita: 4)"));
  EXPECT_NE(stakesStore_->GetStakeInfo(key_.Address()), nullptr) << "the replay released nothing";
}

// Without the mode the route does not exist and a signed write is a write.
TEST_F(ApiTest, WithoutSignedWritesTheSequenceRouteIsNotThere) {
  EXPECT_EQ(Call("GET", "/accounts/a/sequence").status, 404);
  EXPECT_FALSE(handler_->SignsWrites());
}

}  // namespace
}  // namespace kavo::api
