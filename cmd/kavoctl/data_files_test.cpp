// The data commands' conversions. The round trips start from files the
// node's own stores write, so a dump that loses a field, a JSON form that
// differs from the API's, or a write that encodes differently from the node
// shows up as a byte or text difference. The refusals are a table: each row
// is one kind of typo an operator can make in a genesis file.

#include "cmd/kavoctl/data_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "dao/proposal_store.h"
#include "platform/base/clock.h"
#include "platform/files/files.h"
#include "platform/files/testing/scratch_dir.h"
#include "recordfile/recordfile.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "storage/block_store.h"
#include "transactions/block.h"

namespace kavo::ctl {
namespace {

// The expected JSON below spells this second out as 1797815393, so changing the value means
// changing those texts too. The late vote in the proposals test is counted from it as well.
constexpr int64_t kNow = 1797815393;

// Reads the file in binary mode, so the comparison sees its exact bytes. A file that can't be
// opened comes back as an empty string and not as an error.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream is a temporary that closes at the end of the
// statement, so the contents are written out before the caller goes on to read the path.
void WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

class DataFilesTest : public ::testing::Test {
 protected:
  // Each test starts like a fresh process, so a file's type numbers are
  // those of a process whose first save it is.
  void SetUp() override { recordfile::ResetNumberingForTesting(); }

  // The node writes a file, kavoctl dumps it, a fresh process writes the
  // dump back: the bytes must be the node's and the dump must read the same.
  void ExpectRoundTrip(DataKind kind, const std::string& nodeFile, const std::string& wantJson) {
    // Taken before anything else is written, as the reference for the copy.
    const std::string nodeBytes = Read(nodeFile);
    // Passing no kind makes the dump work it out from the contents, so each round trip also checks
    // the detection on a file from the node's own store.
    auto dumped = DumpDataFile(nodeFile, std::nullopt);
    // A failed ASSERT ends only this helper and not the test that called it, which is why the
    // tests call the helper as their last step.
    ASSERT_TRUE(dumped.has_value()) << dumped.error().text;
    // The dump ends with a newline that wantJson leaves out. The same text without the newline is
    // the input of the write below, so the write must not depend on it.
    EXPECT_EQ(*dumped, wantJson + "\n");

    // The store's save has already taken type numbers in this process. Without a second reset the
    // copy could get later numbers, and its bytes could differ although its value is right.
    recordfile::ResetNumberingForTesting();
    const std::string copy = dir_ / "copy";
    auto written = WriteDataFile(kind, wantJson, copy);
    ASSERT_TRUE(written.has_value()) << written.error().text;
    EXPECT_EQ(Read(copy), nodeBytes) << "not the node's bytes";
    EXPECT_EQ(*DumpDataFile(copy, std::nullopt), wantJson + "\n");
  }

