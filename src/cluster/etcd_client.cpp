#include "cluster/etcd_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "cluster/etcd_gateway.h"

namespace kavo::cluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace gateway {

// Idle connections kept for reuse, over all members.
constexpr size_t kMaxIdle = 32;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

Error Unavailable(std::string_view cause) {
  return Error{ErrorKind::kIo, fmt::format("etcd indisponível: {}", cause)};
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535 || (text.size() > 1 && text[0] == '0')) {
    return Fail(ErrorKind::kInvalidInput, "porta inválida");
  }
  return static_cast<uint16_t>(value);
}

Result<Endpoint> ParseEndpoint(std::string_view url) {
  const auto bad = [url](std::string_view why) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("URL de etcd inválida \"{}\": {}", url, why));
  };
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return bad("use http://HOST:PORT");
  std::string_view rest = url.substr(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) return bad("use http://HOST:PORT");
  Endpoint endpoint;
  endpoint.url = std::string(url);
  std::string_view portText;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return bad("falta a porta");
    }
    endpoint.host = std::string(rest.substr(1, close - 1));
    portText = rest.substr(close + 2);
  } else {
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad("falta a porta");
    endpoint.host = std::string(rest.substr(0, colon));
    portText = rest.substr(colon + 1);
    if (endpoint.host.find(':') != std::string::npos) return bad("IPv6 vai entre colchetes");
  }
  if (endpoint.host.empty()) return bad("falta o host");
  auto port = ParsePort(portText);
  if (!port) return bad("porta inválida");
  endpoint.port = *port;
  return endpoint;
}

// A 64-bit number as the gateway writes it: a decimal string, or a plain
// number; absent is 0.
int64_t Int(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_string()) {
    const json::string& s = v->as_string();
    int64_t out = 0;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
  }
  return 0;
}

uint64_t Uint(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) return static_cast<uint64_t>(v->as_int64());
  if (v->is_string()) {
    const json::string& s = v->as_string();
    uint64_t out = 0;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
  }
  return 0;
}

std::string Bytes(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (v == nullptr || !v->is_string()) return {};
  return Base64Decode(v->as_string()).value_or(std::string());
}

bool Bool(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

const json::object& Object(const json::object& object, std::string_view name) {
  static const json::object kEmpty;
  const json::value* v = object.if_contains(name);
  return v != nullptr && v->is_object() ? v->as_object() : kEmpty;
}

const json::array& Array(const json::object& object, std::string_view name) {
  static const json::array kEmpty;
  const json::value* v = object.if_contains(name);
  return v != nullptr && v->is_array() ? v->as_array() : kEmpty;
}

Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return Fail(Unavailable("resposta ilegível"));
  return std::move(value.as_object());
}

KeyValue ToKeyValue(const json::object& kv) {
  return KeyValue{.key = Bytes(kv, "key"),
                  .value = Bytes(kv, "value"),
                  .createRevision = Int(kv, "create_revision"),
                  .modRevision = Int(kv, "mod_revision"),
                  .version = Int(kv, "version"),
                  .lease = Int(kv, "lease")};
}

RangeResult ToRangeResult(const json::object& answer) {
  RangeResult result;
  result.revision = Int(Object(answer, "header"), "revision");
  for (const json::value& kv : Array(answer, "kvs")) {
    if (kv.is_object()) result.kvs.push_back(ToKeyValue(kv.as_object()));
  }
  result.count = Int(answer, "count");
  result.more = Bool(answer, "more");
  return result;
}

