#include "cmd/kavoctl/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <charconv>
#include <exception>
#include <optional>
#include <system_error>

#include "platform/files.h"

namespace kavo::ctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The node's way of naming a system error ("connection refused"); library
// errors keep their own text with a lower-case start.
std::string Cause(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return ErrnoText(ec.value());
  }
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Result<NodeUrl> ParseNodeUrl(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail(ErrorKind::kInvalidInput,
                "invalid URL \"" + std::string(text) + "\": " + std::string(why));
  };
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return bad("expected http://HOST[:PORT]");
  if (parsed->scheme() != "http") return bad("only http:// is served by the node");
  if (parsed->encoded_host().empty()) return bad("no host");
  NodeUrl url;
  url.text = std::string(text);
  while (!url.text.empty() && url.text.back() == '/') url.text.pop_back();
  url.host = std::string(parsed->encoded_host_address());
  if (parsed->has_port()) {
    std::string_view port = parsed->port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return bad("port out of range");
    url.port = static_cast<uint16_t>(value);
  }
  url.prefix = std::string(parsed->encoded_path());
  while (!url.prefix.empty() && url.prefix.back() == '/') url.prefix.pop_back();
  if (parsed->has_query() || parsed->has_fragment()) return bad("no query or fragment allowed");
  return url;
}

std::string SameHostUrl(const NodeUrl& url, uint16_t port) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(port);
}

Result<HttpReply> Send(const NodeUrl& url, std::string_view method, std::string_view target,
                       std::string_view body, std::chrono::milliseconds timeout) {
  try {
    asio::io_context ioc;
    asio::ip::tcp::resolver resolver(ioc);
    beast::tcp_stream stream(ioc);
    http::request<http::string_body> req;
    req.method_string(std::string(method));
    req.target(url.prefix + std::string(target));
    req.version(11);
    req.set(http::field::host, url.host);
    req.set(http::field::user_agent, "kavoctl");
    req.set(http::field::connection, "close");
    if (!body.empty() || method == "POST") {
      req.set(http::field::content_type, "application/json");
      req.body() = std::string(body);
      req.prepare_payload();
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);  // far above any answer of the node

    // Each step checks its error first; the first failure ends the chain.
    std::optional<std::string> unreachable;
    std::optional<std::string> badAnswer;
    stream.expires_after(timeout);
    resolver.async_resolve(
        url.host, std::to_string(url.port),
        [&](beast::error_code ec, asio::ip::tcp::resolver::results_type results) {
          if (ec) {
            unreachable = Cause(ec);
            return;
          }
          stream.async_connect(results, [&](beast::error_code ec, const asio::ip::tcp::endpoint&) {
            if (ec) {
              unreachable = Cause(ec);
              return;
            }
            http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
              if (ec) {
                unreachable = Cause(ec);
                return;
              }
              http::async_read(stream, buffer, parser, [&](beast::error_code ec, std::size_t) {
                if (ec == beast::error::timeout) {
                  unreachable = Cause(ec);
                } else if (ec) {
                  badAnswer = Cause(ec);
                }
              });
            });
          });
        });
    ioc.run();
    if (unreachable) return Fail(ErrorKind::kIo, "cannot reach " + url.text + ": " + *unreachable);
    if (badAnswer) return Fail(ErrorKind::kIo, "bad answer from " + url.text + ": " + *badAnswer);
    auto& res = parser.get();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    reply.contentType = std::string(res[http::field::content_type]);
    reply.body = std::move(res.body());
    return reply;
  } catch (const std::exception& e) {
    return Fail(ErrorKind::kIo, "cannot reach " + url.text + ": " + e.what());
  }
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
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
