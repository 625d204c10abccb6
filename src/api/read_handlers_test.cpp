// The explorer's and the governance views' read routes: pages newest first
// with a cursor that reaches every item once, the bounds of their query
// members, blocks found by height only in the file named for it, and tallies
// that neither wrap nor round when stakes are near 2^64.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/api_test_util.h"
#include "recordfile/recordfile.h"
#include "transactions/block.h"

namespace kavo::api {
namespace {

using testing::ApiTest;
using testing::kT0;

// Seeds the stores and the block directory directly, then asks through the routes. An ASSERT that
// fails inside a helper leaves only that helper; the test body runs on.
class ReadRoutesTest : public ApiTest {
 protected:
  // Only sender and nonce vary, so a test can tell transactions apart in a body by those two.
  std::shared_ptr<const transactions::Transaction> Tx(std::string from, uint64_t nonce) {
    return std::make_shared<const transactions::Transaction>(
        transactions::Transaction{"TRANSFER", std::move(from), "bob", 1.5, nonce, 0, ""});
  }
  void SaveBlock(uint64_t index, size_t txs) {
    std::vector<std::shared_ptr<const transactions::Transaction>> list;
    for (size_t i = 0; i < txs; ++i) list.push_back(Tx("alice", i));
    // "prev<index>" is a made-up link, not the hash of the block below: these blocks form no
    // chain, and the read routes are not expected to mind.
    auto block = transactions::CreateBlock("prev" + std::to_string(index), list, index, clock_);
    ASSERT_TRUE(blocks_.SaveBlock(*block));
  }
  void WriteBlockFile(const std::string& name, const std::string& bytes) {
    // Writes past the block store, so that a file's name and its content may disagree.
    std::ofstream(root_ / "blocks" / name, std::ios::binary) << bytes;
  }
  // The Index members of a GET /blocks answer, in order.
  static std::vector<uint64_t> Indices(const std::string& body) {
    std::vector<uint64_t> out;
    // The quoted key and its colon are 8 characters, and stoull stops at the first character that
    // is no digit: "Index":5, gives 5.
    for (size_t at = body.find("\"Index\":"); at != std::string::npos;
         at = body.find("\"Index\":", at + 1)) {
      out.push_back(std::stoull(body.substr(at + 8)));
    }
    return out;
  }
  static std::string NextOf(const std::string& body) {
    const size_t at = body.find("\"next\":");
    if (at == std::string::npos) return "<none>";
    return body.substr(at + 7, body.find_first_of(",}", at + 7) - at - 7);
  }
  // Puts `entry` in the store as a load of its file would, replacing the
  // address's earlier stake.
  void Restore(const std::string& address, const staking::StakeEntry& entry) {
    // The file is rewritten with this one address. Tests that restore several in turn count on a
    // load keeping the addresses the file does not name.
    const std::map<std::string, staking::StakeEntry> file{{address, entry}};
    ASSERT_TRUE(recordfile::SaveFile(PosixFileSystem(), stakesStore_->Path(), file));
    ASSERT_TRUE(stakesStore_->LoadFromDisk());
  }
  void GiveStake(const std::string& address, uint64_t amount) {
    // A lock of length 0 that is still marked locked: the amount counts as stake, and the tests
    // that use it do not depend on when the lock ends.
    Restore(address, staking::StakeEntry{amount, kT0, 0, true});
  }
};

// Heights 1–5 are blocks; 6 holds no block, 9 holds the block of height 4
// and "block_07.gob" is no name the node writes: none of them is a height's
// block.
TEST_F(ReadRoutesTest, BlockPagesGoNewestFirstAndTheCursorReachesEveryBlockOnce) {
  // The sizes i % 3 are 1, 2, 0, 1, 2, so the pages also cover a block without transactions,
  // height 3.
  for (uint64_t i = 1; i <= 5; ++i) SaveBlock(i, i % 3);
  WriteBlockFile("block_6.gob", "not a block");
  {
    // These bytes are a readable block, so leaving out block_9 takes a comparison of the height
    // inside with the one in the name; block_6 only covers a file that cannot be read.
    std::ifstream in(root_ / "blocks" / "block_4.gob", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    WriteBlockFile("block_9.gob", bytes);
    WriteBlockFile("block_07.gob", bytes);
  }
  struct Case {
    std::string query;
    std::vector<uint64_t> indices;
    std::string next;
  };
  // "next" is the last height shown, and "before" excludes it, so that no block comes twice. It is
  // set only when an older block remains: limit=5 fills its page exactly and still says null. The
  // largest uint64 as cursor must not wrap.
  const Case cases[] = {
      {"", {5, 4, 3, 2, 1}, "null"},
      {"?limit=2", {5, 4}, "4"},
      {"?limit=2&before=4", {3, 2}, "2"},
      {"?limit=2&before=2", {1}, "null"},
      {"?limit=5", {5, 4, 3, 2, 1}, "null"},
      {"?before=10", {5, 4, 3, 2, 1}, "null"},
      {"?before=1", {}, "null"},
      {"?before=0", {}, "null"},
      {"?limit=100&before=18446744073709551615", {5, 4, 3, 2, 1}, "null"},
  };
  for (const Case& c : cases) {
    http::Response r = Call("GET", "/blocks" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(Indices(r.body), c.indices) << c.query << " " << r.body;
    EXPECT_EQ(NextOf(r.body), c.next) << c.query;
  }
  // The expected hash is taken from the stored block, since it depends on the block's content.
  auto third = blocks_.LoadBlockFile("block_3.gob");
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(
      Call("GET", "/blocks?limit=1&before=4").body,
      DataBody(R"({"blocks":[{"Index":3,"PrevHash":"prev3","Timestamp":)" + std::to_string(kT0) +
               R"(,"Nonce":0,"Hash":")" + third->Hash + R"(","TxCount":0}],"next":3})"));
}

TEST_F(ReadRoutesTest, OneBlockByItsHeight) {
  SaveBlock(3, 1);
  WriteBlockFile("block_6.gob", "not a block");
  {
    // A whole, readable block of height 3 under the name of height 8, which must not be served as
    // block 8.
    std::ifstream in(root_ / "blocks" / "block_3.gob", std::ios::binary);
    WriteBlockFile("block_8.gob", std::string((std::istreambuf_iterator<char>(in)), {}));
  }
  auto block = blocks_.LoadBlockFile("block_3.gob");
  ASSERT_NE(block, nullptr);
  http::Response ok = Call("GET", "/blocks/3");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            DataBody(R"({"Index":3,"PrevHash":"prev3","Txns":[{"Type":"TRANSFER",)"
                     R"("From":"alice","To":"bob","Value":1.5,"Nonce":0,"Gas":0,)"
                     R"("Signature":""}],"Timestamp":)" +
                     std::to_string(kT0) + R"(,"Nonce":0,"Hash":")" + block->Hash + R"("})"));
  EXPECT_EQ(Header(ok, "Content-Type"), "application/json");
  const std::string missing = ErrorBody("bloco não encontrado");
  const std::string invalid = ErrorBody("altura inválida");
  // 404 is for a height without a block of its own: 6 is unreadable, 8 holds height 3, 4 has no
  // file. 400 is for text that is no height, including 18446744073709551616, which is 2^64 and one
  // past the largest uint64.
  const std::pair<const char*, const std::string*> misses[] = {
      {"/blocks/6", &missing},
      {"/blocks/8", &missing},
      {"/blocks/4", &missing},
      {"/blocks/x", &invalid},
      {"/blocks/-3", &invalid},
      {"/blocks/3.0", &invalid},
      {"/blocks/18446744073709551616", &invalid},
  };
  for (const auto& [target, body] : misses) {
    http::Response r = Call("GET", target);
    // Compares addresses, not texts: which of the two strings the case points to decides the
    // status it expects.
    EXPECT_EQ(r.status, body == &missing ? 404 : 400) << target;
    EXPECT_EQ(r.body, *body) << target;
  }
  // The path is read as a number, so 03 is height 3, although a file name with a leading zero
  // counts for nothing.
  EXPECT_EQ(Call("GET", "/blocks/03").body, ok.body);
}

TEST_F(ReadRoutesTest, PageMembersOutOfRangeAreRefusedByName) {
  // A member that is sent but empty is an error, not the default. 101 is one past kMaxPageLimit,
  // and the row of twenty nines passes 2^64−1, so it must be refused rather than wrap into range.
  const std::pair<const char*, const char*> cases[] = {
      {"/blocks?limit=0", "limit"},
      {"/blocks?limit=101", "limit"},
      {"/blocks?limit=", "limit"},
      {"/blocks?limit=-1", "limit"},
      {"/blocks?limit=2x", "limit"},
      {"/blocks?limit=99999999999999999999", "limit"},
      {"/blocks?before=", "before"},
      {"/blocks?before=a", "before"},
      {"/mempool?limit=0", "limit"},
      {"/mempool?limit=1000", "limit"},
      {"/governance/proposals?limit=0", "limit"},
      {"/governance/proposals?state=gone", "state"},
      {"/governance/proposals?before=-1", "before"},
  };
  for (const auto& [target, name] : cases) {
    http::Response r = Call("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, ErrorBody(std::string("parâmetro inválido: ") + name)) << target;
  }
  // The two ends of the range, 100 and 1, are still accepted.
  EXPECT_EQ(Call("GET", "/blocks?limit=100").status, 200);
  EXPECT_EQ(Call("GET", "/mempool?limit=1").status, 200);
}

TEST_F(ReadRoutesTest, MempoolShowsItsSizeAndNewestTransactionsFirst) {
  EXPECT_EQ(Call("GET", "/mempool").body, DataBody(R"({"bytes":0,"size":0,"transactions":[]})"));
  uint64_t bytes = 0;
  for (uint64_t n = 0; n < 25; ++n) {
    auto tx = Tx("a" + std::to_string(n), n);
    // The "bytes" member is the pool's own accounting, the sum of Mempool::Cost, and not the
    // length of the JSON.
    bytes += transactions::Mempool::Cost(*tx);
    ASSERT_TRUE(mempool_.Add(tx));
  }
  const std::string head = R"({"bytes":)" + std::to_string(bytes) + R"(,"size":25,)";
  http::Response two = Call("GET", "/mempool?limit=2");
  EXPECT_EQ(
      two.body,
      DataBody(
          head +
          R"("transactions":[)"
          R"({"Type":"TRANSFER","From":"a24","To":"bob","Value":1.5,"Nonce":24,"Gas":0,"Signature":""},)"
          R"({"Type":"TRANSFER","From":"a23","To":"bob","Value":1.5,"Nonce":23,"Gas":0,"Signature":""}]})"));
  // The default page is 20.
  const std::string all = Call("GET", "/mempool").body;
  // Of a0 to a24 the newest 20 are a24 down to a5, so a5 is the last one in and a4 the first one
  // out.
  EXPECT_NE(all.find("\"From\":\"a5\""), std::string::npos);
  EXPECT_EQ(all.find("\"From\":\"a4\""), std::string::npos);
}

TEST_F(ReadRoutesTest, ParamsServeTheRulesConstants) {
  // The whole body is compared, so changing one of these constants fails here. The 67 is the share
  // the tally tests below count with.
  EXPECT_EQ(Call("GET", "/params").body,
            DataBody(R"({"approvalPercent":67,"maxPageLimit":100,"rewardRate":0.12})"));
}

// The set the round loop would build: locked stakes of at least the
// minimum, highest first, ties by address; this node marked.
TEST_F(ReadRoutesTest, ValidatorsAreTheSetTheLoopWouldBuild) {
  Restore("node-A", staking::StakeEntry{500, kT0, 60, true});
  // The extreme entry: start plus lock length would pass the int64 range, and lockEnd is expected
  // to stay at its maximum. With the two stakes of 500 the total is 2^64−1 + 1000 =
  // 18446744073709552615, which no uint64 holds, hence the text in the answer.
  Restore("bob", staking::StakeEntry{18446744073709551615u, kT0, 9223372036854775807, true});
  Restore("carol", staking::StakeEntry{500, kT0, 10, true});
  // Would rank second by amount, but is left out because it is not locked.
  Restore("unlocked", staking::StakeEntry{900, kT0, 0, false});
  // One below the minimum of 100 set in the config that follows.
  Restore("small", staking::StakeEntry{99, kT0, 10, true});
  // Needs a handler of its own: nodeID and minStake are part of the config, which is fixed at
  // construction. carol comes before node-A in the answer because equal stakes go by address,
  // though node-A was restored first.
  auto handler =
      NewHandler(HandlerStores{.blocks = blocks_,
                               .mempool = mempool_,
                               .stakes = *stakesStore_,
                               .startupBalances = state_,
                               .proposals = *daoStore_,
                               .ledger = *log_},
                 HandlerConfig{.clock = &clock_, .ready = {}, .nodeID = "node-A", .minStake = 100});
  auto router = NewRouter(*handler);
  http::Request request;
  request.method = "GET";
  // The request is built by hand and no server parses it, so the target and the path are both
  // filled in; without a query they are the same.
  request.target = request.path = "/validators";
  http::Response r;
  router->Serve(request, r);
  EXPECT_EQ(
      r.body,
      DataBody(
          R"({"validators":[)"
          R"({"address":"bob","stake":18446744073709551615,"lockEnd":9223372036854775807,"self":false},)"
          R"({"address":"carol","stake":500,"lockEnd":)" +
          std::to_string(kT0 + 10) +
          R"(,"self":false},{"address":"node-A","stake":500,"lockEnd":)" +
          std::to_string(kT0 + 60) +
          R"(,"self":true}],"count":3,"totalStake":"18446744073709552615","minStake":100})"));
}

// Creates proposals and votes on them through the store, not through the write routes, so that
// only the reads go over HTTP.
class GovernanceReadTest : public ReadRoutesTest {
 protected:
  uint64_t Create(int64_t duration) {
    auto p = daoStore_->CreateAndSave("t", "c", "alice", "GENERIC", duration);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. After a failure the caller gets 0; the proposals here are
    // numbered from 1.
    EXPECT_TRUE(p.has_value());
    return p ? (*p)->ID() : 0;
  }
  void Vote(uint64_t id, const std::string& voter, bool approve) {
    // The stakes are passed as a callable that reads the store, so a vote is weighed with what
    // GiveStake or Restore has put there before it.
    auto stakes = [this] { return stakesStore_->Amounts(); };
    ASSERT_TRUE(daoStore_->VoteAndSave(id, voter, approve, stakes, clock_));
  }
  static std::vector<uint64_t> Ids(const std::string& body) {
    std::vector<uint64_t> out;
    // The opening brace belongs to the pattern, so only objects that begin with an ID count. The 6
    // is the pattern's length.
    for (size_t at = body.find("{\"ID\":"); at != std::string::npos;
         at = body.find("{\"ID\":", at + 1)) {
      out.push_back(std::stoull(body.substr(at + 6)));
    }
    return out;
  }
};

// Seven proposals: 1 and 4 close approved, 2 closes rejected, the rest stay
// open.
TEST_F(GovernanceReadTest, ProposalPagesFilterByStateAndPageDownFromTheCursor) {
  GiveStake("v", 100);
  // Proposals 1, 2 and 4 last 10, the others 1'000'000; the clock then moves by 20, past the end
  // of the short ones only.
  for (int i = 1; i <= 7; ++i) Create(i == 1 || i == 2 || i == 4 ? 10 : 1'000'000);
  clock_.Advance(20);
  // Time alone closes nothing; a vote after the end does. v holds the entire stake, so its single
  // vote decides: 100 of 100 approves, 0 of 100 rejects.
  Vote(1, "v", true);
  Vote(2, "v", false);
  Vote(4, "v", true);
  struct Case {
    std::string query;
    std::vector<uint64_t> ids;
    std::string next;
  };
  // The filter applies before the page is cut: open with limit=2 gives 7 and 6, and the cursor is
  // 6 because 5 and 3 still match. A cursor above the newest ID starts from the top.
  const Case cases[] = {
      {"", {7, 6, 5, 4, 3, 2, 1}, "null"},
      {"?limit=3", {7, 6, 5}, "5"},
      {"?limit=3&before=5", {4, 3, 2}, "2"},
      {"?limit=3&before=2", {1}, "null"},
      {"?state=open", {7, 6, 5, 3}, "null"},
      {"?state=open&limit=2", {7, 6}, "6"},
      {"?state=closed", {4, 2, 1}, "null"},
      {"?state=approved", {4, 1}, "null"},
      {"?state=rejected", {2}, "null"},
      {"?state=all&before=3", {2, 1}, "null"},
      {"?before=100", {7, 6, 5, 4, 3, 2, 1}, "null"},
  };
  for (const Case& c : cases) {
    http::Response r = Call("GET", "/governance/proposals" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(Ids(r.body), c.ids) << c.query << " " << r.body;
    EXPECT_EQ(NextOf(r.body), c.next) << c.query;
    // The counts are of the whole store, the same for every page and filter: 3, 5, 6 and 7 are
    // open, 1, 2 and 4 closed.
    EXPECT_NE(r.body.find(R"("open":4,"closed":3})"), std::string::npos) << c.query;
  }
  EXPECT_EQ(Call("GET", "/governance/proposals").status, 200);
}

// Two stakes near 2^64 add up past it: the sums are exact decimal texts, and
// the approval is the closing rule's (1005 of 1500 is exactly 67 %).
TEST_F(GovernanceReadTest, TalliesAreExactAndUseTheClosingRule) {
  // 2^64−1, twice: the exact sum is 36893488147419103230, where 64-bit arithmetic would wrap to
  // 18446744073709551614.
  const uint64_t big = 18446744073709551615u;
  GiveStake("whale1", big);
  GiveStake("whale2", big);
  GiveStake("yes", 1005);
  GiveStake("no", 495);
  const uint64_t whales = Create(1'000'000);
  Vote(whales, "whale1", true);
  Vote(whales, "whale2", true);
  // A voter without stake counts among the three voters but adds 0 to the "no" side.
  Vote(whales, "nobody", false);
  // Exactly on the limit: 1005 × 100 = 100500 = 67 × 1500, and reaching the share is enough.
  const uint64_t edge = Create(1'000'000);
  Vote(edge, "yes", true);
  Vote(edge, "no", false);
  EXPECT_EQ(
      Call("GET", "/governance/proposals/" + std::to_string(whales)).body,
      DataBody(
          R"({"ID":1,"Title":"t","Content":"c","Type":"GENERIC","Creator":"alice",)"
          R"("CreatedAt":)" +
          std::to_string(kT0) +
          R"(,"Duration":1000000,"Closed":false,"Approved":false,"voters":3,)"
          R"("tallyNow":{"yes":"36893488147419103230","no":"0",)"
          R"("total":"36893488147419103230","approved":true},"voteOf":null,"tallyAtClose":null})"));
  const std::string at67 = Call("GET", "/governance/proposals/" + std::to_string(edge)).body;
  EXPECT_NE(at67.find(R"("tallyNow":{"yes":"1005","no":"495","total":"1500","approved":true})"),
            std::string::npos)
      << at67;
  // Changing the stake without a new vote moves the open proposal's tally. 1004 of 1499 is about
  // 66.98 %, which rounding would lift to 67; exactly, 100400 is less than 67 × 1499 = 100433, so
  // it is not approved.
  GiveStake("yes", 1004);
  const std::string below = Call("GET", "/governance/proposals/" + std::to_string(edge)).body;
  EXPECT_NE(below.find(R"("tallyNow":{"yes":"1004","no":"495","total":"1499","approved":false})"),
            std::string::npos)
      << below;
  // The vote of one address, asked by the client: yes, no, or none.
  const std::string base = "/governance/proposals/" + std::to_string(whales) + "?voter=";
  // "yes" is an address here, not an answer. It voted on the other proposal only, so for this one
  // its vote is null.
  const std::pair<std::string, std::string> votesOf[] = {
      {"whale1", R"("voteOf":true)"}, {"nobody", R"("voteOf":false)"}, {"yes", R"("voteOf":null)"}};
  for (const auto& [voter, want] : votesOf) {
    EXPECT_NE(Call("GET", base + voter).body.find(want), std::string::npos) << voter;
  }
  // The list takes the voter as well. "nobody" voted once, against, so the false can only come
  // from that vote.
  EXPECT_NE(Call("GET", "/governance/proposals?voter=nobody").body.find(R"("voteOf":false)"),
            std::string::npos);
  const std::pair<const char*, std::string> misses[] = {
      {"/governance/proposals/99", ErrorBody("Proposta não encontrada")},
      {"/governance/proposals/x", ErrorBody("ID inválido")},
      {"/governance/proposals/99/voters", ErrorBody("Proposta não encontrada")},
  };
  for (const auto& [target, body] : misses) EXPECT_EQ(Call("GET", target).body, body) << target;
}

// The closing vote's save keeps the weights that decided it, in a file of
// its own: the tally shown after the voter left is the one it closed with,
// also after a restart; a proposal closed without that file says null.
TEST_F(GovernanceReadTest, AClosedProposalShowsTheTallyItClosedWith) {
  GiveStake("leaver", 1005);
  GiveStake("stayer", 495);
  const uint64_t id = Create(10);
  Vote(id, "leaver", true);
  // Past the duration of 10, so the next vote is the closing one.
  clock_.Advance(20);
  Vote(id, "stayer", false);  // closes: 1005 of 1500 is 67 %
  // Takes the stake away after the close, so that the tally of now and the tally at close must
  // differ.
  Restore("leaver", staking::StakeEntry{0, kT0, 0, false});
  // Under the stakes of now only the 495 against remain; the closing tally keeps 1005 to 495. No
  // voter was asked for, so "voteOf" is null.
  const std::string closedWith =
      R"("tallyNow":{"yes":"0","no":"495","total":"495","approved":false},"voteOf":null,)"
      R"("tallyAtClose":{"yes":"1005","no":"495","total":"1500","approved":true}})";
  const std::string target = "/governance/proposals/" + std::to_string(id);
  EXPECT_NE(Call("GET", target).body.find(closedWith), std::string::npos)
      << Call("GET", target).body;
  // The proposals' file is the one it always was; the tallies have their own.
  EXPECT_TRUE(std::filesystem::exists(root_ / "data" / "proposal_tallies.db"));
  // A second store over the same two files plays the restart: what it knows can only have come
  // from disk.
  dao::ProposalStore reloaded(
      clock_, StoreFile(daoStore_->Path(), PosixFileSystem()),
      StoreFile((root_ / "data" / "proposal_tallies.db").string(), PosixFileSystem()));
  ASSERT_TRUE(reloaded.LoadFromDisk());
  const auto tally = reloaded.ClosingTallyOf(id);
  ASSERT_TRUE(tally.has_value());
  EXPECT_EQ(tally->Weights, (std::map<std::string, uint64_t>{{"leaver", 1005}, {"stayer", 495}}));
  EXPECT_TRUE(tally->Approved);
  // Built without a tallies file, the store still loads the proposals but has no closing tally to
  // give.
  dao::ProposalStore withoutTallies(clock_, StoreFile(daoStore_->Path(), PosixFileSystem()));
  ASSERT_TRUE(withoutTallies.LoadFromDisk());
  EXPECT_FALSE(withoutTallies.ClosingTallyOf(id).has_value());
  // An ID that was not created gives no tally either.
  EXPECT_FALSE(reloaded.ClosingTallyOf(id + 1).has_value());
}

// A closing vote whose tally cannot be kept is not taken: the proposal
// stays open, in memory and in its file.
TEST_F(GovernanceReadTest, AClosingVoteWhoseTallyCannotBeSavedChangesNothing) {
  GiveStake("v", 100);
  const uint64_t id = Create(10);
  clock_.Advance(20);
  // A directory in the place of the tallies file makes its save fail, while the proposals' file
  // can still be written.
  std::filesystem::create_directory(root_ / "data" / "proposal_tallies.db");
  auto voted = daoStore_->VoteAndSave(
      id, "v", true, [this] { return stakesStore_->Amounts(); }, clock_);
  EXPECT_FALSE(voted.has_value());
  EXPECT_FALSE((*daoStore_->Get(id))->Record().Closed);
  // Reads the proposals' file alone, without the blocked tallies path. The proposal must be there
  // from its creation, and without the vote, which shows that the failed vote left no trace on
  // disk.
  dao::ProposalStore reloaded(clock_, StoreFile(daoStore_->Path(), PosixFileSystem()));
  ASSERT_TRUE(reloaded.LoadFromDisk());
  EXPECT_TRUE((*reloaded.Get(id))->Record().Votes.empty());
}

TEST_F(GovernanceReadTest, VoterPagesFollowAddressOrderAfterTheCursor) {
  GiveStake("b", 7);
  const uint64_t id = Create(1'000'000);
  // Cast out of order, so the sorted pages cannot come from the order of voting. Only c votes
  // against, and only b has a stake; the others are listed with 0.
  for (const char* voter : {"d", "a", "c", "b", "e"}) Vote(id, voter, voter[0] != 'c');
  const std::string base = "/governance/proposals/" + std::to_string(id) + "/voters";
  EXPECT_EQ(Call("GET", base + "?limit=2").body,
            DataBody(R"({"voters":[{"address":"a","approve":true,"stake":0},)"
                     R"({"address":"b","approve":true,"stake":7}],"next":"b","total":5})"));
  // The cursor is the last address shown and is itself excluded. "total" stays 5 on each page: it
  // counts the voters, not those left.
  EXPECT_EQ(Call("GET", base + "?limit=2&after=b").body,
            DataBody(R"({"voters":[{"address":"c","approve":false,"stake":0},)"
                     R"({"address":"d","approve":true,"stake":0}],"next":"d","total":5})"));
  EXPECT_EQ(
      Call("GET", base + "?limit=2&after=d").body,
      DataBody(R"({"voters":[{"address":"e","approve":true,"stake":0}],"next":null,"total":5})"));
  // "bb" is no voter, yet works as a position: b sorts before it and must not come back.
  EXPECT_EQ(Call("GET", base + "?after=bb").body.find(R"("address":"b")"), std::string::npos);
}

}  // namespace
}  // namespace kavo::api
