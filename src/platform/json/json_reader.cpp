#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/json/equal_fold.h"
#include "platform/json/json.h"
#include "platform/json/json_utf8.h"

namespace kavo::json::detail {

namespace {

using Kind = Target::Kind;

// The parser keeps its nesting on a heap stack of its own, so this bounds
// memory and work, not recursion; it is far beyond any request of ours.
constexpr std::size_t kMaxDepth = 10000;

// Number literals quoted in error texts are cut to this length, so that a
// megabyte of digits does not become a megabyte log line.
constexpr std::size_t kMaxQuotedNumber = 40;

std::string Quoted(std::string_view literal) {
  if (literal.size() <= kMaxQuotedNumber) return std::string(literal);
  return std::string(literal.substr(0, kMaxQuotedNumber)) + "...";
}

// Magnitude, as a power of ten, of the first significant digit of a number
// literal that std::from_chars found out of range: negative means it lies
// below the smallest double (underflow), otherwise above the largest. The
// literal is valid JSON, so its integer part is "0" or has no leading zero.
int64_t DecimalMagnitude(std::string_view literal) {
  const std::size_t start = literal.starts_with('-') ? 1 : 0;
  const std::size_t mantissa_end = std::min(literal.find_first_of("eE"), literal.size());
  const std::size_t point = std::min(literal.find('.'), mantissa_end);
  int64_t lead = static_cast<int64_t>(point - start) - 1;
  if (literal[start] == '0') {  // 0.000ddd: the first non-zero digit of the fraction leads
    std::size_t i = point + 1;
    while (i < mantissa_end && literal[i] == '0') ++i;
    lead = -static_cast<int64_t>(i - point);
  }
  int64_t exponent = 0;
  if (mantissa_end < literal.size()) {
    std::size_t k = mantissa_end + 1;
    const bool negative = literal[k] == '-';
    if (literal[k] == '+' || literal[k] == '-') ++k;
    for (; k < literal.size(); ++k) {
      // Saturates; anything this far out is out of range either way.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (literal[k] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent;
}

Result<double> ParseDouble(std::string_view literal) {
  double v = 0;
  const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (ec == std::errc() && ptr == literal.data() + literal.size()) return v;
  if (ec == std::errc::result_out_of_range) {
    // Too small to tell from zero is zero; too large has no double.
    if (DecimalMagnitude(literal) < 0) return literal.starts_with('-') ? -0.0 : 0.0;
    return Fail(ErrorKind::kInvalidInput, "number " + Quoted(literal) + " out of range");
  }
  return Fail(ErrorKind::kInvalidInput, "invalid number " + Quoted(literal));
}

// Receives the parser's events and stores the values into the targets.
// Values bound for no field are skipped with a counter, never buffered, so a
// skipped member costs no memory whatever its size or depth.
class BindingHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit BindingHandler(const Target& top) : next_(top) {}

  const std::optional<std::string>& Failure() const { return failure_; }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_array_begin(boost::json::error_code& ec) {
    if (skipping()) {
      ++skipDepth_;
      return true;
    }
    return mismatch("array", ec);
  }
  // Arrays are only ever skipped: no target takes one.
  bool on_array_end(std::size_t, boost::json::error_code&) {
    --skipDepth_;
    return true;
  }

  bool on_object_begin(boost::json::error_code& ec) {
    if (skipping()) {
      ++skipDepth_;
      return true;
    }
    if (next_.kind != Kind::kRecord) return mismatch("object", ec);
    records_.push_back(Record{next_.object, next_.record});
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else {
      records_.pop_back();
    }
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skipDepth_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    if (skipDepth_ > 0) return true;
    key_.append(s.data(), s.size());
    std::string key;
    AppendValidUtf8(key, key_);
    key_.clear();
    next_ = lookup(records_.back(), key);
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (skipping()) return true;
    if (next_.kind != Kind::kString) return mismatch("string", ec);
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (skipping()) return true;
    if (next_.kind != Kind::kString) return mismatch("string", ec);
    text_.append(s.data(), s.size());
    auto& out = *static_cast<std::string*>(next_.object);
    out.clear();
    AppendValidUtf8(out, text_);
    text_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::json::error_code& ec) {
    if (skipping()) return true;
    if (!takesNumber()) return mismatch("number", ec);
    number_.append(s.data(), s.size());
    return true;
  }
  // The parser's own conversions are ignored: the rules for each field are
  // applied to the literal's text.
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code& ec) {
    return onNumber(s, ec);
  }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code& ec) {
    return onNumber(s, ec);
  }
  bool on_double(double, boost::json::string_view s, boost::json::error_code& ec) {
    return onNumber(s, ec);
  }

