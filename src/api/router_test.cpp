// The route table: every route reachable at its method and pattern, the
// registration order where two routes share a pattern, the router's own
// answers for the node's paths, and which routes may run on the I/O thread.

#include "api/router.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

#include "api/api_test_util.h"
#include "transactions/transaction.h"

namespace kavo::api {
namespace {

using testing::ApiTest;

TEST_F(ApiTest, ProbesAnswerTheirWordWithoutLineFeedOrContentType) {
  const std::pair<const char*, const char*> probes[] = {
      {"/health", "ok"}, {"/startup", "started"}, {"/ready", "ready"}};
  for (const auto& [path, body] : probes) {
    http::Response r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, body) << path;
    EXPECT_EQ(Header(r, "Content-Type"), "<none>") << path;
  }
}

// Each row tells by its answer which route ran (or that the router answered).
TEST_F(ApiTest, EveryRouteIsReachedAtItsMethodOnly) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/health", 200, "ok"},
      {"POST", "/health", 405, ""},
      {"HEAD", "/health", 405, ""},
      {"get", "/health", 405, ""},
      {"GET", "/health/", 404, "404 page not found\n"},
      {"GET", "/startup", 200, "started"},
      {"GET", "/ready", 200, "ready"},
      {"POST", "/transaction", 400, ErrorBody("Transação inválida")},
      {"GET", "/transaction", 405, ""},
      {"GET", "/transaction/abc", 404, ErrorBody("Transação não encontrada")},
      {"POST", "/stake", 400, ErrorBody("JSON inválido")},
      {"GET", "/stake", 405, ""},
      {"POST", "/unstake", 404, ErrorBody("Nenhum stake encontrado")},
      {"GET", "/stake/alice", 404, ErrorBody("Stake não encontrado")},
      {"GET", "/stake/a%2Fb", 404, "404 page not found\n"},
      {"POST", "/dao/proposals", 400, ErrorBody("JSON inválido")},
      {"GET", "/dao/proposals", 200, DataBody("null")},
      {"DELETE", "/dao/proposals", 405, ""},
      {"POST", "/dao/proposals/7/vote", 400, ErrorBody("JSON inválido")},
      {"GET", "/dao/proposals/7/vote", 405, ""},
      {"GET", "/dao/proposals/7", 404, ErrorBody("Proposta não encontrada")},
      {"POST", "/dao/proposals/7", 405, ""},
      {"GET", "/accounts/alice", 200, "{\"address\":\"alice\",\"balance\":0}\n"},
      {"GET", "/accounts/alice/txs", 200, "[]\n"},
      {"GET", "/accounts/alice/", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    http::Response r = Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(ApiTest, UncleanPathsRedirectBeforeAnyRoute) {
  const std::pair<const char*, const char*> cases[] = {
      {"//health", "/health"},
      {"/x/../health", "/health"},
      {"/x/../health?a=1", "/health?a=1"},
      {"/dao/./proposals", "/dao/proposals"},
  };
  for (const auto& [target, location] : cases) {
    http::Response r = Call("GET", target);
    EXPECT_EQ(r.status, 301) << target;
    EXPECT_EQ(Header(r, "Location"), location) << target;
    EXPECT_EQ(r.body, "") << target;
  }
}

// Only work bounded by a small constant runs on the I/O thread: a route that
// writes files waits on the blocking pool, and one whose work and answer grow
// with what is stored (the proposals, an account's history) on the read pool.
TEST_F(ApiTest, EachRouteRunsWhereItsCostBelongs) {
  using http::Cost;
  struct Case {
    const char* method;
    const char* path;
    Cost cost;
  };
  const Case cases[] = {
      {"GET", "/health", Cost::kConstant},
      {"GET", "/startup", Cost::kConstant},
      {"GET", "/ready", Cost::kConstant},
      {"POST", "/transaction", Cost::kConstant},
      {"GET", "/transaction/abc", Cost::kConstant},
      {"POST", "/stake", Cost::kBlocking},
      {"POST", "/unstake", Cost::kBlocking},
      {"GET", "/stake/alice", Cost::kConstant},
      {"POST", "/dao/proposals", Cost::kBlocking},
      {"POST", "/dao/proposals/1/vote", Cost::kBlocking},
      {"GET", "/dao/proposals", Cost::kGrowing},
      {"GET", "/dao/proposals/1", Cost::kGrowing},
      {"GET", "/accounts/alice", Cost::kConstant},
      {"GET", "/accounts/alice/txs", Cost::kGrowing},
      {"GET", "/nothing", Cost::kConstant},
  };
  for (const Case& c : cases) {
    http::Request request;
    request.method = c.method;
    request.target = c.path;
    request.path = c.path;
    EXPECT_EQ(router_->Plan(request), c.cost) << c.method << " " << c.path;
  }
}

// A transaction lookup stays on the I/O thread only when memory answers it
// with a small answer: a pooled transaction of a few KiB, or a text that
// cannot be a transaction hash (wrong case or length). A hash the pool does
// not hold reads the block files, and a pooled transaction with a large
// signature makes an answer of megabytes: both go to the read pool.
TEST_F(ApiTest, TransactionLookupStaysInlineOnlyWhenMemoryAnswersItSmall) {
  using http::Cost;
  ASSERT_EQ(Call("POST", "/transaction", R"({"From":"alice","To":"bob","Value":1})").status, 200);
  const std::string big_signature(64 << 10, 's');
  ASSERT_EQ(Call("POST", "/transaction",
                 R"({"From":"alice","To":"bob","Value":3,"Signature":")" + big_signature + "\"}")
                .status,
            200);
  const std::string pooled = transactions::Transaction{"", "alice", "bob", 1, 0, 0, ""}.Hash();
  const std::string unknown = transactions::Transaction{"", "alice", "bob", 2, 0, 0, ""}.Hash();
  const std::string large = transactions::Transaction{"", "alice", "bob", 3, 0, 0, ""}.Hash();
  std::string upper = pooled;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::pair<std::string, Cost> cases[] = {
      {pooled, Cost::kConstant}, {unknown, Cost::kGrowing},           {large, Cost::kGrowing},
      {upper, Cost::kConstant},  {pooled.substr(1), Cost::kConstant}, {"abc", Cost::kConstant},
  };
  for (const auto& [hash, cost] : cases) {
    http::Request request;
    request.method = "GET";
    request.path = request.target = "/transaction/" + hash;
    EXPECT_EQ(router_->Plan(request), cost) << hash.substr(0, 16);
  }
}

}  // namespace
}  // namespace kavo::api