  // The stores and CreateBlock get their time from this clock, which is why the expected
  // timestamps can be fixed text.
  FakeClock clock_{kNow};
  // GoogleTest builds a new fixture for each test, so file names such as "copy" or "state.gob"
  // don't collide between tests.
  kavo::testing::ScratchDir dir_;
};

// The names come out in bytewise order, and a balance of zero must stay in the file and the dump
// instead of being dropped as a default.
TEST_F(DataFilesTest, BalancesRoundTrip) {
  state::State state(StoreFile(dir_ / "state.gob", PosixFileSystem()));
  state.Mint("alice", 250);
  state.Mint("bob", 0);
  // The largest unsigned 64-bit value, 18446744073709551615, guards against a detour through a
  // double, which would round it to 18446744073709551616.
  state.Mint("max", UINT64_MAX);
  state.Mint("quote\"back\\slash é <&>", 7);
  ASSERT_TRUE(state.SaveToDisk().has_value());
  ExpectRoundTrip(DataKind::kBalances, dir_ / "state.gob",
                  R"({"alice":250,"bob":0,"max":18446744073709551615,)"
                  R"("quote\"back\\slash é \u003c\u0026\u003e":7})");
}

// A store without accounts must still save a file whose kind can be told, and it dumps as an empty
// object and not as null.
TEST_F(DataFilesTest, EmptyBalancesRoundTrip) {
  state::State state(StoreFile(dir_ / "state.gob", PosixFileSystem()));
  ASSERT_TRUE(state.SaveToDisk().has_value());
  ExpectRoundTrip(DataKind::kBalances, dir_ / "state.gob", "{}");
}

// The stakes are made in the order node-A, neg but expected as neg, node-A, since the dump sorts
// by name: "e" comes before "o" in the second byte.
TEST_F(DataFilesTest, StakesRoundTripInTheApiForm) {
  staking::StakingStore store(clock_, StoreFile(dir_ / "staking.db", PosixFileSystem()));
  ASSERT_TRUE(store.StakeAndSave("node-A", 1000, 3600).has_value());
  // Amount is unsigned and Duration signed, so a negative duration must survive both directions.
  // The zero amount must still be written out as a member.
  ASSERT_TRUE(store.StakeAndSave("neg", 0, -5).has_value());
  ExpectRoundTrip(
      DataKind::kStakes, dir_ / "staking.db",
      R"({"neg":{"Amount":0,"StartTime":1797815393,"Duration":-5,"Locked":true},)"
      R"("node-A":{"Amount":1000,"StartTime":1797815393,"Duration":3600,"Locked":true}})");
}

TEST_F(DataFilesTest, ProposalsRoundTripInTheApiForm) {
  dao::ProposalStore store(clock_, StoreFile(dir_ / "proposals.db", PosixFileSystem()));
  // Ten is the smallest count that gives an ID of two digits, which is what tells bytewise key
  // order from numeric order. It also leaves nextID at 11.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.CreateAndSave("t", "", "alice", "TEXT", 60));
  // Only alice has a stake, so bob's vote is recorded without an entry in the weights.
  auto weights = [] { return dao::Stakes{{"alice", 10}}; };
  ASSERT_TRUE(store.VoteAndSave(1, "bob", false, weights, clock_));
  // The clock passed here stands at creation plus the full duration of 60 seconds, 1797815453. The
  // expected text shows that this vote is still recorded and that the proposal is then closed and
  // approved, with 10 for it and nothing against.
  ASSERT_TRUE(store.VoteAndSave(1, "alice", true, weights, FakeClock(kNow + 60)));

  // Keys in bytewise order ("1", "10", "2"), members in the API's order.
  std::string want = R"({"proposals":{"1":{"ID":1,"Title":"t","Content":"","Type":"TEXT",)"
                     R"("Creator":"alice","CreatedAt":1797815393,"Duration":60,)"
                     R"("Votes":{"alice":true,"bob":false},"Closed":true,"Approved":true})";
  // Proposal 1 is written out above because it alone has votes. The others differ only in their
  // ID, and 10 leads the list because "10" sorts before "2".
  for (int id : {10, 2, 3, 4, 5, 6, 7, 8, 9}) {
    want += ",\"" + std::to_string(id) + "\":{\"ID\":" + std::to_string(id) +
            R"(,"Title":"t","Content":"","Type":"TEXT","Creator":"alice",)"
            R"("CreatedAt":1797815393,"Duration":60,"Votes":{},"Closed":false,"Approved":false})";
  }
  want += R"(},"nextID":11})";
  ExpectRoundTrip(DataKind::kProposals, dir_ / "proposals.db", want);
}

// Gas is left unset on purpose of the expected text, which must still show it as 0: the API's form
// writes every member, including those at their default.
TEST_F(DataFilesTest, BlockRoundTripWithTransactionsInTheApiForm) {
  auto tx = std::make_shared<transactions::Transaction>();
  tx->Type = "TRANSFER";
  tx->From = "alice";
  tx->To = "bob";
  // 0.1 has no exact binary form, so the dump must print the short text that reads back as the
  // same double and not a long expansion.
  tx->Value = 0.1;
  tx->Nonce = 3;
  tx->Signature = "sig";
  auto block = transactions::CreateBlock("genesis", {tx}, 1, clock_);
  storage::BlockStore store(dir_.Path().string(), PosixFileSystem());
  ASSERT_TRUE(store.SaveBlock(*block).has_value());
  // The file name carries the block's index, 1. The hash is taken from the block instead of being
  // spelled out, so this test checks that it is carried over and not how it is computed.
  ExpectRoundTrip(DataKind::kBlock, dir_ / "block_1.gob",
                  R"({"Index":1,"PrevHash":"genesis","Txns":[{"Type":"TRANSFER","From":"alice",)"
                  R"("To":"bob","Value":0.1,"Nonce":3,"Gas":0,"Signature":"sig"}],)"
                  R"("Timestamp":1797815393,"Nonce":0,"Hash":")" +
                      block->Hash + "\"}");
}

