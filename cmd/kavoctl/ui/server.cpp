#include "cmd/kavoctl/ui/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <sys/random.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "cmd/kavoctl/ui/assets.h"
#include "cmd/kavoctl/ui/gzip.h"
#include "platform/json/json.h"

namespace kavo::ctl::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The page sends small forms; nothing it sends comes near this.
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr auto kIdle = std::chrono::seconds(60);
// The serving threads never wait for the node: forwards run on a pool.
constexpr int kThreads = 2;

void SafeHeaders(Response& res) {
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
}

// kavoctl's own JSON answer: `body`, one object, ends with a newline.
Response JsonAnswer(const Request& req, http::status status, std::string body) {
  body.push_back('\n');
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  SafeHeaders(res);
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// kavoctl's own answers, in the node's envelope so the page reads one form.
// `flag`, when given, is a member set to true that tells the page why:
// "unreachable" (the node did not answer) or "tokenRequired".
Response Own(const Request& req, http::status status, std::string_view text,
             std::string_view flag = {}) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("error");
  w.String(text);
  w.Key("success");
  w.Bool(false);
  if (!flag.empty()) {
    w.Key(flag);
    w.Bool(true);
  }
  w.EndObject();
  return JsonAnswer(req, status, std::move(body));
}

// The node's own refusal: its JSON envelope with an "error" text. A front
// door's refusal is its own page instead.
bool NodeEnvelope(std::string_view body) {
  boost::json::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  const boost::json::object* object = ec ? nullptr : value.if_object();
  const boost::json::value* error = object != nullptr ? object->if_contains("error") : nullptr;
  return error != nullptr && error->is_string();
}

bool UnderPrefix(std::string_view target, std::string_view prefix) {
  return target.starts_with(prefix) &&
         (target.size() == prefix.size() || target[prefix.size()] == '/' ||
          target[prefix.size()] == '?');
}

// A strong validator of a file's bytes: FNV-1a, 64 bits, quoted.
std::string EntityTag(std::string_view body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4) tag.push_back(kHex[(h >> shift) & 15]);
  tag.push_back('"');
  return tag;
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

bool EveryInterface(const ListenAddress& listen) {
  return listen.host.empty() || listen.host == "0.0.0.0" || listen.host == "::";
}

std::vector<std::string> AcceptedHosts(const ListenAddress& listen, uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  std::vector<std::string> hosts;
  if (!EveryInterface(listen)) {
    const bool v6 = listen.host.find(':') != std::string::npos;
    hosts.push_back((v6 ? "[" + listen.host + "]" : listen.host) + p);
  }
  for (std::string_view loop : {"localhost", "127.0.0.1", "[::1]"}) {
    if (hosts.empty() || hosts.front() != std::string(loop) + p) {
      hosts.push_back(std::string(loop) + p);
    }
  }
  return hosts;
}

std::string NewToken() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // Without the kernel's randomness there is no token worth the name.
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool Guarded(std::string_view target) {
  return UnderPrefix(target, kApiPrefix) || UnderPrefix(target, kOwnPrefix);
}

PageHandler::PageHandler(Forward forward, ListKeys keys, Guard guard)
    : forward_(std::move(forward)), keys_(std::move(keys)), guard_(std::move(guard)) {}

bool PageHandler::hostAllowed(std::string_view host) const {
  if (guard_.anyHost) return true;
  for (const auto& h : guard_.acceptedHosts) {
    if (host == h) return true;
  }
  if (!guard_.everyInterface) return false;
  // An address needs no name lookup, so no other site can rebind it.
  const std::string port = ":" + std::to_string(guard_.port);
  if (!host.ends_with(port)) return false;
  std::string_view name = host.substr(0, host.size() - port.size());
  if (name.starts_with('[') && name.ends_with(']')) {
    name = name.substr(1, name.size() - 2);
    beast::error_code ec;
    (void)asio::ip::make_address_v6(std::string(name), ec);
    return !ec;
  }
  beast::error_code ec;
  (void)asio::ip::make_address_v4(std::string(name), ec);
  return !ec;
}

