#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.h"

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
  std::shared_ptr<const Leg> Last;
  std::optional<std::vector<int>> Tags;
  std::map<std::string, bool> Votes;
  uint64_t ID = 0;
};
constexpr auto JsonFields(const Route*) {
  return std::tuple{Field{"Type", &Route::Type},   Field{"Legs", &Route::Legs},
                    Field{"Last", &Route::Last},   Field{"Tags", &Route::Tags},
                    Field{"Votes", &Route::Votes}, Field{"ID", &Route::ID}};
}

// Has both a field declaration and a hook: the hook must win.
struct Guarded {
  int secret = 0;
  int shown = 0;
};
[[maybe_unused]] constexpr auto JsonFields(const Guarded*) {
  return std::tuple{Field{"secret", &Guarded::secret}};
}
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

TEST(JsonWriterTest, WritesDoublesShortestWithNotationByMagnitude) {
  struct Case {
    double in;
    std::string out;
  };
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
  EXPECT_EQ(Encode(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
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
  EXPECT_EQ(Encode(static_cast<const Leg*>(nullptr)), "null");
  EXPECT_EQ(Encode(static_cast<const char*>(nullptr)), "null");
  const Leg leg{"a", 1};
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
  const std::unordered_map<std::string, int> unordered(ordered.begin(), ordered.end());
  EXPECT_EQ(Encode(unordered), expected);
  EXPECT_EQ(Encode(std::map<std::string, std::string>{{"<k\"", "v&"}}),
            R"({"\u003ck\"":"v\u0026"})");
}

TEST(JsonWriterTest, WritesRecordMembersInDeclarationOrder) {
  Route route;
  route.Type = "T";
  route.Legs = {{"x", 0.5}, {"y", 2}};
  route.Votes = {{"bob", false}, {"alice", true}};
  route.ID = 9;
  EXPECT_EQ(Encode(route),
            R"({"Type":"T","Legs":[{"From":"x","Amount":0.5},{"From":"y","Amount":2}],)"
            R"("Last":null,"Tags":null,"Votes":{"alice":true,"bob":false},"ID":9})");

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
  const std::vector<std::shared_ptr<const Guarded>> list{std::make_shared<const Guarded>(g),
                                                         nullptr};
  EXPECT_EQ(Encode(list), R"([{"shown":2},null])");
}

TEST(JsonWriterTest, InsertsSeparatorsItself) {
  std::string out = "prefix:";
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginArray();
  w.Uint(1);
  w.String("x");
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
  w.Value(std::vector<bool>{true, false});
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(out, R"(prefix:{"a":1,"b":[1,"x",{},[],null],"c":{"d":0.25,"e":[true,false]}})");
}

}  // namespace
}  // namespace kavo::json
