/*
 * Decodes literal JSON bodies with DecodeFirstValue and checks the value it fills in or the error
 * text it returns. Probe, Inner and Twins are the target records, and their JsonFields overloads
 * tie JSON keys to members. Many tests are tables: CheckFieldCases decodes each row into a fresh
 * default Probe and compares it with one that With built by changing just the fields the body
 * should set. Decoded is the shortcut for bodies that must succeed. The tests share no state, so
 * rows can be added freely, but the field order in Twins matters because key matching depends on
 * it.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace kavo::json {
namespace {

using namespace std::string_literals;

struct Inner {
  std::string Target;
  uint64_t Value = 0;
  // Needed by the defaulted comparison of Probe, which compares its Nested member through this
  // one.
  bool operator==(const Inner&) const = default;
};
// The unnamed pointer carries no data; its type alone selects the field list of a record.
constexpr auto JsonFields(const Inner*) {
  return std::tuple{Field{"target", &Inner::Target}, Field{"value", &Inner::Value}};
}

// One field of every kind the node's request records use, each starting at a
// non-zero value so that "left unchanged" is visible.
struct Probe {
  std::string Name = "keep";
  bool Flag = true;
  double Ratio = 1.25;
  uint64_t Amount = 7;
  int64_t Duration = -3;
  uint8_t Small = 9;
  std::string Address = "addr";
  Inner Nested{"t", 1};
  // Compares doubles with ==, under which 0.0 and -0.0 are equal, so a row cannot tell those two
  // apart.
  bool operator==(const Probe&) const = default;
};
// A new Probe member needs an entry here as well, or no key will reach it.
constexpr auto JsonFields(const Probe*) {
  return std::tuple{Field{"name", &Probe::Name},         Field{"flag", &Probe::Flag},
                    Field{"ratio", &Probe::Ratio},       Field{"amount", &Probe::Amount},
                    Field{"duration", &Probe::Duration}, Field{"small", &Probe::Small},
                    Field{"address", &Probe::Address},   Field{"nested", &Probe::Nested}};
}

// Keys that differ only in case, and one holding U+FFFD.
struct Twins {
  std::string Lower;
  std::string Upper;
  std::string Cafe;
};
// "key" comes before "KEY" on purpose: a spelling such as "Key" equals neither and goes to the
// earlier entry, Lower.
constexpr auto JsonFields(const Twins*) {
  return std::tuple{Field{"key", &Twins::Lower}, Field{"KEY", &Twins::Upper},
                    Field{"caf\xef\xbf\xbd", &Twins::Cafe}};
}

// Decodes `body` into a default Probe; fails the test on a decoding error.
Probe Decoded(std::string_view body) {
  // Starts from the defaults, so a caller sees both what the body changed and what it left alone.
  Probe p;
  const Status st = DecodeFirstValue(body, p);
  // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After a
  // failure the caller still gets whatever the record holds.
  EXPECT_TRUE(st.has_value()) << body << ": " << (st ? "" : st.error().text);
  return p;
}

// Builds the expected record of a row: a default Probe with the few fields that `mutate` sets.
// Fields the row does not mention are thereby checked to have kept their defaults.
template <class Mutate>
Probe With(Mutate mutate) {
  Probe p;
  mutate(p);
  return p;
}

TEST(JsonReaderTest, RejectsInvalidOrIncompleteJson) {
  // Covers input that ends too early, misplaced punctuation, number forms JSON does not allow (a
  // leading zero or plus, a bare point, an empty exponent), a raw control byte inside a string and
  // bad escapes. The raw literals pass their backslashes on to the decoder, so "\x41" arrives
  // there as an escape JSON lacks, while \x01 in the ordinary literal is one real byte.
  const std::string bodies[] = {
      "",
      "   \n\t",
      "{",
      R"({"name":)",
      R"({"name":"abc)",
      R"({"amount":1)",
      R"({"amount":1,)",
      "[",
      "tru",
      "nul",
      R"({"a" 1})",
      "{'name':'x'}",
      R"({name:"x"})",
      R"({"name":"x",})",
      "/* note */ {}",
      R"({"amount":007})",
      R"({"amount":+1})",
      R"({"ratio":.5})",
      R"({"ratio":1.})",
      R"({"ratio":1e})",
      R"({"ratio":NaN})",
      R"({"ratio":-})",
      "{\"name\":\"a\x01z\"}",
      R"({"name":"\x41"})",
      R"({"name":"\u12"})",
      "}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    Probe p;
    const Status st = DecodeFirstValue(body, p);
    // Must be fatal: the next line reads the error, which exists only when decoding failed.
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().text.empty());
  }
}

