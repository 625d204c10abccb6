// The etcd client's streamed calls: watches and lease keep-alives.
#include "cluster/etcd_client.h"

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "cluster/etcd_gateway.h"

namespace kavo::cluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
using namespace gateway;

namespace {

// How long a read that found bytes waiting may wait for the rest of the
// message they begin.
constexpr std::chrono::milliseconds kRestOfMessage{1000};

// Reads newline-separated JSON messages from a streamed (chunked) answer.
class StreamReader {
 public:
  StreamReader(std::unique_ptr<asio::io_context> io, std::unique_ptr<Wire> wire, std::string url)
      : io_(std::move(io)), wire_(std::move(wire)), url_(std::move(url)) {
    parser_.body_limit(boost::none);
  }

  // Sends the request (with `token`, unless empty) and reads the answer's head.
  Result<bool> Start(const std::string& path, const std::string& host, const std::string& body,
                     const std::string& token, std::chrono::milliseconds timeout) {
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, path, 11};
    request.set(bhttp::field::host, host);
    request.set(bhttp::field::content_type, "application/json");
    if (!token.empty()) request.set(bhttp::field::authorization, token);
    request.body() = body;
    request.prepare_payload();
    wire_->Tcp().expires_after(timeout);
    boost::system::error_code result;
    wire_->Visit([&](auto& stream) {
      bhttp::async_write(stream, request, [&](boost::system::error_code ec, size_t) {
        if (ec) {
          result = ec;
          return;
        }
        bhttp::async_read_header(stream, buffer_, parser_,
                                 [&result](boost::system::error_code e, size_t) { result = e; });
      });
    });
    io_->restart();
    io_->run();
    if (result) return Fail(Unavailable(fmt::format("{}: {}", url_, result.message())));
    if (parser_.get().result_int() != 200) {
      return Fail(Unavailable(fmt::format("{}: status {}", url_, parser_.get().result_int())));
    }
    // From here each read has the wait its caller gives.
    wire_->Tcp().expires_never();
    return true;
  }

  // The next complete message, waiting at most `wait`; nullopt when none came.
  // A zero wait still takes what the socket already holds, without waiting.
  Result<std::optional<std::string>> NextLine(std::chrono::milliseconds wait) {
    if (auto line = takeLine()) return line;
    if (wait.count() <= 0) {
      boost::system::error_code ec;
      // Over TLS the bytes may be a record still short of its end; the
      // bounded wait below covers that as it covers a message begun.
      if (wire_->Tcp().socket().available(ec) == 0 || ec) return std::nullopt;
      // Bytes are here: the read takes them at once, and the rest of a
      // message begun is on its way.
      wait = kRestOfMessage;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (parser_.is_done()) return Fail(Unavailable(fmt::format("{}: fluxo encerrado", url_)));
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
      boost::system::error_code result;
      bool finished = false;
      wire_->Visit([&](auto& stream) {
        bhttp::async_read_some(stream, buffer_, parser_, [&](boost::system::error_code e, size_t) {
          result = e;
          finished = true;
        });
      });
      io_->restart();
      io_->run_for(left);
      if (!finished) {
        // No byte within the wait: cancel the read and let its handler run,
        // so the stream stays usable for the next call.
        wire_->Tcp().cancel();
        io_->restart();
        io_->run();
        if (auto line = takeLine()) return line;
        return std::nullopt;
      }
      if (result) return Fail(Unavailable(fmt::format("{}: {}", url_, result.message())));
      if (parser_.get().body().size() > kMaxAnswerBytes) {
        return Fail(Unavailable(fmt::format("{}: mensagem grande demais", url_)));
      }
      if (auto line = takeLine()) return line;
    }
  }

 private:
  std::optional<std::string> takeLine() {
    std::string& body = parser_.get().body();
    const size_t nl = body.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = body.substr(0, nl);
    body.erase(0, nl + 1);
    return line;
  }

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<Wire> wire_;
  std::string url_;
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::string_body> parser_;
};

class GatewayWatch final : public Watch {
 public:
  explicit GatewayWatch(std::unique_ptr<StreamReader> reader) : reader_(std::move(reader)) {}

