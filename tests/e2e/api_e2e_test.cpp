// Every endpoint of the real kavod, answer bytes included: transactions,
// accounts, staking and governance, and the answers to a save that fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/base/clock.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "tests/e2e/harness.h"
#include "transactions/block.h"
#include "transactions/transaction.h"

namespace kavo::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Drives a running node over HTTP and compares its answers with bodies built here, mostly byte for
// byte. The tests share one pattern: put files in the node's directories where a case needs them,
// start the node, then send requests through Expect, or through Get and Post where part of the
// answer varies. Ok and Err wrap the expected text in the node's envelope, and Tx builds
// transactions locally so that their hashes can be predicted. Calls within a test depend on each
// other, since stakes, votes and proposal numbers left by one are what the next relies on.
constexpr uint16_t kApi = 8080;

// Sets four fields and leaves the rest at their defaults, which the lookups below show as Nonce 0,
// Gas 0 and an empty Signature.
transactions::Transaction Tx(std::string type, std::string from, std::string to, double value) {
  transactions::Transaction tx;
  tx.Type = std::move(type);
  tx.From = std::move(from);
  tx.To = std::move(to);
  tx.Value = value;
  return tx;
}

// The data goes in as raw JSON, so a string needs its own quotes: Ok("null") gives
// {"data":null,"success":true} and a line feed. That final line feed is part of the compared body.
std::string Ok(std::string_view data) {
  return "{\"data\":" + std::string(data) + ",\"success\":true}\n";
}
// The text is put between quotes without escaping, so it must hold no quote or backslash.
std::string Err(std::string_view text) {
  return "{\"error\":\"" + std::string(text) + "\",\"success\":false}\n";
}

// Files under dir_ have to be written before StartNode for the node to load them. Calling
// StartNode again restarts on the same directory, which is how the tests check what was kept.
class ApiE2ETest : public E2ETest {
 protected:
  // A skip in the base SetUp returns from that function only, so this one still runs and has to
  // ask before it touches dir_. The data directory is made here because some tests save into it
  // before any node runs.
  void SetUp() override {
    E2ETest::SetUp();
    if (!IsSkipped()) std::filesystem::create_directories(dir_ + "/data");
  }

  void StartNode() {
    // Assigning directly would start the new process before the old handle is destroyed; the reset
    // puts the destruction first.
    node_.reset();
    node_ = NodeProcess::Start(dir_);
    ASSERT_TRUE(node_->WaitForPort(kApi, seconds(20))) << node_->Log();
  }

  // Asserts status and exact body of one call.
  void Expect(std::string_view method, std::string_view target, std::string_view body, int status,
              const std::string& answer_body) {
    // Many calls come from loops over tables, so the trace is what tells which request a failure
    // belongs to.
    SCOPED_TRACE(std::string(method) + " " + std::string(target) + " " + std::string(body));
    auto answer = Request(kApi, method, target, body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(answer->body, answer_body);
    // Error bodies look like JSON too, but are expected as plain text; just the status 200 goes
    // with application/json.
    EXPECT_EQ(answer->Header("content-type"),
              status == 200 ? "application/json" : "text/plain; charset=utf-8");
  }

  // Null until StartNode, so a test can prepare its files first.
  std::unique_ptr<NodeProcess> node_;
};

TEST_F(ApiE2ETest, TransactionsAreAcceptedLookedUpAndRefused) {
  StartNode();
  transactions::Transaction tx = Tx("", "alice", "bob", 10);
  // Computed locally from the same fields, so the test also proves that the node hashes a
  // transaction as this library does.
  const std::string hash = tx.Hash();
  const std::string accepted =
      Ok(R"({"hash":")" + hash + R"(","message":"Transação recebida no mempool"})");
  // Keys are lower case here and capitalised in the next call, and both spellings must fill the
  // same fields. The next body also differs in its Type, yet the same hash is expected.
  Expect("POST", "/transaction", R"({"from":"alice","to":"bob","value":10})", 200, accepted);
  // The same transaction again, with a trailing text after the JSON value.
  Expect("POST", "/transaction", R"({"From":"alice","To":"bob","Value":10,"Type":"X"} trailing)",
         200, accepted);
  // The first of the two is returned.
  Expect(
      "GET", "/transaction/" + hash, "", 200,
      Ok(R"({"Type":"","From":"alice","To":"bob","Value":10,"Nonce":0,"Gas":0,"Signature":""})"));
  // Hashes are looked up as exact text: the same hex digits in upper case find nothing.
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Expect("GET", "/transaction/" + upper, "", 404, Err("Transação não encontrada"));

  // A negative value is accepted, while the table below shows 0 refused as a missing field.
  Expect("POST", "/transaction", R"({"From":"a","To":"b","Value":-5})", 200,
         Ok(R"({"hash":")" + Tx("", "a", "b", -5).Hash() +
            R"(","message":"Transação recebida no mempool"})"));
  struct Case {
    const char* body;
    const char* error;
  };
  // Two kinds of refusal: bodies that do not decode, then bodies that decode but leave a required
  // field empty. 1e400 belongs to the first because it exceeds the largest double, about 1.8e308.
  // A bare null belongs to the second: it decodes and sets nothing.
  const Case refused[] = {
      {"", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":"10"})", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":1,"Nonce":-1})", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":1e400})", "Transação inválida"},
      {R"({"From":"a","To":"b","Value":1,"Gas":1.5})", "Transação inválida"},
      {R"({"From":"a","To":"b"})", "Campos obrigatórios faltando"},
      {R"({"From":"a","Value":3})", "Campos obrigatórios faltando"},
      {R"({"From":"a","To":"b","Value":0})", "Campos obrigatórios faltando"},
      {"null", "Campos obrigatórios faltando"},
  };
  for (const Case& c : refused) Expect("POST", "/transaction", c.body, 400, Err(c.error));
}

