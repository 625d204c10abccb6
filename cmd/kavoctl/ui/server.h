#ifndef KAVO_CMD_KAVOCTL_UI_SERVER_H_
#define KAVO_CMD_KAVOCTL_UI_SERVER_H_

// `kavoctl ui`: a small HTTP server (Boost.Beast) for one person's browser.
// It serves the embedded console page and passes the page's requests on to
// the node through kavoctl's own client (a Forward the caller hands in, built
// from the global options), so the browser never learns the node's address
// or credentials and every request stays same-origin.
//
// Guards keep other web pages, and other users of the machine, from driving
// the node through it:
// - a token: Serve makes a random one per launch and prints it in the URL
//   to open; the first load with it sets it as a cookie (HttpOnly,
//   SameSite=Strict) and every /api/ request must carry that cookie, so
//   only the browser the operator opened the URL in gets through;
// - the Host must name the address kavoctl listens on (a loopback name for
//   it, or on every interface an IP address), which defeats DNS rebinding,
//   unless the operator accepts any Host on purpose;
// - a write must come from the page itself: an Origin or Sec-Fetch-Site
//   that names another site is refused, as is a request without the header
//   "X-Kavo-UI: 1", which a page of another origin cannot send without a
//   preflight this server never grants.
// The guards hold for kavoctl's own routes under /console as for /api.
//
// Signed writes: the page names one of kavoctl's keys in the header
// X-Kavo-Key of a write, and kavoctl signs the write with it before it goes
// on (the Forward's part). The page learns the keys' names and addresses
// from GET /console/keys and never anything more of a key; a name it sends
// is looked up among the listed ones, so no text of the page ever becomes a
// path.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kavoctl/ui/forward.h"
#include "platform/base/error.h"

namespace kavo::ctl::ui {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The answer of the node (or its metrics listener) to a forwarded request.
struct UpstreamReply {
  int status = 0;
  std::string contentType;
  std::string body;
};

// Sends one request to the node, signed with the key named `key` unless it
// is empty (PageHandler passes only a name ListKeys gave, and only for a
// write to the API); fails with the client's text ("cannot reach
// http://127.0.0.1:8080: connection refused") when there is no answer, or
// with the key's error when it cannot sign.
using Forward =
    std::function<Result<UpstreamReply>(Upstream, std::string_view method, std::string_view target,
                                        std::string_view body, std::string_view key)>;

// One of kavoctl's signing keys as the page may know it.
struct KeyEntry {
  std::string name;
  std::string address;
};

// The keys kavoctl may sign with, by name; fails with the key store's error
// text (a directory that cannot be read, a key file others may read).
using ListKeys = std::function<Result<std::vector<KeyEntry>>()>;

// kavoctl's own routes, answered without the node: GET kKeysRoute lists
// the keys ({"data":[{"name":…,"address":…}],"success":true}).
inline constexpr std::string_view kOwnPrefix = "/console";
inline constexpr std::string_view kKeysRoute = "/console/keys";

// The header in which the page names the key a write is signed with.
inline constexpr std::string_view kKeyHeader = "X-Kavo-Key";

// Whether `target` is one of the guarded prefixes' (/api, /console): the
// requests the guard checks and that run on the forwarding pool.
bool Guarded(std::string_view target);

// Where to listen: "HOST:PORT", "[V6]:PORT" or ":PORT" (every interface).
struct ListenAddress {
  std::string host;  // "" for every interface
  uint16_t port = 0;
};
Result<ListenAddress> ParseListen(std::string_view text);

// The Host header values a request may carry for `listen` on `port` (the
// bound port, when 0 was asked): the address itself and the loopback names.
// On every interface the list holds the loopback names, and any IP address
// with the port is accepted as well (see HostAllowed).
std::vector<std::string> AcceptedHosts(const ListenAddress& listen, uint16_t port);

// Whether a listener on `listen` serves every interface.
bool EveryInterface(const ListenAddress& listen);

// What PageHandler checks beyond the routes.
struct Guard {
  std::vector<std::string> acceptedHosts;
  bool everyInterface = false;  // IP-address Hosts with `port` are accepted too
  uint16_t port = 0;
  bool anyHost = false;  // the operator accepts every Host (--any-host)
  std::string token;     // required as the cookie kTokenCookie on /api/
};

inline constexpr std::string_view kTokenCookie = "kavo_ui_token";

// A fresh random token: 32 lower-case hex digits from the kernel's random
// source.
std::string NewToken();

// Answers the page's requests: the embedded files to GET, the allowed
// routes forwarded, kavoctl's own routes, 404 for the rest. Stateless apart
// from its members; safe to call from several threads when `forward` and
// `keys` are.
class PageHandler {
 public:
  PageHandler(Forward forward, ListKeys keys, Guard guard);

  // Answers gzip-compressed when the request accepts it and the body is
  // worth it; the page's files carry an ETag and answer 304 to it.
  Response Handle(const Request& req) const;

 private:
  Response handle(const Request& req) const;
  // Forwards `req`, signed with the key its kKeyHeader names, if any.
  Response signedAsNamed(const Request& req, const Forwarding& to, bool write) const;
  Response forwarded(const Request& req, const Forwarding& to, std::string_view key) const;
  Response keyList(const Request& req) const;
  bool hostAllowed(std::string_view host) const;
  bool tokenCarried(const Request& req) const;

  Forward forward_;
  ListKeys keys_;
  Guard guard_;
};

struct ServeOptions {
  bool anyHost = false;
};

// Serves until SIGINT or SIGTERM; prints the URL to open, with the launch's
// token, on `out`. Forwarded requests wait for the node on threads of their
// own, so a node that does not answer never holds up the page's files; at
// most kMaxConnections browser connections are served at once. Returns
// kavoctl's exit status: 0 after a signal, 1 when the address cannot be
// bound, 2 when it is not an address.
inline constexpr int kMaxConnections = 256;
int Serve(std::string_view listen, Forward forward, ListKeys keys, std::ostream& out,
          std::ostream& err, ServeOptions options = {});

}  // namespace kavo::ctl::ui

#endif  // KAVO_CMD_KAVOCTL_UI_SERVER_H_
