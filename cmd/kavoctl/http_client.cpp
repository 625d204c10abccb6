/*
 * Sends one HTTP request to a node and turns the answer, or the first failure, into a Result.
 * ParseNodeUrl prepares the host, port, path prefix and masked text that all later steps rely on.
 * Send builds the complete request, sets up TLS only for an https URL, and hands both to an
 * Exchange that lives for that one call. There each callback either starts the next step or
 * records a failure and starts nothing, so the event loop runs dry and Run returns the outcome.
 * The whole exchange runs on the caller's thread.
 */
#include "cmd/kavoctl/http_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <charconv>
#include <exception>
#include <system_error>

#include "platform/base/ascii.h"
#include "platform/files/files.h"

namespace kavo::ctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;

namespace {

// 64 shifted left by 20 is 67,108,864 bytes. Beast's own default limit for a response body is
// lower, so it has to be raised explicitly.
constexpr std::size_t kMaxAnswer = 64u << 20;  // far above any answer of the node

// The node's way of naming a system error ("connection refused"); library
// errors keep their own text with a lower-case start.
std::string Cause(const boost::system::error_code& ec) {
  // A timeout has two sources: the stream's own timer and the system giving up on a connect. Both
  // must be tested before the categories below, as the second is a system error too and would get
  // the system's wording.
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ErrnoText(ec.value());
  }
  std::string text = ec.message();
  // The cast to unsigned char is needed because tolower is undefined for negative values. Resolver
  // and TLS errors come this way, so "Host not found" becomes "host not found".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string BasicAuth(const Credentials& c) {
  const std::string plain = c.user + ":" + c.password;
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL,
  // hence the extra byte. For "a:b" the buffer is 4 * 1 + 1 = 5 bytes, the call returns 4, and the
  // resize below cuts the NUL to leave "YTpi".
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// Only parses the text and never looks a name up. IPv6 addresses are expected without brackets, as
// NodeUrl keeps them.
bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The request as it goes on the wire. The headers that frame the message or
// say who asks are the client's own, whatever `headers` holds.
http::request<http::string_body> BuildRequest(const NodeUrl& url, const ClientOptions& options,
                                              std::string_view method, std::string_view target,
                                              const Headers& headers, std::string_view body) {
  http::request<http::string_body> req;
  req.method_string(std::string(method));
  // The prefix has lost its trailing "/", so "/api" and "/x" join as "/api/x" without a double
  // slash.
  req.target(url.prefix + std::string(target));
  req.version(11);
  bool typed = false;
  for (const auto& [name, value] : headers) {
    // Overwriting these later would not be enough: Authorization is set only when there are
    // credentials, and a request without a body gets no length of its own. A caller's
    // Content-Length would then announce bytes that never come.
    if (EqualsIgnoringAsciiCase(name, "host") || EqualsIgnoringAsciiCase(name, "authorization") ||
        EqualsIgnoringAsciiCase(name, "connection") ||
        EqualsIgnoringAsciiCase(name, "content-length") ||
        EqualsIgnoringAsciiCase(name, "transfer-encoding"))
      continue;
    typed = typed || EqualsIgnoringAsciiCase(name, "content-type");
    // insert keeps repeated names as separate headers, where set would leave just the last one.
    req.insert(name, value);
  }
  req.set(http::field::host, url.HostHeader());
  if (req.find(http::field::user_agent) == req.end()) req.set(http::field::user_agent, "kavoctl");
  req.set(http::field::connection, "close");
  // User info in the URL wins over the global credentials; the two are never mixed.
  const auto& credentials = url.userInfo ? url.userInfo : options.credentials;
  if (credentials) req.set(http::field::authorization, BasicAuth(*credentials));
  // A POST without a body also comes through here, so that it carries Content-Length: 0 and the
  // server need not guess whether a body follows. prepare_payload must come after the body is set,
  // since it derives the length from it.
  if (!body.empty() || method == "POST") {
    if (!typed) req.set(http::field::content_type, "application/json");
    req.body() = std::string(body);
    req.prepare_payload();
  }
  return req;
}

// Whom a TLS exchange trusts: the CA file, the system's store, or (with
// --insecure) anyone.
Status Trust(ssl::context& tls, const ClientOptions& options) {
  if (options.insecure) {
    tls.set_verify_mode(ssl::verify_none);
    return {};
  }
  // Makes the handshake itself fail on a certificate that doesn't verify. Which name the
  // certificate must carry is set per connection, in ExpectPeer.
  tls.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (options.caFile.empty()) {
    tls.set_default_verify_paths(ec);
    return {};
  }
  tls.load_verify_file(options.caFile, ec);
  if (ec) {
    // An unusable CA file is reported as invalid input and not as an I/O failure, and before any
    // connection is made.
    return Fail(ErrorKind::kInvalidInput,
                "cannot use the CA file " + options.caFile + ": " + Cause(ec));
  }
  return {};
}

// One request on a connection of its own: resolve, connect, the TLS
// handshake when there is one, write, read. Every step checks its error
// first; the first failure ends the exchange. The stream's timer covers
// each step after the resolve.
class Exchange {
 public:
  // `tls`, null for plain HTTP, must outlive the exchange.
  Exchange(const NodeUrl& url, const ClientOptions& options, ssl::context* tls,
           http::request<http::string_body> req)
      : url_(url), options_(options), resolver_(ioc_), req_(std::move(req)) {
    parser_.body_limit(kMaxAnswer);
    if (tls != nullptr) {
      secure_.emplace(ioc_, *tls);
      // Must be done before the handshake, because the name sent to the server and the name
      // checked in its certificate both take effect there.
      ExpectPeer(secure_->native_handle());
    } else {
      plain_.emplace(ioc_);
    }
    // Sets a single deadline that no later step renews. With a timeout of 10 seconds, a connect
    // that ends after 4 leaves 6 for the handshake, the write and the read together. Tcp() needs
    // one of the streams to exist, so this comes after both branches.
    Tcp().expires_after(options_.timeout);
  }