// Compared in full whatever the first difference, so the time of a refusal
// tells nothing of the token.
bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool PageHandler::tokenCarried(const Request& req) const {
  if (guard_.token.empty()) return true;
  for (auto it = req.find(http::field::cookie);
       it != req.end() && it->name() == http::field::cookie; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != kTokenCookie) continue;
      if (SameSecret(pair.substr(eq + 1), guard_.token)) return true;
    }
  }
  return false;
}

// Compressed when the browser takes gzip and it pays: a few hundred bytes
// gain nothing.
Response PageHandler::Handle(const Request& req) const {
  Response res = handle(req);
  constexpr std::size_t kWorthCompressing = 1024;
  if (req.method() == http::verb::head || res.body().size() < kWorthCompressing ||
      res.count(http::field::content_encoding) != 0 ||
      !AcceptsGzip(req[http::field::accept_encoding]))
    return res;
  if (auto packed = Gzip(res.body())) {
    res.body() = std::move(*packed);
    res.set(http::field::content_encoding, "gzip");
    res.set(http::field::vary, "Accept-Encoding");
    res.prepare_payload();
  }
  return res;
}

Response PageHandler::handle(const Request& req) const {
  // Two Host fields could name two different sites; which one counts is
  // not for a guard to guess.
  if (req.count(http::field::host) != 1) {
    return Own(req, http::status::bad_request, "a request needs exactly one Host");
  }
  const std::string_view host = req[http::field::host];
  if (!hostAllowed(host)) {
    return Own(req, http::status::forbidden,
               "unknown Host: " + std::string(host) +
                   " (kavoctl ui --any-host accepts every name that reaches this address)");
  }
  const std::string_view target = req.target();
  // Sent by every current browser: a request another site's page started.
  const std::string_view site = req["Sec-Fetch-Site"];
  const bool crossSite = !site.empty() && site != "same-origin" && site != "none";
  if (Guarded(target)) {
    if (req["X-Kavo-UI"] != "1" || crossSite)
      return Own(req, http::status::forbidden, "only the console page may call /api");
    const bool write = req.method() != http::verb::get && req.method() != http::verb::head;
    const std::string_view origin = req[http::field::origin];
    if (write && !origin.empty() && origin != "http://" + std::string(host)) {
      return Own(req, http::status::forbidden,
                 "a write from another origin (" + std::string(origin) + ") is refused");
    }
    if (!tokenCarried(req)) {
      return Own(req, http::status::unauthorized,
                 "token required: open the URL that kavoctl ui printed", "tokenRequired");
    }
    if (UnderPrefix(target, kOwnPrefix)) {
      if (target != kKeysRoute) {
        return Own(req, http::status::not_found,
                   "not a route of kavoctl ui: " + std::string(target));
      }
      return keyList(req);
    }
    auto to = AllowForward(req.method_string(), target);
    if (!to) {
      return Own(req, http::status::not_found,
                 "not a route of the node: " + std::string(req.method_string()) + " " +
                     std::string(target));
    }
    return signedAsNamed(req, *to, write);
  }

  // The printed URL: its token becomes the cookie, and the address bar
  // loses it at once.
  if (const std::size_t q = target.find('?');
      q != std::string_view::npos && !guard_.token.empty()) {
    const std::string_view query = target.substr(q + 1);
    constexpr std::string_view kKey = "token=";
    if (query.starts_with(kKey) && req.method() == http::verb::get) {
      if (!SameSecret(query.substr(kKey.size()), guard_.token)) {
        return Own(req, http::status::forbidden,
                   "wrong token: open the URL that kavoctl ui printed");
      }
      Response res{http::status::see_other, req.version()};
      res.set(http::field::location, std::string(target.substr(0, q)));
      res.set(http::field::set_cookie, std::string(kTokenCookie) + "=" + guard_.token +
                                           "; Path=/; HttpOnly; SameSite=Strict");
      SafeHeaders(res);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return res;
    }
  }
  std::string_view path = target.substr(0, target.find('?'));
  const Asset* asset = FindAsset(path);
  if (asset == nullptr) return Own(req, http::status::not_found, "no such page");
  if (req.method() != http::verb::get && req.method() != http::verb::head)
    return Own(req, http::status::method_not_allowed, "the page is read with GET");
  // The files change only with kavoctl itself: a revalidation costs no body.
  const std::string etag = EntityTag(asset->body);
  if (req[http::field::if_none_match] == etag) {
    Response res{http::status::not_modified, req.version()};
    res.set(http::field::etag, etag);
    SafeHeaders(res);
    res.set(http::field::cache_control, "no-cache");
    res.keep_alive(req.keep_alive());
    return res;
  }
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, asset->contentType);
  SafeHeaders(res);
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::etag, etag);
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

