#ifndef KAVO_PLATFORM_HTTP_HTTP_H_
#define KAVO_PLATFORM_HTTP_HTTP_H_

#include <array>
#include <cstddef>
#include <forward_list>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo::http {

// Path variables by name; transparent, so a lookup needs no string.
using PathVars = std::map<std::string, std::string, std::less<>>;

// One parsed HTTP/1.x request as the route handlers see it. The request line
// and the fields are views: into the connection's read buffer for a request
// the server read, which keeps those bytes in place until the answer is
// built; into Keep's storage for one built by hand. A handler that keeps any
// of them past its answer copies it.
struct Request {
  std::string_view method;    // byte for byte as sent ("GET", "get", "HEAD", ...)
  std::string_view target;    // the request-target as sent
  std::string_view path;      // the percent-decoded path ("/stake/a b")
  std::string_view rawQuery;  // the query as sent, without the "?"; empty when none
  std::vector<std::pair<std::string_view, std::string_view>> headers;  // in arrival order
  std::string body;
  PathVars vars;  // path variables, filled by the router
  // What answered it, set by the router for the server's observer: the
  // matching route's pattern, "redirect" or "unmatched" (404 and 405).
  std::string route;
  // The route Router::Plan found, so that Serve does not match again; -1
  // until then (a request built by hand is matched by Serve).
  int matched = -1;

  // The first value of the header (names compare without regard to case), or "".
  std::string_view Header(std::string_view name) const;
  // The path variable `name` bound by the router, or "" when the route has none.
  std::string_view Var(std::string_view name) const;
  // The first value of the query parameter after query decoding, or "" when absent.
  std::string QueryValue(std::string_view name) const;

  // Stores `text` for as long as this request or a copy of it lives and
  // returns a view of it: for requests built by hand (tests, tools), whose
  // views have no read buffer behind them.
  std::string_view Keep(std::string text);

 private:
  // Nodes never move, so views of them survive the request being moved or
  // copied; copies share them.
  std::shared_ptr<std::forward_list<std::string>> kept_;
};

// The answer a handler builds. The server adds Content-Length (and Date), and
// labels a non-empty body without Content-Type "text/plain; charset=utf-8".
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces every header of that name (without regard to case) with one value.
  void SetHeader(std::string_view name, std::string_view value);
  void DeleteHeader(std::string_view name);
  // The value of the header, or nullptr.
  const std::string* FindHeader(std::string_view name) const;
};

// Where the server runs a request, by what it costs.
enum class Cost {
  kConstant,  // from memory, time and answer bounded by a small constant: the I/O thread
  kBlocking,  // waits for files (a durable write), small answer: the blocking pool
  kGrowing,   // work and answer grow with what is stored: the read pool, after
              // the memory budget has room for an answer of the route's usual size
};

// What a listener serves. Implementations must allow concurrent calls.
class Service {
 public:
  virtual ~Service() = default;
  virtual void Serve(Request& request, Response& response) const = 0;
  // False when the request is answered from memory in a few microseconds, so
  // the server may run it on its I/O thread; true (the default) sends it to
  // a worker, where file reads and writes cannot hold up other connections.
  virtual bool MayBlock(const Request& /*request*/) const { return true; }
  // What the server asks, once per request before Serve; it may note in the
  // request what it found (Request::matched, vars, route) for Serve to use.
  // By default kBlocking when MayBlock, else kConstant.
  virtual Cost Plan(Request& request) const {
    return MayBlock(request) ? Cost::kBlocking : Cost::kConstant;
  }
  // The most body bytes a request for `method` and the percent-decoded `path`
  // may carry, where that is less than the server's own limit; asked once the
  // header of a request with a body is in, from the I/O thread, so it must
  // answer from memory. nullopt (the default): the server's limit.
  virtual std::optional<size_t> BodyLimit(std::string_view /*method*/,
                                          std::string_view /*path*/) const {
    return std::nullopt;
  }
};

// `text` with every byte for which keep(byte) is false written as %XX
// (upper-case hex digits).
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

// The standard request methods, the only ones that observers and metrics
// name as sent.
inline constexpr std::array<std::string_view, 9> kStandardMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The method as observers and metrics label it: a standard one as sent
// (compared byte for byte, as the router does), any other "other", so that a
// client cannot make up new labels.
std::string_view MethodLabel(std::string_view method);

// EqualsIgnoringAsciiCase (platform/base/ascii.h), the way HTTP compares
// field names and tokens.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace kavo::http

#endif  // KAVO_PLATFORM_HTTP_HTTP_H_
