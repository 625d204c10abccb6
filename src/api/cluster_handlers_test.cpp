// GET /cluster: served only when the handler has a cluster view, with the
// replica's lag and whether this node's validator proposes the round's
// height under the stakes of now.

#include <gtest/gtest.h>

#include "api/api_test_util.h"

namespace kavo::api {
namespace {

using testing::ApiTest;

// The fixture replaces the base's handler with one whose cluster callback returns view_, so a test
// sets the replica's state by changing that member before a call. The proposer does not come from
// the view: the handler works it out from the stakes, which a test adds through POST /stake. The
// last test uses plain ApiTest, whose handler has no such callback, to show the route missing.
class ClusterRouteTest : public ApiTest {
 protected:
  void SetUp() override {
    // Must run first: it creates the stores and the log that the new handler refers to.
    ApiTest::SetUp();
    handler_ = NewHandler(HandlerStores{.blocks = blocks_,
                                        .mempool = mempool_,
                                        .stakes = *stakesStore_,
                                        .startupBalances = state_,
                                        .proposals = *daoStore_,
                                        .ledger = *log_},
                          HandlerConfig{.clock = &clock_,
                                        .ready = {},
                                        .nodeID = "node-A",
                                        .minStake = 100,
                                        .sequences = nullptr,
                                        .cluster = [this] { return view_; }});
    // The base's router was made for the handler just replaced and has no /cluster route, so it
    // has to be rebuilt before any Call.
    router_ = NewRouter(*handler_);
  }

  // Read afresh on each request, because the callback captures this and returns the member's
  // current value. The defaults give a lag of 42 - 40 = 2.
  ClusterView view_{.replicaId = "r1",
                    .clusterName = "kavo",
                    .appliedIndex = 40,
                    .logIndex = 42,
                    .connected = true,
                    .caughtUp = true,
                    .replicas = 3,
                    .height = 1};
};

TEST_F(ClusterRouteTest, AnswersTheReplicasView) {
  // Nobody has staked yet, so proposer is empty and proposes is false. Comparing the whole body
  // also pins the order of the keys.
  EXPECT_EQ(Call("GET", "/cluster").body,
            DataBody(R"({"replicaId":"r1","cluster":"kavo","appliedIndex":40,"logIndex":42,)"
                     R"("lag":2,"connected":true,"caughtUp":true,"replicas":3,"nodeId":"node-A",)"
                     R"("height":1,"proposer":"","proposes":false})"));
}

// The set orders node-A (1000) before node-B (800); height h is proposed by
// member h mod 2. A lag read while a batch was applied between the two
// reads never shows below 0.
TEST_F(ClusterRouteTest, TellsWhoProposesTheHeight) {
  // Both amounts are above the minimum stake of 100 the handler was given, so both nodes count as
  // validators. ASSERT ends the test if a stake is refused, as the proposers below would then be
  // wrong.
  for (const auto& [address, amount] : {std::pair{"node-A", 1000}, std::pair{"node-B", 800}}) {
    ASSERT_EQ(Call("POST", "/stake",
                   R"({"address":")" + std::string(address) + R"(","amount":)" +
                       std::to_string(amount) + R"(,"duration":3600})")
                  .status,
              200);
  }
  struct Case {
    uint64_t height;
    int64_t applied, log;
    // Two fragments in one string, split at the first comma: the lag, then the height with its
    // proposer.
    std::string_view expected;
  };
  // With two members, heights 1 and 3 leave remainder 1 and pick node-B, while height 2 leaves 0
  // and picks node-A. In the last case the applied index is ahead, and 42 - 43 = -1 is answered as
  // 0.
  for (const Case& c : {
           Case{1, 40, 42,
                R"("lag":2,)"
                R"("height":1,"proposer":"node-B","proposes":false)"},
           Case{2, 42, 42,
                R"("lag":0,)"
                R"("height":2,"proposer":"node-A","proposes":true)"},
           Case{3, 43, 42,
                R"("lag":0,)"
                R"("height":3,"proposer":"node-B","proposes":false)"},
       }) {
    view_.height = c.height;
    view_.appliedIndex = c.applied;
    view_.logIndex = c.log;
    const std::string body = Call("GET", "/cluster").body;
    // The fragments are searched for separately because other keys stand between them in the body.
    // Keeping the comma makes the lag match exactly: "lag":2, is not found in "lag":20,.
    const std::string lag(c.expected.substr(0, c.expected.find(',') + 1));
    const std::string role(c.expected.substr(c.expected.find(',') + 1));
    EXPECT_NE(body.find(lag), std::string::npos) << body;
    EXPECT_NE(body.find(role), std::string::npos) << body;
  }
}

TEST_F(ApiTest, WithoutTheClusterModeTheClusterRouteIsNotThere) {
  const http::Response cluster = Call("GET", "/cluster");
  const http::Response unknown = Call("GET", "/no-such-route");
  EXPECT_EQ(cluster.status, 404);
  // The same body as for an unknown path, so a client cannot tell that the route exists in another
  // mode.
  EXPECT_EQ(cluster.body, unknown.body);
  // The second argument switches the cluster route on. It is added last, and the size check shows
  // that it is the one pattern added.
  EXPECT_EQ(RoutePatterns(false, true).back(), "/cluster");
  EXPECT_EQ(RoutePatterns(false, false).size() + 1, RoutePatterns(false, true).size());
}

}  // namespace
}  // namespace kavo::api