json::object RangeJson(const RangeRequest& r) {
  json::object o;
  o["key"] = Base64Encode(r.key);
  if (!r.rangeEnd.empty()) o["range_end"] = Base64Encode(r.rangeEnd);
  if (r.limit > 0) o["limit"] = std::to_string(r.limit);
  if (r.revision > 0) o["revision"] = std::to_string(r.revision);
  if (r.minModRevision > 0) o["min_mod_revision"] = std::to_string(r.minModRevision);
  if (r.maxModRevision > 0) o["max_mod_revision"] = std::to_string(r.maxModRevision);
  if (r.keysOnly) o["keys_only"] = true;
  if (r.countOnly) o["count_only"] = true;
  if (r.serializable) o["serializable"] = true;
  switch (r.sort) {
    case RangeRequest::Sort::kNone:
      break;
    case RangeRequest::Sort::kKeyAscending:
      o["sort_order"] = "ASCEND";
      o["sort_target"] = "KEY";
      break;
    case RangeRequest::Sort::kModAscending:
      o["sort_order"] = "ASCEND";
      o["sort_target"] = "MOD";
      break;
    case RangeRequest::Sort::kModDescending:
      o["sort_order"] = "DESCEND";
      o["sort_target"] = "MOD";
      break;
  }
  return o;
}

json::object PutJson(const PutOp& put) {
  json::object o;
  o["key"] = Base64Encode(put.key);
  o["value"] = Base64Encode(put.value);
  if (put.lease != 0) o["lease"] = std::to_string(put.lease);
  return o;
}

json::array CompareJson(const std::vector<Compare>& compares) {
  json::array compare;
  for (const Compare& c : compares) {
    json::object o;
    o["key"] = Base64Encode(c.key);
    o["result"] = c.op == Compare::Op::kEqual     ? "EQUAL"
                  : c.op == Compare::Op::kGreater ? "GREATER"
                                                  : "LESS";
    if (c.target == Compare::Target::kCreate) {
      o["target"] = "CREATE";
      o["create_revision"] = std::to_string(c.revision);
    } else {
      o["target"] = "MOD";
      o["mod_revision"] = std::to_string(c.revision);
    }
    compare.push_back(std::move(o));
  }
  return compare;
}

// The message of an error answer ({"error":"etcdserver: no leader","code":14}).
std::string ErrorMessage(std::string_view body) {
  auto parsed = ParseObject(body);
  if (parsed) {
    for (std::string_view name : {"error", "message"}) {
      if (const json::value* v = parsed->if_contains(name); v != nullptr && v->is_string()) {
        return std::string(v->as_string());
      }
    }
  }
  return "resposta de erro";
}

}  // namespace gateway

using namespace gateway;

Result<std::vector<Endpoint>> ParseEndpoints(std::string_view urls) {
  std::vector<Endpoint> out;
  size_t start = 0;
  while (start <= urls.size()) {
    size_t comma = urls.find(',', start);
    if (comma == std::string_view::npos) comma = urls.size();
    auto endpoint = ParseEndpoint(urls.substr(start, comma - start));
    if (!endpoint) return Fail(endpoint.error());
    if (std::find(out.begin(), out.end(), *endpoint) == out.end()) out.push_back(*endpoint);
    start = comma + 1;
  }
  return out;
}

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    end.pop_back();
  }
  // Every key: etcd reads "\0" as the end of the whole key space.
  return std::string(1, '\0');
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t n = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      uint32_t digit = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        const size_t at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        digit = static_cast<uint32_t>(at);
      }
      n = (n << 6) | digit;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// One HTTP/1.1 connection to one member, reused while the member keeps it
// open. Its own io_context runs each operation to its end or its deadline.
struct EtcdClient::Connection {
  explicit Connection(size_t m) : member(m), stream(io) {}
  size_t member;
  asio::io_context io;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
};

EtcdClient::EtcdClient(Options options) : options_(std::move(options)) {}
EtcdClient::~EtcdClient() = default;

std::unique_ptr<EtcdClient::Connection> EtcdClient::takeIdle(size_t member) {
  MutexLock lock(poolMu_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->member == member) {
      std::unique_ptr<Connection> c = std::move(*it);
      idle_.erase(it);
      return c;
    }
  }
  return nullptr;
}

