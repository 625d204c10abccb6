#ifndef KAVO_CMD_KAVOCTL_HTTP_CLIENT_H_
#define KAVO_CMD_KAVOCTL_HTTP_CLIENT_H_

// kavoctl's HTTP/1.1 client, over Boost.Beast: one request per connection,
// plain to the node itself or TLS (OpenSSL) to the front door in front of
// it, with HTTP basic credentials when it has some. Every command and the
// browser console's forwarding go through HttpClient::Send, so they all
// share the global options (--node, --cacert, --insecure, --user,
// --timeout).
//
// No text this file produces ever holds a password: URLs are shown with
// "***" in its place.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace kavo::ctl {

// HTTP basic credentials, as given to --user NAME:PASSWORD or in a URL's
// user info.
struct Credentials {
  std::string user;
  std::string password;
};

// "NAME:PASSWORD" split at its first colon; fails with kInvalidInput
// "expected NAME:PASSWORD" (naming neither) when there is no colon or the
// name is empty.
Result<Credentials> ParseCredentials(std::string_view text);

// Where a node or its front door listens, from "http://HOST[:PORT][/PATH]"
// or "https://[USER[:PASSWORD]@]HOST[:PORT][/PATH]".
struct NodeUrl {
  bool tls = false;
  std::string host;  // IPv6 without its brackets
  uint16_t port = 80;
  std::string prefix;                   // a path before the routes, without the trailing "/"
  std::optional<Credentials> userInfo;  // percent-decoded
  std::string shown;  // the URL for messages, the password as "***", no trailing "/"

  // The Host header: the host, with ":PORT" when the port is not the
  // scheme's own (80 for http, 443 for https).
  std::string HostHeader() const;
};

// Accepts the two forms above (IPv6 hosts in brackets). Fails with
// kInvalidInput "invalid URL \"<text, password masked>\": <why>" on any
// other scheme or form, a query or a fragment.
Result<NodeUrl> ParseNodeUrl(std::string_view text);

// `text` with whatever stands between "://USER:" and "@" replaced by "***",
// for showing a URL that may not even parse.
std::string MaskPassword(std::string_view text);

// The same host on another port over plain HTTP, as "http://HOST:PORT".
std::string SameHostUrl(const NodeUrl& url, uint16_t port);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;  // in wire order
  std::string body;

  // The first header of this name (any case), or "".
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  std::string caFile;     // trusted certificates (PEM); empty: the system's trust store
  bool insecure = false;  // accept any certificate (TLS still encrypts)
  // Sent as basic auth when the URL carries no user info of its own.
  std::optional<Credentials> credentials;
  std::chrono::milliseconds timeout{10000};
};

// Sends requests to one base URL. Holds no connection between calls and no
// shared state, so a copy may be used from any thread.
class HttpClient {
 public:
  HttpClient(NodeUrl url, ClientOptions options);

  // Sends one request: `target` is the path and query, already encoded, and
  // goes after the URL's prefix. Host, Authorization, Connection and
  // Content-Length are the client's own and ignored in `headers`; a body
  // without a Content-Type goes as application/json. Reads the whole
  // answer (up to 64 MiB). Fails with kIo:
  //   "cannot reach <url>: <cause>"  ("connection refused", "timed out")
  //   "the certificate of <url> does not verify: <why> (--cacert FILE
  //    names the authority to trust; --insecure skips the check)"
  //   "bad answer from <url>: <cause>"  (not HTTP)
  // and with kInvalidInput "cannot use the CA file <path>: <cause>".
  Result<HttpReply> Send(std::string_view method, std::string_view target,
                         const Headers& headers = {}, std::string_view body = {}) const;

  const NodeUrl& Url() const { return url_; }
  const ClientOptions& Options() const { return options_; }

 private:
  NodeUrl url_;
  ClientOptions options_;
};

// `text` percent-encoded for one path segment or one query value: every
// byte other than letters, digits and -._~ becomes %XX.
std::string PercentEncode(std::string_view text);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_HTTP_CLIENT_H_