TEST(JsonReaderTest, ErrorTextsNameTheProblem) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The wording depends on where and why decoding failed. A printable stray character is quoted,
  // another byte is shown in hex. A mismatch at the top names just the record, one in a member
  // adds the field's key and type. A number of the wrong form for its field (-1 into uint64) reads
  // "cannot decode", while a well-formed one that is too large (256 into uint8) reads "out of
  // range". Changing a message in the decoder means changing its row here.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {R"({"name":"ab)", "unexpected end of JSON input"},
      {R"({"name":x})", "invalid character 'x' in JSON"},
      {"{\"name\":\xff}", "invalid byte 0xff in JSON"},
      {"[1]", "cannot decode array into record"},
      {R"("x")", "cannot decode string into record"},
      {R"({"amount":"5"})", R"(cannot decode string into field "amount" of type uint64)"},
      {R"({"name":5})", R"(cannot decode number into field "name" of type string)"},
      {R"({"flag":{}})", R"(cannot decode object into field "flag" of type bool)"},
      {R"({"nested":[]})", R"(cannot decode array into field "nested" of type record)"},
      {R"({"amount":-1})", R"(cannot decode number -1 into field "amount" of type uint64)"},
      {R"({"small":256})", R"(number 256 out of range for field "small" of type uint8)"},
      {R"({"ratio":1e400})", R"(number 1e400 out of range for field "ratio" of type double)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Probe p;
    const Status st = DecodeFirstValue(c.body, p);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text, c.error);
  }
}

// The restriction comes from the target being a record; ReadsOnlyTheFirstValue decodes a bare
// number and a bare string into targets of those types.
TEST(JsonReaderTest, DocumentMustBeAnObjectOrNull) {
  for (const std::string body : {"[]", R"("text")", "7", "-1.5", "true", "false"}) {
    SCOPED_TRACE(body);
    Probe p;
    EXPECT_FALSE(DecodeFirstValue(body, p).has_value());
  }
  // Null, alone or followed by anything, leaves the whole record as it was.
  for (const std::string body : {"null", " null ", "null garbage", "{}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Decoded(body), Probe{});
  }
}

// Each row: a body and whether it decodes; when it does, `expected` is the
// record after decoding into a default Probe.
struct FieldCase {
  std::string body;
  // False means that decoding must fail; what the record then holds is not checked.
  bool ok;
  // Compared just when `ok` is true. Failing rows fill it with {}, and in a succeeding row {}
  // stands for an unchanged default Probe.
  Probe expected;
};

// Runs one table. A mismatch in `ok` ends this function and so skips the rows after it, but the
// calling test carries on; a wrong record is reported and the next row still runs.
void CheckFieldCases(std::initializer_list<FieldCase> cases) {
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.body);
    Probe p;
    const Status st = DecodeFirstValue(c.body, p);
    // The error text is read only if there is one, since the mismatch may also be a body that
    // decoded when it should have failed.
    ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text);
    if (c.ok) {
      EXPECT_EQ(p, c.expected);
    }
  }
}

// The form of the literal decides, not its value: 1.0 and 1e2 are whole numbers yet refused, and
// so is -0. The upper bound is exact: 18446744073709551615 fits in 64 bits and the next integer
// does not.
TEST(JsonReaderTest, UnsignedFieldsTakeOnlyPlainIntegerLiterals) {
  // Being constexpr, it can be read inside the lambdas below without a capture.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  CheckFieldCases({
      {R"({"amount":0})", true, With([](Probe& p) { p.Amount = 0; })},
      {R"({"amount":1000})", true, With([](Probe& p) { p.Amount = 1000; })},
      {R"({"amount":18446744073709551615})", true, With([](Probe& p) { p.Amount = kMax; })},
      {R"({"amount":18446744073709551616})", false, {}},
      {R"({"amount":99999999999999999999999})", false, {}},
      {R"({"amount":-1})", false, {}},
      {R"({"amount":-0})", false, {}},
      {R"({"amount":1.5})", false, {}},
      {R"({"amount":1.0})", false, {}},
      {R"({"amount":1e2})", false, {}},
      {R"({"amount":1E2})", false, {}},
      {R"({"amount":"5"})", false, {}},
      {R"({"amount":true})", false, {}},
      {R"({"amount":{}})", false, {}},
      {R"({"amount":[1]})", false, {}},
      {R"({"small":255})", true, With([](Probe& p) { p.Small = 255; })},
      {R"({"small":256})", false, {}},
  });
}

