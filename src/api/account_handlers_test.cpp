// The balance and the transaction list of an address: bare JSON bodies, the
// address taken from the decoded path, and the plain-text reply for an empty
// one.

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "transactions/block.h"
#include "transactions/transaction.h"

namespace kavo::api {
namespace {

using testing::ApiTest;
using transactions::Transaction;

// These tests set up balances with state_.Mint and history with blocks_.SaveBlock, then compare
// complete response bodies, including the closing line feed. Most requests go through Call, so
// routing and percent-decoding take part; the table of odd paths calls the handlers directly
// instead. GoogleTest builds a new fixture for each test, so balances and blocks from one are not
// seen by another.
TEST_F(ApiTest, BalanceOfAnAddressFromTheDecodedPath) {
  state_.Mint("carol", 250);
  state_.Mint("a b", 3);
  const std::pair<const char*, const char*> cases[] = {
      {"/accounts/alice", R"({"address":"alice","balance":0})"},
      {"/accounts/carol", R"({"address":"carol","balance":250})"},
      {"/accounts/Carol", R"({"address":"Carol","balance":0})"},
      {"/accounts/a%20b", R"({"address":"a b","balance":3})"},
      {"/accounts/x%3Cy", R"({"address":"x\u003cy","balance":0})"},
  };
  for (const auto& [target, body] : cases) {
    http::Response r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, std::string(body) + "\n") << target;
    EXPECT_EQ(Header(r, "Content-Type"), "application/json") << target;
  }
  // Has to follow the loop, which has looked alice up by then.
  EXPECT_EQ(state_.Balances().count("alice"), 0u) << "a lookup must not create an entry";
}

// Outside the route table the handlers still cut the address out of the path
// themselves; an empty one is the plain-text 400.
TEST_F(ApiTest, AccountHandlersCalledWithOtherPaths) {
  using Fn = void (Handler::*)(http::Response&, const http::Request&) const;
  struct Case {
    // Both handlers share this const signature, so one table can hold pointers to either.
    Fn handler;
    const char* path;
    const char* body;  // nullptr: the plain-text 400
  };
  // For the balance, "/accounts/bob/extra" loses its prefix and is cut at the next slash, giving
  // "bob", while "/accounts//x" leaves "/x" and so an empty address. For the list,
  // "/accounts//txs" leaves "/txs", and dropping those four characters leaves nothing.
  const Case cases[] = {
      {&Handler::HandleGetBalance, "/accounts/bob/extra", R"({"address":"bob","balance":0})"},
      {&Handler::HandleGetBalance, "bob", R"({"address":"bob","balance":0})"},
      {&Handler::HandleGetBalance, "/accounts/", nullptr},
      {&Handler::HandleGetBalance, "/accounts//x", nullptr},
      {&Handler::HandleGetBalance, "", nullptr},
      {&Handler::HandleGetTransactionsByAddress, "/accounts/bob/txs", "[]"},
      {&Handler::HandleGetTransactionsByAddress, "/accounts//txs", nullptr},
      {&Handler::HandleGetTransactionsByAddress, "/accounts/", nullptr},
  };
  for (const Case& c : cases) {
    // Built by hand because Call would send the path through the router, which cleans paths and
    // matches routes before a handler sees them. Only the path matters to these two handlers.
    http::Request request;
    request.method = "GET";
    request.path = c.path;
    http::Response r;
    ((*handler_).*c.handler)(r, request);
    if (c.body) {
      EXPECT_EQ(r.status, 200) << c.path;
      EXPECT_EQ(r.body, std::string(c.body) + "\n") << c.path;
    } else {
      EXPECT_EQ(r.status, 400) << c.path;
      EXPECT_EQ(r.body, "endereço inválido\n") << c.path;
      EXPECT_EQ(Header(r, "Content-Type"), "text/plain; charset=utf-8") << c.path;
      EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff") << c.path;
    }
  }
}

TEST_F(ApiTest, TransactionListWithoutBlocksIsAnEmptyArray) {
  http::Response r = Call("GET", "/accounts/bob/txs");
  EXPECT_EQ(r.status, 200);
  // An address without history must still get a JSON array, not null.
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
}

TEST_F(ApiTest, TransactionListFollowsBlockFilesAndMatchesCaseSensitively) {
  // The shared pointers go into the blocks and are kept here too, so the expected hashes come from
  // the very transactions that were stored.
  auto tx = [](const char* from, const char* to, double value) {
    return std::make_shared<const Transaction>(Transaction{"TRANSFER", from, to, value, 0, 0, ""});
  };
  auto bobToDave = tx("bob", "dave", 1);
  auto aliceToBob = tx("alice", "bob", 10);
  // Sender and receiver are the same, so this one would show up twice if each side were listed
  // separately.
  auto aliceToAlice = tx("alice", "alice", 2.5);
  auto upperToCarol = tx("Alice", "carol", 4);
  // Heights 1 and 3 leave a gap at 2, which the listing has to cope with. ASSERT stops the test
  // here, since the lists below depend on both blocks.
  ASSERT_TRUE(blocks_.SaveBlock(*transactions::CreateBlock("genesis", {bobToDave}, 1, clock_)));
  ASSERT_TRUE(blocks_.SaveBlock(
      *transactions::CreateBlock("x", {aliceToBob, aliceToAlice, upperToCarol}, 3, clock_)));
  // A pooled transaction is not listed: only stored blocks are read.
  Call("POST", "/transaction", R"({"From":"alice","To":"zed","Value":9})");

  // The value is passed as text to pin how numbers are written: 10 without a fraction, 2.5 with
  // one. Nothing is escaped, so it suits only plain names like those above.
  auto item = [](uint64_t block, const Transaction& t, const char* value) {
    return "{\"block\":" + std::to_string(block) + ",\"from\":\"" + t.From + "\",\"hash\":\"" +
           t.Hash() + "\",\"to\":\"" + t.To + "\",\"value\":" + value + "}";
  };
  // bob is receiver in block 1's transaction's sender role and receiver in block 3, so both sides
  // count and the lower block comes first. Within block 3, alice's entries keep the order they had
  // in the block. zed appears only in the pooled transaction and gets an empty list.
  const std::pair<const char*, std::string> cases[] = {
      {"alice", "[" + item(3, *aliceToBob, "10") + "," + item(3, *aliceToAlice, "2.5") + "]"},
      {"bob", "[" + item(1, *bobToDave, "1") + "," + item(3, *aliceToBob, "10") + "]"},
      {"Alice", "[" + item(3, *upperToCarol, "4") + "]"},
      {"zed", "[]"},
  };
  for (const auto& [address, body] : cases) {
    http::Response r = Call("GET", std::string("/accounts/") + address + "/txs");
    EXPECT_EQ(r.status, 200) << address;
    EXPECT_EQ(r.body, body + "\n") << address;
  }
}

}  // namespace
}  // namespace kavo::api
