// Writer tests: exact bytes of the worked examples, the process-wide type
// numbering, round trips of the four data files, and file saving/loading.
// Every test starts from a fresh numbering (ResetNumberingForTesting), since
// the bytes of a file depend on what the process wrote before.

#include "recordfile/recordfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "platform/files/testing/scratch_dir.h"
#include "recordfile/test_records.h"

namespace kavo::recordfile {
namespace {

using namespace test_records;

// Tests in one gtest binary run in the same process and so share the global table of type numbers.
// Clearing it before a test body runs lets that body hard-code numbers from 64 up, whichever tests
// ran earlier. Shapes get numbers in the order a test first encodes them, so moving an encode
// inside a test can change the expected bytes.
class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetNumberingForTesting(); }
};

// Uses EXPECT because the ASSERT macros return from a void function, and this one returns a value.
// A failed encode yields an empty string, so the caller's own comparison or decode normally fails
// as well.
template <class T>
std::string MustEncode(const T& value) {
  auto bytes = Encode(value);
  EXPECT_TRUE(bytes) << bytes.error().text;
  return bytes ? *bytes : std::string();
}

// Decodes into a value-initialised T. Decode keeps a field's old value when the stream lacks it,
// so a zero field the writer omitted comes back as the default that `out` started with.
template <class T>
T RoundTrip(const T& value) {
  T out{};
  auto st = Decode(MustEncode(value), out);
  EXPECT_TRUE(st) << st.error().text;
  return out;
}

// The signed heads of every message of a stream: negative for definitions,
// the value's number last.
std::vector<int64_t> MessageHeads(std::string_view s) {
  // Reads one unsigned integer and moves `i` past it. A byte below 128 is the number itself;
  // otherwise 256 minus the byte says how many big-endian bytes follow. For "fe 01 00" that is 256
  // - 254 = 2 bytes, giving 256. There are no bounds checks, so the input has to be a complete
  // stream.
  auto uint = [&s](size_t& i) {
    uint8_t b = static_cast<uint8_t>(s[i++]);
    if (b < 128) return static_cast<uint64_t>(b);
    uint64_t v = 0;
    for (int n = 256 - b; n > 0; --n) v = (v << 8) | static_cast<uint8_t>(s[i++]);
    return v;
  };
  std::vector<int64_t> heads;
  for (size_t i = 0; i < s.size();) {
    uint64_t len = uint(i);
    // The length counts from just after its own bytes, so the end of the message has to be fixed
    // here, before reading the head moves `i` on. Jumping to `next` then skips the body without
    // parsing it.
    size_t next = i + len;
    uint64_t u = uint(i);
    // The lowest bit carries the sign and the rest the magnitude. 127 (7f) is odd, so it gives -63
    // - 1 = -64, a definition of type 64; 128 (ff 80) is even and gives 64, the head of a value of
    // that type.
    heads.push_back((u & 1) ? -static_cast<int64_t>(u >> 1) - 1 : static_cast<int64_t>(u >> 1));
    i = next;
  }
  return heads;
}

// Checks one non-record value in both directions. The expected message is the type number, the 0
// byte that precedes a top-level value that is not a record, then `value_hex`, with the length in
// front. No definition message is expected, since the basic types have fixed numbers below 64.
template <class T>
void CheckTopLevel(T value, int64_t number, std::string_view value_hex) {
  SCOPED_TRACE(value_hex);
  std::string want = Bytes().Int(number).Raw(0).Hex(value_hex).Message();
  std::string got = MustEncode(value);
  EXPECT_EQ(ToHex(got), ToHex(want));
  T back{};
  ASSERT_TRUE(Decode(got, back));
  if constexpr (std::is_same_v<T, double>) {
    // Doubles are compared by bit pattern because -0.0 == 0.0 holds, so an ordinary comparison
    // would miss a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(value));
  } else {
    EXPECT_EQ(back, value);
  }
}

