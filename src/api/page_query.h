#ifndef KAVO_API_PAGE_QUERY_H_
#define KAVO_API_PAGE_QUERY_H_

// The query members of the paged read routes: a page size and a cursor.
// A member that is present must be valid; an absent one takes its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace kavo::api {

inline constexpr uint64_t kDefaultPageLimit = 20;
inline constexpr uint64_t kMaxPageLimit = 100;

// Whether the query names `name` at all (as sent, before decoding).
bool HasQueryMember(const http::Request& r, std::string_view name);

// Decimal digits only (no sign, no space), at most 2^64−1.
std::optional<uint64_t> ParseDecimal(std::string_view text);

// What a query member gave: absent, a valid value, or a value that is not
// one (answered 400 "parâmetro inválido: <name>").
struct QueryNumber {
  bool present = false;
  bool valid = true;
  uint64_t value = 0;
};
QueryNumber QueryDecimal(const http::Request& r, std::string_view name);

// The page size of `r`: kDefaultPageLimit when absent, else 1..kMaxPageLimit;
// nullopt after answering 400 "parâmetro inválido: limit".
std::optional<uint64_t> PageLimitOrAnswer(const http::Request& r, http::Response& w);

// Answers 400 "parâmetro inválido: <name>".
void AnswerBadParameter(http::Response& w, std::string_view name);

}  // namespace kavo::api

#endif  // KAVO_API_PAGE_QUERY_H_