// An empty list must dump as [] and not as null. The write refuses null for Txns, as the last row
// of the refusal table shows, so a null here would be a dump that can't be written back.
TEST_F(DataFilesTest, GenesisBlockWithoutTransactionsDumpsAnEmptyList) {
  auto block = transactions::CreateBlock("genesis", {}, 1, clock_);
  storage::BlockStore store(dir_.Path().string(), PosixFileSystem());
  ASSERT_TRUE(store.SaveBlock(*block).has_value());
  ExpectRoundTrip(DataKind::kBlock, dir_ / "block_1.gob",
                  R"({"Index":1,"PrevHash":"genesis","Txns":[],"Timestamp":1797815393,"Nonce":0,)"
                  R"("Hash":")" +
                      block->Hash + "\"}");
}

// In a process that has written other shapes first the numbers differ, so
// the bytes may too; the kind is still recognised and the value the same.
TEST_F(DataFilesTest, KindIsToldFromTheShapesWhateverTheirNumbers) {
  // The texts serve as input and as expected output, so they must be in the exact form the dump
  // prints: no spaces and the members in the API's order. The map sorts by DataKind, which sets
  // the order of the writes below.
  const std::map<DataKind, std::string> json = {
      {DataKind::kBalances, R"({"a":1})"},
      {DataKind::kStakes, R"({"a":{"Amount":1,"StartTime":2,"Duration":3,"Locked":false}})"},
      {DataKind::kProposals, R"({"proposals":{},"nextID":1})"},
      {DataKind::kBlock,
       R"({"Index":2,"PrevHash":"","Txns":[],"Timestamp":0,"Nonce":0,"Hash":""})"},
  };
  // Written block first, balances last: every file but the block's gets
  // numbers a fresh node would not give it.
  for (auto it = json.rbegin(); it != json.rend(); ++it) {
    const auto& [kind, text] = *it;
    const std::string path = dir_ / std::string(KindName(kind));
    ASSERT_TRUE(WriteDataFile(kind, text, path).has_value());
    // Detection gets the file's contents and not its path, so the name, which happens to be the
    // kind's, can't help it.
    auto detected = DetectKind(Read(path));
    ASSERT_TRUE(detected.has_value()) << detected.error().text;
    EXPECT_EQ(*detected, kind);
    EXPECT_EQ(*DumpDataFile(path, std::nullopt), text + "\n");
  }
}

TEST_F(DataFilesTest, ForeignOrBrokenFilesAreNamed) {
  const std::string other = dir_ / "other";
  // A well-formed record file of a shape no kind has: its keys are numbers, while balances and
  // stakes are keyed by name. The refusal therefore comes from the shape and not from damaged
  // bytes.
  ASSERT_TRUE(
      recordfile::SaveFile(PosixFileSystem(), other, std::map<uint64_t, std::string>{{1, "x"}})
          .has_value());
  auto dumped = DumpDataFile(other, std::nullopt);
  ASSERT_FALSE(dumped.has_value());
  EXPECT_EQ(dumped.error().text,
            other +
                ": the file holds a map, which is none of balances, stakes, proposals or "
                "block; name the kind with --kind");

  // Forcing a kind runs the node's reader, with its text.
  auto forced = DumpDataFile(other, DataKind::kBalances);
  ASSERT_FALSE(forced.has_value());
  // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
  // rest of the reader's message open.
  EXPECT_EQ(forced.error().text.rfind(other + ": recordfile: ", 0), 0u) << forced.error().text;

  // An empty file and a missing one must be told apart: the first is opened and ends at once, the
  // second fails to open and gives the system's reason.
  WriteFile(dir_ / "empty", "");
  EXPECT_EQ(DumpDataFile(dir_ / "empty", std::nullopt).error().text, dir_ / "empty" + ": EOF");
  EXPECT_EQ(DumpDataFile(dir_ / "none", std::nullopt).error().text,
            "open " + (dir_ / "none") + ": no such file or directory");

  // Neither is opened: the FIFO would hang the dump, the device exhaust
  // its memory.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
  for (const std::string& special : {dir_ / "fifo", std::string("/dev/zero")}) {
    EXPECT_EQ(DumpDataFile(special, std::nullopt).error().text,
              "open " + special + ": not a regular file");
  }
}