// Differs from the unsigned case in taking a minus sign, so -0 is accepted here and gives 0. The
// range is lopsided: 9223372036854775808 fits with a minus sign and overflows without one.
// Fractions and exponents are refused even where the value is whole, as with 1e3.
TEST(JsonReaderTest, SignedFieldsTakeIntegerLiteralsInRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  CheckFieldCases({
      {R"({"duration":60})", true, With([](Probe& p) { p.Duration = 60; })},
      {R"({"duration":-60})", true, With([](Probe& p) { p.Duration = -60; })},
      {R"({"duration":-0})", true, With([](Probe& p) { p.Duration = 0; })},
      {R"({"duration":-9223372036854775808})", true, With([](Probe& p) { p.Duration = kMin; })},
      {R"({"duration":9223372036854775807})", true, With([](Probe& p) { p.Duration = kMax; })},
      {R"({"duration":9223372036854775808})", false, {}},
      {R"({"duration":-9223372036854775809})", false, {}},
      {R"({"duration":1.5})", false, {}},
      {R"({"duration":1e3})", false, {}},
      {R"({"duration":"60"})", false, {}},
      {R"({"duration":false})", false, {}},
  });
}

// Unlike the integer fields, these take every JSON number form, and integers beyond 64 bits too:
// 18446744073709551616 is refused by "amount" and accepted here. In the tie row, 9007199254740993
// is 2^53 + 1, halfway between 2^53 and 2^53 + 2, and must become 2^53. 1.7976931348623159e308
// lies so far above the largest double that it cannot round down to it, so it is an error.
TEST(JsonReaderTest, DoubleFieldsTakeAnyNumberCorrectlyRounded) {
  CheckFieldCases({
      {R"({"ratio":1})", true, With([](Probe& p) { p.Ratio = 1; })},
      {R"({"ratio":-5})", true, With([](Probe& p) { p.Ratio = -5; })},
      {R"({"ratio":-2.5e-3})", true, With([](Probe& p) { p.Ratio = -2.5e-3; })},
      {R"({"ratio":0.30000000000000004})", true, With([](Probe& p) { p.Ratio = 0.1 + 0.2; })},
      // Halfway between two doubles: ties go to the even one.
      {R"({"ratio":9007199254740993})", true, With([](Probe& p) { p.Ratio = 9007199254740992.0; })},
      {R"({"ratio":12345678901234567890123})", true,
       With([](Probe& p) { p.Ratio = 12345678901234567890123.0; })},
      {R"({"ratio":18446744073709551616})", true,
       With([](Probe& p) { p.Ratio = 18446744073709551616.0; })},
      {R"({"ratio":5e-324})", true, With([](Probe& p) { p.Ratio = 5e-324; })},
      {R"({"ratio":1.7976931348623157e308})", true,
       With([](Probe& p) { p.Ratio = std::numeric_limits<double>::max(); })},
      // Below the smallest double is zero; above the largest is an error.
      {R"({"ratio":1e-400})", true, With([](Probe& p) { p.Ratio = 0; })},
      {R"({"ratio":-0.0001e-330})", true, With([](Probe& p) { p.Ratio = -0.0; })},
      {R"({"ratio":1.7976931348623159e308})", false, {}},
      {R"({"ratio":1e400})", false, {}},
      {R"({"ratio":-1e400})", false, {}},
      {R"({"ratio":"1"})", false, {}},
      {R"({"ratio":true})", false, {}},
  });
}

TEST(JsonReaderTest, TextAndBoolFieldsTakeOnlyTheirOwnJsonType) {
  CheckFieldCases({
      {R"({"name":"x"})", true, With([](Probe& p) { p.Name = "x"; })},
      {R"({"name":""})", true, With([](Probe& p) { p.Name = ""; })},
      {R"({"name":"a\"\\\/\b\f\n\r\t\u00e9"})", true,
       With([](Probe& p) { p.Name = "a\"\\/\b\f\n\r\t\xc3\xa9"; })},
      {R"({"name":5})", false, {}},
      {R"({"name":true})", false, {}},
      {R"({"name":{}})", false, {}},
      {R"({"name":["x"]})", false, {}},
      {R"({"flag":false})", true, With([](Probe& p) { p.Flag = false; })},
      {R"({"flag":true})", true, {}},
      {R"({"flag":1})", false, {}},
      {R"({"flag":"false"})", false, {}},
      {R"({"nested":{"TARGET":"minStake","value":500,"x":[1]}})", true, With([](Probe& p) {
         // The nested record follows the same rules as the outer one: "TARGET" matches without
         // case, and the unknown "x" is skipped along with its array.
         p.Nested = {"minStake", 500};
       })},
      {R"({"nested":{"value":-1}})", false, {}},
      {R"({"nested":"x"})", false, {}},
  });
}

