/*
 * Looks up and decodes the parts of a request, edits the header list of a response, and provides
 * the name and escape helpers that this work shares. Header lookups walk the list in order and
 * compare names without regard to case, so the first match wins. Query parameters are decoded anew
 * from the raw query on each call.
 */
#include "platform/http/http.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/base/ascii.h"

namespace kavo::http {

std::string_view MethodLabel(std::string_view method) {
  for (std::string_view known : kStandardMethods) {
    // Returns the constant's view, not the caller's, so the label stays valid after the request's
    // bytes are gone.
    if (method == known) return known;
  }
  return "other";
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return EqualsIgnoringAsciiCase(a, b);
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query decoding of one key or value: "+" is a space and %XX a byte. A
// malformed escape makes the whole pair unusable, hence nullopt.
std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the text: "%41" passes with i + 2 = 2 and size 3, while "%4"
      // is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return {};
}

std::string_view Request::Var(std::string_view name) const {
  auto it = vars.find(name);
  return it == vars.end() ? std::string_view() : std::string_view(it->second);
}

std::string Request::QueryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> key = QueryUnescape(pair.substr(0, eq));
    // A pair that can't be decoded is skipped, not fatal: for "a=%zz&a=1" the value of "a" is "1".
    if (!key || *key != name) continue;
    std::optional<std::string> value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (value) return *std::move(value);
  }
  return {};
}

std::string_view Request::Keep(std::string text) {
  if (!kept_) kept_ = std::make_shared<std::forward_list<std::string>>();
  // The list is made on first use, so a copy taken before that gets a list of its own.
  return kept_->emplace_front(std::move(text));
}

void Response::SetHeader(std::string_view name, std::string_view value) {
  // Deleting first means that the header moves to the end of the list, even when it was there
  // before.
  DeleteHeader(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::DeleteHeader(std::string_view name) {
  std::erase_if(headers,
                [&](const auto& header) { return EqualsIgnoringCase(header.first, name); });
}

const std::string* Response::FindHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Points into `headers`, so it holds only until that list is changed.
    if (EqualsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace kavo::http