Response PageHandler::signedAsNamed(const Request& req, const Forwarding& to, bool write) const {
  if (req.count(kKeyHeader) > 1) {
    return Own(req, http::status::bad_request, "a write names one key at most");
  }
  const std::string_view named = req[kKeyHeader];
  if (named.empty()) return forwarded(req, to, {});
  if (!write || to.upstream != Upstream::kApi) {
    return Own(req, http::status::bad_request, "a key signs writes to the node only");
  }
  // Only a name kavoctl listed goes on, so the page's text never names a
  // file itself.
  auto keys = keys_ ? keys_() : Result<std::vector<KeyEntry>>{};
  if (!keys) return Own(req, http::status::internal_server_error, keys.error().text);
  for (const KeyEntry& key : *keys) {
    if (key.name == named) return forwarded(req, to, key.name);
  }
  return Own(req, http::status::bad_request,
             "kavoctl has no key named \"" + std::string(named) + "\"");
}

Response PageHandler::keyList(const Request& req) const {
  if (req.method() != http::verb::get) {
    return Own(req, http::status::method_not_allowed, "the keys are read with GET");
  }
  auto keys = keys_ ? keys_() : Result<std::vector<KeyEntry>>{};
  if (!keys) return Own(req, http::status::internal_server_error, keys.error().text);
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("data");
  w.BeginArray();
  for (const KeyEntry& key : *keys) {
    w.BeginObject();
    w.Key("name");
    w.String(key.name);
    w.Key("address");
    w.String(key.address);
    w.EndObject();
  }
  w.EndArray();
  w.Key("success");
  w.Bool(true);
  w.EndObject();
  return JsonAnswer(req, http::status::ok, std::move(body));
}