// Null means "no change", not "reset to the default". After "name":"a" a later null leaves "a"
// rather than "keep", and a null "target" leaves "t" while "value" becomes 2, so the nested record
// is updated in place.
TEST(JsonReaderTest, NullMembersLeaveFieldsUnchanged) {
  CheckFieldCases({
      {R"({"name":null,"flag":null,"ratio":null,"amount":null,"duration":null,"small":null,)"
       R"("address":null,"nested":null})",
       true, Probe{}},
      {R"({"nested":{"target":null,"value":2}})", true, With([](Probe& p) { p.Nested.Value = 2; })},
      {R"({"name":"a","name":null})", true, With([](Probe& p) { p.Name = "a"; })},
  });
}

TEST(JsonReaderTest, MatchesKeysExactlyThenWithoutCase) {
  CheckFieldCases({
      {R"({"NAME":"a"})", true, With([](Probe& p) { p.Name = "a"; })},
      {R"({"Address":"b","aMoUnT":3})", true, With([](Probe& p) {
         p.Address = "b";
         p.Amount = 3;
       })},
      {R"({"n\u0061me":"esc"})", true, With([](Probe& p) { p.Name = "esc"; })},
      // LATIN SMALL LETTER LONG S folds to s.
      {R"({"addre\u017f\u017f":"long s"})", true, With([](Probe& p) { p.Address = "long s"; })},
      // Close is not enough.
      {R"({"name ":"a","nam":"b","names":"c","address_":"d"})", true, Probe{}},
      // Later duplicates win, whichever way each occurrence matched.
      {R"({"name":"a","name":"b"})", true, With([](Probe& p) { p.Name = "b"; })},
      {R"({"name":"a","NAME":"b"})", true, With([](Probe& p) { p.Name = "b"; })},
      {R"({"NAME":"b","name":"a"})", true, With([](Probe& p) { p.Name = "a"; })},
  });

  struct Case {
    std::string body;
    std::string lower, upper, cafe;
  };
  // In the fourth row "kEY" first puts "f" in Lower, "KEY" then fills Upper by exact match, and
  // "key" overwrites Lower with "l". In the last row the stray byte c3 becomes U+FFFD and the
  // letters fold to lower case, so both steps are needed to reach Cafe.
  const Case cases[] = {
      {R"({"KEY":"u"})", "", "u", ""},
      {R"({"key":"l"})", "l", "", ""},
      {R"({"Key":"f"})", "f", "", ""},  // no exact match: first declared field wins
      {R"({"kEY":"f","KEY":"u","key":"l"})", "l", "u", ""},
      {"{\"\\u212aEY\":\"kelvin\"}", "kelvin", "", ""},  // KELVIN SIGN folds to k
      {"{\"caf\xff\":\"c\"}", "", "", "c"},              // keys are repaired before matching
      {"{\"CAF\xc3\":\"c\"}", "", "", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Twins t;
    // A new Twins per row, so an empty expected text also proves that the key did not reach the
    // other fields.
    ASSERT_TRUE(DecodeFirstValue(c.body, t).has_value());
    EXPECT_EQ(t.Lower, c.lower);
    EXPECT_EQ(t.Upper, c.upper);
    EXPECT_EQ(t.Cafe, c.cafe);
  }
}

// The "name" inside the skipped "more" object must not reach Probe. A skipped number is checked
// for its form but not its range: 1e400 passes here, though it is an error in a double field.
TEST(JsonReaderTest, SkipsMembersThatMatchNoField) {
  CheckFieldCases({
      {R"({"other":"text","more":{"a":[1,{"b":null},"c"],"name":"inner"},"name":"outer"})", true,
       With([](Probe& p) { p.Name = "outer"; })},
      {R"({"x":[[[]]],"y":1e400,"z":-1,"w":true,"v":null})", true, Probe{}},
      // A skipped value must still be valid JSON.
      {R"({"x":[1,],"name":"a"})", false, {}},
  });
}

// Bytes after the first complete value have no effect, whether they are text, a second object or
// invalid UTF-8. The second object here does not override the first, unlike a duplicate key within
// one object.
TEST(JsonReaderTest, ReadsOnlyTheFirstValue) {
  CheckFieldCases({
      {R"({"name":"a"} trailing garbage)", true, With([](Probe& p) { p.Name = "a"; })},
      {R"({"name":"a"}{"name":"b"})", true, With([](Probe& p) { p.Name = "a"; })},
      {"{\"amount\":1}]\xff\"", true, With([](Probe& p) { p.Amount = 1; })},
      {" \n{\"amount\":2}\n", true, With([](Probe& p) { p.Amount = 2; })},
  });
  // A number at the very end of the input is complete.
  uint64_t n = 0;
  ASSERT_TRUE(DecodeFirstValue("7", n).has_value());
  EXPECT_EQ(n, 7u);
  // The space ends the number, so 43 is not read; `n` going from 7 to 42 shows that the target is
  // overwritten.
  ASSERT_TRUE(DecodeFirstValue("42 43", n).has_value());
  EXPECT_EQ(n, 42u);
  std::string s;
  ASSERT_TRUE(DecodeFirstValue(R"("x" "y")", s).has_value());
  EXPECT_EQ(s, "x");
}

TEST(JsonReaderTest, ReplacesInvalidUtf8AndLoneSurrogates) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string kFffd = "\xef\xbf\xbd";
  struct Case {
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"\"\xff\"", kFffd},
      {"\"a\xc3\"", "a" + kFffd},
      {"\"\xc3\xa9\xe2\x82\xac\"", "\xc3\xa9\xe2\x82\xac"},
      {"\"\xed\xa0\x80\"", kFffd + kFffd + kFffd},
      {"\"\xc0\xaf\"", kFffd + kFffd},
      {"\"\xf0\x9f\x98\"", kFffd + kFffd + kFffd},
      {"\"\xe2\x82z\"", kFffd + kFffd + "z"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", kFffd},
      {R"("\udc00x")", kFffd + "x"},
      {R"("\ud800\ud800\udc00")", kFffd + "\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", kFffd + kFffd},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
      {R"("\ufffd")", kFffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string out;
    const Status st = DecodeFirstValue(c.body, out);
    ASSERT_TRUE(st.has_value()) << st.error().text;
    EXPECT_EQ(out, c.text);
  }
  // The same repair applies to a string that is a member of a record.
  EXPECT_EQ(Decoded("{\"name\":\"caf\xe9\"}").Name, "caf" + kFffd);
}

// Hostile bodies must end in an error or a bounded result, never a crash;
// the sanitizers in the test build catch overflows and leaks.
TEST(JsonReaderTest, SurvivesHostileBodies) {
  // The arrays are left open, so the error expected below also shows that the depth limit is
  // reported before the end of the input is reached.
  const std::string deep_arrays = R"({"x":)" + std::string(100000, '[');
  Probe p;
  Status st = DecodeFirstValue(deep_arrays, p);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text, "JSON nested deeper than 10000");

  // Objects count towards the depth too: 50000 levels are well past the limit of 10000.
  std::string deep_objects = R"({"name":"a","x":)";
  for (int i = 0; i < 50000; ++i) deep_objects += R"({"k":)";
  EXPECT_FALSE(DecodeFirstValue(deep_objects, p).has_value());

  // Ordinary depth inside a skipped member is fine.
  const std::string nested =
      R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"name":"ok"})";
  // "name" comes after the nested arrays, so this also proves that skipping stops at the matching
  // bracket.
  EXPECT_EQ(Decoded(nested).Name, "ok");

  const std::string megabyte(1 << 20, 'z');
  EXPECT_EQ(Decoded(R"({"name":")" + megabyte + R"("})").Name, megabyte);

  // About 930000 elements of nine bytes each. The final 0 is needed because a comma before the
  // closing bracket would be invalid JSON.
  std::string big_array = R"({"skip":[)";
  while (big_array.size() < (8u << 20)) big_array += "12345678,";
  big_array += R"(0],"amount":5})";
  EXPECT_EQ(Decoded(big_array).Amount, 5u);

  // A megabyte of digits: out of range, and the error text stays short.
  const std::string digits(1 << 20, '9');
  for (const std::string field : {"amount", "duration", "ratio"}) {
    SCOPED_TRACE(field);
    st = DecodeFirstValue("{\"" + field + "\":" + digits + "}", p);
    ASSERT_FALSE(st.has_value());
    // ErrorTextsNameTheProblem shows short numbers quoted in full; a literal of 1048576 digits
    // must not be copied whole into the message.
    EXPECT_LT(st.error().text.size(), 200u);
  }
  // A tiny value with over a million zeros after the point must become zero, as 1e-400 does, and
  // not fail.
  EXPECT_EQ(Decoded(R"({"ratio":0.)" + std::string(1 << 20, '0') + "1}").Ratio, 0.0);
}

}  // namespace
}  // namespace kavo::json
