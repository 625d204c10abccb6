/*
 * Reads numbers out of a request's query. HasQueryMember settles presence first, so that an empty
 * value is refused instead of taking the default. PageLimitOrAnswer writes the 400 itself, and a
 * caller that gets nullopt only has to return.
 */
#include "api/page_query.h"

#include <limits>

#include "api/envelope.h"

namespace kavo::api {

bool HasQueryMember(const http::Request& r, std::string_view name) {
  std::string_view rest = r.rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Without a '=' find gives npos, and substr then takes the whole pair as the name.
    if (pair.substr(0, pair.find('=')) == name) return true;
  }
  return false;
}

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, which could wrap: at 1844674407370955161 a further 5 makes 2^64−1
    // and passes, a 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

QueryNumber QueryDecimal(const http::Request& r, std::string_view name) {
  if (!HasQueryMember(r, name)) return {};
  const auto value = ParseDecimal(r.QueryValue(name));
  return value ? QueryNumber{true, true, *value} : QueryNumber{true, false, 0};
}

void AnswerBadParameter(http::Response& w, std::string_view name) {
  WriteError(w, 400, "parâmetro inválido: " + std::string(name));
}

std::optional<uint64_t> PageLimitOrAnswer(const http::Request& r, http::Response& w) {
  const QueryNumber limit = QueryDecimal(r, "limit");
  if (!limit.present) return kDefaultPageLimit;
  if (!limit.valid || limit.value < 1 || limit.value > kMaxPageLimit) {
    AnswerBadParameter(w, "limit");
    return std::nullopt;
  }
  return limit.value;
}

}  // namespace kavo::api
