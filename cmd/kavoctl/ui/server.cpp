#include "cmd/kavoctl/ui/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "cmd/kavoctl/ui/assets.h"
#include "platform/json/json.h"

namespace kavo::ctl::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The page sends small forms; nothing it sends comes near this.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr auto kIdle = std::chrono::seconds(60);
// Forwarding waits for the node in the serving thread, so a node that is slow
// to answer holds one thread per request the page has in flight (the page
// waits for a refresh to end before the next one).
constexpr int kThreads = 8;

void SafeHeaders(Response& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
}

// kavoctl's own answers, in the node's envelope so the page reads one form.
Response Own(const Request& req, http::status status, std::string_view text,
             bool unreachable = false) {
  Response res{status, req.version()};
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.Key("success");
  w.Bool(false);
  if (unreachable) {
    w.Key("unreachable");
    w.Bool(true);
  }
  w.EndObject();
  body.push_back('\n');
  res.set(http::field::content_type, "application/json");
  SafeHeaders(res);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace

Result<ListenAddress> ParseListen(std::string_view text) {
  auto bad = [&] {
    return Fail(ErrorKind::kInvalidInput, "invalid listen address \"" + std::string(text) +
                                              "\": expected HOST:PORT, [V6]:PORT or :PORT");
  };
  ListenAddress out;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad();
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return bad();
  out.port = static_cast<uint16_t>(value);
  return out;
}

std::vector<std::string> AcceptedHosts(const ListenAddress& listen, uint16_t port) {
  if (listen.host.empty() || listen.host == "0.0.0.0" || listen.host == "::") return {};
  const std::string p = ":" + std::to_string(port);
  const bool v6 = listen.host.find(':') != std::string::npos;
  std::vector<std::string> hosts{(v6 ? "[" + listen.host + "]" : listen.host) + p};
  for (std::string_view loop : {"localhost", "127.0.0.1", "[::1]"}) {
    if (hosts.front() != std::string(loop) + p) hosts.push_back(std::string(loop) + p);
  }
  return hosts;
}

PageHandler::PageHandler(Forward forward, std::vector<std::string> acceptedHosts)
    : forward_(std::move(forward)), acceptedHosts_(std::move(acceptedHosts)) {}

Response PageHandler::Handle(const Request& req) const {
  if (!acceptedHosts_.empty()) {
    const std::string_view host = req[http::field::host];
    bool known = false;
    for (const auto& h : acceptedHosts_) known = known || host == h;
    if (!known) return Own(req, http::status::forbidden, "unknown Host: " + std::string(host));
  }
  const std::string_view target = req.target();
  if (target == kApiPrefix || target.starts_with(std::string(kApiPrefix) + "/")) {
    if (req["X-Kavo-UI"] != "1")
      return Own(req, http::status::forbidden, "only the console page may call /api");
    auto to = AllowForward(req.method_string(), target);
    if (!to) {
      return Own(req, http::status::not_found,
                 "not a route of the node: " + std::string(req.method_string()) + " " +
                     std::string(target));
    }
    return forwarded(req, *to);
  }

  std::string_view path = target.substr(0, target.find('?'));
  const Asset* asset = FindAsset(path);
  if (asset == nullptr) return Own(req, http::status::not_found, "no such page");
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return Own(req, http::status::method_not_allowed, "the page is read with GET");
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset->contentType);
  SafeHeaders(res);
  // Everything the page runs is its own: no inline script, no other origin.
  res.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
          "form-action 'none'");
  res.body() = std::string(asset->body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

Response PageHandler::forwarded(const Request& req, const Forwarding& to) const {
  auto reply = forward_(to.upstream, req.method_string(), to.target, req.body());
  if (!reply) return Own(req, http::status::bad_gateway, reply.error().text, true);
  if (reply->status >= 300 && reply->status < 400) {
    // Following it would leave the node's address for wherever it points.
    return Own(req, http::status::bad_gateway,
               "the node answered " + std::to_string(reply->status) +
                   " (a redirect); give kavoctl the address it redirects to",
               true);
  }
  if (reply->status == 401 || reply->status == 403) {
    // The node never asks for credentials: this is a front door refusing ours.
    return Own(req, http::status::bad_gateway,
               "the front door refused the credentials (" + std::to_string(reply->status) + ")",
               true);
  }
  if (reply->status < 100 || reply->status > 999) {
    return Own(req, http::status::bad_gateway, "the node answered an unknown status", true);
  }
  Response res{static_cast<http::status>(reply->status), req.version()};
  if (!reply->contentType.empty()) res.set(http::field::content_type, reply->contentType);
  SafeHeaders(res);
  res.body() = to.upstream == Upstream::kMetrics && reply->status == 200 ? PageMetrics(reply->body)
                                                                         : std::move(reply->body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

namespace {

// One browser connection: read a request, answer it, repeat while the
// browser keeps the connection. Owned by its pending operation.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const PageHandler& handler)
      : stream_(std::move(socket)), handler_(handler) {}

  void Start() { doRead(); }

 private:
  void doRead() {
    // A fresh parser each time: a parser reads one message only.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    stream_.expires_after(kIdle);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return close();
    if (ec == http::error::body_limit) {
      Request req;
      req.version(11);
      req.keep_alive(false);
      return write(Own(req, http::status::payload_too_large, "request body too large"));
    }
    if (ec) return;  // a broken or idle connection: nothing to answer
    write(handler_.Handle(parser_->get()));
  }

  void write(Response res) {
    response_ = std::move(res);
    stream_.expires_after(kIdle);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (!self->response_.keep_alive()) return self->close();
                        self->doRead();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  const PageHandler& handler_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor acceptor, const PageHandler& handler)
      : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(ioc), handler_(handler) {}

  void Accept() {
    acceptor_.async_accept(asio::make_strand(ioc_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             if (ec == asio::error::operation_aborted) return;
                             if (ec) return self->RetrySoon();
                             std::make_shared<Session>(std::move(s), self->handler_)->Start();
                             self->Accept();
                           });
  }

  // An accept that fails at once (out of descriptors) would otherwise spin.
  void RetrySoon() {
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Accept();
    });
  }

  void Stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_.cancel();
  }

 private:
  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  const PageHandler& handler_;
};

}  // namespace

