#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json/json.h"
#include "platform/json/json_utf8.h"

namespace kavo::json {

namespace {

template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, result.ptr);
}

// Formats a finite double from its shortest round-trip digits. to_chars in
// scientific form gives exactly those digits ("d.ddde±XX"); the choice of
// notation and the exponent's spelling are then ours, since to_chars' own
// choice between fixed and scientific depends on length, not magnitude.
void AppendDouble(std::string& out, double v) {
  char buf[40];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, result.ptr);

  std::size_t pos = 0;
  if (text[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e = text.find('e', pos);
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;

  const double magnitude = std::fabs(v);
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    const int point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-point), '0');
      out.append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  AppendInteger(out, std::abs(exponent));
}

// How many of the eight bytes at the front of `block` (loaded from memory
// as it lies) need no look of their own, up to the first one that does: a
// control byte, '"', '\\', '<', '>', '&' or a byte of a multi-byte sequence.
// Each test marks the high bit of a byte that is zero (after the xor) or
// below 0x20; a mark may spill into the bytes above a marked one, never
// below it, so the lowest mark is always a byte that needs the look.
int CleanBytesAtFront(uint64_t block) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto zero = [&](uint64_t v) { return (v - kOnes) & ~v; };
  const uint64_t marks = (block | ((block - kOnes * 0x20) & ~block) | zero(block ^ (kOnes * '"')) |
                          zero(block ^ (kOnes * '\\')) | zero(block ^ (kOnes * '<')) |
                          zero(block ^ (kOnes * '>')) | zero(block ^ (kOnes * '&'))) &
                         kHigh;
  if (marks == 0) return 8;
  // Above the lowest mark nothing is known on a machine whose first byte is
  // the most significant.
  if constexpr (std::endian::native != std::endian::little) return 0;
  return std::countr_zero(marks) / 8;
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending stretch written as it is
  std::size_t i = 0;
  const auto flush = [&](std::size_t end) { out.append(s.substr(run, end - run)); };
  while (i < s.size()) {
    // Most texts are plain ASCII: pass them eight bytes at a time.
    while (s.size() - i >= 8) {
      uint64_t block;
      std::memcpy(&block, s.data() + i, sizeof block);
      const int clean = CleanBytesAtFront(block);
      i += static_cast<std::size_t>(clean);
      if (clean < 8) break;
    }
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      const std::size_t n = detail::DecodeUtf8(s, i, &cp);
      if (n == 0) {
        flush(i);
        out.append("\\ufffd");
        run = ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        // Valid JSON, but they end lines in JavaScript source.
        flush(i);
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
        run = i += n;
      } else {
        i += n;
      }
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      // Escaped so that a body can be embedded in HTML without being read as markup.
      case '<':
        escape = "\\u003c";
        break;
      case '>':
        escape = "\\u003e";
        break;
      case '&':
        escape = "\\u0026";
        break;
      default:
        break;
    }
    if (escape == nullptr && c >= 0x20) {
      ++i;
      continue;
    }
    flush(i);
    if (escape != nullptr) {
      out.append(escape);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
    run = ++i;
  }
  flush(i);
  out.push_back('"');
}

}  // namespace

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
  } else if (needComma_) {
    out_.push_back(',');
  }
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
  needComma_ = true;
}

void Writer::Bool(bool v) {
  beforeValue();
  out_.append(v ? "true" : "false");
  needComma_ = true;
}

void Writer::Int(int64_t v) {
  beforeValue();
  AppendInteger(out_, v);
  needComma_ = true;
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  AppendInteger(out_, v);
  needComma_ = true;
}

void Writer::Double(double v) {
  beforeValue();
  if (std::isfinite(v)) {
    AppendDouble(out_, v);
  } else {
    out_.append("null");
  }
  needComma_ = true;
}

void Writer::String(std::string_view utf8_or_not) {
  beforeValue();
  AppendEscaped(out_, utf8_or_not);
  needComma_ = true;
}

void Writer::String(const Escaped& text) {
  beforeValue();
  out_.append(text.Json());
  needComma_ = true;
}

Escaped::Escaped(std::string_view text) { AppendEscaped(json_, text); }

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::Key(std::string_view key) {
  if (needComma_) out_.push_back(',');
  AppendEscaped(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  needComma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

}  // namespace kavo::json