  // Good for one call per object: the event loop stops when its work is done, and the parser holds
  // a single answer.
  Result<HttpReply> Run() {
    resolver_.async_resolve(
        url_.host, std::to_string(url_.port),
        [this](beast::error_code ec, const asio::ip::tcp::resolver::results_type& results) {
          OnResolved(ec, results);
        });
    // Blocks until no callback is left to run. All callbacks run inside this call on one thread,
    // so the members need no lock.
    ioc_.run();
    // Must come before the parser is read, as a failed exchange may have left it with half an
    // answer or none.
    if (failure_) return Fail(*failure_);
    auto& res = parser_.get();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& field : res)
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = std::move(res.body());
    return reply;
  }

 private:
  // The constructor fills exactly one of the two streams, and that choice holds for the object's
  // life.
  beast::tcp_stream& Tcp() { return secure_ ? beast::get_lowest_layer(*secure_) : *plain_; }

  // The name or address in the URL is what the certificate must carry.
  void ExpectPeer(SSL* handle) {
    // An address is matched against the addresses in the certificate and a name against its names.
    // The server name extension is sent only for names, since TLS doesn't allow addresses in it.
    if (IsIpAddress(url_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(handle, url_.host.c_str());
      SSL_set1_host(handle, url_.host.c_str());
    }
  }

  void OnResolved(beast::error_code ec, const asio::ip::tcp::resolver::results_type& results) {
    if (ec) return Unreachable(Cause(ec));
    // A name may resolve to several addresses; they are tried in turn until one connects.
    Tcp().async_connect(
        results, [this](beast::error_code ec, const asio::ip::tcp::endpoint&) { OnConnected(ec); });
  }

  void OnConnected(beast::error_code ec) {
    if (ec) return Unreachable(Cause(ec));
    if (!secure_) return Write(*plain_);
    secure_->async_handshake(ssl::stream_base::client,
                             [this](beast::error_code ec) { OnHandshake(ec); });
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) {
      // The verification result tells a refused certificate from other handshake failures, such as
      // a timeout. With insecure set, a bad result is expected and can't be the cause, so the
      // plain error is reported instead.
      const long verdict = SSL_get_verify_result(secure_->native_handle());
      if (!options_.insecure && verdict != X509_V_OK) return Untrusted(verdict);
      return Unreachable("TLS handshake: " + Cause(ec));
    }
    Write(*secure_);
  }

  // A template because the plain and the TLS stream are different types. The request, buffer and
  // parser are members because the asynchronous calls keep references to them until their
  // callbacks run.
  template <class Stream>
  void Write(Stream& stream) {
    http::async_write(stream, req_, [this, &stream](beast::error_code ec, std::size_t) {
      if (ec) return Unreachable(Cause(ec));
      http::async_read(stream, buffer_, parser_,
                       [this](beast::error_code ec, std::size_t) { OnRead(ec); });
    });
  }

  void OnRead(beast::error_code ec) {
    // A server that stays silent counts as unreachable. Other read errors, such as a connection
    // closed halfway or a body over the limit, count as a bad answer.
    if (ec == beast::error::timeout) return Unreachable(Cause(ec));
    if (ec) failure_ = Error{ErrorKind::kIo, "bad answer from " + url_.shown + ": " + Cause(ec)};
  }

  void Unreachable(const std::string& cause) {
    failure_ = Error{ErrorKind::kIo, "cannot reach " + url_.shown + ": " + cause};
  }
  void Untrusted(long verdict) {
    failure_ = Error{ErrorKind::kIo,
                     "the certificate of " + url_.shown +
                         " does not verify: " + X509_verify_cert_error_string(verdict) +
                         " (--cacert FILE names the authority to trust; --insecure skips the "
                         "check)"};
  }