// Errors name the place as a path: map keys in quotes, members after a dot and list items by
// index, as in proposals."1".Votes."bob" or Txns[0].Value.
TEST_F(DataFilesTest, BadInputIsRefusedWithItsPlaceAndTheFileIsUntouched) {
  // Integers are judged by their text as well as their value: -0, 1.0 and 1e2 are refused although
  // each equals a whole number. The range rows sit one past the limit, 2^64 for unsigned and 2^63
  // for signed. A proposal's key must match its ID as text, so "01" doesn't stand for 1.
  const struct {
    DataKind kind;
    std::string json;
    // The whole message is compared. Byte positions count from zero: in {"a":1} x the object fills
    // bytes 0 to 6, the space is byte 7, and the stray x is reported at byte 8.
    std::string error;
  } cases[] = {
      {DataKind::kBalances, "", "balances: not JSON: the input is empty"},
      {DataKind::kBalances, "{\"a\":1", "balances: not JSON: incomplete JSON at byte 6"},
      {DataKind::kBalances, "{\"a\":1} x",
       "balances: not JSON: unexpected text after the value at byte 8"},
      {DataKind::kBalances, "[1]", "balances: expected an object, got an array"},
      {DataKind::kBalances, "null", "balances: expected an object, got null"},
      {DataKind::kBalances, R"({"a":-1})",
       R"(balances: "a": expected an unsigned integer, got -1)"},
      {DataKind::kBalances, R"({"a":-0})",
       R"(balances: "a": expected an unsigned integer, got -0)"},
      {DataKind::kBalances, R"({"a":1.5})",
       R"(balances: "a": expected an unsigned integer, got 1.5)"},
      {DataKind::kBalances, R"({"a":1e2})",
       R"(balances: "a": expected an unsigned integer, got 1e2)"},
      {DataKind::kBalances, R"({"a":"5"})",
       R"(balances: "a": expected an unsigned integer, got "5")"},
      {DataKind::kBalances, R"({"a":18446744073709551616})",
       R"(balances: "a": 18446744073709551616 is out of range for an unsigned 64-bit integer)"},
      {DataKind::kBalances, R"({"a":1,"a":2})", R"(balances: duplicate key "a")"},
      {DataKind::kStakes, R"({"alice":{"Amount":-5,"StartTime":1,"Duration":1,"Locked":true}})",
       R"(stakes: "alice".Amount: expected an unsigned integer, got -5)"},
      {DataKind::kStakes, R"({"alice":{"Amount":5,"StartTime":1.0,"Duration":1,"Locked":true}})",
       R"(stakes: "alice".StartTime: expected an integer, got 1.0)"},
      {DataKind::kStakes,
       R"({"alice":{"Amount":5,"StartTime":1,"Duration":9223372036854775808,"Locked":true}})",
       R"(stakes: "alice".Duration: 9223372036854775808 is out of range for a signed 64-bit integer)"},
      {DataKind::kStakes, R"({"alice":{"Amount":5,"StartTime":1,"Duration":1,"Locked":1}})",
       R"(stakes: "alice".Locked: expected true or false, got 1)"},
      {DataKind::kStakes, R"({"alice":{"Amout":5,"StartTime":1,"Duration":1,"Locked":true}})",
       R"(stakes: "alice": unknown member "Amout")"},
      {DataKind::kStakes, R"({"alice":{"Amount":5,"StartTime":1,"Duration":1}})",
       R"(stakes: "alice": missing member "Locked")"},
      {DataKind::kStakes,
       R"({"alice":{"Amount":5,"Amount":6,"StartTime":1,"Duration":1,"Locked":true}})",
       R"(stakes: "alice": duplicate key "Amount")"},
      {DataKind::kStakes, R"({"alice":1000})", R"(stakes: "alice": expected an object, got 1000)"},
      {DataKind::kProposals, R"({"proposals":{},"nextID":1,"extra":0})",
       R"(proposals: unknown member "extra")"},
      {DataKind::kProposals,
       R"({"proposals":{"2":{"ID":3,"Title":"","Content":"","Type":"","Creator":"","CreatedAt":0,)"
       R"("Duration":0,"Votes":{},"Closed":false,"Approved":false}},"nextID":4})",
       R"(proposals: proposals."2".ID: 3 differs from its key "2")"},
      {DataKind::kProposals,
       R"({"proposals":{"01":{"ID":1,"Title":"","Content":"","Type":"","Creator":"","CreatedAt":0,)"
       R"("Duration":0,"Votes":{},"Closed":false,"Approved":false}},"nextID":4})",
       R"(proposals: proposals."01".ID: 1 differs from its key "01")"},
      {DataKind::kProposals,
       R"({"proposals":{"1":{"ID":1,"Title":"","Content":"","Type":"","Creator":"","CreatedAt":0,)"
       R"("Duration":0,"Votes":{"bob":"yes"},"Closed":false,"Approved":false}},"nextID":2})",
       R"(proposals: proposals."1".Votes."bob": expected true or false, got "yes")"},
      {DataKind::kProposals,
       R"({"proposals":{"1":{"ID":1,"Title":"","Content":"","Type":"","Creator":"","CreatedAt":0,)"
       R"("Duration":0,"Votes":{},"Closed":false,"Approved":false}},"nextID":1})",
       R"(proposals: nextID: 1 must be greater than every ID (1) and at least 1)"},
      {DataKind::kProposals, R"({"proposals":{},"nextID":0})",
       R"(proposals: nextID: 0 must be greater than every ID (0) and at least 1)"},
      {DataKind::kBlock,
       R"({"Index":1,"PrevHash":"genesis","Txns":[{"Type":"TRANSFER","From":"a","To":"b",)"
       R"("Value":"10","Nonce":0,"Gas":0,"Signature":""}],"Timestamp":0,"Nonce":0,"Hash":""})",
       R"(block: Txns[0].Value: expected a number, got "10")"},
      {DataKind::kBlock,
       R"({"Index":1,"PrevHash":"genesis","Txns":[{"Type":"TRANSFER","From":"a","To":"b",)"
       R"("Value":1e999,"Nonce":0,"Gas":0,"Signature":""}],"Timestamp":0,"Nonce":0,"Hash":""})",
       R"(block: Txns[0].Value: 1e999 is out of range for a double)"},
      {DataKind::kBlock,
       R"({"Index":1,"PrevHash":"genesis","Txns":null,"Timestamp":0,"Nonce":0,"Hash":""})",
       R"(block: Txns: expected an array, got null)"},
  };
  const std::string path = dir_ / "target";
  for (const auto& c : cases) {
    // Written anew for each row, so every refusal is checked against a file known to be intact.
    WriteFile(path, "previous contents");
    auto st = WriteDataFile(c.kind, c.json, path);
    // Stops the test when a row is accepted, because the next line reads an error that would not
    // exist.
    ASSERT_FALSE(st.has_value()) << "accepted " << c.json;
    EXPECT_EQ(st.error().text, c.error) << c.json;
    EXPECT_EQ(Read(path), "previous contents") << c.json;
  }
}

