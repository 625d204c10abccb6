/*
 * Pins down the duration and amount conversions with tables of input and expected result,
 * including the exact error texts. The cases gather at the edges of the 64-bit types, where sign
 * and overflow handling differ, and FormatDuration is also checked by feeding its output back to
 * ParseDuration. FormatLocalTime, whose result depends on the time zone, is not exercised here.
 */
#include "cmd/kavoctl/units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kavo::ctl {
namespace {

TEST(ParseDuration, AcceptsSecondsAndUnitsInFallingOrder) {
  const struct {
    const char* text;
    int64_t seconds;
  } cases[] = {
      {"0", 0},
      {"3600", 3600},
      {"90s", 90},
      {"1m", 60},
      {"1h", 3600},
      {"30d", 2592000},
      {"2w", 1209600},
      {"1h30m", 5400},
      {"1d2h3m4s", 93784},
      {"-60", -60},
      {"-1h", -3600},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().text;
    EXPECT_EQ(*d, c.seconds) << c.text;
  }
}

// Between them the texts reach each refusal in the parser: no digits, an unknown, rising or
// repeated unit, a last number without a unit after a pair, and overflow. Overflow comes three
// ways: 2^63 without a sign, a product of days past the limit, and a number too large for
// uint64_t.
TEST(ParseDuration, RefusesEverythingElse) {
  for (const char* text :
       {"", "-", "h", "1x", "1H", "1.5h", "30m1h", "1h1h", "1h30", " 1h", "1h ", "+5",
        "9223372036854775808", "106751991167301d", "99999999999999999999s"}) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.has_value()) << "accepted \"" << text << "\" as " << *d;
    EXPECT_EQ(d.error().text, std::string("invalid duration \"") + text +
                                  "\": use seconds or a number with a unit, such as 90s, 1h, "
                                  "30d or 1h30m");
  }
}

// The INT64_MIN case is 2^63 seconds: 106751991167300 days leave 55808, which is 15h30m8s.
TEST(FormatDuration, ShortestFormThatReadsBack) {
  const struct {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},
               {59, "59s"},
               {90, "1m30s"},
               {3600, "1h"},
               {5400, "1h30m"},
               {86400, "1d"},
               {2592000, "30d"},
               {1209600, "14d"},
               {93784, "1d2h3m4s"},
               {-3600, "-1h"},
               {INT64_MIN, "-106751991167300d15h30m8s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
  }
  // INT64_MIN + 1 sits beside the special case: its magnitude still fits int64_t, so it takes the
  // ordinary negation.
  for (int64_t s : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{86399}, int64_t{1797815393},
                    INT64_MAX, INT64_MIN, INT64_MIN + 1}) {
    auto back = ParseDuration(FormatDuration(s));
    ASSERT_TRUE(back.has_value()) << FormatDuration(s);
    EXPECT_EQ(*back, s);
  }
}

TEST(ParseAmount, DigitsOnlyWithinSixtyFourBits) {
  EXPECT_EQ(*ParseAmount("0"), 0u);
  EXPECT_EQ(*ParseAmount("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  for (const char* text : {"", "-1", "+1", "1.5", "1e2", "0x10", " 1", "18446744073709551616"}) {
    EXPECT_FALSE(ParseAmount(text).has_value()) << text;
  }
  // One past the maximum is all digits, so it must get the range message and not the one for
  // malformed text.
  EXPECT_EQ(ParseAmount("18446744073709551616").error().text,
            "invalid amount \"18446744073709551616\": out of range for an unsigned 64-bit integer");
}

}  // namespace
}  // namespace kavo::ctl
