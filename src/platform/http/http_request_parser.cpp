#include "platform/http/http_request_parser.h"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "platform/http/http.h"

namespace kavo::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::string_view Trim(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits a comma-separated header value into its tokens, without the
// spaces and tabs around them; empty elements are skipped.
template <class Visit>
void ForEachToken(std::string_view value, Visit visit) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view token = Trim(value.substr(0, comma));
    if (!token.empty()) visit(token);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// The bytes a target keeps when it is escaped before parsing. Browsers and
// curl send some bytes raw that a strict URL grammar rejects (UTF-8 letters,
// braces, ...); escaping them lets the decoded path hold them as sent. "%"
// and "#" are kept, so a broken escape or a fragment still fails.
bool IsStrictUrlByte(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

// The bytes of a target that needs neither decoding nor escaping: a path of
// unreserved characters, sub-delims, ":", "@" and "/". Most targets are
// nothing else, and for them the path is the text as sent.
constexpr std::array<bool, 256> kPlainTargetByte = [] {
  std::array<bool, 256> plain{};
  for (unsigned char c = 'a'; c <= 'z'; ++c) plain[c] = true;
  for (unsigned char c = 'A'; c <= 'Z'; ++c) plain[c] = true;
  for (unsigned char c = '0'; c <= '9'; ++c) plain[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=:@/")) plain[static_cast<unsigned char>(c)] = true;
  return plain;
}();

}  // namespace

std::string_view RequestParser::Expect() const {
  for (const auto& [name, value] : fields) {
    if (EqualsIgnoringCase(name, "Expect")) return value;
  }
  return {};
}

void RequestParser::on_request_impl(bhttp::verb /*verb*/, beast::string_view method_text,
                                    beast::string_view target_text, int request_version,
                                    error_code& /*ec*/) {
  method = method_text;
  target = target_text;
  version = request_version;
}

void RequestParser::on_response_impl(int, beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;  // never called for requests
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_text,
                                  beast::string_view value, error_code& /*ec*/) {
  if (name == bhttp::field::transfer_encoding) {
    ++transferEncodings_;
    chunkedOnly_ = EqualsIgnoringCase(Trim(value), "chunked");
  } else if (name == bhttp::field::connection) {
    ForEachToken(value, [this](std::string_view token) {
      if (EqualsIgnoringCase(token, "close")) close_ = true;
      if (EqualsIgnoringCase(token, "keep-alive")) keepAlive_ = true;
    });
  }
  fields.emplace_back(name_text, value);
}

void RequestParser::on_header_impl(error_code& ec) {
  if (transferEncodings_ > 1 || (transferEncodings_ == 1 && !chunkedOnly_)) {
    ec = bhttp::error::bad_transfer_encoding;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& /*ec*/) {
  // Only a cap: the body's room is charged as its bytes arrive.
  if (length) declaredLength = *length;
}

size_t RequestParser::on_body_impl(beast::string_view bytes, error_code& ec) {
  if (body.capacity() - body.size() < bytes.size()) {
    ec = bhttp::error::buffer_overflow;  // the session reserves first; never reached
    return 0;
  }
  body.append(bytes.data(), bytes.size());
  return bytes.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view extensions,
                                         error_code& ec) {
  // A whole line that came in one read; one still arriving is the session's
  // to bound.
  if (extensions.size() > kMaxChunkLine) ec = bhttp::error::bad_chunk_extension;
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code& ec) {
  return on_body_impl(bytes, ec);
}

std::optional<PlainTarget> ParsePlainTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  const auto plain = [](char c) { return kPlainTargetByte[static_cast<unsigned char>(c)]; };
  const char* end = target.data() + target.size();
  const char* question = std::find_if_not(target.data(), end, plain);
  if (question == end) return PlainTarget{target, {}};
  if (*question != '?') return std::nullopt;
  // The query may hold "?" as well; it is handed over as sent.
  if (!std::all_of(question + 1, end, [&](char c) { return c == '?' || plain(c); })) {
    return std::nullopt;
  }
  return PlainTarget{std::string_view(target.data(), question),
                     std::string_view(question + 1, end)};
}

std::optional<ParsedTarget> ParseTarget(std::string_view target) {
  if (auto plain = ParsePlainTarget(target)) {
    return ParsedTarget{std::string(plain->path), std::string(plain->rawQuery)};
  }
  return ParseTargetInFull(target);
}

std::optional<ParsedTarget> ParseTargetInFull(std::string_view target) {
  if (target.empty()) return std::nullopt;
  std::string escaped = PercentEncode(target, IsStrictUrlByte);
  ParsedTarget parsed;
  if (target.front() == '/') {
    auto url = boost::urls::parse_origin_form(escaped);
    if (!url) return std::nullopt;
    parsed.path = url->path();
  } else {
    // Only what a proxy would send us: an http URL naming a host.
    auto url = boost::urls::parse_absolute_uri(escaped);
    if (!url || !EqualsIgnoringCase(url->scheme(), "http") || !url->has_authority() ||
        url->encoded_host().empty()) {
      return std::nullopt;
    }
    parsed.path = url->path();
  }
  size_t question = target.find('?');
  if (question != std::string_view::npos)
    parsed.rawQuery = std::string(target.substr(question + 1));
  return parsed;
}

size_t LeadingEmptyLines(std::string_view buffered) {
  size_t skipped = 0;
  while (skipped < buffered.size()) {
    if (buffered[skipped] == '\n') {
      ++skipped;
    } else if (buffered.substr(skipped, 2) == "\r\n") {
      skipped += 2;
    } else {
      break;
    }
  }
  return skipped;
}

HeaderScan::Verdict HeaderScan::Look(std::string_view buffered, size_t max_fields) {
  if (end_ > 0) return Verdict::kEnd;
  while (true) {
    size_t feed = buffered.find('\n', next_);
    if (feed == std::string_view::npos) {
      next_ = buffered.size();
      return Verdict::kMore;
    }
    std::string_view line = buffered.substr(lineStart_, feed - lineStart_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() && lines_ > 0) {
      end_ = feed + 1;
      ++lines_;
      return Verdict::kEnd;
    }
    // Whether the next line continues this one shows in its first byte.
    if (feed + 1 == buffered.size()) {
      next_ = feed;
      return Verdict::kMore;
    }
    if (buffered[feed + 1] == ' ' || buffered[feed + 1] == '\t') return Verdict::kFolded;
    ++lines_;
    if (lines_ > max_fields + 1) return Verdict::kTooManyFields;
    lineStart_ = next_ = feed + 1;
  }
}

size_t HeaderScan::Bound() const {
  // Per field a pair of views, twice over for the table's growth (trailers
  // of a chunked body are added to it).
  return lines_ * 2 * sizeof(std::pair<std::string_view, std::string_view>);
}

}  // namespace kavo::http::detail