TEST_F(RecordFileTest, BasicValuesAtTopLevel) {
  CheckTopLevel<uint64_t>(0, 3, "00");
  CheckTopLevel<uint64_t>(127, 3, "7f");
  // 127 is the largest value that fits in a single byte. From 128 on, a count byte comes first: ff
  // announces one byte, fe two, and f8 all eight.
  CheckTopLevel<uint64_t>(128, 3, "ff 80");
  CheckTopLevel<uint64_t>(256, 3, "fe 01 00");
  CheckTopLevel<uint64_t>(std::numeric_limits<uint64_t>::max(), 3, "f8 ff ff ff ff ff ff ff ff");
  CheckTopLevel<uint32_t>(65536, 3, "fd 01 00 00");
  CheckTopLevel<int64_t>(0, 2, "00");
  CheckTopLevel<int64_t>(-1, 2, "01");
  CheckTopLevel<int64_t>(1, 2, "02");
  // Signed values are folded before they are written: n >= 0 becomes 2n and n < 0 becomes -2n - 1.
  // So -64 becomes 127 and still fits in one byte, while 64 becomes 128 and needs two. The int64
  // minimum folds to the largest uint64.
  CheckTopLevel<int64_t>(-64, 2, "7f");
  CheckTopLevel<int64_t>(64, 2, "ff 80");
  CheckTopLevel<int64_t>(std::numeric_limits<int64_t>::min(), 2, "f8 ff ff ff ff ff ff ff ff");
  CheckTopLevel<int32_t>(-65, 2, "ff 81");
  // A double is written as its 64 bits with the byte order reversed, then as an unsigned integer,
  // so the trailing zero bytes of round numbers drop out. 17.0 is 0x4031000000000000; reversed it
  // is 0x3140, hence "fe 31 40".
  CheckTopLevel<double>(17.0, 4, "fe 31 40");
  CheckTopLevel<double>(1.0, 4, "fe f0 3f");
  CheckTopLevel<double>(100.0, 4, "fe 59 40");
  CheckTopLevel<double>(-0.0, 4, "ff 80");  // at top level a zero is still written
  CheckTopLevel<bool>(true, 1, "01");
  CheckTopLevel<bool>(false, 1, "00");
  CheckTopLevel<std::string>("genesis", 6, "07 67 65 6e 65 73 69 73");
  // The explicit length keeps the NUL byte, at which a plain C string would end. Texts are counted
  // bytes, so neither 00 nor ff needs escaping.
  CheckTopLevel<std::string>(std::string("\0\xff", 2), 6, "02 00 ff");
}

// The message length is 0d, 13 bytes, and the head 7f is -64, so it defines type 64. It holds for
// Balances only while that is the first shape numbered. Near the end, 0c and 06 are the signed
// forms of 6 and 3, the numbers of the text key and the unsigned balance.
constexpr const char* kBalancesDefinition = "0d 7f 04 01 02 ff 80 00 01 0c 01 06 00 00";

TEST_F(RecordFileTest, BalancesWorkedExamples) {
  EXPECT_EQ(ToHex(MustEncode(Balances{})), std::string(kBalancesDefinition) + " 04 ff 80 00 00");

  ResetNumberingForTesting();
  // The value message is 12 (0c) bytes: two for type 64, the 0 byte, the entry count 1, the key's
  // length 6 and its six characters, and the balance 5.
  EXPECT_EQ(ToHex(MustEncode(Balances{{"node-A", 5}})),
            std::string(kBalancesDefinition) + " 0c ff 80 00 01 06 6e 6f 64 65 2d 41 05");

  // A zero balance is still written, as the byte 00.
  ResetNumberingForTesting();
  EXPECT_EQ(ToHex(MustEncode(Balances{{"a", 0}})),
            std::string(kBalancesDefinition) + " 07 ff 80 00 01 01 61 00");
}

// Field names with their type numbers, in record order. The order matters: a written field is
// identified by its distance from the previous written one, so swapping two rows would describe a
// different encoding.
const std::vector<std::pair<std::string, int64_t>> kTransactionFields = {
    {"Type", 6}, {"From", 6}, {"To", 6}, {"Value", 4}, {"Nonce", 3}, {"Gas", 3}, {"Signature", 6}};