Response PageHandler::forwarded(const Request& req, const Forwarding& to,
                                std::string_view key) const {
  auto reply = forward_(to.upstream, req.method_string(), to.target, req.body(), key);
  if (!reply) {
    // A key that cannot sign (its file unreadable by now, say) is for the
    // user to mend; the node was not asked.
    if (!key.empty() && reply.error().kind == ErrorKind::kInvalidInput)
      return Own(req, http::status::bad_request, reply.error().text);
    return Own(req, http::status::bad_gateway, reply.error().text, "unreachable");
  }
  if (reply->status >= 300 && reply->status < 400) {
    // Following it would leave the node's address for wherever it points.
    return Own(req, http::status::bad_gateway,
               "the node answered " + std::to_string(reply->status) +
                   " (a redirect); give kavoctl the address it redirects to",
               "unreachable");
  }
  if ((reply->status == 401 || reply->status == 403) && !NodeEnvelope(reply->body)) {
    // The node asks for no credentials, and refuses a signature in its own
    // envelope: this is a front door refusing ours.
    return Own(req, http::status::bad_gateway,
               "the front door refused the credentials (" + std::to_string(reply->status) + ")",
               "unreachable");
  }
  if (reply->status < 100 || reply->status > 999) {
    return Own(req, http::status::bad_gateway, "the node answered an unknown status",
               "unreachable");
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

// What the sessions share: the forwarding pool and the counts that bound
// them.
struct Shared {
  Shared(const PageHandler& h, asio::thread_pool& pool) : handler(h), forwarding(pool) {}
  const PageHandler& handler;
  asio::thread_pool& forwarding;
  std::atomic<int> connections{0};
  std::atomic<int> forwards{0};  // queued or running on the pool
};

// Forwards wait for the node (up to the client's timeout) on the pool;
// beyond this many at once the page is told to come back later instead of
// queueing without end.
constexpr int kForwardThreads = 16;
constexpr int kMaxForwards = 64;

// One browser connection: read a request, answer it, repeat while the
// browser keeps the connection. Owned by its pending operation.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> shared)
      : stream_(std::move(socket)), shared_(std::move(shared)) {
    shared_->connections.fetch_add(1);
  }
  ~Session() { shared_->connections.fetch_sub(1); }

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
    request_ = parser_->release();
    const std::string_view target = request_.target();
    if (!Guarded(target)) return write(shared_->handler.Handle(request_));
    if (shared_->forwards.fetch_add(1) >= kMaxForwards) {
      shared_->forwards.fetch_sub(1);
      return write(Own(request_, http::status::service_unavailable,
                       "too many requests waiting for the node; try again shortly"));
    }
    // Nothing reads the connection meanwhile, so the idle timer must not
    // end the wait for the node.
    stream_.expires_never();
    asio::post(shared_->forwarding, [self = shared_from_this()] {
      Response res = self->shared_->handler.Handle(self->request_);
      self->shared_->forwards.fetch_sub(1);
      asio::post(self->stream_.get_executor(),
                 [self, res = std::move(res)]() mutable { self->write(std::move(res)); });
    });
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
  // Shared so that a session the stopped io_context still holds may end
  // after Serve has returned.
  std::shared_ptr<Shared> shared_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Request request_;
  Response response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor acceptor, std::shared_ptr<Shared> shared)
      : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(ioc), shared_(std::move(shared)) {}

  void Accept() {
    acceptor_.async_accept(asio::make_strand(ioc_),
                           [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
                             if (ec == asio::error::operation_aborted) return;
                             if (ec) return self->RetrySoon();
                             if (self->shared_->connections.load() >= kMaxConnections) {
                               // Closed unread: every connection holds buffers.
                               beast::error_code ignored;
                               s.close(ignored);
                             } else {
                               std::make_shared<Session>(std::move(s), self->shared_)->Start();
                             }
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
  std::shared_ptr<Shared> shared_;
};

}  // namespace

int Serve(std::string_view listen, Forward forward, ListKeys keys, std::ostream& out,
          std::ostream& err, ServeOptions options) {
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
    Guard guard{.acceptedHosts = AcceptedHosts(*address, port),
                .everyInterface = EveryInterface(*address),
                .port = port,
                .anyHost = options.anyHost,
                .token = NewToken()};
    const std::string token = guard.token;
    PageHandler handler(std::move(forward), std::move(keys), std::move(guard));
    asio::thread_pool forwarding(kForwardThreads);
    auto shared = std::make_shared<Shared>(handler, forwarding);
    auto listener = std::make_shared<Listener>(ioc, std::move(acceptor), shared);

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
    if (options.anyHost) {
      err << "kavoctl ui: --any-host: every name that reaches this address is accepted; "
             "the token in the URL still guards the node\n";
    }
    out << "kavoctl ui: open http://" << shown << ":" << port << "/?token=" << token
        << " in a browser (Ctrl-C stops)" << std::endl;

    std::vector<std::thread> threads;
    for (int i = 1; i < kThreads; ++i) threads.emplace_back([&] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    // A forward still waiting for the node ends within the client's timeout.
    forwarding.stop();
    forwarding.join();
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
