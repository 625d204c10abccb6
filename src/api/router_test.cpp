// The route table: every route reachable at its method and pattern, the
// registration order where two routes share a pattern, the router's own
// answers for the node's paths, and which routes may run on the I/O thread.

#include "api/router.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/api_test_util.h"
#include "transactions/block.h"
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
// with what is stored on the read pool. Here nothing is stored: the
// proposal list is small, an account's history not yet indexed.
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
      {"GET", "/dao/proposals", Cost::kConstant},
      {"GET", "/dao/proposals/1", Cost::kConstant},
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
    request.path = request.target = request.Keep("/transaction/" + hash);
    EXPECT_EQ(router_->Plan(request), cost) << hash.substr(0, 16);
  }
}

http::Cost PlanOf(const http::Router& router, std::string path) {
  http::Request request;
  request.method = "GET";
  request.path = request.target = request.Keep(std::move(path));
  return router.Plan(request);
}

// An account's history is answered on the I/O thread while the index holds
// it in memory and it is small: at most 32 entries and 4 KiB of addresses and
// hashes. A longer one, or one with a long address, goes to the read pool;
// so does every one before the index is built, when only the block files
// could tell.
TEST_F(ApiTest, AccountHistoryStaysInlineOnlyWhileTheIndexHoldsItSmall) {
  using http::Cost;
  using transactions::Transaction;
  auto tx = [](std::string from, std::string to, uint64_t nonce) {
    return std::make_shared<const Transaction>(
        Transaction{"TRANSFER", std::move(from), std::move(to), 1, nonce, 0, ""});
  };
  const std::string longAddress(4 << 10, 'l');
  std::vector<std::shared_ptr<const Transaction>> txs = {tx("alice", "bob", 0),
                                                         tx(longAddress, "carol", 0)};
  for (uint64_t i = 0; i < 33; ++i) txs.push_back(tx("whale", "w" + std::to_string(i), i));
  for (uint64_t i = 0; i < 32; ++i) txs.push_back(tx("dolphin", "d" + std::to_string(i), i));
  ASSERT_TRUE(blocks_.SaveBlock(*transactions::CreateBlock("genesis", txs, 1, clock_)));

  EXPECT_EQ(PlanOf(*router_, "/accounts/alice/txs"), Cost::kGrowing) << "before the index";
  ASSERT_EQ(Call("GET", "/accounts/alice/txs").status, 200);  // builds it
  const std::pair<std::string, Cost> cases[] = {
      {"alice", Cost::kConstant}, {"nobody", Cost::kConstant}, {"dolphin", Cost::kConstant},
      {"whale", Cost::kGrowing},  {"carol", Cost::kGrowing},   {longAddress, Cost::kGrowing},
  };
  for (const auto& [address, cost] : cases) {
    EXPECT_EQ(PlanOf(*router_, "/accounts/" + address + "/txs"), cost) << address.substr(0, 16);
  }
}

// The proposal list is answered on the I/O thread while it holds at most 8
// proposals with at most 4 KiB of text and voters in all, one proposal while
// it has at most 4 KiB; the votes count as they come.
TEST_F(ApiTest, ProposalListStaysInlineOnlyWhileSmall) {
  using http::Cost;
  auto create = [&](int n) {
    ASSERT_EQ(Call("POST", "/dao/proposals",
                   R"({"title":"t)" + std::to_string(n) +
                       R"(","content":"c","type":"TEXT","creator":"ana","duration":3600})")
                  .status,
              200);
  };
  auto vote = [&](int id, const std::string& voter) {
    ASSERT_EQ(Call("POST", "/dao/proposals/" + std::to_string(id) + "/vote",
                   R"({"address":")" + voter + R"(","approve":true})")
                  .status,
              200);
  };
  for (int n = 1; n <= 3; ++n) create(n);
  vote(1, "bia");
  EXPECT_EQ(PlanOf(*router_, "/dao/proposals"), Cost::kConstant) << "three small ones";
  vote(2, std::string(3000, 'v'));
  EXPECT_EQ(PlanOf(*router_, "/dao/proposals"), Cost::kConstant) << "under 4 KiB";
  vote(2, std::string(3000, 'v'));  // the same voter again adds nothing
  EXPECT_EQ(PlanOf(*router_, "/dao/proposals"), Cost::kConstant) << "a vote changed";
  EXPECT_EQ(PlanOf(*router_, "/dao/proposals/2"), Cost::kConstant);
  vote(3, std::string(1100, 'w'));
  EXPECT_EQ(PlanOf(*router_, "/dao/proposals"), Cost::kGrowing) << "over 4 KiB";
  // One proposal alone by its own bytes.
  EXPECT_EQ(PlanOf(*router_, "/dao/proposals/3"), Cost::kConstant);
  vote(3, std::string(3000, 'x'));
  EXPECT_EQ(PlanOf(*router_, "/dao/proposals/3"), Cost::kGrowing);
  EXPECT_EQ(PlanOf(*router_, "/dao/proposals/2"), Cost::kConstant);
}

TEST_F(ApiTest, ProposalListOfMoreThanEightGoesToThePool) {
  using http::Cost;
  for (int n = 1; n <= 9; ++n) {
    ASSERT_EQ(Call("POST", "/dao/proposals",
                   R"({"title":"t","content":"c","type":"TEXT","creator":"ana","duration":3600})")
                  .status,
              200);
    EXPECT_EQ(PlanOf(*router_, "/dao/proposals"), n <= 8 ? Cost::kConstant : Cost::kGrowing)
        << n << " proposals";
  }
}

}  // namespace
}  // namespace kavo::api
