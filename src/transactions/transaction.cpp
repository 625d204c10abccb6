#include "transactions/transaction.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/crypto/sha256.h"

namespace kavo::transactions {
namespace {

// Decimal exponents at or beyond this, like those below -4, take the
// exponent form in the default text form of a double.
constexpr int kPlainExponentLimit = 6;

// Texts of the values that have no digits; the same in every form.
bool NonFinite(double value, std::string& out) {
  if (std::isnan(value)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out = value > 0 ? "+Inf" : "-Inf";
    return true;
  }
  return false;
}

void AppendDecimal(std::string& out, uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

std::string FormatFixed6(double value) {
  std::string out;
  if (NonFinite(value, out)) return out;
  // The largest double has 309 integer digits; with sign, point and six
  // decimals this always fits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (ec != std::errc()) std::abort();  // cannot happen with this buffer
  return std::string(buf, end);
}

std::string FormatShortest(double value) {
  std::string out;
  if (NonFinite(value, out)) return out;
  // The shortest round-trip digits come from the scientific form, e.g.
  // "-1.2345e+21"; the plain form is laid out from the same digits so that
  // both forms show exactly the shortest digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) std::abort();  // cannot happen with this buffer
  std::string_view sci(buf, end - buf);
  size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  if (exponent < -4 || exponent >= kPlainExponentLimit) return std::string(sci);

  bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  size_t int_digits = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
  return out;
}

std::string HashText(const Transaction& tx) {
  std::string text;
  text.reserve(tx.From.size() + tx.To.size() + 64);
  text += tx.From;
  text += ':';
  text += tx.To;
  text += ':';
  text += FormatFixed6(tx.Value);
  text += ':';
  AppendDecimal(text, tx.Nonce);
  text += ':';
  AppendDecimal(text, tx.Gas);
  return text;
}

std::string Transaction::Hash() const { return HexLower(Digest()); }

Sha256Digest Transaction::Digest() const { return Sha256Of(HashText(*this)); }

std::optional<Sha256Digest> ParseHash(std::string_view text) {
  // Each byte's nibble value, or kBad: a table instead of comparisons, since
  // every lookup by hash starts here.
  static constexpr uint8_t kBad = 0x10;
  static constexpr auto kNibble = [] {
    std::array<uint8_t, 256> table{};
    table.fill(kBad);  // upper case too: Hash never writes it
    for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<uint8_t>(c - 'a' + 10);
    return table;
  }();
  Sha256Digest digest;
  if (text.size() != 2 * digest.size()) return std::nullopt;
  for (size_t i = 0; i < digest.size(); ++i) {
    const uint8_t high = kNibble[static_cast<unsigned char>(text[2 * i])];
    const uint8_t low = kNibble[static_cast<unsigned char>(text[2 * i + 1])];
    // An early exit, which also keeps g++ from vectorising this loop into
    // something slower.
    if ((high | low) & kBad) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return digest;
}

std::string FormatWithFieldNames(const Transaction& tx) {
  std::string out = "&{Type:";
  out += tx.Type;
  out += " From:";
  out += tx.From;
  out += " To:";
  out += tx.To;
  out += " Value:";
  out += FormatShortest(tx.Value);
  out += " Nonce:";
  AppendDecimal(out, tx.Nonce);
  out += " Gas:";
  AppendDecimal(out, tx.Gas);
  out += " Signature:";
  out += tx.Signature;
  out += '}';
  return out;
}

}  // namespace kavo::transactions