TEST_F(RecordFileTest, BlockAfterBalancesWorkedExample) {
  // With 64 taken, the block gets 65, the transaction 66 and the list 67. A record is numbered
  // before its fields, but a list or map after its element, which is why the list's number is
  // higher although its definition is written before the transaction's.
  MustEncode(Balances{});  // takes 64
  TestBlock block;
  block.Index = 1;
  block.PrevHash = "genesis";
  block.Timestamp = 1700000000;
  block.Hash = std::string(64, 'a');

  const std::string block_definition = FromHex(
      "55 ff 81 03 01 01 05 42 6c 6f 63 6b 01 ff 82 00 01 06 01 05 49 6e 64 65 78 01 06 00 01 08 "
      "50 72 65 76 48 61 73 68 01 0c 00 01 04 54 78 6e 73 01 ff 86 00 01 09 54 69 6d 65 73 74 61 "
      "6d 70 01 04 00 01 05 4e 6f 6e 63 65 01 06 00 01 04 48 61 73 68 01 0c 00 00 00");
  // In the value, field steps start from position -1. Index and PrevHash each take a step of 1,
  // the first 2 jumps over the empty Txns to Timestamp, and the second 2 jumps over the zero Nonce
  // to Hash. The closing 0 ends the record. Being a record, the block has no 0 byte after its type
  // number.
  const std::string want = block_definition + ListDefinition(67, "TransactionList", 66) +
                           RecordDefinition(66, "", kTransactionFields) +
                           Bytes()
                               .Hex("ff 82 01 01 01")
                               .Text("genesis")
                               .Uint(2)
                               .Int(1700000000)
                               .Uint(2)
                               .Text(block.Hash)
                               .Raw(0)
                               .Message();
  std::string got = MustEncode(block);
  EXPECT_EQ(ToHex(got), ToHex(want));
  // The same shapes written again keep their numbers.
  EXPECT_EQ(ToHex(MustEncode(block)), ToHex(want));
}

TEST_F(RecordFileTest, BlockTransactionsOmitZeroFields) {
  TestBlock block;
  block.Txns.push_back(
      std::make_shared<TestTransaction>(TestTransaction{"TRANSFER", "a", "b", 1.0, 0, 0, ""}));
  // A list element cannot be left out the way a field can, so a transaction with nothing but zero
  // fields still takes one byte: the 0 that ends a record.
  block.Txns.push_back(std::make_shared<TestTransaction>());
  std::string got = MustEncode(block);
  // Block 64, Transaction 65, list 66. Only Txns is present (delta 3); the
  // first transaction has Type, From, To, Value; the second none.
  std::string want_value = Bytes()
                               .Int(64)
                               .Uint(3)
                               .Uint(2)
                               .Uint(1)
                               .Text("TRANSFER")
                               .Uint(1)
                               .Text("a")
                               .Uint(1)
                               .Text("b")
                               .Uint(1)
                               .Hex("fe f0 3f")
                               .Raw(0)
                               .Raw(0)
                               .Raw(0)
                               .Message();
  // Only the tail is compared, as the definitions come first. Without this guard a short `got`
  // would make the unsigned subtraction wrap and substr throw.
  ASSERT_GE(got.size(), want_value.size());
  EXPECT_EQ(ToHex(got.substr(got.size() - want_value.size())), ToHex(want_value));
}

TEST_F(RecordFileTest, StakesFirstNumbering) {
  Stakes stakes{{"v", std::make_shared<TestStakeEntry>(TestStakeEntry{100, 10, 3600, false})}};
  // The entry is numbered 64 before the map that holds it gets 65, yet the map's definition goes
  // out first. Definitions run from the outer shape inwards, so a definition may refer to a number
  // that is defined later in the stream.
  std::string want =
      MapDefinition(65, "", 6, 64) +
      RecordDefinition(64, "", {{"Amount", 3}, {"StartTime", 2}, {"Duration", 2}, {"Locked", 1}}) +
      Bytes()
          .Int(65)
          .Raw(0)
          .Uint(1)
          .Text("v")
          .Uint(1)
          .Uint(100)
          .Uint(1)
          .Int(10)
          .Uint(1)
          .Int(3600)
          .Raw(0)  // no Locked field: it is false
          .Message();
  EXPECT_EQ(ToHex(MustEncode(stakes)), ToHex(want));

  // Later shapes follow: Block, then Transaction, then the list.
  EXPECT_EQ(MessageHeads(MustEncode(TestBlock{})), (std::vector<int64_t>{-66, -68, -67, 66}));
  // Stakes keeps 64 and 65 although other shapes were numbered in between. The entry's definition
  // is written even for an empty map, since definitions follow from the type and not from the
  // contents.
  EXPECT_EQ(MessageHeads(MustEncode(Stakes{})), (std::vector<int64_t>{-65, -64, 65}));
}