  Result<WatchBatch> Next(std::chrono::milliseconds wait) override {
    auto line = reader_->NextLine(wait);
    if (!line) return Fail(line.error());
    WatchBatch batch;
    if (!*line) return batch;
    auto message = ParseObject(**line);
    if (!message) return Fail(message.error());
    const json::object& result = Object(*message, "result");
    if (message->contains("error")) {
      return Fail(Unavailable(ErrorMessage(**line)));
    }
    batch.headerRevision = Int(Object(result, "header"), "revision");
    batch.compactRevision = Int(result, "compact_revision");
    batch.canceled = Bool(result, "canceled");
    for (const json::value& event : Array(result, "events")) {
      if (!event.is_object()) continue;
      const json::object& e = event.as_object();
      // PUT is the default of the event type, so the gateway leaves it out.
      if (const json::value* type = e.if_contains("type");
          type != nullptr && type->is_string() && type->as_string() != "PUT") {
        continue;
      }
      batch.puts.push_back(ToKeyValue(Object(e, "kv")));
    }
    return batch;
  }

 private:
  std::unique_ptr<StreamReader> reader_;
};

// Opens a streamed call to one member: connected, `body` posted to `path`
// and the answer's head read, each step within `timeout`.
Result<std::unique_ptr<StreamReader>> OpenStream(const Endpoint& endpoint, TlsContext* tls,
                                                 const std::string& path, const std::string& body,
                                                 const std::string& token,
                                                 std::chrono::milliseconds timeout) {
  auto io = std::make_unique<asio::io_context>();
  auto wire = std::make_unique<Wire>(*io, tls != nullptr ? &tls->context : nullptr);
  wire->Tcp().expires_after(timeout);
  if (auto connected = Connect(*io, *wire, endpoint, timeout); !connected) {
    return Fail(connected.error());
  }
  auto reader = std::make_unique<StreamReader>(std::move(io), std::move(wire), endpoint.url);
  auto started =
      reader->Start(path, fmt::format("{}:{}", endpoint.host, endpoint.port), body, token, timeout);
  if (!started) return Fail(started.error());
  return reader;
}

}  // namespace

kavo::Status EtcdClient::LeaseKeepAlive(int64_t lease) {
  // The gateway streams keep-alive answers; one request, one answer, then
  // the connection is dropped.
  json::object body;
  body["ID"] = std::to_string(lease);
  const std::string text = json::serialize(body);
  // A streamed call renews no token: the unary calls around it do.
  auto token = authToken();
  if (!token) return Fail(token.error());
  const size_t n = options_.endpoints.size();
  Error last = Unavailable("nenhum membro configurado");
  for (size_t i = 0; i < n; ++i) {
    const size_t member = (preferred_.load(std::memory_order_relaxed) + i) % n;
    const Endpoint& endpoint = options_.endpoints[member];
    auto tls = tlsFor(endpoint);
    if (!tls) {
      last = tls.error();
      continue;
    }
    auto reader =
        OpenStream(endpoint, *tls, "/v3/lease/keepalive", text, *token, options_.requestTimeout);
    if (!reader) {
      last = reader.error();
      continue;
    }
    auto line = (*reader)->NextLine(options_.requestTimeout);
    if (!line || !*line) {
      last = line ? Unavailable(fmt::format("{}: sem resposta", endpoint.url)) : line.error();
      continue;
    }
    auto message = ParseObject(**line);
    if (!message) {
      last = message.error();
      continue;
    }
    if (Int(Object(*message, "result"), "TTL") <= 0) {
      return Fail(ErrorKind::kNotFound, "lease expirado");
    }
    return {};
  }
  return Fail(last);
}

Result<std::unique_ptr<Watch>> EtcdClient::OpenWatch(const std::string& key,
                                                     const std::string& rangeEnd,
                                                     int64_t startRevision) {
  json::object create;
  create["key"] = Base64Encode(key);
  if (!rangeEnd.empty()) create["range_end"] = Base64Encode(rangeEnd);
  if (startRevision > 0) create["start_revision"] = std::to_string(startRevision);
  json::object body;
  body["create_request"] = std::move(create);
  const std::string text = json::serialize(body);
  // A streamed call renews no token: the unary calls around it do.
  auto token = authToken();
  if (!token) return Fail(token.error());
  const size_t n = options_.endpoints.size();
  const size_t first = preferred_.load(std::memory_order_relaxed);
  Error last = Unavailable("nenhum membro configurado");
  for (size_t i = 0; i < n; ++i) {
    const size_t member = (first + i) % n;
    const Endpoint& endpoint = options_.endpoints[member];
    auto tls = tlsFor(endpoint);
    if (!tls) {
      last = tls.error();
      continue;
    }
    auto reader = OpenStream(endpoint, *tls, "/v3/watch", text, *token, options_.requestTimeout);
    if (!reader) {
      last = reader.error();
      continue;
    }
    return std::unique_ptr<Watch>(std::make_unique<GatewayWatch>(std::move(*reader)));
  }
  return Fail(last);
}

}  // namespace kavo::cluster