  bool on_bool(bool b, boost::json::error_code& ec) {
    if (skipping()) return true;
    if (next_.kind != Kind::kBool) return mismatch("bool", ec);
    *static_cast<bool*>(next_.object) = b;
    return true;
  }

  // Null leaves whatever it was bound for unchanged.
  bool on_null(boost::json::error_code&) { return true; }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  struct Record {
    void* object;
    const RecordBinding* binding;
  };

  bool skipping() const { return skipDepth_ > 0 || next_.kind == Kind::kSkip; }

  bool takesNumber() const {
    return next_.kind == Kind::kDouble || next_.kind == Kind::kSigned ||
           next_.kind == Kind::kUnsigned;
  }

  static Target lookup(const Record& record, std::string_view key) {
    const RecordBinding& b = *record.binding;
    for (std::size_t i = 0; i < b.size; ++i) {
      if (b.key(i) == key) return b.field(record.object, i);
    }
    for (std::size_t i = 0; i < b.size; ++i) {
      if (EqualFold(b.key(i), key)) return b.field(record.object, i);
    }
    return Target{};
  }

  std::string destination() const {
    if (next_.field.empty()) return std::string(next_.typeName);
    return "field \"" + std::string(next_.field) + "\" of type " + std::string(next_.typeName);
  }

  bool reject(std::string text, boost::json::error_code& ec) {
    failure_ = std::move(text);
    // Any error stops the parser; the text above is the one reported.
    ec = boost::json::error::syntax;
    return false;
  }

  bool mismatch(std::string_view json_kind, boost::json::error_code& ec) {
    return reject("cannot decode " + std::string(json_kind) + " into " + destination(), ec);
  }

  bool onNumber(boost::json::string_view s, boost::json::error_code& ec) {
    if (skipping()) return true;
    if (!takesNumber()) return mismatch("number", ec);
    number_.append(s.data(), s.size());
    const std::string literal = std::move(number_);
    number_.clear();
    return storeNumber(literal, ec);
  }

  bool storeNumber(std::string_view literal, boost::json::error_code& ec) {
    if (next_.kind == Kind::kDouble) {
      Result<double> v = ParseDouble(literal);
      if (!v) return reject(v.error().text + " for " + destination(), ec);
      *static_cast<double*>(next_.object) = *v;
      return true;
    }
    const bool negative = literal.starts_with('-');
    if (literal.find_first_of(".eE") != std::string_view::npos ||
        (negative && next_.kind == Kind::kUnsigned)) {
      return reject("cannot decode number " + Quoted(literal) + " into " + destination(), ec);
    }
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    if (next_.kind == Kind::kUnsigned) {
      uint64_t v = 0;
      const auto [ptr, err] = std::from_chars(first, last, v);
      if (err != std::errc() || ptr != last || v > next_.max) return outOfRange(literal, ec);
      next_.setUnsigned(next_.object, v);
      return true;
    }
    int64_t v = 0;
    const auto [ptr, err] = std::from_chars(first, last, v);
    if (err != std::errc() || ptr != last || v < next_.min ||
        (v > 0 && static_cast<uint64_t>(v) > next_.max)) {
      return outOfRange(literal, ec);
    }
    next_.setSigned(next_.object, v);
    return true;
  }

