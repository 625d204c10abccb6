#ifndef KAVO_CMD_KAVOCTL_HTTP_CLIENT_H_
#define KAVO_CMD_KAVOCTL_HTTP_CLIENT_H_

// A one-request-per-connection HTTP/1.1 client for the node's API and
// metrics, over Boost.Beast. Plain HTTP only, as the node serves.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavo::ctl {

// Where a node listens, from a URL such as "http://127.0.0.1:8080".
struct NodeUrl {
  std::string text;  // as given, for messages: "cannot reach <text>: ..."
  std::string host;
  uint16_t port = 80;
  std::string prefix;  // a path before the routes, without the trailing "/"
};

// Accepts "http://HOST[:PORT][/PATH]" (IPv6 hosts in brackets); fails with
// kInvalidInput on any other scheme or form.
Result<NodeUrl> ParseNodeUrl(std::string_view text);

// The same host on another port, as "http://HOST:PORT".
std::string SameHostUrl(const NodeUrl& url, uint16_t port);

struct HttpReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Sends one request (`target` is the path and query, already encoded) and
// reads the whole answer. A body, when given, goes as application/json.
// Fails with kIo "cannot reach <url>: <cause>" when the node cannot be
// reached or does not answer within `timeout` ("connection refused",
// "timed out"), and "bad answer from <url>: <cause>" when the reply is not
// HTTP.
Result<HttpReply> Send(const NodeUrl& url, std::string_view method, std::string_view target,
                       std::string_view body, std::chrono::milliseconds timeout);

// `text` percent-encoded for one path segment or one query value: every
// byte other than letters, digits and -._~ becomes %XX.
std::string PercentEncode(std::string_view text);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_HTTP_CLIENT_H_