TEST_F(RecordFileTest, ProposalsNumberingAndEmptyVotes) {
  TestProposalStore store;
  auto p = std::make_shared<TestProposal>();
  p->ID = 1;
  p->Title = "t";
  store.proposals[1] = p;
  store.nextID = 2;
  // Numbers are taken in the order store 64, proposal 65, votes map 66, proposals map 67: records
  // before their fields, maps after their elements. The definitions appear as 64, 67, 65, 66, from
  // the outside in.
  std::string want = RecordDefinition(64, "ProposalStore", {{"proposals", 67}, {"nextID", 3}}) +
                     MapDefinition(67, "ProposalMap", 3, 65) +
                     RecordDefinition(65, "",
                                      {{"ID", 3},
                                       {"Title", 6},
                                       {"Content", 6},
                                       {"Type", 6},
                                       {"Creator", 6},
                                       {"CreatedAt", 2},
                                       {"Duration", 2},
                                       {"Votes", 66},
                                       {"Closed", 1},
                                       {"Approved", 1}}) +
                     MapDefinition(66, "BoolMap", 6, 1) +
                     Bytes()
                         .Int(64)
                         .Uint(1)  // proposals
                         .Uint(1)  // one entry
                         .Uint(1)  // key 1
                         .Uint(1)
                         .Uint(1)  // ID
                         .Uint(1)
                         .Text("t")
                         .Uint(6)  // from Title to Votes
                         .Uint(0)  // Votes, present though empty
                         .Raw(0)
                         .Uint(1)
                         .Uint(2)  // nextID
                         .Raw(0)
                         .Message();
  EXPECT_EQ(ToHex(MustEncode(store)), ToHex(want));

  // An empty store still writes its (empty) proposal map.
  ResetNumberingForTesting();
  std::string empty = MustEncode(TestProposalStore{});
  EXPECT_EQ(MessageHeads(empty), (std::vector<int64_t>{-64, -67, -65, -66, 64}));
  // Five bytes after the length: type 64 in two, a step of 1 to `proposals`, an entry count of 0,
  // and the end of the record. `nextID` is zero and therefore absent. An empty map field is
  // written, unlike the empty transaction list of a block.
  EXPECT_EQ(ToHex(empty.substr(empty.size() - 6)), "05 ff 80 01 00 00");
}

TEST_F(RecordFileTest, RoundTripsOfTheFourFiles) {
  const uint64_t kMaxU = std::numeric_limits<uint64_t>::max();
  const int64_t kMinI = std::numeric_limits<int64_t>::min();
  const int64_t kMaxI = std::numeric_limits<int64_t>::max();

  for (const Balances& b : {Balances{}, Balances{{"a", 0}, {"b", 5}, {"", kMaxU}}}) {
    EXPECT_EQ(RoundTrip(b), b);
  }

  TestBlock full;
  full.Index = kMaxU;
  full.PrevHash = "genesis";
  full.Timestamp = -5;
  full.Nonce = 7;
  full.Hash = std::string(64, 'f');
  // Covers an all-zero transaction between others in meaning but first in position, a negative
  // amount, the largest nonce, a text with a newline and non-ASCII bytes, and the smallest
  // positive double, whose bits reach the far end of the byte-reversed form.
  full.Txns = {std::make_shared<TestTransaction>(),
               std::make_shared<TestTransaction>(
                   TestTransaction{"STAKE", "alice", "", -12.5, kMaxU, 0, "sig\n\xc3\xa9"}),
               std::make_shared<TestTransaction>(TestTransaction{
                   "T", "x", "y", std::numeric_limits<double>::denorm_min(), 1, 21000, "s"})};
  for (const TestBlock& b : {TestBlock{}, full}) {
    TestBlock back = RoundTrip(b);
    EXPECT_TRUE(back == b);
  }

  Stakes stakes{{"x", std::make_shared<TestStakeEntry>()},
                {"y", std::make_shared<TestStakeEntry>(TestStakeEntry{kMaxU, kMinI, kMaxI, true})},
                {"z", std::make_shared<TestStakeEntry>(TestStakeEntry{150, 1, 60, false})}};
  for (const Stakes& s : {Stakes{}, stakes}) {
    // Comparing two maps of shared_ptr with == would compare addresses, and decoding allocates new
    // records, so the comparison has to look at what the pointers refer to.
    EXPECT_TRUE(SamePointees(RoundTrip(s), s));
  }

  TestProposalStore store;
  store.nextID = 4;
  store.proposals[1] = std::make_shared<TestProposal>();
  store.proposals[3] =
      std::make_shared<TestProposal>(TestProposal{3,
                                                  "Título",
                                                  "texto",
                                                  "PARAM_CHANGE",
                                                  "bob",
                                                  1700000000,
                                                  -1,
                                                  {{"alice", true}, {"carol", false}},
                                                  true,
                                                  false});
  for (const TestProposalStore& s : {TestProposalStore{}, store}) {
    EXPECT_TRUE(RoundTrip(s) == s);
  }
}

