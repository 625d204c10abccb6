// Transaction submission and lookup through the route table.

#include <gtest/gtest.h>

#include "api/api_test_util.h"
#include "transactions/block.h"
#include "transactions/transaction.h"

namespace kavo::api {
namespace {

using testing::ApiTest;
using transactions::Transaction;

// Counts the accepted transactions through the fixture's hook, so that a test can compare the
// count with the answers and with the mempool.
class TransactionEndpointsTest : public ApiTest {
 protected:
  void OnTransactionAccepted() override { ++accepted_; }

  // The whole expected body for an accepted transaction, so a comparison also fixes the order of
  // the members and the message.
  static std::string Accepted(std::string_view hash) {
    return DataBody("{\"hash\":\"" + std::string(hash) +
                    "\",\"message\":\"Transação recebida no mempool\"}");
  }

  int accepted_ = 0;
};

// Type, Gas and Signature are left out of the body, and the write is still accepted: none of them
// is required.
TEST_F(TransactionEndpointsTest, AcceptedBodyAnswersTheTransactionHash) {
  // Lower-case keys fill the fields; the digest is SHA-256 of
  // "alice:bob:10.000000:1:0", computed independently.
  http::Response r =
      Call("POST", "/transaction", R"({"from":"alice","to":"bob","value":10,"nonce":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Accepted("1543e5ba864c46d69569c6346c95294b574a332c826ae97a1827e50c0b41da3f"));
  EXPECT_EQ(Header(r, "Content-Type"), "application/json");
  EXPECT_EQ(accepted_, 1);
}

TEST_F(TransactionEndpointsTest, SubmissionChecks) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: accepted
  };
  // A zero Value counts as missing while a negative one passes. Decoding stops after the first
  // JSON value, so text behind the closing brace is ignored, but a missing brace is an error.
  // "null" decodes to a transaction with no fields set and so fails the later check, not the
  // decoding. 1e400 is beyond a double, and 18446744073709551616 is 2^64, one too many for the
  // nonce.
  const Case cases[] = {
      {R"({"From":"a","To":"b","Value":-5})", nullptr},
      {R"({"FROM":"a","tO":"b","vAlUe":0.5,"Type":"whatever","Signature":"x"})", nullptr},
      {R"({"From":"a","To":"b","Value":1} and then anything at all)", nullptr},
      {R"({"From":"a","To":"b","Value":1,"Unknown":[1,{"x":2}]})", nullptr},
      {R"({"From":"a","To":"b","Value":0})", "Campos obrigatórios faltando"},
      {R"({"From":"a","Value":3})", "Campos obrigatórios faltando"},
      {R"({"To":"b","Value":3})", "Campos obrigatórios faltando"},
      {R"({"From":"","To":"b","Value":3})", "Campos obrigatórios faltando"},
      {"null", "Campos obrigatórios faltando"},
      {"", "Transação inválida"},
      {"   ", "Transação inválida"},
      {"not json", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":"3"})", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":3,"Nonce":-1})", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":3,"Gas":1.5})", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":3,"Nonce":18446744073709551616})", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":1e400})", "Transação inválida"},
      {R"({"From":7,"To":"b","Value":3})", "Transação inválida"},
      {R"([{"From":"a","To":"b","Value":3}])", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":3)", "Transação inválida"},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    http::Response r = Call("POST", "/transaction", c.body);
    if (c.error == nullptr) {
      ++accepted;
      EXPECT_EQ(r.status, 200) << c.body;
      EXPECT_TRUE(r.body.starts_with("{\"data\":{\"hash\":\"")) << c.body << " → " << r.body;
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body;
    }
  }
  // Four cases are accepted, and the refused ones must neither run the hook nor enter the pool.
  // The last two accepted share sender, receiver, value, nonce and gas, hence one hash, so a size
  // of 4 also shows that the pool keeps equal submissions apart.
  EXPECT_EQ(accepted_, accepted);
  EXPECT_EQ(mempool_.Size(), static_cast<size_t>(accepted));
}

TEST_F(TransactionEndpointsTest, LookupFindsTheFirstOfTwoEqualSubmissionsAndIsCaseSensitive) {
  // The signature is not hashed, so both submissions share one hash; the
  // signature tells which of them the lookup returned.
  Transaction tx{"TRANSFER", "alice", "bob", 10, 1, 0, ""};
  // Computed from a transaction with an empty signature, yet it must match the hash answered for
  // both signed submissions.
  const std::string hash = tx.Hash();
  http::Response first = Call(
      "POST", "/transaction",
      R"({"Type":"TRANSFER","From":"alice","To":"bob","Value":10,"Nonce":1,"Signature":"first"})");
  http::Response second = Call(
      "POST", "/transaction",
      R"({"Type":"TRANSFER","From":"alice","To":"bob","Value":10,"Nonce":1,"Signature":"second"})");
  EXPECT_EQ(first.body, Accepted(hash));
  EXPECT_EQ(second.body, Accepted(hash));

  // Both submissions were accepted, so either could be returned; "first" in the body shows that
  // the earlier one is.
  http::Response found = Call("GET", "/transaction/" + hash);
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body, DataBody(R"({"Type":"TRANSFER","From":"alice","To":"bob","Value":10,)"
                                 R"("Nonce":1,"Gas":0,"Signature":"first"})"));

  // This hash contains letters, so upper-casing really changes it. The cast to unsigned char is
  // needed because std::toupper is undefined for negative values.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  http::Response missed = Call("GET", "/transaction/" + upper);
  EXPECT_EQ(missed.status, 404);
  EXPECT_EQ(missed.body, "{\"error\":\"Transação não encontrada\",\"success\":false}\n");
}

// The two transactions go straight into a block and not through the API. One stays there alone;
// the other is later submitted as well, and the signature tells the two copies apart.
TEST_F(TransactionEndpointsTest, LookupReadsStoredBlocksAfterTheMempool) {
  auto stored = std::make_shared<const Transaction>(
      Transaction{"TRANSFER", "carol", "dave", 2.5, 7, 3, "in-block"});
  auto shadowed = std::make_shared<const Transaction>(
      Transaction{"TRANSFER", "erin", "frank", 1, 0, 0, "in-block"});
  // An ASSERT, because the lookups below mean nothing unless the block is stored.
  ASSERT_TRUE(
      blocks_.SaveBlock(*transactions::CreateBlock("genesis", {stored, shadowed}, 1, clock_)));

  // The pool is empty at this point, so the answer can only come from the stored block.
  http::Response fromBlock = Call("GET", "/transaction/" + stored->Hash());
  EXPECT_EQ(fromBlock.status, 200);
  EXPECT_EQ(fromBlock.body, DataBody(R"({"Type":"TRANSFER","From":"carol","To":"dave","Value":2.5,)"
                                     R"("Nonce":7,"Gas":3,"Signature":"in-block"})"));

  // The same hash in the mempool wins over the block.
  Call("POST", "/transaction", R"({"From":"erin","To":"frank","Value":1,"Signature":"pooled"})");
  // The submission leaves out Type and has another signature, but neither is part of the hash, so
  // it still matches the stored copy. Only the signature is checked, as it alone says which source
  // answered.
  http::Response fromPool = Call("GET", "/transaction/" + shadowed->Hash());
  EXPECT_NE(fromPool.body.find("\"Signature\":\"pooled\""), std::string::npos) << fromPool.body;
}

}  // namespace
}  // namespace kavo::api
