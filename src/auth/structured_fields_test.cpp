/*
 * Checks the parser and the serialiser through the public functions only, mostly by giving
 * ParseDictionary whole fields. Fields with mixed kinds of value and a repeated key cover accepted
 * input, a table of malformed fields covers refusals, and the last two tests set parsing and
 * serialising against each other.
 */
#include "auth/structured_fields.h"

#include <gtest/gtest.h>

namespace kavo::auth::sf {
namespace {

TEST(StructuredFieldsTest, ParsesTheSignatureHeadersShapes) {
  auto dict =
      ParseDictionary(R"(sig1=("@method" "@path");created=1700000000;keyid="k\"\\";alg="ed25519", )"
                      R"(sig2=:AAEC:;x, flag, t=tok/en:1, n=-12, d=1.5)");
  ASSERT_TRUE(dict) << dict.error().text;
  ASSERT_EQ(dict->size(), 6u);
  const Member* sig1 = Find(*dict, "sig1");
  ASSERT_NE(sig1, nullptr);
  ASSERT_TRUE(sig1->innerList);
  ASSERT_EQ(sig1->items.size(), 2u);
  EXPECT_EQ(sig1->items[1].value.text, "@path");
  EXPECT_EQ(Find(sig1->params, "created")->integer, 1700000000);
  EXPECT_EQ(Find(sig1->params, "keyid")->text, "k\"\\");
  const Member* sig2 = Find(*dict, "sig2");
  EXPECT_EQ(sig2->item.value.kind, BareItem::Kind::kBytes);
  // The length is given because the value starts with a NUL byte, at which a plain C string would
  // end.
  EXPECT_EQ(sig2->item.value.text, std::string("\0\1\2", 3));
  EXPECT_TRUE(Find(sig2->item.params, "x")->boolean);
  EXPECT_TRUE(Find(*dict, "flag")->item.value.boolean);
  EXPECT_EQ(Find(*dict, "t")->item.value.text, "tok/en:1");
  EXPECT_EQ(Find(*dict, "n")->item.value.integer, -12);
  EXPECT_EQ(Find(*dict, "d")->item.value.kind, BareItem::Kind::kDecimal);
}

TEST(StructuredFieldsTest, ARepeatedKeyOverwritesInPlace) {
  auto dict = ParseDictionary("a=1, b=2, a=3");
  ASSERT_TRUE(dict);
  ASSERT_EQ(dict->size(), 2u);
  EXPECT_EQ((*dict)[0].first, "a");
  EXPECT_EQ((*dict)[0].second.item.value.integer, 3);
}

TEST(StructuredFieldsTest, RefusesWhatTheGrammarDoesNot) {
  const std::string tooMany = [] {
    std::string s;
    for (int i = 0; i < 17; ++i) s += (i ? ", k" : "k") + std::to_string(i) + "=1";
    return s;
  }();
  std::string longList = "a=(";
  // Seventeen items, one over kMaxInnerItems. The space before ")" is allowed, so the count alone
  // makes this list fail.
  for (int i = 0; i < 17; ++i) longList += "1 ";
  longList += ")";
  const std::string cases[] = {
      "A=1",                 // upper-case key
      "a=1,",                // trailing comma
      "a=1,,b=2",            // empty member
      "a=1 b=2",             // no comma
      "a=\"x",               // unterminated string
      "a=\"\\n\"",           // bad escape
      "a=\"\x01\"",          // control byte in a string
      "a=:AAE:",             // base64 not in groups of four
      "a=:AAF=:",            // stray bits under the padding
      "a=:A=AA:",            // padding inside
      "a=:AAEC",             // unterminated bytes
      "a=?2",                // bad boolean
      "a=1234567890123456",  // integer past 15 digits
      "a=1.2345",            // decimal with four fraction digits
      "a=1.",                // decimal without fraction
      "a=(1 2",              // unterminated list
      "a=(1,2)",             // comma inside a list
      "a=@",                 // no item
      "a=1;P=2",             // upper-case parameter
      tooMany,
      longList,
      std::string(kMaxFieldBytes + 1, 'a'),
  };
  for (const std::string& field : cases) {
    // Only the failure is checked, not its message, so a new case should break a single rule;
    // otherwise it could pass for the wrong reason.
    EXPECT_FALSE(ParseDictionary(field)) << field;
  }
}

// The extra spaces inside the brackets must vanish, while p stays with "b", the quote in keyid is
// escaped again, and flag keeps its short form.
TEST(StructuredFieldsTest, InnerListSerialisesCanonically) {
  auto dict = ParseDictionary(R"(s=(  "a"   "b";p  );created=5;keyid="x\"y";flag;off=?0;b=:AA==:)");
  ASSERT_TRUE(dict) << dict.error().text;
  const Member& s = (*dict)[0].second;
  EXPECT_EQ(SerializeInnerList(s.items, s.params),
            R"(("a" "b";p);created=5;keyid="x\"y";flag;off=?0;b=:AA==:)");
}

TEST(StructuredFieldsTest, Base64RoundTrips) {
  using namespace std::string_literals;
  // Lengths 0 to 4 cover each kind of padding. The s suffix keeps the NUL inside the last value,
  // and its 0xFF byte would show a sign extension mistake in the encoder.
  for (const std::string& bytes : {""s, "a"s, "ab"s, "abc"s, "abcd"s, "\xff\x00\x10"s}) {
    const std::string field = "a=:" + Base64Encode(bytes) + ":";
    auto dict = ParseDictionary(field);
    ASSERT_TRUE(dict) << field;
    EXPECT_EQ((*dict)[0].second.item.value.text, bytes) << field;
  }
  // A fixed text is needed as well: a mistake shared by encoder and decoder would still
  // round-trip.
  EXPECT_EQ(Base64Encode("abcd"), "YWJjZA==");
}

}  // namespace
}  // namespace kavo::auth::sf