// Works on the conversions alone, without a file, and covers extremes the round trips leave out:
// the largest Nonce, a negative Timestamp and a small negative Value.
TEST_F(DataFilesTest, DoublesKeepEveryBit) {
  const std::string text =
      R"({"Index":1,"PrevHash":"","Txns":[{"Type":"","From":"","To":"","Value":0.30000000000000004,)"
      R"("Nonce":0,"Gas":0,"Signature":""},{"Type":"","From":"","To":"","Value":-2.5e-7,)"
      R"("Nonce":18446744073709551615,"Gas":0,"Signature":""}],"Timestamp":-1,"Nonce":0,"Hash":""})";
  auto value = FromJson(DataKind::kBlock, text);
  ASSERT_TRUE(value.has_value()) << value.error().text;
  const auto& block = std::get<transactions::Block>(*value);
  // Compared exactly and not within a tolerance: 0.1 + 0.2 is the double next to 0.3 that needs
  // all 17 digits, so a parser or printer that rounds to fewer would yield 0.3 and fail.
  EXPECT_EQ(block.Txns[0]->Value, 0.1 + 0.2);
  EXPECT_EQ(block.Txns[1]->Value, -2.5e-7);
  // ToJson gives the bare text; the newline seen in the other tests is added by DumpDataFile. The
  // exponent must come back as e-7, without a padding zero.
  EXPECT_EQ(ToJson(*value), text);
}

}  // namespace
}  // namespace kavo::ctl
