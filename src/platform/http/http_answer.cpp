/*
 * Turns a handler's response into the bytes of an answer. FrameAnswer settles the status, filters
 * and groups the headers as views into the response, then fixes the body length, adds up the exact
 * size of the head and writes it in one pass. The status line comes from a table shared by all
 * threads, the date line from a cache that each thread keeps for itself.
 */
#include "platform/http/http_answer.h"

#include <fmt/format.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo::http::detail {
namespace {

namespace bhttp = boost::beast::http;

// These bounds size the status line table and are what FrameAnswer checks a status against before
// it indexes that table.
constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 999;
// The longest header name or value an answer may carry.
constexpr size_t kMaxFieldBytes = 65535 - 2;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kTextPlain = "Content-Type: text/plain; charset=utf-8\r\n";
constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kClose = "Connection: close\r\n";
constexpr std::string_view kKeepAlive = "Connection: keep-alive\r\n";

// "HTTP/1.1 200 OK\r\n" and the like for every status, made once.
std::string_view StatusLine(int status) {
  // Built by the first call; initialization of a local static is thread-safe, and the table is
  // only read afterwards.
  static const auto lines = [] {
    std::vector<std::string> made;
    made.reserve(kHighestStatus - kLowestStatus + 1);
    for (int code = kLowestStatus; code <= kHighestStatus; ++code) {
      made.push_back(
          fmt::format("HTTP/1.1 {} {}\r\n", code,
                      std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(code)))));
    }
    return made;
  }();
  // Unchecked, so the caller must have brought the status into range: 200 is entry 100.
  return lines[static_cast<size_t>(status - kLowestStatus)];
}

// The Date line in the IMF-fixdate form, e.g. "Date: Sun, 06 Nov 1994
// 08:49:37 GMT\r\n". Formatted once per second per thread.
std::string_view DateLine() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Thread-local, so no lock is needed; -1 makes the first call format the line.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached = fmt::format("Date: {}, {:02} {} {:04} {:02}:{:02}:{:02} GMT\r\n",
                         kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                         tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_second = now;
  }
  // The view is good until this thread calls again in another second, which rewrites the string;
  // FrameAnswer copies it into the head at once.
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
  // The explicit length 3 keeps the NUL in the set; without it the literal would end before that
  // byte.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view value) {
  size_t first = value.find_first_not_of(" \t");
  // Nothing but blanks gives an empty value; for " \t2 " first and last are both 2, which leaves
  // "2".
  if (first == std::string_view::npos) return {};
  size_t last = value.find_last_not_of(" \t");
  return value.substr(first, last - first + 1);
}

// Both views point into the response's header strings, so that list must stay unchanged until the
// head is written.
struct Field {
  std::string_view name;
  std::string_view value;
};

}  // namespace

void FrameAnswer(Response response, const Framing& framing, Answer& out) {
  int status = response.status;
  if (status < kLowestStatus || status > kHighestStatus) {
    status = 500;
    // Drops the handler's headers and body as well, so nothing of the bad answer goes out under
    // the 500.
    response = Response{};
  }
  // The handler's headers in the order they go out: one of a name already
  // kept goes after the last of that name.
  std::vector<Field> fields;
  fields.reserve(response.headers.size());
  bool has_date = false;
  bool has_type = false;
  for (const auto& [name, value] : response.headers) {
    // Skipped before the size check, so a header that is dropped anyway can't make the call throw.
    if (!IsSendableHeader(name, value)) continue;
    // The framing is ours to decide.
    if (EqualsIgnoringCase(name, "Content-Length") ||
        EqualsIgnoringCase(name, "Transfer-Encoding") || EqualsIgnoringCase(name, "Connection")) {
      continue;
    }
    // Measured before trimming, so blanks around the value count too. Nothing has been written to
    // `out` yet when this throws.
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      throw std::length_error("answer header too large");
    }
    has_date = has_date || EqualsIgnoringCase(name, "Date");
    has_type = has_type || EqualsIgnoringCase(name, "Content-Type");
    Field field{name, TrimBlanks(value)};
    auto last = fields.end();
    for (auto it = fields.begin(); it != fields.end(); ++it) {
      // Runs to the end without stopping, to find the last field of that name: after X-A and X-B,
      // an x-a goes in between them, behind X-A.
      if (EqualsIgnoringCase(it->name, name)) last = it;
    }
    if (last == fields.end()) {
      fields.push_back(field);
    } else {
      fields.insert(last + 1, field);
    }
  }
  // Labelled by the body the handler gave, even where none is sent.
  bool label = !has_type && !response.body.empty();
  // Must come before the length is taken, so that these answers say "Content-Length: 0".
  if (status < 200 || status == 204 || status == 304) response.body.clear();

  // Room for any 64-bit size, which has at most 20 digits.
  std::array<char, 24> length;
  auto length_end =
      std::to_chars(length.data(), length.data() + length.size(), response.body.size()).ptr;
  std::string_view length_digits(length.data(), static_cast<size_t>(length_end - length.data()));
  std::string_view status_line = StatusLine(status);
  std::string_view date = has_date ? std::string_view() : DateLine();
  // Close wins over keep-alive; with version 11 and no close, no Connection line is written.
  std::string_view connection =
      framing.close ? kClose : (framing.version < 11 ? kKeepAlive : std::string_view());

  // The first line break ends the Content-Length line, the second is the blank line after the
  // headers. The other constants bring their own, and the 4 added per field are ": " and its line
  // break. A line added to the head below must be counted here too.
  size_t size = status_line.size() + date.size() + (label ? kTextPlain.size() : 0) +
                kContentLength.size() + length_digits.size() + kCrlf.size() + connection.size() +
                kCrlf.size();
  for (const Field& field : fields) size += field.name.size() + field.value.size() + 4;

  std::string& head = out.head;
  head.clear();
  head.reserve(size);
  head.append(status_line);
  for (const Field& field : fields) {
    head.append(field.name);
    head.append(": ");
    head.append(field.value);
    head.append(kCrlf);
  }
  head.append(date);
  if (label) head.append(kTextPlain);
  head.append(kContentLength);
  head.append(length_digits);
  head.append(kCrlf);
  head.append(connection);
  head.append(kCrlf);

  out.status = status;
  out.body = std::move(response.body);
  // Only now, after the length was written, so an answer to HEAD with the body "hello" still says
  // 5.
  if (framing.head) out.body = {};  // Content-Length still tells the size
}

}  // namespace kavo::http::detail
