#ifndef KAVO_PLATFORM_BASE_ERROR_H_
#define KAVO_PLATFORM_BASE_ERROR_H_

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kavo {

// What went wrong, so that a caller maps a failure to its answer (a 404, a
// 400, a 500) without reading the text.
enum class ErrorKind {
  kInvalidInput,     // the request or the operation's arguments break a rule
  kNotFound,         // the thing asked for does not exist
  kCorrupt,          // stored bytes do not decode
  kIo,               // the operating system refused (open, write, sync, rename)
  kExhausted,        // a bounded store is full; nothing was changed
  kUnauthenticated,  // a signed request's signature is absent, malformed or false
  kForbidden,        // the signer may not act for the address it names
  kConflict,         // the request was already accepted once (a spent sequence)
};

// The failure of an operation, carrying the exact text the system shows to
// its users (log lines, API answers) and its kind. Errors are values: no
// exception crosses a subsystem boundary.
struct [[nodiscard]] Error {
  ErrorKind kind;
  std::string text;

  // The wrapped form "<prefix><cause>" of the same kind, e.g.
  // Wrap("erro ao aplicar stake: ").
  Error Wrap(std::string_view prefix) const { return Error{kind, std::string(prefix) + text}; }
  bool operator==(const Error&) const = default;
};

// Result of an operation that yields a T or fails. A class rather than an
// alias so that a result can never be dropped unread.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

// Result of an operation that only succeeds or fails.
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}
};

inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error{kind, std::move(text)});
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_ERROR_H_