TEST_F(ApiE2ETest, StoredBlocksServeLookupsAndAccountLists) {
  // A block written before start, the way the round loop writes one.
  auto transfer = std::make_shared<transactions::Transaction>(Tx("TRANSFER", "alice", "bob", 2.5));
  // Sender and receiver are the same, so this one checks that a transaction matching an address
  // twice is listed once.
  auto self = std::make_shared<transactions::Transaction>(Tx("TRANSFER", "alice", "alice", 1));
  // The 3 comes back as "block":3 in the account lists and as block_3.gob in the file name removed
  // below.
  auto block = transactions::CreateBlock("genesis", {transfer, self}, 3);
  ASSERT_TRUE(storage::BlockStore("/tmp/kavo-data", PosixFileSystem()).SaveBlock(*block));
  // Unlike the blocks, which sit at a fixed absolute path, the balances live under the test's own
  // directory.
  state::State balances(StoreFile(dir_ + "/data/state.gob", PosixFileSystem()));
  balances.Mint("alice", 250);
  ASSERT_TRUE(balances.SaveToDisk());
  StartNode();

  Expect("GET", "/transaction/" + transfer->Hash(), "", 200,
         Ok(R"({"Type":"TRANSFER","From":"alice","To":"bob","Value":2.5,"Nonce":0,"Gas":0,)"
            R"("Signature":""})"));
  // Account list items use lower-case keys and carry the block number, unlike the capitalised
  // fields of a transaction lookup.
  const std::string item_transfer =
      R"({"block":3,"from":"alice","hash":")" + transfer->Hash() + R"(","to":"bob","value":2.5})";
  const std::string item_self =
      R"({"block":3,"from":"alice","hash":")" + self->Hash() + R"(","to":"alice","value":1})";
  // The account answers are bare JSON without the data and success envelope, so Ok is not used.
  // Items follow their order in the block.
  Expect("GET", "/accounts/alice/txs", "", 200, "[" + item_transfer + "," + item_self + "]\n");
  Expect("GET", "/accounts/bob/txs", "", 200, "[" + item_transfer + "]\n");
  // Addresses are case-sensitive, and one without transactions gets an empty array, not an error.
  Expect("GET", "/accounts/Alice/txs", "", 200, "[]\n");
  // The 250 is the mint alone: the stored block's transfers of 2.5 and 1 from alice are not taken
  // off it at start-up.
  Expect("GET", "/accounts/alice", "", 200, "{\"address\":\"alice\",\"balance\":250}\n");
  // The path is percent-decoded before the lookup, and an unknown address has balance 0 rather
  // than a 404.
  Expect("GET", "/accounts/a%20b", "", 200, "{\"address\":\"a b\",\"balance\":0}\n");
  auto slash = Get(kApi, "/accounts/alice/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->status, 404);

  // Block files added and removed behind the running node's back show in
  // the very next account list.
  auto later = std::make_shared<transactions::Transaction>(Tx("TRANSFER", "bob", "carol", 4));
  ASSERT_TRUE(storage::BlockStore("/tmp/kavo-data", PosixFileSystem())
                  .SaveBlock(*transactions::CreateBlock("x", {later}, 4)));
  Expect("GET", "/accounts/carol/txs", "", 200,
         R"([{"block":4,"from":"bob","hash":")" + later->Hash() +
             R"(","to":"carol","value":4}])"
             "\n");
  std::filesystem::remove("/tmp/kavo-data/block_3.gob");
  // Block 4 is still there, but it goes from bob to carol, so nothing of alice is left.
  Expect("GET", "/accounts/alice/txs", "", 200, "[]\n");
}

