// The byte form of an entry is what a replicated log holds and what every
// replica decodes, so two faults matter most: an entry that does not come
// back as it went in (a replica would apply something else than the one
// that took it), and bytes from outside that crash or mislead the decoder.

#include "ledger/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace kavo::ledger {
namespace {

using std::chrono::nanoseconds;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();

system_clock::time_point At(int64_t ns) { return system_clock::time_point(nanoseconds(ns)); }

Entry EntryOf(Request request, int64_t ns = 1'700'000'000'123'456'789) {
  return Entry{.request = std::move(request),
               .takenAt = At(ns),
               .replica = "replica-1",
               .serial = 7,
               .authorization = std::nullopt};
}

std::shared_ptr<const transactions::Transaction> Tx(std::string type, double value) {
  return std::make_shared<const transactions::Transaction>(
      transactions::Transaction{std::move(type), "alice", "bob", value, kMaxU, 3, "sig"});
}

// One entry of every request kind, with the values at the edges of their
// types: the ends of the integer ranges, a NaN with a payload, a negative
// zero, texts with NUL and non-ASCII bytes, an instant before the epoch.
std::vector<Entry> Samples() {
  std::vector<Entry> all;
  all.push_back(
      EntryOf(SubmitTransaction{{"TRANSFER", std::string("a\0b", 3), "ç→",
                                 std::bit_cast<double>(0x7ff8'0000'dead'beefULL), 0, kMaxU, ""}}));
  all.push_back(EntryOf(SubmitTransaction{{"", "", "", -0.0, 1, 0, "x"}}, -1));
  all.push_back(EntryOf(Stake{"alice", kMaxU, kMinI}, kMinI));
  all.push_back(EntryOf(Stake{"", 0, kMaxI}, kMaxI));
  all.push_back(EntryOf(Unstake{"alice"}));
  all.push_back(
      EntryOf(CreateProposal{"t", R"({"target":"x","value":3})", "c", "PARAM_CHANGE", -5}));
  all.push_back(EntryOf(Vote{kMaxU, "voter", true}));
  all.push_back(EntryOf(Vote{0, "", false}));
  transactions::Block block;
  block.Index = 1;
  block.PrevHash = "genesis";
  block.Txns = {Tx("STAKE", 50), Tx("TRANSFER", 1e300)};
  block.Timestamp = -3;
  block.Nonce = kMaxU;
  block.Hash = std::string(64, 'f');
  all.push_back(EntryOf(FinalizeBlock{block, {"node-A", "node-B", "node-C"}}));
  all.push_back(EntryOf(FinalizeBlock{transactions::Block{}, {}}));
  all.push_back(
      EntryOf(Genesis{{{"alice", 250}, {"bob", kMaxU}},
                      {{"node-A", {1000, kMinI, kMaxI, true}}, {"node-B", {1, 0, -1, false}}}}));
  all.push_back(EntryOf(Genesis{}));
  all.push_back(EntryOf(ConsensusMessage{"PRECOMMIT", 1, kMaxU, "node-B", At(-42), ""}));
  Entry signed_ = EntryOf(Stake{"alice", 100, 3600});
  signed_.authorization = Authorization{"alice", kMaxU};
  signed_.serial = kMaxU;
  all.push_back(signed_);
  return all;
}

TEST(EntryEncodingTest, EveryKindComesBackAsItWentIn) {
  for (const Entry& entry : Samples()) {
    SCOPED_TRACE(entry.request.index());
    const std::string bytes = EncodeEntry(entry);
    auto decoded = DecodeEntry(bytes);
    ASSERT_TRUE(decoded) << decoded.error().text;
    EXPECT_TRUE(*decoded == entry);
    // One entry, one spelling: the decoded entry encodes to the same bytes.
    EXPECT_EQ(EncodeEntry(*decoded), bytes);
  }
}

// The layout is a contract between replicas of different builds: a change
// of it must be deliberate (a new version byte), not a side effect.
TEST(EntryEncodingTest, LayoutOfAStakeIsFixed) {
  Entry entry = EntryOf(Stake{"al", 300, -2}, 1'000'000'001);
  entry.replica = "r";
  entry.serial = 129;
  entry.authorization = Authorization{"al", 1};
  const std::string want(
      "\x01"  // version
      "\x01"  // tag: Stake
      "\x02"
      "al"                    // address
      "\xac\x02"              // amount 300
      "\x03"                  // duration -2, zigzagged
      "\x82\xa8\xd6\xb9\x07"  // takenAt 1000000001 ns, zigzagged
      "\x01"
      "r"         // replica
      "\x81\x01"  // serial 129
      "\x01"
      "\x02"
      "al"
      "\x01",  // authorization present, address, sequence
      22);
  EXPECT_EQ(EncodeEntry(entry), want);
}

TEST(EntryEncodingTest, EveryTruncationIsRefused) {
  for (const Entry& entry : Samples()) {
    const std::string bytes = EncodeEntry(entry);
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto decoded = DecodeEntry(std::string_view(bytes).substr(0, n));
      ASSERT_FALSE(decoded) << "prefix of " << n << " bytes of kind " << entry.request.index();
      EXPECT_EQ(decoded.error().kind, ErrorKind::kCorrupt);
      EXPECT_THAT(decoded.error().text, StartsWith("ledger entry: "));
    }
  }
}

TEST(EntryEncodingTest, MalformedBytesAreRefusedWithTheirFault) {
  const std::string unstake = EncodeEntry(EntryOf(Unstake{"a"}));
  auto with = [](std::string bytes, size_t at, std::string_view replacement, size_t len = 1) {
    return bytes.replace(at, len, replacement);
  };
  // A genesis of two balances "a" and "b": version, tag, count, then
  // ("a", 1) at bytes 3..5 and ("b", 2) at 6..8.
  const std::string genesis = EncodeEntry(EntryOf(Genesis{{{"a", 1}, {"b", 2}}, {}}));
  ASSERT_EQ(genesis.substr(0, 9), std::string("\x01\x06\x02\x01"
                                              "a"
                                              "\x01\x01"
                                              "b"
                                              "\x02",
                                              9));
  const std::string rewards = EncodeEntry(EntryOf(FinalizeBlock{{}, {"a", "b"}}));
  const size_t rewardsAt = rewards.find(
      "\x02\x01"
      "a"
      "\x01"
      "b");
  ASSERT_NE(rewardsAt, std::string::npos);
  struct Case {
    const char* name;
    std::string bytes;
    const char* fault;
  };
  const Case cases[] = {
      {"empty", "", "unexpected end"},
      {"unknown version", with(unstake, 0, "\x02"), "unknown version 2"},
      {"unknown tag", with(unstake, 1, "\x08"), "unknown request tag 8"},
      {"trailing byte", unstake + '\0', "1 trailing bytes"},
      {"overlong varint", with(unstake, 2, std::string("\x81\x00", 2)), "overlong integer"},
      {"varint past 64 bits",
       with(unstake, 2, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10)),
       "integer out of range"},
      {"text longer than the input", with(unstake, 2, "\x7f"), "text runs past the end"},
      {"bool neither 0 nor 1", with(unstake, unstake.size() - 1, "\x02"), "bool"},
      {"count beyond the input", with(genesis, 2, "\x7f"), "count runs past the end"},
      {"keys out of order",
       with(genesis, 3,
            std::string("\x01"
                        "c",
                        2),
            2),
       "map keys out of order"},
      {"repeated key", with(genesis, 7, "a"), "map keys out of order"},
      {"repeated reward", with(rewards, rewardsAt + 4, "a"), "rewarded validators"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = DecodeEntry(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ErrorKind::kCorrupt);
    EXPECT_THAT(decoded.error().text, HasSubstr(c.fault));
  }
}

}  // namespace
}  // namespace kavo::ledger
