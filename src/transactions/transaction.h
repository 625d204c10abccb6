#ifndef KAVO_TRANSACTIONS_TRANSACTION_H_
#define KAVO_TRANSACTIONS_TRANSACTION_H_

// A transaction as clients submit it and blocks carry it. A plain record:
// nobody changes a transaction once it has been handed to the mempool or put
// into a block, which is why it travels as std::shared_ptr<const Transaction>.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/crypto/sha256.h"
#include "platform/json/json.h"
#include "recordfile/shape.h"

namespace kavo::transactions {

struct Transaction {
  std::string Type;  // "TRANSFER", "STAKE", "UNSTAKE"; anything else is refused when applied
  std::string From;
  std::string To;
  double Value = 0;    // stays a double here; the account rules turn it into an amount
  uint64_t Nonce = 0;  // for a STAKE, the lock period in seconds
  uint64_t Gas = 0;
  std::string Signature;  // carried, never interpreted, not hashed

  // SHA-256 of "From:To:Value:Nonce:Gas" (Value with six fixed decimals), as
  // 64 lower-case hex digits. Type and Signature take no part, so two
  // transactions differing only there share a hash.
  std::string Hash() const;
  // The same hash as its 32 raw bytes, the form an index keeps.
  Sha256Digest Digest() const;
};

// The 32 bytes that `text` names when it is a transaction hash as Hash
// writes it (exactly 64 lower-case hex digits); nullopt for any other text,
// which therefore names no transaction.
std::optional<Sha256Digest> ParseHash(std::string_view text);

// JSON members carry the field names themselves.
constexpr auto JsonFields(const Transaction*) {
  return std::tuple{json::Field{"Type", &Transaction::Type},
                    json::Field{"From", &Transaction::From},
                    json::Field{"To", &Transaction::To},
                    json::Field{"Value", &Transaction::Value},
                    json::Field{"Nonce", &Transaction::Nonce},
                    json::Field{"Gas", &Transaction::Gas},
                    json::Field{"Signature", &Transaction::Signature}};
}

constexpr auto RecordFields(const Transaction*) {
  return recordfile::Record<Transaction>(
      "Transaction", recordfile::Field{"Type", &Transaction::Type},
      recordfile::Field{"From", &Transaction::From}, recordfile::Field{"To", &Transaction::To},
      recordfile::Field{"Value", &Transaction::Value},
      recordfile::Field{"Nonce", &Transaction::Nonce}, recordfile::Field{"Gas", &Transaction::Gas},
      recordfile::Field{"Signature", &Transaction::Signature});
}

// The text hashed by Transaction::Hash, e.g. "alice:bob:10.000000:1:0".
std::string HashText(const Transaction& tx);

// `value` in fixed-point notation with exactly six decimals: the exact binary
// value rounded to nearest, ties to even, "." whatever the locale, no
// exponent ("0.100000", "-2.500000", 1e21 as 1 and 21 zeros then ".000000").
// Infinities and NaN, which only a foreign data file can carry, read "+Inf",
// "-Inf" and "NaN".
std::string FormatFixed6(double value);

// The shortest text that reads back as `value`, the default text form of a
// double in log lines: plain when the decimal exponent x (value = d.ddd x
// 10^x) lies in [-4, 6) ("10", "0.5", "0.0001", "123456"), otherwise the
// shortest mantissa digits, "e", sign and at least two exponent digits
// ("1e+06", "1.5e-05", "1e+21"). Infinities and NaN read "+Inf", "-Inf" and
// "NaN".
std::string FormatShortest(double value);

// The record with its field names, as the log line of a refused transaction
// shows it: "&{Type:TRANSFER From:a To:b Value:10 Nonce:1 Gas:0 Signature:}".
// Texts are copied as they are; Value uses FormatShortest.
std::string FormatWithFieldNames(const Transaction& tx);

}  // namespace kavo::transactions

#endif  // KAVO_TRANSACTIONS_TRANSACTION_H_