TEST_F(ApiE2ETest, StakesAreTakenReleasedAndKeptAcrossRestarts) {
  // A stake of 500 taken exactly 365 days ago, for 60 seconds.
  const int64_t now = SystemClock().NowUnixSeconds();
  FakeClock year_ago(now - 365 * 86400);
  // This is the file the node loads at start, so the backdated stake has to be saved before
  // StartNode.
  staking::StakingStore old(year_ago, StoreFile(dir_ + "/data/staking.db", PosixFileSystem()));
  ASSERT_TRUE(old.StakeAndSave("old", 500, 60));
  StartNode();

  // The reward of 60 is 12 percent of the 500 staked a year earlier, and the total is 500 + 60 =
  // 560.
  Expect("POST", "/unstake?address=old", "", 200,
         Ok(R"({"reward":60,"total":560,"unstaked":500})"));
  Expect("POST", "/stake", R"({"address":"carol","amount":1000,"duration":60})", 200,
         Ok(R"({"message":"Stake registrado com sucesso"})"));
  Expect("POST", "/stake", R"({"address":"carol","amount":1000,"duration":60})", 400,
         Err("stake já existente — use Unstake primeiro"));
  // Relies on carol's lock of 60 seconds still running when the test gets here.
  Expect("POST", "/unstake?address=carol", "", 400, Err("stake ainda bloqueado"));
  Expect("POST", "/unstake", "", 404, Err("Nenhum stake encontrado"));
  // With duration 0 the lock is over at once, so the unstake that follows succeeds, with no
  // reward. Once released, the stake is gone and its lookup answers 404.
  Expect("POST", "/stake", R"({"Address":"dave","AMOUNT":7,"Duration":0})", 200,
         Ok(R"({"message":"Stake registrado com sucesso"})"));
  Expect("POST", "/unstake?address=dave", "", 200, Ok(R"({"reward":0,"total":7,"unstaked":7})"));
  Expect("GET", "/stake/dave", "", 404, Err("Stake não encontrado"));
  // Amounts must be whole and not negative; a wrong type, an empty body and an array get the same
  // answer.
  for (const char* body : {R"({"address":"e","amount":-1})", R"({"address":"e","amount":1.5})",
                           R"({"address":5})", "", "[1]"}) {
    Expect("POST", "/stake", body, 400, Err("JSON inválido"));
  }
  // A short lock period ends.
  Expect("POST", "/stake", R"({"address":"erin","amount":9,"duration":1})", 200,
         Ok(R"({"message":"Stake registrado com sucesso"})"));
  std::this_thread::sleep_for(seconds(2));
  Expect("POST", "/unstake?address=erin", "", 200, Ok(R"({"reward":0,"total":9,"unstaked":9})"));

  auto info = Get(kApi, "/stake/carol");
  ASSERT_TRUE(info);
  // StartTime comes from the node's clock, so it is matched as digits here. The whole body is kept
  // to compare after the restart.
  EXPECT_THAT(info->body,
              ContainsRegex(R"(^\{"data":\{"Amount":1000,"StartTime":[0-9]+,"Duration":60,)"
                            R"("Locked":true\},"success":true\}\n)"));
  // The stake file holds what the answers said.
  node_->Kill();
  StartNode();
  auto again = Get(kApi, "/stake/carol");
  ASSERT_TRUE(again);
  // Equal bytes include StartTime, so the stake was loaded with its first start and not taken
  // anew.
  EXPECT_EQ(again->body, info->body);
  // The release must have been saved as well, or the old stake would come back here.
  Expect("GET", "/stake/old", "", 404, Err("Stake não encontrado"));
}