int Serve(std::string_view listen, Forward forward, std::ostream& out, std::ostream& err) {
  auto address = ParseListen(listen);
  if (!address) {
    err << "kavoctl: " << address.error().text << "\n";
    return 2;
  }
  try {
    asio::io_context ioc;
    beast::error_code ec;
    std::string host = address->host.empty() ? "0.0.0.0" : address->host;
    if (host == "localhost") host = "127.0.0.1";
    const auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      err << "kavoctl: invalid listen address \"" << listen << "\": " << address->host
          << " is not an IP address\n";
      return 2;
    }
    tcp::acceptor acceptor(ioc);
    const tcp::endpoint endpoint(ip, address->port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      err << "kavoctl: cannot listen on " << listen << ": " << ec.message() << "\n";
      return 1;
    }
    const uint16_t port = acceptor.local_endpoint().port();
    PageHandler handler(std::move(forward), AcceptedHosts(*address, port));
    auto listener = std::make_shared<Listener>(ioc, std::move(acceptor), handler);

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](beast::error_code, int) {
      listener->Stop();
      ioc.stop();
    });
    listener->Accept();

    std::string shown = address->host;
    if (shown.empty() || shown == "0.0.0.0") shown = "127.0.0.1";
    if (shown == "::") shown = "::1";
    if (shown.find(':') != std::string::npos) shown = "[" + shown + "]";
    out << "kavoctl ui: open http://" << shown << ":" << port << "/ in a browser (Ctrl-C stops)"
        << std::endl;

    std::vector<std::thread> threads;
    for (int i = 1; i < kThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    return 0;
  } catch (const std::exception& e) {
    err << "kavoctl: ui: " << e.what() << "\n";
    return 1;
  }
}

const Asset* FindAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const Asset& a : Assets()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace kavo::ctl::ui
