// Reader tests on hand-built streams: shapes numbered and ordered unlike
// ours, fields we do not know, merge and replace rules, and the faults a
// damaged or hostile file can carry.

#include <gtest/gtest.h>

#include <functional>

#include "recordfile/recordfile.h"
#include "recordfile/test_records.h"

namespace kavo::recordfile {
namespace {

using namespace test_records;

// Both members are narrower than the 64-bit numbers the codec reads from a stream, so a value can
// have the right kind and still not fit.
struct Narrow {
  uint8_t Small = 0;
  int16_t Short = 0;
};
// The codec calls this with a null `const Narrow*` and finds it by argument-dependent lookup, so
// it must stay in the namespace of Narrow. It is evaluated at compile time to build the record
// shape. The names given here are what stream fields are matched against.
constexpr auto RecordFields(const Narrow*) {
  return Record<Narrow>("Narrow", Field{"Small", &Narrow::Small}, Field{"Short", &Narrow::Short});
}

// Map number 64, unnamed, with text keys (6) and unsigned elements (3), the shape that Balances
// accepts.
const std::string kBalancesDef = MapDefinition(64, "", 6, 3);
// StakeEntry as 64 with a chosen set of fields, its map as 65.
std::string StakeDefs(const std::vector<std::pair<std::string, int64_t>>& fields) {
  // Values that use these definitions start with type number 65, the map; 64 appears only as its
  // element type.
  return RecordDefinition(64, "", fields) + MapDefinition(65, "", 6, 64);
}
// The order matters as well as the types: the faulty streams address fields by gaps counted from
// before the first one, so a gap of 4 lands on Locked and a gap of 5 runs past the end.
const std::vector<std::pair<std::string, int64_t>> kStakeFields = {
    {"Amount", 3}, {"StartTime", 2}, {"Duration", 2}, {"Locked", 1}};

// A block whose shapes are numbered and ordered unlike ours, whose records
// carry fields we do not have, of every kind we must be able to skip.
std::string ForeignBlock() {
  // Block 100 refers to 92 and 93, and record 90 to 91, before those are defined, so the reader
  // has to accept references to definitions that come later in the stream.
  std::string defs =
      RecordDefinition(100, "Bloco", {{"Hash", 6}, {"Txns", 92}, {"Index", 3}, {"Meta", 93}}) +
      RecordDefinition(90, "Tx",
                       {{"Memo", 6},
                        {"Gas", 3},
                        {"Type", 6},
                        {"Extra", 91},
                        {"Blob", 5},
                        {"Z", 7},
                        {"Value", 4},
                        {"Delta", 2}}) +
      ListDefinition(91, "", 3) + ListDefinition(92, "", 90) + MapDefinition(93, "", 6, 94) +
      RecordDefinition(94, "", {{"A", 2}, {"B", 1}});
  Bytes v;
  // A top-level record follows its type number directly; the maps in the tests below have a 0 byte
  // in between.
  v.Int(100);
  v.Uint(1).Text("h");  // Hash
  // The first number is the gap to the next field, the second the element count. Both elements
  // follow without type numbers, each closed by its own 0 byte.
  v.Uint(1).Uint(2);    // Txns, two elements
  // Memo, Gas = 5 and Type = "T" each come after a gap of 1. The last group is Extra: gap 1, then
  // a list of two elements, 1 and 300.
  v.Uint(1).Text("memo").Uint(1).Uint(5).Uint(1).Text("T").Uint(1).Uint(2).Uint(1).Uint(300);
  // Blob, then Z, which takes two numbers (7 and 9), then Value and Delta. The bytes fe 04 40 are
  // a float: fe announces two bytes, and 0x0440 is the byte-reversed form of 0x4004000000000000,
  // which is 2.5.
  v.Uint(1).Text("\x01\x02").Uint(1).Uint(7).Uint(9).Uint(1).Hex("fe 04 40").Uint(1).Int(-4);
  v.Raw(0);
  // Counting starts before the first field, at -1, so a gap of 3 lands on index 2, past Memo and
  // Gas.
  v.Uint(3).Text("U").Raw(0);                                          // only Type
  v.Uint(1).Uint(9);                                                   // Index
  // One entry, "k", whose record holds A = -3 and B = true. Our block has no Meta, so the reader
  // must step over the map and the record inside it to find the end of the block.
  v.Uint(1).Uint(1).Text("k").Uint(1).Int(-3).Uint(1).Uint(1).Raw(0);  // Meta
  v.Raw(0);
  return defs + v.Message();
}

TEST(ReaderTest, ReadsForeignNumberingOrderAndExtraFields) {
  TestBlock block;
  block.PrevHash = "keep";  // the stream has no PrevHash: it stays
  // Three elements against the stream's two, so that a reader which overwrote in place or appended
  // would leave the wrong size.
  block.Txns = {std::make_shared<TestTransaction>(), std::make_shared<TestTransaction>(),
                std::make_shared<TestTransaction>()};
  std::string stream = ForeignBlock() + "\xff\xff\xff garbage after the value is never read";
  auto st = Decode(stream, block);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(block.Index, 9u);
  EXPECT_EQ(block.Hash, "h");
  EXPECT_EQ(block.PrevHash, "keep");
  ASSERT_EQ(block.Txns.size(), 2u) << "a list replaces the receiving one";
  // Gas 5 and Value 2.5 arrive by name although their positions differ. Skipping Extra, Blob or Z
  // by the wrong number of bytes would spoil Value or the second element.
  EXPECT_EQ(*block.Txns[0], (TestTransaction{"T", "", "", 2.5, 0, 5, ""}));
  EXPECT_EQ(*block.Txns[1], (TestTransaction{"U", "", "", 0, 0, 0, ""}));
}

TEST(ReaderTest, MapsMergeAndLaterDuplicatesWin) {
  Balances balances{{"b", 1}, {"c", 9}};
  // After the type number and the 0 byte come three entries: a = 1, a = 2, b = 3. The second "a"
  // finds the key already present, so its value is read separately and then replaces the first;
  // "c" is not mentioned and keeps 9.
  std::string stream = kBalancesDef + Bytes()
                                          .Int(64)
                                          .Raw(0)
                                          .Uint(3)
                                          .Text("a")
                                          .Uint(1)
                                          .Text("a")
                                          .Uint(2)
                                          .Text("b")
                                          .Uint(3)
                                          .Message();
  ASSERT_TRUE(Decode(stream, balances));
  EXPECT_EQ(balances, (Balances{{"a", 2}, {"b", 3}, {"c", 9}}));

  // Entries read into a map of references are fresh records: the old entry
  // under the same key is replaced, not changed in place.
  auto old_entry = std::make_shared<const TestStakeEntry>(TestStakeEntry{1, 2, 3, true});
  // Both keys share one object, so writing through "v" would also show under "w".
  Stakes stakes{{"v", old_entry}, {"w", old_entry}};
  std::string s = StakeDefs(kStakeFields) +
                  Bytes().Int(65).Raw(0).Uint(1).Text("v").Uint(1).Uint(50).Raw(0).Message();
  ASSERT_TRUE(Decode(s, stakes));
  // Only Amount is in the stream. The other fields are the defaults of a new record, not the 2, 3
  // and true of the entry that was replaced.
  EXPECT_EQ(*stakes["v"], (TestStakeEntry{50, 0, 0, false}));
  // This compares pointers: "w" must still hold the very same object.
  EXPECT_EQ(stakes["w"], old_entry);
  EXPECT_EQ(*old_entry, (TestStakeEntry{1, 2, 3, true}));

  // Same for a record's map field.
  TestProposalStore store;
  // Key 7 is absent from the incoming store, so it survives only if the map field is merged into
  // the existing map.
  store.proposals[7] = std::make_shared<TestProposal>();
  store.nextID = 8;
  TestProposalStore incoming;
  incoming.proposals[1] = std::make_shared<TestProposal>();
  incoming.proposals[1]->Votes = {{"a", true}};
  incoming.nextID = 2;
  // Shapes are numbered once per process, so without the reset the numbers in this stream would
  // depend on which tests ran before.
  ResetNumberingForTesting();
  auto bytes = Encode(incoming);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(Decode(*bytes, store));
  // A plain field is overwritten, 8 by 2, while the map beside it now holds both key 1 and key 7.
  EXPECT_EQ(store.nextID, 2u);
  ASSERT_EQ(store.proposals.size(), 2u);
  EXPECT_EQ(store.proposals[1]->Votes, (std::map<std::string, bool>{{"a", true}}));
}

TEST(ReaderTest, NarrowIntegersCheckTheirRange) {
  // The stream's types carry signedness but no width, so these definitions pass the shape check
  // and a misfit is found only when the value is read.
  std::string defs = RecordDefinition(64, "", {{"Small", 3}, {"Short", 2}});
  auto value = [&](uint64_t small, int64_t shrt) {
    return defs + Bytes().Int(64).Uint(1).Uint(small).Uint(1).Int(shrt).Raw(0).Message();
  };
  Narrow n;
  // Both values sit exactly on a limit, which must still be accepted.
  ASSERT_TRUE(Decode(value(255, -32768), n));
  EXPECT_EQ(n.Small, 255);
  EXPECT_EQ(n.Short, -32768);
  EXPECT_FALSE(Decode(value(256, 0), n));
  // Small is valid here, so the failure can come only from Short, one above its maximum of 32767.
  EXPECT_FALSE(Decode(value(1, 32768), n));
}

// One faulty stream, the receiving kind and the expected error: the exact
// text for the two end-of-input errors, a telling fragment otherwise.
struct FaultCase {
  const char* name;
  std::string stream;
  // Hides the receiving type, so that rows for different types fit in one table.
  std::function<Status(std::string_view)> decode;
  std::string want;
  bool exact = false;
};

// Each call decodes into a new value and drops it; only the status matters to the table.
template <class T>
std::function<Status(std::string_view)> Into() {
  return [](std::string_view s) {
    T value{};
    return Decode(s, value);
  };
}

TEST(ReaderTest, RejectsFaultyStreams) {
  // A complete, valid message, so that in rows which add it to faulty definitions the fault lies
  // in the definitions alone.
  const std::string balances_value =
      Bytes().Int(64).Raw(0).Uint(1).Text("node-A").Uint(5).Message();
  // Left without a message length, since callers append the rest. It ends right after the key "a",
  // so the next bytes are the entry's record.
  const std::string stake_value_head = Bytes().Int(65).Raw(0).Uint(1).Text("a").Str();
  auto stake_stream = [&](std::string record_bytes) {
    return StakeDefs(kStakeFields) + Bytes().Add(stake_value_head).Add(record_bytes).Message();
  };
  // The entry's record is a lone 0 byte, with no field stored, so the mismatch must be reported
  // from the definitions before any value is read.
  auto stakes_with = [&](const char* field, int64_t type) {
    auto fields = kStakeFields;
    for (auto& f : fields) {
      if (f.first == field) f.second = type;
    }
    return StakeDefs(fields) + Bytes().Add(stake_value_head).Raw(0).Message();
  };
  std::string deep_value = Bytes().Add(stake_value_head).Str();
  // With the definitions of the deep row, X is field 1 and has the record's own type, so each byte
  // 2 is a gap from -1 to X and opens one more record.
  for (int i = 0; i < 150; ++i) deep_value += '\x02';
  // 150 zeros close the nested records and one closes the map entry's own, so the nesting is
  // balanced and depth is the only fault.
  deep_value += std::string(151, '\0');
  const std::string block_defs = RecordDefinition(64, "Block", {{"Txns", 66}}) +
                                 ListDefinition(66, "", 65) +
                                 RecordDefinition(65, "", {{"Type", 6}});

  // A negative type number introduces a definition. In a number's first byte, fe announces 2 bytes
  // and f7 announces 9, one more than a 64-bit value can need. In the description rows, the first
  // gap selects the kind: 1 and 6 pick kinds the reader does not support, and 8 lies past the last
  // position.
  std::vector<FaultCase> cases = {
      {"empty input", "", Into<Balances>(), "EOF", true},
      {"only definitions", kBalancesDef, Into<Balances>(), "unexpected EOF", true},
      {"value message cut short",
       kBalancesDef + balances_value.substr(0, balances_value.size() - 1), Into<Balances>(),
       "unexpected EOF", true},
      {"input ends inside a length", FromHex("fe 01"), Into<Balances>(), "unexpected EOF", true},
      {"definition cut short", kBalancesDef.substr(0, 5), Into<Balances>(), "unexpected EOF", true},
      {"message length with 9-byte count", FromHex("f7 01 01 01 01 01 01 01 01 01"),
       Into<Balances>(), "announces 9 bytes"},
      {"message of 2^33 bytes", Bytes().Uint(uint64_t{1} << 33).Hex("7f 00").Str(),
       Into<Balances>(), "too large"},
      {"empty message", FromHex("00"), Into<Balances>(), "empty message"},
      {"delta past last field", stake_stream(Bytes().Uint(5).Uint(1).Raw(0).Str()), Into<Stakes>(),
       "field delta past last field"},
      {"value with 9-byte count",
       stake_stream(Bytes().Uint(1).Hex("f7 01 02 03 04 05 06 07 08 09").Str()), Into<Stakes>(),
       "announces 9 bytes"},
      {"map count beyond message",
       kBalancesDef + Bytes().Int(64).Raw(0).Uint(uint64_t{1} << 40).Message(), Into<Balances>(),
       "exceeds the bytes left"},
      {"list count beyond message",
       block_defs +
           Bytes().Int(64).Uint(1).Uint(uint64_t{1} << 40).Hex("00 00 00 00 00 00 00 00").Message(),
       Into<TestBlock>(), "list length 1099511627776 exceeds the bytes left"},
      {"text length beyond message",
       kBalancesDef + Bytes().Int(64).Raw(0).Uint(1).Uint(50).Add("ab").Message(), Into<Balances>(),
       "text length 50 exceeds"},
      {"value runs past its message",
       kBalancesDef + Bytes().Int(64).Raw(0).Uint(1).Text("a").Message(), Into<Balances>(),
       "runs past the end"},
      {"signed into unsigned", stakes_with("Amount", 2), Into<Stakes>(),
       "field Amount of record StakeEntry: stream has signed integer, expected unsigned integer"},
      {"unsigned into signed", stakes_with("StartTime", 3), Into<Stakes>(),
       "stream has unsigned integer, expected signed integer"},
      {"text into bool", stakes_with("Locked", 6), Into<Stakes>(),
       "stream has text, expected bool"},
      {"float into unsigned", stakes_with("Amount", 4), Into<Stakes>(), "floating point"},
      {"bytes into text",
       RecordDefinition(64, "", {{"Hash", 5}}) + Bytes().Int(64).Raw(0).Message(),
       Into<TestBlock>(), "stream has byte string, expected text"},
      {"map where a list is expected",
       RecordDefinition(64, "", {{"Txns", 65}}) + MapDefinition(65, "", 6, 3) +
           Bytes().Int(64).Raw(0).Message(),
       Into<TestBlock>(), "field Txns of record Block"},
      {"map of signed into map of unsigned",
       MapDefinition(64, "", 6, 2) + Bytes().Int(64).Raw(0).Raw(0).Message(), Into<Balances>(),
       "expected map from text to unsigned integer"},
      {"record into map",
       RecordDefinition(64, "", {{"Amount", 3}}) + Bytes().Int(64).Raw(0).Message(),
       Into<Balances>(), "stream holds record"},
      {"unsigned into map", Bytes().Int(3).Raw(0).Raw(0).Message(), Into<Balances>(),
       "stream holds unsigned integer"},
      {"no field name matches",
       StakeDefs({{"Foo", 3}, {"Bar", 6}}) + Bytes().Add(stake_value_head).Raw(0).Message(),
       Into<Stakes>(), "no field"},
      {"definition of a predefined number",
       Bytes().Int(-5).Uint(2).Uint(1).Uint(2).Int(5).Raw(0).Uint(1).Int(3).Raw(0).Raw(0).Message(),
       Into<Balances>(), "predefined"},
      {"defined twice", kBalancesDef + kBalancesDef + balances_value, Into<Balances>(),
       "defined twice"},
      {"array description", Bytes().Int(-64).Uint(1).Raw(0).Raw(0).Message(), Into<Balances>(),
       "unsupported kind"},
      {"self-encoding description", Bytes().Int(-64).Uint(6).Raw(0).Raw(0).Message(),
       Into<Balances>(), "unsupported kind"},
      {"description past its last position", Bytes().Int(-64).Uint(8).Raw(0).Raw(0).Message(),
       Into<Balances>(), "field delta past last field"},
      {"empty description", Bytes().Int(-64).Raw(0).Message(), Into<Balances>(),
       "empty type description"},
      {"two kinds in one description",
       Bytes()
           .Int(-64)
           .Uint(2)
           .Uint(1)
           .Uint(2)
           .Int(64)
           .Raw(0)
           .Uint(1)
           .Int(3)
           .Raw(0)
           .Uint(1)
           .Uint(1)
           .Uint(2)
           .Int(64)
           .Raw(0)
           .Raw(0)
           .Raw(0)
           .Message(),
       Into<Balances>(), "more than one kind"},
      {"bytes after a description",
       Bytes().Add(kBalancesDef.substr(1)).Raw(0).Message() + balances_value, Into<Balances>(),
       "bytes after a type description"},
      {"reference to an undefined number", MapDefinition(64, "", 6, 70) + balances_value,
       Into<Balances>(), "refers to undefined type 70"},
      {"value of an undefined number", Bytes().Int(70).Raw(0).Raw(0).Message(), Into<Balances>(),
       "undefined type 70"},
      {"type number out of range", Bytes().Int(-(int64_t{1} << 40)).Raw(0).Message(),
       Into<Balances>(), "out of range"},
      {"missing 0 before a top-level map",
       kBalancesDef + Bytes().Int(64).Uint(1).Text("a").Uint(1).Message(), Into<Balances>(),
       "missing 0 byte"},
      {"boolean out of range", stake_stream(Bytes().Uint(4).Uint(2).Raw(0).Str()), Into<Stakes>(),
       "boolean value 2"},
      {"self-nested record skipped too deep",
       StakeDefs({{"Amount", 3}, {"X", 64}}) + Bytes().Add(deep_value).Message(), Into<Stakes>(),
       "nested deeper than 100"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.decode(c.stream);
    // Stops at the first stream that is wrongly accepted, since the checks below read the error of
    // a failed status.
    ASSERT_FALSE(st);
    // "EOF" is also a fragment of "unexpected EOF", so a substring search could not tell the two
    // apart.
    if (c.exact) {
      EXPECT_EQ(st.error().text, c.want);
    } else {
      EXPECT_NE(st.error().text.find(c.want), std::string::npos) << st.error().text;
    }
  }
}

// Every prefix of a valid file is a truncated file, and every single-bit
// change must decode or fail without harm (the sanitizers catch an overrun
// or a runaway allocation).
TEST(ReaderTest, EveryPrefixAndByteFlipOfAValidFile) {
  std::string stream = ForeignBlock();
  // Stops short of the full length, because the whole stream is valid and would decode.
  for (size_t n = 0; n < stream.size(); ++n) {
    std::string prefix = stream.substr(0, n);  // own allocation, so an overrun is visible
    TestBlock block;
    Status st = Decode(prefix, block);
    ASSERT_FALSE(st) << n;
    // Only the empty prefix is a plain end of input. A cut exactly between two definitions is
    // still unexpected, because no value has been read yet.
    EXPECT_EQ(st.error().text, n == 0 ? "EOF" : "unexpected EOF") << n;
  }
  for (size_t i = 0; i < stream.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = stream;
      // Flips exactly one bit. The outcome is not checked, since some changes leave a valid
      // stream, such as another letter inside a text.
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      TestBlock block;
      (void)Decode(damaged, block);
    }
  }
}

}  // namespace
}  // namespace kavo::recordfile