void EtcdClient::giveBack(std::unique_ptr<Connection> connection) {
  MutexLock lock(poolMu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

namespace gateway {

// Connects `stream` to `endpoint` before its deadline.
boost::system::error_code Connect(asio::io_context& io, beast::tcp_stream& stream,
                                  const Endpoint& endpoint) {
  boost::system::error_code result = asio::error::timed_out;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // Literal addresses need no lookup; a name is looked up once per connection.
  const asio::ip::address address = asio::ip::make_address(endpoint.host, ec);
  if (!ec) {
    stream.async_connect(tcp::endpoint(address, endpoint.port),
                         [&result](boost::system::error_code e) { result = e; });
  } else {
    resolver.async_resolve(
        endpoint.host, std::to_string(endpoint.port),
        [&](boost::system::error_code e, const tcp::resolver::results_type& results) {
          if (e) {
            result = e;
            return;
          }
          stream.async_connect(results, [&result](boost::system::error_code e2,
                                                  const tcp::endpoint&) { result = e2; });
        });
  }
  io.restart();
  io.run();
  return result;
}

}  // namespace gateway

Result<std::string> EtcdClient::callOne(size_t member, std::string_view path,
                                        const std::string& body) {
  const Endpoint& endpoint = options_.endpoints[member];
  // A pooled connection the member has closed fails at once; it is then
  // retried once on a fresh one, which cannot have sent anything twice
  // since the member closed before reading it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Connection> c = attempt == 0 ? takeIdle(member) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      c = std::make_unique<Connection>(member);
      c->stream.expires_after(options_.requestTimeout);
      if (auto ec = Connect(c->io, c->stream, endpoint); ec) {
        return Fail(Unavailable(fmt::format("{}: {}", endpoint.url, ec.message())));
      }
    }
    c->stream.expires_after(options_.requestTimeout);
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, path, 11};
    request.set(bhttp::field::host, fmt::format("{}:{}", endpoint.host, endpoint.port));
    request.set(bhttp::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    boost::system::error_code result;
    bool wrote = false;
    bhttp::async_write(c->stream, request, [&](boost::system::error_code ec, size_t) {
      if (ec) {
        result = ec;
        return;
      }
      wrote = true;
      bhttp::async_read(c->stream, c->buffer, parser,
                        [&result](boost::system::error_code e, size_t) { result = e; });
    });
    c->io.restart();
    c->io.run();
    if (result) {
      const bool stale =
          reused &&
          (result == bhttp::error::end_of_stream || result == asio::error::connection_reset ||
           result == asio::error::broken_pipe || (result == asio::error::eof && !wrote));
      if (stale && !parser.got_some()) continue;
      return Fail(Unavailable(fmt::format("{}: {}", endpoint.url, result.message())));
    }
    bhttp::response<bhttp::string_body> answer = parser.release();
    const unsigned status = answer.result_int();
    std::string text = std::move(answer.body());
    if (answer.keep_alive()) giveBack(std::move(c));
    if (status >= 500) {
      return Fail(Unavailable(fmt::format("{}: {}", endpoint.url, ErrorMessage(text))));
    }
    if (status != 200) {
      // The request itself was refused: another member would refuse it too.
      return Fail(ErrorKind::kInvalidInput, fmt::format("etcd recusou: {}", ErrorMessage(text)));
    }
    return text;
  }
  return Fail(Unavailable(fmt::format("{}: conexão fechada", endpoint.url)));
}

Result<std::string> EtcdClient::call(std::string_view path, const std::string& body) {
  const size_t n = options_.endpoints.size();
  if (n == 0) return Fail(Unavailable("nenhum membro configurado"));
  const size_t first = preferred_.load(std::memory_order_relaxed) % n;
  Error last{ErrorKind::kIo, ""};
  for (size_t i = 0; i < n; ++i) {
    const size_t member = (first + i) % n;
    auto answer = callOne(member, path, body);
    if (answer) {
      preferred_.store(member, std::memory_order_relaxed);
      return answer;
    }
    if (answer.error().kind != ErrorKind::kIo) return answer;
    last = answer.error();
  }
  // The next call starts elsewhere, so a member that stopped answering is
  // not the first one tried for ever.
  preferred_.store((first + 1) % n, std::memory_order_relaxed);
  return Fail(last);
}

Result<RangeResult> EtcdClient::Range(const RangeRequest& request) {
  auto text = call("/v3/kv/range", json::serialize(RangeJson(request)));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  return ToRangeResult(*answer);
}

