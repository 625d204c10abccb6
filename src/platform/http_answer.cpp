/*
 * Turns a handler's Response into the HTTP/1.1 message to be sent, and reduces request methods to
 * a fixed set of labels. FrameAnswer works in an order that matters: it filters the handler's
 * headers, fills in what they lack, derives the length from the body, and only then empties the
 * body for HEAD. The date cache is the one state that outlives a call, and it is per thread, so it
 * needs no lock.
 */
#include "platform/http_answer.h"

#include <fmt/format.h>

#include <array>
#include <boost/beast/core/string.hpp>
#include <ctime>
#include <string>
#include <utility>

namespace kavo::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// The Date header in the IMF-fixdate form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
// Formatted once per second per thread.
const std::string& HttpDate() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The clock does not read -1, so the first call on a thread formats the date.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The names come from the tables, so the locale cannot change them. For the date above,
    // tm_wday 0 gives "Sun", tm_mon 10 gives "Nov" and tm_year 94 gives 1994.
    cached =
        fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                    kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  return cached;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// A handler's header that would break the framing of the answer (a bad
// name, a line break in the value) is dropped rather than sent.
bool IsSendableHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool EqualFold(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

}  // namespace

// Returns a view of a literal, never of the argument, so the label outlives the request. The
// comparison is case-sensitive: "get" becomes "other".
std::string_view MethodLabel(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kKnown = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  for (std::string_view known : kKnown) {
    if (method == known) return known;
  }
  return "other";
}

void FrameAnswer(Response response, const Framing& framing,
                 bhttp::response<bhttp::string_body>& out) {
  out = {};
  int status = response.status;
  if (status < 100 || status > 999) {
    // The whole Response is replaced, so the headers and body set with the bad status go too.
    status = 500;
    response = Response{};
  }
  out.result(static_cast<unsigned>(status));
  out.version(11);
  bool has_date = false;
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    if (!IsSendableHeader(name, value)) continue;
    // The framing is ours to decide.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Connection")) {
      continue;
    }
    has_date = has_date || EqualFold(name, "Date");
    has_type = has_type || EqualFold(name, "Content-Type");
    // Adds rather than replaces, so a repeated header such as Set-Cookie keeps each of its values.
    out.insert(name, value);
  }
  if (!has_date) out.set(bhttp::field::date, HttpDate());
  if (!has_type && !response.body.empty()) {
    out.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  }
  // Must come before prepare_payload, which throws when one of these statuses has a body.
  if (status < 200 || status == 204 || status == 304) response.body.clear();
  out.body() = std::move(response.body);
  out.prepare_payload();
  if (framing.head) out.body().clear();  // Content-Length still tells the size
  if (framing.close) {
    out.set(bhttp::field::connection, "close");
  } else if (framing.version < 11) {
    out.set(bhttp::field::connection, "keep-alive");
  }
}

}  // namespace kavo::http::detail