TEST_F(ApiE2ETest, ProposalsAreCreatedVotedClosedAndExecuted) {
  StartNode();
  // An empty proposal list is null, whereas an empty account list is [].
  Expect("GET", "/dao/proposals", "", 200, Ok("null"));
  auto created =
      Post(kApi, "/dao/proposals",
           R"({"Title":"t","content":"c","TYPE":"TEXT","creator":"me","Duration":3600})");
  ASSERT_TRUE(created);
  EXPECT_THAT(created->body,
              ContainsRegex(R"(^\{"data":\{"ID":1,"Title":"t","Content":"c","Type":"TEXT",)"
                            R"("Creator":"me","CreatedAt":[0-9]+,"Duration":3600,"Votes":\{\},)"
                            R"("Closed":false,"Approved":false\},"success":true\}\n)"));
  Expect("POST", "/dao/proposals", R"({"title":"x","duration":"60"})", 400, Err("JSON inválido"));

  struct Case {
    const char* target;
    const char* body;
    int status;
    const char* error;
  };
  // The order of the checks shows in the answers: a malformed ID first, then the body, then
  // whether the proposal exists. So 99 with a bad body gets 400, and 404 needs a valid one.
  const Case refused[] = {
      {"/dao/proposals/abc/vote", R"({"address":"a","approve":true})", 400, "ID inválido"},
      {"/dao/proposals/+1/vote", R"({"address":"a","approve":true})", 400, "ID inválido"},
      {"/dao/proposals/99/vote", R"({"address":"a","approve":true})", 404,
       "Proposta não encontrada"},
      {"/dao/proposals/99/vote", "not json", 400, "JSON inválido"},
      {"/dao/proposals/1/vote", "not json", 400, "JSON inválido"},
      {"/dao/proposals/1/vote", R"({"address":"a","approve":"yes"})", 400, "JSON inválido"},
  };
  for (const Case& c : refused) Expect("POST", c.target, c.body, c.status, Err(c.error));
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number can hold; it must be
  // refused, not wrapped to 0.
  for (const char* id : {"+1", "1.0", "18446744073709551616", "abc"}) {
    Expect("GET", std::string("/dao/proposals/") + id, "", 400, Err("ID inválido"));
  }
  // The create refused above left no proposal behind, so number 2 does not exist.
  Expect("GET", "/dao/proposals/2", "", 404, Err("Proposta não encontrada"));

  // Leading zeros are allowed, unlike a sign: 001 is proposal 1. The voter has no stake, yet the
  // vote is recorded.
  auto yes = Post(kApi, "/dao/proposals/001/vote", R"({"address":"v","approve":true})");
  ASSERT_TRUE(yes);
  EXPECT_THAT(yes->body, HasSubstr(R"("Votes":{"v":true},"Closed":false)"));
  // A second vote from the same address replaces the first instead of adding an entry.
  auto replaced = Post(kApi, "/dao/proposals/1/vote", R"({"address":"v","approve":false})");
  ASSERT_TRUE(replaced);
  EXPECT_THAT(replaced->body, HasSubstr(R"("Votes":{"v":false},"Closed":false)"));
  auto read = Get(kApi, "/dao/proposals/0001");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->body, replaced->body);
}