  bool outOfRange(std::string_view literal, boost::json::error_code& ec) {
    return reject("number " + Quoted(literal) + " out of range for " + destination(), ec);
  }

  Target next_;                  // where the next value goes
  std::vector<Record> records_;  // the records being filled, innermost last
  std::size_t skipDepth_ = 0;    // open arrays and objects inside a skipped value
  std::string key_;              // pieces of the current key
  std::string text_;             // pieces of the current string
  std::string number_;           // pieces of the current number literal
  std::optional<std::string> failure_;
};

// The parser rejects a \u escape of a surrogate that is not half of a pair;
// such an escape stands for no character, so it is read as U+FFFD, as invalid
// UTF-8 is. The rewrite keeps every offset: "\ufffd" is six bytes too.
// Outside strings a backslash is a syntax error at which the parser stops, so
// pairing backslashes from the start follows the strings of any body up to
// where the parser stops reading.
std::optional<std::string> RepairLoneSurrogates(std::string_view body) {
  const auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > body.size()) return -1;
    unsigned v = 0;
    const auto [ptr, ec] = std::from_chars(body.data() + at, body.data() + at + 4, v, 16);
    return ec == std::errc() && ptr == body.data() + at + 4 ? static_cast<int>(v) : -1;
  };
  const auto surrogate_at = [&](std::size_t at, int lo, int hi) {
    if (at + 1 >= body.size() || body[at] != '\\' || body[at + 1] != 'u') return false;
    const int v = hex4(at + 2);
    return v >= lo && v <= hi;
  };
  std::optional<std::string> repaired;
  std::size_t i = 0;
  while (i < body.size()) {
    const void* found = std::memchr(body.data() + i, '\\', body.size() - i);
    if (found == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(found) - body.data());
    if (surrogate_at(i, 0xd800, 0xdbff) && surrogate_at(i + 6, 0xdc00, 0xdfff)) {
      i += 12;
      continue;
    }
    if (surrogate_at(i, 0xd800, 0xdfff)) {
      if (!repaired) repaired.emplace(body);
      repaired->replace(i, 6, "\\ufffd");
      i += 6;
      continue;
    }
    i += 2;  // the backslash and the character it escapes
  }
  return repaired;
}

std::string SyntaxError(const boost::json::error_code& ec, std::string_view body,
                        std::size_t offset) {
  using boost::json::error;
  if (ec == error::too_deep) return "JSON nested deeper than " + std::to_string(kMaxDepth);
  if (ec == error::exponent_overflow) return "number exponent out of range";
  if (ec == error::incomplete || offset >= body.size()) return "unexpected end of JSON input";
  const auto c = static_cast<unsigned char>(body[offset]);
  if (c >= 0x20 && c < 0x7f) return std::string("invalid character '") + char(c) + "' in JSON";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("invalid byte 0x") + kHex[c >> 4] + kHex[c & 0xf] + " in JSON";
}

}  // namespace

Status DecodeInto(std::string_view body, const Target& top) {
  try {
    const std::optional<std::string> repaired = RepairLoneSurrogates(body);
    const std::string_view text = repaired ? std::string_view(*repaired) : body;
    if (text.empty()) return Fail(ErrorKind::kInvalidInput, "unexpected end of JSON input");

    boost::json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    // Strings are repaired byte by byte after parsing instead of rejected.
    options.allow_invalid_utf8 = true;
    boost::json::basic_parser<BindingHandler> parser(options, top);
    boost::json::error_code ec;
    // One final buffer: the parser stops after the first complete value and
    // reports how far it read, so whatever follows is never looked at.
    const std::size_t offset = parser.write_some(false, text.data(), text.size(), ec);
    if (parser.handler().Failure())
      return Fail(ErrorKind::kInvalidInput, *parser.handler().Failure());
    if (ec) return Fail(ErrorKind::kInvalidInput, SyntaxError(ec, text, offset));
    return {};
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kInvalidInput, std::string("cannot decode JSON: ") + e.what());
  }
}

}  // namespace kavo::json::detail
