#ifndef KAVO_PLATFORM_TESTING_HTTP_CLIENT_H_
#define KAVO_PLATFORM_TESTING_HTTP_CLIENT_H_

// Test-only: the one HTTP/1.1 client the tests share. Each call opens a
// connection to 127.0.0.1, sends one request and reads until the server
// closes, so a test sees exactly the bytes the server wrote; the answer is
// refused (nullopt) unless those bytes are exactly one answer: the status
// line at the first byte and, after the header section, exactly
// Content-Length bytes (none for HEAD). A server that keeps the connection
// open fails the call after 30 seconds instead of hanging the test.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavo::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;  // every byte read: status line, header section and body

  // The value of the header `name` (any case); "" when there is none.
  std::string Header(std::string_view name) const;
};

// A connected socket to 127.0.0.1:`port`, its receive buffer set to
// `receiveBuffer` bytes when that is not 0; -1 when the connection failed.
int Connect(uint16_t port, int receiveBuffer = 0);

// Sends `raw`, a complete request that should say "Connection: close".
std::optional<HttpAnswer> SendRaw(uint16_t port, std::string_view raw);

// `method target` with a Host and "Connection: close"; a Content-Length is
// sent for a body and for every POST.
std::optional<HttpAnswer> Request(uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view body = {});
std::optional<HttpAnswer> Get(uint16_t port, std::string_view target);
std::optional<HttpAnswer> Post(uint16_t port, std::string_view target, std::string_view body);

}  // namespace kavo::testing

#endif  // KAVO_PLATFORM_TESTING_HTTP_CLIENT_H_