TEST_F(RecordFileTest, NegativeZeroIsOmittedLikeZero) {
  TestBlock neg, pos;
  neg.Txns = {std::make_shared<TestTransaction>(TestTransaction{"T", "", "", -0.0, 0, 0, ""})};
  pos.Txns = {std::make_shared<TestTransaction>(TestTransaction{"T", "", "", 0.0, 0, 0, ""})};
  EXPECT_EQ(ToHex(MustEncode(neg)), ToHex(MustEncode(pos)));
  TestBlock back = RoundTrip(neg);
  ASSERT_EQ(back.Txns.size(), 1u);
  // Checks the sign bit because EXPECT_EQ against 0.0 would also accept -0.0. A record field drops
  // the sign since the field is omitted and the reader keeps its default; a top-level -0.0 keeps
  // it, as its bits are written.
  EXPECT_FALSE(std::signbit(back.Txns[0]->Value));
}

TEST_F(RecordFileTest, AbsentReferencesAreWriterErrors) {
  TestBlock block;
  // The absent entry comes second, so the writer has already put out a valid element when it
  // fails. Encode then returns the error and no partial stream.
  block.Txns = {std::make_shared<TestTransaction>(), nullptr};
  auto b = Encode(block);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text.find("absent reference"), std::string::npos) << b.error().text;

  EXPECT_FALSE(Encode(Stakes{{"a", nullptr}}));
  EXPECT_FALSE(Encode(std::shared_ptr<const TestBlock>()));

  // A present top-level reference is written as its record.
  ResetNumberingForTesting();
  std::string direct = MustEncode(TestBlock{});
  ResetNumberingForTesting();
  EXPECT_EQ(ToHex(MustEncode(std::make_shared<const TestBlock>())), ToHex(direct));
}

// The stake map as a plain, entry-by-entry encoding with the independent
// builder: what the writer's buffered integers and its guess at the length
// prefix must reproduce byte for byte.
std::string PlainStakes(const Stakes& stakes) {
  Bytes v;
  // The numbers 65 and 64 are fixed here, so the result matches only if Stakes was the first
  // composite shape encoded since the last reset.
  v.Int(65).Raw(0).Uint(stakes.size());
  for (const auto& [address, entry] : stakes) {
    v.Text(address);
    int64_t last = -1;
    // Writes the step from the previous written field and returns the builder so the value can be
    // chained on. With only Amount (0) and Locked (3) set, the steps are 0 - (-1) = 1 and 3 - 0 =
    // 3. Calls must go in ascending position; a step is then at least 1, which leaves 0 free to
    // end the entry.
    auto field = [&](int64_t position) {
      v.Uint(static_cast<uint64_t>(position - last));
      last = position;
      return &v;
    };
    if (entry->Amount != 0) field(0)->Uint(entry->Amount);
    if (entry->StartTime != 0) field(1)->Int(entry->StartTime);
    if (entry->Duration != 0) field(2)->Int(entry->Duration);
    if (entry->Locked) field(3)->Uint(1);
    v.Raw(0);
  }
  return MapDefinition(65, "", 6, 64) +
         RecordDefinition(64, "",
                          {{"Amount", 3}, {"StartTime", 2}, {"Duration", 2}, {"Locked", 1}}) +
         v.Message();
}