TEST_F(ApiE2ETest, StakeWeightedClosingAndParamChange) {
  StartNode();
  // The lock of 3600 seconds far outlasts the test. The amounts are the voting weights used below.
  for (auto [who, amount] : {std::pair{"big", 67}, {"small", 33}, {"two", 2}, {"one", 1}}) {
    ASSERT_EQ(Post(kApi, "/stake",
                   std::string(R"({"address":")") + who + R"(","amount":)" +
                       std::to_string(amount) + R"(,"duration":3600})")
                  ->status,
              200);
  }
  // 67 yes against 33 no: approved; 2 against 1: two thirds is not enough.
  struct Case {
    const char* yes;
    const char* no;
    bool approved;
  };
  // The share is taken of the votes cast, not of everything staked: the stakes add up to 103, and
  // 67 of 103 is about 65 percent, below two thirds, while 67 of 100 is above it.
  const Case cases[] = {{"big", "small", true}, {"two", "one", false}};
  // A fresh node numbers proposals from 1, so this counter follows its IDs.
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    ASSERT_EQ(Post(kApi, "/dao/proposals", R"({"title":"p","type":"TEXT","duration":5})")->status,
              200);
    const std::string vote = "/dao/proposals/" + std::to_string(id) + "/vote";
    Post(kApi, vote, std::string(R"({"address":")") + c.yes + R"(","approve":true})");
    Post(kApi, vote, std::string(R"({"address":")") + c.no + R"(","approve":false})");
  }
  // Five seconds leave room for the four votes above even on a slow machine;
  // the first vote after the period closes the proposal on the votes so far.
  std::this_thread::sleep_for(seconds(6));
  for (int i = 0; i < 2; ++i) {
    // A voter without stake weighs nothing, but its vote runs the closing check.
    auto closing = Post(kApi, "/dao/proposals/" + std::to_string(i + 1) + "/vote",
                        R"({"address":"nobody","approve":true})");
    ASSERT_TRUE(closing);
    EXPECT_THAT(closing->body, HasSubstr(std::string(R"("Closed":true,"Approved":)") +
                                         (cases[i].approved ? "true" : "false")));
  }
  // A vote on a closed proposal changes nothing.
  auto late = Post(kApi, "/dao/proposals/2/vote", R"({"address":"big","approve":true})");
  ASSERT_TRUE(late);
  // Had it counted, the 67 of big would have turned the result to 69 against 1.
  EXPECT_THAT(late->body, Not(HasSubstr(R"("big")")));
  EXPECT_THAT(late->body, HasSubstr(R"("Closed":true,"Approved":false)"));

  // Duration 0: the first vote closes it, and an approved PARAM_CHANGE is executed.
  ASSERT_EQ(Post(kApi, "/dao/proposals",
                 R"({"title":"p","type":"PARAM_CHANGE","duration":0,)"
                 R"("content":"{\"target\":\"minStake\",\"value\":500}"})")
                ->status,
            200);
  // The vote that closes a proposal is itself counted: this single yes is what gets it approved.
  auto executed = Post(kApi, "/dao/proposals/3/vote", R"({"address":"big","approve":true})");
  ASSERT_TRUE(executed);
  EXPECT_THAT(executed->body, HasSubstr(R"("Closed":true,"Approved":true)"));
  EXPECT_TRUE(node_->WaitForLog(" ⚙️ Aplicando PARAM_CHANGE: minStake = 500\n", seconds(5)))
      << node_->Log();

  // The proposals file keeps everything, and numbering goes on after a restart.
  node_->Kill();
  StartNode();
  auto list = Get(kApi, "/dao/proposals/3");
  ASSERT_TRUE(list);
  EXPECT_THAT(list->body, HasSubstr(R"("Votes":{"big":true},"Closed":true,"Approved":true)"));
  auto next = Post(kApi, "/dao/proposals", R"({"title":"n"})");
  ASSERT_TRUE(next);
  // Three proposals were stored, so the next is 4. A title alone is enough to create one.
  EXPECT_THAT(next->body, HasSubstr(R"({"data":{"ID":4,)"));
}

TEST_F(ApiE2ETest, FailedSaveIsReportedAndNothingChanges) {
  // The node has to start with a usable directory, because the failure under test is that of a
  // later save.
  StartNode();
  // Replace the data directory by a plain file: every save must now fail.
  std::filesystem::remove_all(dir_ + "/data");
  // A path below a plain file cannot be opened even by root, which taking away permissions would
  // not ensure.
  WriteFile(dir_ + "/data", "not a directory");

  auto stake = Post(kApi, "/stake", R"({"address":"x","amount":5,"duration":0})");
  ASSERT_TRUE(stake);
  EXPECT_EQ(stake->status, 500);
  // The cause after the prefix is left open; it just has to be there and hold no quote.
  EXPECT_THAT(stake->body,
              ContainsRegex(R"(^\{"error":"erro ao salvar dados: [^"]+","success":false\}\n)"));
  // A stake that could not be saved must not stay in memory either, or this lookup would find it.
  Expect("GET", "/stake/x", "", 404, Err("Stake não encontrado"));

  auto proposal = Post(kApi, "/dao/proposals", R"({"title":"t"})");
  ASSERT_TRUE(proposal);
  EXPECT_EQ(proposal->status, 500);
  EXPECT_THAT(proposal->body, HasSubstr("erro ao salvar dados: "));
  Expect("GET", "/dao/proposals/1", "", 404, Err("Proposta não encontrada"));
  EXPECT_THAT(node_->Log(), HasSubstr("❌ Erro ao salvar "));
}

}  // namespace
}  // namespace kavo::e2e
