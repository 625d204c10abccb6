/*
 * Turns a structured header field into a Dictionary and writes inner lists back as text. The
 * public ParseDictionary checks the length and hands the field to a Parser, a recursive descent
 * whose methods share the cursor pos_: on success a method leaves it just past what it read. The
 * first failure is passed up through the callers and ends the parse. Strings and byte sequences
 * are stored decoded, so SerializeInnerList has to escape and encode them again.
 */
#include "auth/structured_fields.h"

#include <array>
#include <optional>

namespace kavo::auth::sf {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsAlpha(char c) { return IsLcAlpha(c) || (c >= 'A' && c <= 'Z'); }

// tchar of RFC 9110, plus ":" and "/", which tokens may hold after their
// first character.
bool IsTokenChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~:/";
  return kMarks.find(c) != std::string_view::npos;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64: whole groups of four, padding only at the end, and no
// stray bits in the last group, so that one byte string has one text.
std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded: "AA==" gives pad 2 and one byte, "AAE=" gives pad 1 and
    // two bytes. In "A=AA" pad stays 0 and the inner "=" gets -1 from Base64Value.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::array<int, 4> v{};
    for (int j = 0; j < 4 - pad; ++j) {
      v[j] = Base64Value(text[i + j]);
      if (v[j] < 0) return std::nullopt;
    }
    const uint32_t group =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(group >> 16));
    if (pad == 2) {
      if ((group & 0xFFFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad == 1) {
      // Bits below the last whole byte must be zero. In "AAF=" F is 5, and 5 << 6 is 0x140, whose
      // low byte 0x40 is refused; "AAE=" gives 0x100 and passes.
      if ((group & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

// Holds only a view, so the field must outlive the Parser; the results own their strings and may
// outlive both. One Parser serves one parse, as pos_ is never reset.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  Result<sf::Dictionary> ParseDictionary() {
    sf::Dictionary dict;
    skipSP();
    while (!done()) {
      auto key = Key();
      if (!key) return Fail(key.error());
      Member member;
      if (peek() == '=') {
        ++pos_;
        auto parsed = ItemOrInnerList();
        if (!parsed) return Fail(parsed.error());
        member = std::move(*parsed);
      } else {
        member.item.value = BareItem::Boolean(true);
        auto params = Params();
        if (!params) return Fail(params.error());
        member.item.params = std::move(*params);
      }
      if (auto st = put(dict, std::move(*key), std::move(member), kMaxMembers); !st) {
        return Fail(st.error());
      }
      skipOWS();
      // The usual way out: the field ended after a whole member. The return below the loop is
      // reached only when the field is empty or all spaces, which yields an empty dictionary.
      if (done()) return dict;
      if (peek() != ',') return invalid("expected \",\" between members");
      ++pos_;
      skipOWS();
      if (done()) return invalid("trailing \",\"");
    }
    return dict;
  }

 private:
  bool done() const { return pos_ >= in_.size(); }
  // Gives NUL at the end so that callers can compare without testing done() first. A real NUL byte
  // looks the same here, but no rule accepts one, so it fails the parse.
  char peek() const { return done() ? '\0' : in_[pos_]; }
  void skipSP() {
    while (peek() == ' ') ++pos_;
  }
  void skipOWS() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }
  static std::unexpected<Error> invalid(std::string why) {
    return kavo::Fail(ErrorKind::kInvalidInput, std::move(why));
  }

  template <class Map, class Value>
  static Status put(Map& map, std::string key, Value value, size_t bound) {
    for (auto& [k, v] : map) {
      if (k == key) {
        v = std::move(value);
        return {};
      }
    }
    // Tested only after the search, so a repeated key still overwrites when the map is already
    // full.
    if (map.size() >= bound) return invalid("too many members or parameters");
    map.emplace_back(std::move(key), std::move(value));
    return {};
  }

  Result<std::string> Key() {
    const char first = peek();
    if (!IsLcAlpha(first) && first != '*') return invalid("expected a key");
    const size_t start = pos_;
    while (!done()) {
      const char c = peek();
      if (!IsLcAlpha(c) && !IsDigit(c) && c != '_' && c != '-' && c != '.' && c != '*') break;
      ++pos_;
    }
    return std::string(in_.substr(start, pos_ - start));
  }

  Result<Member> ItemOrInnerList() {
    Member member;
    if (peek() == '(') {
      member.innerList = true;
      ++pos_;
      for (;;) {
        skipSP();
        if (peek() == ')') {
          ++pos_;
          break;
        }
        if (member.items.size() >= kMaxInnerItems) return invalid("too many items in a list");
        auto item = Item();
        if (!item) return Fail(item.error());
        member.items.push_back(std::move(*item));
        // Makes "(1,2)" fail, and two items with no space between them. At the end of the field
        // peek() gives NUL, so a list cut off right after an item fails here too.
        if (peek() != ' ' && peek() != ')') return invalid("expected \" \" or \")\" in a list");
      }
      // Parameters after ")" belong to the list; those after an item were already taken by Item().
      // In ("a" "b";p);created=5 the p goes to "b" and created to the list.
      auto params = Params();
      if (!params) return Fail(params.error());
      member.params = std::move(*params);
      return member;
    }
    auto item = Item();
    if (!item) return Fail(item.error());
    member.item = std::move(*item);
    return member;
  }

  Result<sf::Item> Item() {
    auto value = Bare();
    if (!value) return Fail(value.error());
    auto params = Params();
    if (!params) return Fail(params.error());
    return sf::Item{std::move(*value), std::move(*params)};
  }

  Result<Parameters> Params() {
    Parameters params;
    while (peek() == ';') {
      ++pos_;
      // Spaces may follow ";" but not precede it: in "a=1 ;x" this loop never starts, and
      // ParseDictionary then finds ";" where it wants a comma.
      skipSP();
      auto key = Key();
      if (!key) return Fail(key.error());
      BareItem value = BareItem::Boolean(true);
      if (peek() == '=') {
        ++pos_;
        auto bare = Bare();
        if (!bare) return Fail(bare.error());
        value = std::move(*bare);
      }
      if (auto st = put(params, std::move(*key), std::move(value), kMaxParameters); !st) {
        return Fail(st.error());
      }
    }
    return params;
  }

  Result<BareItem> Bare() {
    const char c = peek();
    if (c == '-' || IsDigit(c)) return Number();
    if (c == '"') return String();
    if (c == ':') return Bytes();
    if (c == '?') return Boolean();
    if (IsAlpha(c) || c == '*') return Token();
    return invalid("expected an item");
  }

  Result<BareItem> Number() {
    const size_t start = pos_;
    if (peek() == '-') ++pos_;
    if (!IsDigit(peek())) return invalid("expected a digit");
    size_t digits = 0;
    size_t dot = std::string_view::npos;
    while (!done()) {
      const char c = peek();
      if (IsDigit(c)) {
        ++digits;
      } else if (c == '.' && dot == std::string_view::npos) {
        // Here digits counts the integer part alone; after the loop it counts both parts, at most
        // 12 + 3 = 15. A second dot ends the number and is left for the caller to refuse.
        if (digits > 12) return invalid("decimal too long");
        dot = pos_;
      } else {
        break;
      }
      ++pos_;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    if (dot == std::string_view::npos) {
      if (digits > 15) return invalid("integer too long");
      // At most 15 digits get here, so int64_t cannot overflow, even when negated. For "-12" the
      // sign is skipped, 1 becomes 1 * 10 + 2 = 12, and the result is negated.
      int64_t value = 0;
      for (char d : text) {
        if (IsDigit(d)) value = value * 10 + (d - '0');
      }
      return BareItem::Integer(text[0] == '-' ? -value : value);
    }
    const size_t fraction = pos_ - dot - 1;
    if (fraction == 0 || fraction > 3 || digits > 15) return invalid("bad decimal");
    return BareItem::Text(BareItem::Kind::kDecimal, std::string(text));
  }

  Result<BareItem> String() {
    ++pos_;
    std::string out;
    while (!done()) {
      char c = in_[pos_++];
      if (c == '\\') {
        if (done()) break;
        c = in_[pos_++];
        if (c != '"' && c != '\\') return invalid("bad escape in a string");
        out.push_back(c);
      } else if (c == '"') {
        return BareItem::String(std::move(out));
      } else if (c < 0x20 || c > 0x7E) {
        // Bytes from 0x80 up are refused whether char is signed or not: signed, they are negative
        // and so below 0x20; unsigned, they exceed 0x7E.
        return invalid("non-printable byte in a string");
      } else {
        out.push_back(c);
      }
    }
    return invalid("unterminated string");
  }

  Result<BareItem> Token() {
    const size_t start = pos_;
    ++pos_;
    while (!done() && IsTokenChar(peek())) ++pos_;
    return BareItem::Text(BareItem::Kind::kToken, std::string(in_.substr(start, pos_ - start)));
  }

  Result<BareItem> Bytes() {
    ++pos_;
    // The base64 alphabet has no ":", so the next one has to be the terminator.
    const size_t end = in_.find(':', pos_);
    if (end == std::string_view::npos) return invalid("unterminated byte sequence");
    auto bytes = Base64Decode(in_.substr(pos_, end - pos_));
    if (!bytes) return invalid("bad base64 in a byte sequence");
    pos_ = end + 1;
    return BareItem::Text(BareItem::Kind::kBytes, std::move(*bytes));
  }

  Result<BareItem> Boolean() {
    ++pos_;
    const char c = peek();
    if (c != '0' && c != '1') return invalid("bad boolean");
    ++pos_;
    return BareItem::Boolean(c == '1');
  }

  std::string_view in_;
  size_t pos_ = 0;
};

void SerializeBare(const BareItem& item, std::string& out) {
  switch (item.kind) {
    case BareItem::Kind::kInteger:
      out += std::to_string(item.integer);
      return;
    case BareItem::Kind::kDecimal:
    case BareItem::Kind::kToken:
      out += item.text;
      return;
    case BareItem::Kind::kString:
      out.push_back('"');
      for (char c : item.text) {
        // Reverses the unescaping in String(), which accepts a backslash only before these two
        // characters, so parsed text reads back the same.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return;
    case BareItem::Kind::kBytes:
      out.push_back(':');
      out += Base64Encode(item.text);
      out.push_back(':');
      return;
    case BareItem::Kind::kBoolean:
      out += item.boolean ? "?1" : "?0";
      return;
  }
}

void SerializeParams(const Parameters& params, std::string& out) {
  for (const auto& [key, value] : params) {
    out.push_back(';');
    out += key;
    // True is written as the key alone, the form Params() reads back as true; false needs "=?0".
    if (value.kind == BareItem::Kind::kBoolean && value.boolean) continue;
    out.push_back('=');
    SerializeBare(value, out);
  }
}

}  // namespace

Result<Dictionary> ParseDictionary(std::string_view field) {
  // Checked first because the parser itself sets no limit on the length of a key, string, token or
  // byte sequence.
  if (field.size() > kMaxFieldBytes) {
    return Fail(ErrorKind::kInvalidInput, "field too long");
  }
  return Parser(field).ParseDictionary();
}

// The pointer leads into dict, so it is good only until dict is changed or destroyed. Parsed keys
// are unique, as put() overwrites repeats.
const Member* Find(const Dictionary& dict, std::string_view key) {
  for (const auto& [k, member] : dict) {
    if (k == key) return &member;
  }
  return nullptr;
}

const BareItem* Find(const Parameters& params, std::string_view key) {
  for (const auto& [k, value] : params) {
    if (k == key) return &value;
  }
  return nullptr;
}

std::string SerializeInnerList(const std::vector<Item>& items, const Parameters& params) {
  std::string out = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    SerializeBare(items[i].value, out);
    SerializeParams(items[i].params, out);
  }
  out.push_back(')');
  SerializeParams(params, out);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    // The cast through uint8_t stops sign extension: a signed char 0xFF widened directly would set
    // all 32 bits and spoil the neighbouring characters.
    uint32_t group = uint32_t(static_cast<uint8_t>(bytes[i])) << 16;
    if (n > 1) group |= uint32_t(static_cast<uint8_t>(bytes[i + 1])) << 8;
    if (n > 2) group |= uint32_t(static_cast<uint8_t>(bytes[i + 2]));
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    // For "abcd" the last group holds only "d", 0x64 << 16: its top six bits are 25, "Z", the next
    // six are 0, "A", and the two missing bytes become "==".
    out.push_back(n > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

}  // namespace kavo::auth::sf
