/*
 * Reads members out of parsed JSON without trusting their type, and lays the results out as text.
 * Text, Member, MemberText and MemberInt are the lenient readers; Moment, Period and End build on
 * them to show times and durations. PrintLines and PrintTable align what the commands have
 * gathered.
 */
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <string>

#include "cmd/kavoctl/commands.h"
#include "cmd/kavoctl/units.h"
#include "fmt/format.h"
#include "platform/json/json.h"

namespace kavo::ctl::commands {

// Strings come out bare, without JSON quotes; arrays and objects fall to the default and come out
// as compact JSON.
std::string Text(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::string:
      return std::string(v.get_string());
    case bj::kind::int64:
      return std::to_string(v.get_int64());
    case bj::kind::uint64:
      return std::to_string(v.get_uint64());
    case bj::kind::double_: {
      std::string out;
      json::Writer w(out);
      w.Double(v.get_double());
      return out;
    }
    case bj::kind::bool_:
      return v.get_bool() ? "yes" : "no";
    case bj::kind::null:
      return "null";
    default:
      return bj::serialize(v);
  }
}

// nullptr covers both a missing key and a value that is no object. The pointer reaches into `v`
// and is good only while `v` lives unchanged.
const bj::value* Member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}
// An absent member gives "", but one that is present and null gives "null".
std::string MemberText(const bj::value& v, std::string_view key) {
  const bj::value* m = Member(v, key);
  return m == nullptr ? "" : Text(*m);
}
std::optional<int64_t> MemberInt(const bj::value& v, std::string_view key) {
  const bj::value* m = Member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_int64()) return m->get_int64();
  // An unsigned value above INT64_MAX gives nullopt rather than wrapping to a negative number.
  if (m->is_uint64() && m->get_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(m->get_uint64());
  return std::nullopt;
}

void PrintLines(std::ostream& out, const Lines& lines) {
  std::size_t width = 0;
  for (const auto& [k, v] : lines) width = std::max(width, k.size());
  for (const auto& [k, v] : lines) out << fmt::format("{:<{}}  {}\n", k, width, v);
}

// `width` has one entry per heading, so a row may have fewer cells than `head` but not more.
void PrintTable(std::ostream& out, const std::vector<std::string>& head,
                const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(head.size());
  for (std::size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The last cell is not padded, which keeps trailing spaces off the lines.
      s += i + 1 == cells.size() ? cells[i] : fmt::format("{:<{}}  ", cells[i], width[i]);
    }
    out << s << "\n";
  };
  line(head);
  for (const auto& r : rows) line(r);
}

// A member that is not an integer is shown as it stands instead of being dropped; Period does the
// same.
std::string Moment(const bj::value& v, std::string_view key) {
  auto t = MemberInt(v, key);
  return t ? FormatLocalTime(*t) : MemberText(v, key);
}
std::string Period(const bj::value& v, std::string_view key) {
  auto d = MemberInt(v, key);
  return d ? FormatDuration(*d) : MemberText(v, key);
}
std::string End(const bj::value& v, std::string_view start, std::string_view period) {
  auto s = MemberInt(v, start);
  auto d = MemberInt(v, period);
  if (!s || !d) return "";
  int64_t end = 0;
  // A start of 1000 and a period of 3600 end at 4600; a period near INT64_MAX would overflow,
  // which is undefined for signed addition, so the builtin catches it and the end reads "never".
  if (__builtin_add_overflow(*s, *d, &end)) return "never";
  return FormatLocalTime(end);
}

}  // namespace kavo::ctl::commands
