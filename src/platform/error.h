#ifndef KAVO_PLATFORM_ERROR_H_
#define KAVO_PLATFORM_ERROR_H_

#include <expected>
#include <string>
#include <utility>

namespace kavo {

// The failure of an operation, carrying the exact text the system shows to
// its users (log lines, API answers). Errors are values: no exception crosses
// a subsystem boundary.
struct Error {
  std::string text;

  // Builds the wrapped form "<prefix><cause>", e.g. Wrap("erro ao aplicar stake: ").
  Error Wrap(std::string_view prefix) const { return Error{std::string(prefix) + text}; }
  bool operator==(const Error&) const = default;
};

// Result of an operation that yields a T or fails.
template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that only succeeds or fails.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kavo

#endif  // KAVO_PLATFORM_ERROR_H_