// Random stake maps whose integers take every encoded length, encoded and
// read back. The sizes go up and down across the lengths of a message's
// length prefix, since each save guesses its prefix from the one before.
TEST_F(RecordFileTest, RandomStakeMapsMatchThePlainEncoding) {
  // The fixed seed gives the same maps on each run, as the standard specifies this generator's
  // output exactly.
  std::mt19937_64 rng(20240611);
  // A value of 0 to 64 significant bits, so every length is as likely.
  auto bits = [&rng] {
    const int n = static_cast<int>(rng() % 65);
    // Zero bits is handled apart because shifting a 64-bit value by 64 is undefined. With n = 8
    // the shift is 56 and leaves a value from 0 to 255.
    return n == 0 ? uint64_t{0} : rng() >> (64 - n);
  };
  // After 20000 entries the guess for the next map of 5 is far too large; going from 1 to 20000 it
  // is far too small. The numbering is not reset between rounds, so Stakes keeps 64 and 65 as
  // PlainStakes expects.
  for (size_t size : {0, 1, 3, 40, 2000, 1, 20000, 5, 0, 700}) {
    SCOPED_TRACE(size);
    Stakes stakes;
    // Loops on the map's size and not on a counter, since a repeated random address overwrites an
    // entry instead of adding one.
    while (stakes.size() < size) {
      std::string address(rng() % 24, 'a');  // short and heap-allocated texts
      for (char& c : address) c = static_cast<char>('a' + rng() % 26);
      // Halving the bits before the negation keeps the operand within int64, so the negation
      // cannot overflow and Duration is zero or negative. StartTime takes the full 64 bits and so
      // has either sign.
      stakes[address] = std::make_shared<const TestStakeEntry>(
          TestStakeEntry{bits(), static_cast<int64_t>(bits()), -static_cast<int64_t>(bits() >> 1),
                         rng() % 2 == 0});
    }
    const std::string got = MustEncode(stakes);
    const std::string want = PlainStakes(stakes);
    // Has to come before the byte comparison: the three-iterator std::mismatch reads as far into
    // `want` as `got` is long, and would run past the end of a shorter one.
    ASSERT_EQ(got.size(), want.size());
    ASSERT_TRUE(got == want) << "first difference at byte "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                    got.begin();
    Stakes back;
    ASSERT_TRUE(Decode(got, back));
    EXPECT_TRUE(SamePointees(back, stakes));
  }
}

// Decoded records are allocated in blocks shared by their pointers; each
// record must stay valid, and its own, after the map or list is gone.
TEST_F(RecordFileTest, DecodedReferencesOutliveTheirContainer) {
  Stakes stakes;
  for (uint64_t i = 0; i < 100; ++i) {
    stakes["v" + std::to_string(i)] =
        std::make_shared<const TestStakeEntry>(TestStakeEntry{i + 1, 2, 3, true});
  }
  // Holds copies of the pointers beyond the inner scope, where `back` is destroyed. From then on
  // they alone keep the decoded records alive.
  std::vector<std::shared_ptr<const TestStakeEntry>> kept;
  {
    Stakes back;
    ASSERT_TRUE(Decode(MustEncode(stakes), back));
    for (const auto& [address, entry] : back) kept.push_back(entry);
  }
  std::set<const TestStakeEntry*> distinct;
  for (const auto& entry : kept) distinct.insert(entry.get());
  // Two pointers to one record would shrink the set, so equal sizes show that records sharing a
  // block still have separate addresses.
  EXPECT_EQ(distinct.size(), kept.size());
  std::vector<std::shared_ptr<const TestStakeEntry>> want;
  for (const auto& [address, entry] : stakes) want.push_back(entry);
  // Pairs entries by position, which relies on both maps being walked in the same key order. The
  // amounts run from 1 to 100, so a record overwritten by a neighbour would show.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(*kept[i], *want[i]) << i;

  TestBlock block;
  for (int i = 0; i < 50; ++i) {
    block.Txns.push_back(std::make_shared<const TestTransaction>(
        TestTransaction{"T", "from-" + std::to_string(i), "", 1, 0, 0, std::string(40, 's')}));
  }
  std::shared_ptr<const TestTransaction> last;
  {
    TestBlock back;
    ASSERT_TRUE(Decode(MustEncode(block), back));
    // Keeps one record of fifty, the last, so the other pointers into the blocks are gone when it
    // is read. Its texts must also survive, not just its plain fields.
    last = back.Txns.back();
  }
  EXPECT_EQ(*last, *block.Txns.back());
}

