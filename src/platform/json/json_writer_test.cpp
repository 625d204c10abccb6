/*
 * Checks the JSON text that Encode, Writer and Escaped produce against expected literals. Leg,
 * Route and Guarded are sample records: the first two are written from their JsonFields lists, the
 * last through its WriteJson hook. String escaping is checked twice, by a table of literal results
 * and by comparing random texts with a simple escaper that looks at every byte. The last test
 * drives a Writer by hand to show where it puts commas. Output is compared byte for byte, so a
 * change in member order, spacing or number notation breaks these tests.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "platform/json/json_utf8.h"

namespace kavo::json {
namespace {

using namespace std::string_literals;

struct Leg {
  std::string From;
  double Amount = 0;
};
constexpr auto JsonFields(const Leg*) {
  return std::tuple{Field{"From", &Leg::From}, Field{"Amount", &Leg::Amount}};
}

// Declared out of alphabetical order on purpose: members must follow the
// declaration, not the keys.
struct Route {
  std::string Type;
  std::vector<Leg> Legs;
  // An empty pointer is written as null; otherwise the record it points to is written in its
  // place.
  std::shared_ptr<const Leg> Last;
  // Tells two cases apart: no value gives null, an empty vector gives [].
  std::optional<std::vector<int>> Tags;
  std::map<std::string, bool> Votes;
  uint64_t ID = 0;
};
// The order of this tuple is the order of members in the output, so moving an entry changes the
// expected texts below.
constexpr auto JsonFields(const Route*) {
  return std::tuple{Field{"Type", &Route::Type},   Field{"Legs", &Route::Legs},
                    Field{"Last", &Route::Last},   Field{"Tags", &Route::Tags},
                    Field{"Votes", &Route::Votes}, Field{"ID", &Route::ID}};
}

// Has both a field declaration and a hook: the hook must win.
struct Guarded {
  // Appears just in the field list, and `shown` just in the hook, so the output reveals which of
  // the two was used.
  int secret = 0;
  int shown = 0;
};
// With the hook winning, nothing may call this overload, and an uncalled function in an unnamed
// namespace can raise a warning; the attribute prevents that.
[[maybe_unused]] constexpr auto JsonFields(const Guarded*) {
  return std::tuple{Field{"secret", &Guarded::secret}};
}
// Writes one complete value and closes what it opens, since the Writer carries on right after it
// when the record sits in a list.
void WriteJson(Writer& w, const Guarded& g) {
  w.BeginObject();
  w.Key("shown");
  w.Value(g.shown);
  w.EndObject();
}

TEST(JsonWriterTest, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x1b", R"("\u001b")"},
      {"\x7f", "\"\x7f\""},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"ação é ü", "\"ação é ü\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // One replacement per byte that does not start a well-formed sequence.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong '/'
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate D800 in UTF-8
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},                    // cut short before ASCII
      {"\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},                // a lead byte, then é
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Encode(c.in), c.out);
  }
}

// The escaper passes clean stretches eight bytes at a time. This one looks
// at every byte, as the writer did before, and is the reference: any byte
// the block test lets through unseen, at any offset, shows as a difference.
std::string EscapedByteByByte(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // No step in the loop header, because a pass may consume from one to four bytes.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t n = detail::DecodeUtf8(s, i, &cp);
      // Zero means that no well-formed sequence starts at this byte. Moving on by just one byte
      // gives each broken byte its own replacement.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        // U+2028 and U+2029 are escaped though they are valid; any other well-formed sequence is
        // copied whole.
        out += cp == 0x2028 ? "\\u2028" : cp == 0x2029 ? "\\u2029" : std::string(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out + "\"";
}

TEST(JsonWriterTest, EscapesLikeTheByteByByteEscaper) {
  // Runs of plain ASCII with pieces that need a look: every escaped byte,
  // DEL and the bytes around the block test's thresholds, and well-formed
  // and broken UTF-8.
  const std::vector<std::string> pieces = {"\"",
                                           "\\",
                                           "<",
                                           ">",
                                           "&",
                                           "\b",
                                           "\f",
                                           "\n",
                                           "\r",
                                           "\t",
                                           "\x01",
                                           "\x1f",
                                           "\0"s,
                                           "\x20",
                                           "\x21",
                                           "\x7f",
                                           "\x80",
                                           "\xff",
                                           "é",
                                           "ação",
                                           "\xe2\x80\xa8",
                                           "\xe2\x80\xa9",
                                           "\xe2\x82\xac",
                                           "\xf0\x9f\x98\x80",
                                           "\xc0\xaf",
                                           "\xed\xa0\x80",
                                           "\xe2\x82",
                                           "\xf4\x90\x80\x80",
                                           "\x3b",
                                           "\x3d",
                                           "\x3f",
                                           "\x5b",
                                           "\x5d",
                                           "\x25",
                                           "\x27"};
  // A fixed seed, so a failing text comes up again on the next run with the same standard library.
  std::mt19937 random(4);
  // All printable ASCII, so the runs themselves also contain quotes, backslashes and markup
  // characters.
  std::uniform_int_distribution<int> ascii(0x20, 0x7e);
  // Up to 19 bytes is more than two blocks of eight, which lets the pieces fall at different
  // offsets within a block.
  std::uniform_int_distribution<size_t> run(0, 19);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> count(0, 4);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Produces one run more than there are pieces: a count of 2 gives run, piece, run, piece, run.
    // The text can therefore begin and end in plain ASCII or, when a run is empty, in a piece.
    for (int k = count(random); k >= 0; --k) {
      for (size_t n = run(random); n > 0; --n) text += static_cast<char>(ascii(random));
      if (k > 0) text += pieces[piece(random)];
    }
    ASSERT_EQ(Encode(text), EscapedByteByByte(text)) << ::testing::PrintToString(text);
    // Text escaped in advance must equal what Encode writes, quotes included, because
    // Writer::String copies an Escaped as it is.
    ASSERT_EQ(Escaped(text).Json(), EscapedByteByByte(text)) << ::testing::PrintToString(text);
  }
  // And every single byte at every offset of a 16-byte stretch.
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t at = 0; at < 16; ++at) {
      std::string text(16, 'a');
      text[at] = static_cast<char>(byte);
      ASSERT_EQ(Encode(text), EscapedByteByByte(text)) << byte << " at " << at;
    }
  }
}

TEST(JsonWriterTest, WritesDoublesShortestWithNotationByMagnitude) {
  struct Case {
    double in;
    std::string out;
  };
  // Magnitudes from 1e-6 up to but not including 1e21 are written without an exponent. For
  // 0.000001234 the digits are 1234 and the exponent is -6, so five zeros follow "0." before the
  // digits. For 123456789e12 the exponent 20 calls for 21 digits, so twelve zeros follow the nine
  // there are. Negative zero keeps its sign, and NaN and the infinities become null because JSON
  // has no spelling for them.
  const Case cases[] = {
      {100, "100"},
      {0.5, "0.5"},
      {-1234.5, "-1234.5"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {123456789e12, "123456789000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {1.2345e300, "1.2345e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Encode(c.in), c.out);
  }
}

TEST(JsonWriterTest, WritesIntegersAtTheirExtremes) {
  EXPECT_EQ(Encode(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Encode(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  // Has to go through the unsigned path; as a signed 64-bit number the same bits would read -1.
  EXPECT_EQ(Encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // The 8-bit types are character types in C++, yet must be written as numbers.
  EXPECT_EQ(Encode(int8_t{-128}), "-128");
  EXPECT_EQ(Encode(uint8_t{255}), "255");
  EXPECT_EQ(Encode(int32_t{-7}), "-7");
  EXPECT_EQ(Encode(uint16_t{0}), "0");
  EXPECT_EQ(Encode(true), "true");
  EXPECT_EQ(Encode(false), "false");
}

TEST(JsonWriterTest, AbsentIsNullEmptyIsEmpty) {
  EXPECT_EQ(Encode(std::optional<std::vector<int>>()), "null");
  EXPECT_EQ(Encode(std::optional<std::vector<int>>(std::vector<int>{})), "[]");
  EXPECT_EQ(Encode(std::vector<int>{}), "[]");
  EXPECT_EQ(Encode(std::vector<int>{1, -2}), "[1,-2]");
  EXPECT_EQ(Encode(std::optional<std::map<std::string, int>>()), "null");
  EXPECT_EQ(Encode(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(Encode(std::shared_ptr<const Leg>()), "null");
  // The cast gives the null pointer a type, so that this row tests a pointer to a record and the
  // next one a C string.
  EXPECT_EQ(Encode(static_cast<const Leg*>(nullptr)), "null");
  EXPECT_EQ(Encode(static_cast<const char*>(nullptr)), "null");
  const Leg leg{"a", 1};
  // A raw pointer is written as the record it points to, just as the unique_ptr below is.
  EXPECT_EQ(Encode(&leg), R"({"From":"a","Amount":1})");
  EXPECT_EQ(Encode(std::make_unique<Leg>(leg)), R"({"From":"a","Amount":1})");
}

TEST(JsonWriterTest, MapKeysAscendBytewise) {
  // Bytes from 0x80 up sort after every ASCII byte, as unsigned bytes do.
  const std::map<std::string, int> ordered{{"b", 1},    {"a", 2}, {"B", 3}, {"\xc3\xa9", 4},
                                           {"\x7f", 5}, {"", 6},  {"ab", 7}};
  const std::string expected =
      "{\"\":6,\"B\":3,\"a\":2,\"ab\":7,\"b\":1,\"\x7f\":5,\"\xc3\xa9\":4}";
  EXPECT_EQ(Encode(ordered), expected);
  // An unordered_map has no order of its own, so the keys must be sorted on writing to match the
  // same expected text.
  const std::unordered_map<std::string, int> unordered(ordered.begin(), ordered.end());
  EXPECT_EQ(Encode(unordered), expected);
  // Keys are escaped by the same rules as values.
  EXPECT_EQ(Encode(std::map<std::string, std::string>{{"<k\"", "v&"}}),
            R"({"\u003ck\"":"v\u0026"})");
}

TEST(JsonWriterTest, WritesRecordMembersInDeclarationOrder) {
  Route route;
  route.Type = "T";
  route.Legs = {{"x", 0.5}, {"y", 2}};
  // Inserted with "bob" first but expected with "alice" first: map entries are sorted, unlike
  // record members.
  route.Votes = {{"bob", false}, {"alice", true}};
  route.ID = 9;
  EXPECT_EQ(Encode(route),
            R"({"Type":"T","Legs":[{"From":"x","Amount":0.5},{"From":"y","Amount":2}],)"
            R"("Last":null,"Tags":null,"Votes":{"alice":true,"bob":false},"ID":9})");

  // The second round swaps the states: Last is now set, Tags is present but empty and gives []
  // instead of null, and the emptied containers are still written rather than left out.
  route.Legs.clear();
  route.Last = std::make_shared<const Leg>(Leg{"z", 1e21});
  route.Tags = std::vector<int>{};
  route.Votes.clear();
  EXPECT_EQ(Encode(route), R"({"Type":"T","Legs":[],"Last":{"From":"z","Amount":1e+21},)"
                           R"("Tags":[],"Votes":{},"ID":9})");
}

TEST(JsonWriterTest, HookTakesPrecedenceOverFields) {
  const Guarded g{1, 2};
  EXPECT_EQ(Encode(g), R"({"shown":2})");
  // The hook must also be found through a vector and a shared_ptr. The empty pointer gives null
  // without a call, as the hook needs a record to refer to.
  const std::vector<std::shared_ptr<const Guarded>> list{std::make_shared<const Guarded>(g),
                                                         nullptr};
  EXPECT_EQ(Encode(list), R"([{"shown":2},null])");
}

TEST(JsonWriterTest, InsertsSeparatorsItself) {
  // The writer appends to the caller's string, so what is already there must remain in front.
  std::string out = "prefix:";
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  // Key itself writes the comma after the previous member, and the value that follows a key gets
  // none.
  w.Key("b");
  w.BeginArray();
  w.Uint(1);
  w.String("x");
  // Empty containers in the middle of an array: closing one must leave the writer expecting a
  // comma, or the next element would run into it.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  w.Key("d");
  w.Double(0.25);
  w.Key("e");
  // The elements of a vector<bool> are proxy objects rather than bools, and must still come out as
  // true and false.
  w.Value(std::vector<bool>{true, false});
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out, R"(prefix:{"a":1,"b":[1,"x",{},[],null],"c":{"d":0.25,"e":[true,false]}})");
}

}  // namespace
}  // namespace kavo::json
