/*
 * Pins down the texts and hashes derived from a transaction, mostly by comparing them with literal
 * strings. The pieces build on each other: FormatFixed6 supplies the value inside HashText, Digest
 * hashes that text, and Hash writes the digest as hex that ParseHash turns back into bytes. A
 * change in fixed-point formatting therefore changes transaction hashes too. FormatShortest is
 * separate from that chain and feeds the log form built by FormatWithFieldNames.
 */
#include "transactions/transaction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kavo::transactions {
namespace {

// Leaves Signature empty; tests that need one set it afterwards.
Transaction Tx(std::string from, std::string to, double value, uint64_t nonce = 0,
               uint64_t gas = 0) {
  Transaction tx;
  tx.Type = "TRANSFER";
  tx.From = std::move(from);
  tx.To = std::move(to);
  tx.Value = value;
  tx.Nonce = nonce;
  tx.Gas = gas;
  return tx;
}

// The six-decimal text must be the exact binary value rounded to nearest with
// ties to even: printf-style rounding of a pre-rounded or scaled value gets
// the tie cases (1/128 and 3/128 are exact ties) and the huge values wrong.
TEST(FormatFixed6Test, RoundsExactBinaryValue) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {10, "10.000000"},
      {0, "0.000000"},
      {0.1, "0.100000"},
      {0.0000004, "0.000000"},
      {0.0000006, "0.000001"},
      {0.0078125, "0.007812"},  // exact tie, even neighbour below
      {0.0234375, "0.023438"},  // exact tie, even neighbour above
      {-2.5, "-2.500000"},
      {-0.0000004, "-0.000000"},
      {123456789.123456789, "123456789.123457"},
      {1e21, "1000000000000000000000.000000"},
      {18446744073709551616.0, "18446744073709551616.000000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed6(c.value), c.text) << c.text;
  // The largest double has 309 integer digits; the point and six decimals add 7, and there is no
  // sign.
  EXPECT_EQ(FormatFixed6(std::numeric_limits<double>::max()).size(), 309u + 7u);
}

// The form depends on the decimal exponent: 123456 and 999999.5 have exponent 5 and stay plain,
// while 1e6 has 6 and switches. At the low end 0.0001 (-4) is still plain and 0.00001 (-5) is not.
TEST(FormatShortestTest, PlainOrExponentForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {10, "10"},
      {0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123456, "123456"},
      {999999.5, "999999.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatShortest(c.value), c.text) << c.text;
}

// Nonce and Gas are written as integers, so the largest uint64_t keeps all 20 digits, which a trip
// through double would lose.
TEST(TransactionTest, HashTextUsesFromToValueNonceGas) {
  struct Case {
    Transaction tx;
    const char* text;
  } cases[] = {
      {Tx("alice", "bob", 10, 1, 0), "alice:bob:10.000000:1:0"},
      {Tx("a", "b", 0.1, 0, 7), "a:b:0.100000:0:7"},
      {Tx("", "", 1e21), "::1000000000000000000000.000000:0:0"},
      {Tx("x:y", "z", -5, std::numeric_limits<uint64_t>::max(), 42),
       "x:y:z:-5.000000:18446744073709551615:42"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashText(c.tx), c.text);
}

TEST(TransactionTest, HashIsSha256OfHashTextInLowerHex) {
  // Digest of "alice:bob:10.000000:1:0" computed with sha256sum.
  EXPECT_EQ(Tx("alice", "bob", 10, 1, 0).Hash(),
            "1543e5ba864c46d69569c6346c95294b574a332c826ae97a1827e50c0b41da3f");
}

// Only the text Hash writes names a transaction: any other text must parse
// to nothing rather than to the digest of a near-miss.
TEST(TransactionTest, ParseHashTakesExactlyTheHashText) {
  const std::string hash = Tx("alice", "bob", 10, 1, 0).Hash();
  auto digest = ParseHash(hash);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Tx("alice", "bob", 10, 1, 0).Digest());
  EXPECT_EQ(HexLower(*digest), hash);

  std::string oneUpper = hash;  // a single letter in upper case
  // Lowers the character code by 32, turning the first letter, the "e" after "1543", into "E". The
  // other 63 characters stay valid, so that letter alone must cause the refusal.
  oneUpper[hash.find_first_of("abcdef")] -= 'a' - 'A';
  // The first three fail on length (0, 63 and 65 characters); the rest have 64 and must fail on a
  // character. The last puts a NUL in the high half of the final byte, where the "0" after it must
  // not hide it.
  const std::string texts[] = {
      "",
      hash.substr(0, 63),
      hash + "0",
      "1543E5BA864C46D69569C6346C95294B574A332C826AE97A1827E50C0B41DA3F",
      oneUpper,
      std::string(63, '0') + "g",
      std::string(63, '0') + " ",
      std::string(63, '0') + "/",  // just below '0'
      std::string(63, '0') + ":",  // just above '9'
      std::string(63, '0') + "`",  // just below 'a'
      std::string(62, '0') + std::string(1, '\0') + "0",
  };
  for (const std::string& text : texts) EXPECT_FALSE(ParseHash(text)) << text;
  // Each "ff" pair gives 15 << 4 | 15 = 255, the largest value a byte can take.
  Sha256Digest ones;
  ones.fill(0xff);
  EXPECT_EQ(ParseHash(std::string(64, 'f')), ones);
}

TEST(TransactionTest, TypeAndSignatureDoNotChangeTheHash) {
  Transaction a = Tx("alice", "bob", 10, 1, 0);
  Transaction b = a;
  b.Type = "STAKE";
  b.Signature = "sig";
  EXPECT_EQ(a.Hash(), b.Hash());

  // Gas does take part: the hashed text ends in ":1:1" instead of ":1:0".
  Transaction c = a;
  c.Gas = 1;
  EXPECT_NE(a.Hash(), c.Hash());
}

TEST(TransactionTest, ValuesEqualToSixDecimalsHashAlike) {
  // 0.0000004 is written as 0.000000, the same text as zero, whereas 0.0000006 rounds up to
  // 0.000001.
  EXPECT_EQ(Tx("a", "b", 0.0000004).Hash(), Tx("a", "b", 0).Hash());
  EXPECT_NE(Tx("a", "b", 0.0000006).Hash(), Tx("a", "b", 0).Hash());
}

TEST(TransactionTest, JsonMembersAreTheFieldNamesInOrder) {
  Transaction tx = Tx("a", "b", 10.5, 1, 2);
  tx.Signature = "s";
  EXPECT_EQ(json::Encode(tx),
            R"({"Type":"TRANSFER","From":"a","To":"b","Value":10.5,"Nonce":1,"Gas":2,)"
            R"("Signature":"s"})");
}

TEST(TransactionTest, FormatWithFieldNames) {
  Transaction tx = Tx("a", "b", 10, 1, 0);
  EXPECT_EQ(FormatWithFieldNames(tx),
            "&{Type:TRANSFER From:a To:b Value:10 Nonce:1 Gas:0 Signature:}");
  // An empty text leaves nothing after its colon, and the space inside the signature is copied
  // without quotes.
  tx.Type = "";
  tx.Value = 0.25;
  tx.Gas = 9;
  tx.Signature = "s g";
  EXPECT_EQ(FormatWithFieldNames(tx),
            "&{Type: From:a To:b Value:0.25 Nonce:1 Gas:9 Signature:s g}");
}

}  // namespace
}  // namespace kavo::transactions