// Saves from several tasks at once must still give each shape exactly one
// number: every file of one kind comes out byte-identical, and the numbers in
// use are exactly 64 up to the count of our composite shapes.
TEST_F(RecordFileTest, ConcurrentWritersShareOneNumbering) {
  constexpr int kThreads = 8;
  // Sized up front so that the vector never reallocates while the threads run. A thread writes
  // only to its own row, so the results need no lock.
  std::vector<std::array<std::string, 4>> files(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &files] {
      // Each task starts with a different kind.
      for (int k = 0; k < 4; ++k) {
        // Thread 1 encodes kinds 1, 2, 3, 0, thread 2 starts at 2, and so on, so different shapes
        // compete for their first number at the same time.
        int kind = (t + k) % 4;
        auto bytes = kind == 0   ? Encode(Balances{{"a", 1}})
                     : kind == 1 ? Encode(TestBlock{})
                     : kind == 2 ? Encode(Stakes{})
                                 : Encode(TestProposalStore{});
        // A failure is stored as an empty string and left for the main thread's checks after the
        // join: it differs from a good file, and its numbers would be missing from the set.
        files[t][kind] = bytes ? *bytes : "";
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> numbers;
  for (int t = 0; t < kThreads; ++t) {
    for (int kind = 0; kind < 4; ++kind) {
      EXPECT_EQ(files[t][kind], files[0][kind]) << "task " << t << " kind " << kind;
      for (int64_t head : MessageHeads(files[t][kind])) {
        if (head < 0) numbers.insert(-head);
      }
    }
  }
  // Balances map 1, block 3, stakes 2, proposals 4.
  std::set<int64_t> want;
  // The shapes add up to 1 + 3 + 2 + 4 = 10, so the numbers run from 64 to 73. A shape numbered
  // twice in a race would use up an extra number and push another past 73.
  for (int64_t n = 64; n < 74; ++n) want.insert(n);
  EXPECT_EQ(numbers, want);
}

// The order of the members matters: they are initialised as declared, and `dir_` is taken from
// `scratch_`.
class RecordFileDiskTest : public RecordFileTest {
 protected:
  kavo::testing::ScratchDir scratch_{"kavo-recordfile-test-"};
  std::string dir_ = scratch_.Path().string();
};

TEST_F(RecordFileDiskTest, SaveAndLoad) {
  const std::string path = dir_ + "/state.gob";
  Balances balances{{"node-A", 5}, {"node-B", 0}};
  ASSERT_TRUE(SaveFile(PosixFileSystem(), path, balances));

  // Starts with an entry the file does not have, to show that loading merges into a map and does
  // not replace it.
  Balances loaded{{"kept", 1}};
  auto r = LoadFile(PosixFileSystem(), path, loaded);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(*r);
  EXPECT_EQ(loaded, (Balances{{"kept", 1}, {"node-A", 5}, {"node-B", 0}}));

  Balances untouched{{"x", 9}};
  r = LoadFile(PosixFileSystem(), dir_ + "/missing.gob", untouched);
  // A missing file is a successful result holding false, so the result and the value inside it are
  // checked separately.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(untouched, (Balances{{"x", 9}}));

  // Creates a file of zero bytes. It exists, so LoadFile goes on to decode it and reports the
  // decoder's error, not false.
  std::ofstream(dir_ + "/empty.gob").close();
  r = LoadFile(PosixFileSystem(), dir_ + "/empty.gob", untouched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "EOF");

  // Uses the saved file as if it were a directory. This also means there is no such file, but it
  // counts as an error and not as the plain absence that returns false.
  r = LoadFile(PosixFileSystem(), path + "/under-a-file", untouched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + path + "/under-a-file: not a directory");

  // Saving does not create missing parent directories, and the error names the path the caller
  // asked for.
  auto st = SaveFile(PosixFileSystem(), dir_ + "/no/such/dir/block_1.gob", TestBlock{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "open " + dir_ + "/no/such/dir/block_1.gob: no such file or directory");
}

}  // namespace
}  // namespace kavo::recordfile
