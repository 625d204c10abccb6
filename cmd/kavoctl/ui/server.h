#ifndef KAVO_CMD_KAVOCTL_UI_SERVER_H_
#define KAVO_CMD_KAVOCTL_UI_SERVER_H_

// `kavoctl ui`: a small HTTP server (Boost.Beast) for one person's browser.
// It serves the embedded console page and passes the page's requests on to
// the node through kavoctl's own client (a Forward the caller hands in, built
// from the global options), so the browser never learns the node's address
// or credentials and every request stays same-origin.
//
// Two guards keep other web pages from driving the node through it: a
// forwarded request must carry the header "X-Kavo-UI: 1", which a page of
// another origin cannot send without a preflight this server never grants,
// and its Host must name the address kavoctl listens on (or a loopback name
// for it), which defeats DNS rebinding.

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

// Sends one request to the node; fails with the client's text ("cannot
// reach http://127.0.0.1:8080: connection refused") when there is no answer.
using Forward = std::function<Result<UpstreamReply>(
    Upstream, std::string_view method, std::string_view target, std::string_view body)>;

// Where to listen: "HOST:PORT", "[V6]:PORT" or ":PORT" (every interface).
struct ListenAddress {
  std::string host;  // "" for every interface
  uint16_t port = 0;
};
Result<ListenAddress> ParseListen(std::string_view text);

// The Host header values a request may carry for `listen` on `port` (the
// bound port, when 0 was asked); empty when any is accepted, as for a
// server on every interface, which the operator opened on purpose.
std::vector<std::string> AcceptedHosts(const ListenAddress& listen, uint16_t port);

// Answers the page's requests: the embedded files to GET, the allowed
// routes forwarded, 404 for the rest. Stateless apart from its two members;
// safe to call from several threads when `forward` is.
class PageHandler {
 public:
  PageHandler(Forward forward, std::vector<std::string> acceptedHosts);

  Response Handle(const Request& req) const;

 private:
  Response forwarded(const Request& req, const Forwarding& to) const;

  Forward forward_;
  std::vector<std::string> acceptedHosts_;
};

// Serves until SIGINT or SIGTERM; prints the URL to open on `out`. Returns
// kavoctl's exit status: 0 after a signal, 1 when the address cannot be
// bound, 2 when it is not an address.
int Serve(std::string_view listen, Forward forward, std::ostream& out, std::ostream& err);

}  // namespace kavo::ctl::ui

#endif  // KAVO_CMD_KAVOCTL_UI_SERVER_H_