Result<TxnResult> EtcdClient::Txn(const TxnRequest& request) {
  json::object body;
  body["compare"] = CompareJson(request.compare);
  json::array success;
  for (const PutOp& put : request.success) {
    json::object op;
    op["request_put"] = PutJson(put);
    success.push_back(std::move(op));
  }
  body["success"] = std::move(success);
  json::array failure;
  for (const RangeRequest& range : request.failure) {
    json::object op;
    op["request_range"] = RangeJson(range);
    failure.push_back(std::move(op));
  }
  body["failure"] = std::move(failure);
  auto text = call("/v3/kv/txn", json::serialize(body));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  TxnResult result;
  result.succeeded = Bool(*answer, "succeeded");
  result.revision = Int(Object(*answer, "header"), "revision");
  if (!result.succeeded) {
    for (const json::value& r : Array(*answer, "responses")) {
      if (!r.is_object()) continue;
      result.failure.push_back(ToRangeResult(Object(r.as_object(), "response_range")));
    }
  }
  return result;
}

Result<int64_t> EtcdClient::Put(const PutOp& put) {
  auto text = call("/v3/kv/put", json::serialize(PutJson(put)));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  return Int(Object(*answer, "header"), "revision");
}

Result<int64_t> EtcdClient::DeleteRange(const std::string& key, const std::string& rangeEnd) {
  json::object body;
  body["key"] = Base64Encode(key);
  if (!rangeEnd.empty()) body["range_end"] = Base64Encode(rangeEnd);
  auto text = call("/v3/kv/deleterange", json::serialize(body));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  return Int(*answer, "deleted");
}

Result<std::vector<Member>> EtcdClient::MemberList() {
  auto text = call("/v3/cluster/member/list", "{}");
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  std::vector<Member> members;
  for (const json::value& m : Array(*answer, "members")) {
    if (!m.is_object()) continue;
    const json::object& o = m.as_object();
    Member member{.id = Uint(o, "ID"), .name = {}, .clientUrls = {}};
    if (const json::value* name = o.if_contains("name"); name != nullptr && name->is_string()) {
      member.name = std::string(name->as_string());
    }
    for (const json::value& url : Array(o, "clientURLs")) {
      if (url.is_string()) member.clientUrls.emplace_back(url.as_string());
    }
    members.push_back(std::move(member));
  }
  return members;
}

Result<MemberStatus> EtcdClient::Status() {
  auto text = call("/v3/maintenance/status", "{}");
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  const json::object& header = Object(*answer, "header");
  MemberStatus status{.memberId = Uint(header, "member_id"),
                      .leader = Uint(*answer, "leader"),
                      .revision = Int(header, "revision"),
                      .version = {}};
  if (const json::value* v = answer->if_contains("version"); v != nullptr && v->is_string()) {
    status.version = std::string(v->as_string());
  }
  return status;
}

kavo::Status EtcdClient::Compact(int64_t revision) {
  json::object body;
  body["revision"] = std::to_string(revision);
  auto text = call("/v3/kv/compaction", json::serialize(body));
  if (!text) {
    // Compacted already, by us or by another replica: what was asked holds.
    if (text.error().text.find("compacted") != std::string::npos) return {};
    return Fail(text.error());
  }
  return {};
}

Result<int64_t> EtcdClient::LeaseGrant(int64_t ttlSeconds) {
  json::object body;
  body["TTL"] = std::to_string(ttlSeconds);
  auto text = call("/v3/lease/grant", json::serialize(body));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  return Int(*answer, "ID");
}

Result<bool> EtcdClient::DeleteIf(const std::vector<Compare>& compare,
                                  const std::vector<std::string>& keys) {
  json::object body;
  body["compare"] = CompareJson(compare);
  json::array success;
  for (const std::string& key : keys) {
    json::object del;
    del["key"] = Base64Encode(key);
    json::object op;
    op["request_delete_range"] = std::move(del);
    success.push_back(std::move(op));
  }
  body["success"] = std::move(success);
  auto text = call("/v3/kv/txn", json::serialize(body));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  return Bool(*answer, "succeeded");
}

}  // namespace kavo::cluster