  // Both references point into the HttpClient whose Send is running, so they outlive the exchange.
  const NodeUrl& url_;
  const ClientOptions& options_;
  // Declared before the resolver and the streams, which are built on it and must be destroyed
  // before it.
  asio::io_context ioc_;
  asio::ip::tcp::resolver resolver_;
  std::optional<beast::tcp_stream> plain_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  std::optional<Error> failure_;  // the first step that failed
};

}  // namespace

Result<Credentials> ParseCredentials(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return Fail(ErrorKind::kInvalidInput, "expected NAME:PASSWORD");
  // Later colons belong to the password: "a:b:c" gives user "a" and password "b:c". An empty
  // password, as in "a:", is accepted.
  return Credentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string MaskPassword(std::string_view text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const std::size_t start = scheme + 3;
  // The user info ends at the last "@" before the path.
  const std::size_t end = text.find_first_of("/?#", start);
  const std::size_t at = text.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  const std::size_t colon = text.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "***" + std::string(text.substr(at));
}

std::string NodeUrl::HostHeader() const {
  // A colon in the host can only mean an IPv6 address, which needs its brackets back so that the
  // port can be told from it.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
  return h;
}

Result<NodeUrl> ParseNodeUrl(std::string_view text) {
  // Done first, so that every refusal below can quote the input without its password, even when it
  // doesn't parse.
  const std::string masked = MaskPassword(text);
  auto bad = [&](std::string_view why) {
    return Fail(ErrorKind::kInvalidInput, "invalid URL \"" + masked + "\": " + std::string(why));
  };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return bad("expected http://HOST[:PORT] or https://[USER:PASSWORD@]HOST[:PORT]");
  NodeUrl url;
  if (parsed->scheme() == "https") {
    url.tls = true;
    url.port = 443;
  } else if (parsed->scheme() != "http") {
    return bad("only http:// (the node) and https:// (its front door) are spoken");
  }
  if (parsed->encoded_host().empty()) return bad("no host");
  if (parsed->has_query() || parsed->has_fragment()) return bad("no query or fragment allowed");
  if (parsed->has_userinfo()) {
    if (!url.tls) return bad("credentials only travel over https://");
    // user() and password() decode percent escapes, so "p%40q" in the URL is sent as the password
    // "p@q".
    url.userInfo = Credentials{parsed->user(), parsed->password()};
    if (url.userInfo->user.empty()) return bad("a user name before the \"@\"");
  }
  url.host = std::string(parsed->host_address());
  if (parsed->has_port()) {
    std::string_view port = parsed->port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return bad("port out of range");
    url.port = static_cast<uint16_t>(value);
  }
  // Kept percent-encoded because it goes on the wire as it is. A lone "/" shrinks to the empty
  // prefix.
  url.prefix = std::string(parsed->encoded_path());
  while (!url.prefix.empty() && url.prefix.back() == '/') url.prefix.pop_back();
  url.shown = masked;
  while (!url.shown.empty() && url.shown.back() == '/') url.shown.pop_back();
  return url;
}

// Only the host is carried over; the prefix, the credentials and TLS are left behind.
std::string SameHostUrl(const NodeUrl& url, uint16_t port) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(port);
}

std::string HttpReply::Header(std::string_view name) const {
  // For a header that occurs more than once, the later values can only be had from the headers
  // list.
  for (const auto& [k, v] : headers)
    if (EqualsIgnoringAsciiCase(k, name)) return v;
  return "";
}

HttpClient::HttpClient(NodeUrl url, ClientOptions options)
    : url_(std::move(url)), options_(std::move(options)) {}

Result<HttpReply> HttpClient::Send(std::string_view method, std::string_view target,
                                   const Headers& headers, std::string_view body) const {
  // The libraries can throw while the request, the TLS context or the exchange is set up; the
  // catch turns that into an ordinary failure for the caller.
  try {
    http::request<http::string_body> req =
        BuildRequest(url_, options_, method, target, headers, body);
    // Declared before the exchange, which holds a pointer to it, so that it is destroyed after it.
    std::optional<ssl::context> tls;
    if (url_.tls) {
      tls.emplace(ssl::context::tls_client);
      if (auto trusted = Trust(*tls, options_); !trusted) return Fail(trusted.error());
    }
    Exchange exchange(url_, options_, tls ? &*tls : nullptr, std::move(req));
    return exchange.Run();
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kIo, "cannot reach " + url_.shown + ": " + e.what());
  }
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the cast, bytes above 127 could be negative and give a bad index into kHex. The two
    // bytes of é, C3 and A9, come out as "%C3%A9", and a "/" becomes "%2F", so it can't split a
    // path segment.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace kavo::ctl
