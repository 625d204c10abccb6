/*
 * Talks to an etcd cluster through its JSON gateway, over plain HTTP/1.1 or TLS. Each operation
 * builds a JSON body, with keys and values in base64 and 64-bit numbers as decimal strings, and
 * passes it to call, which adds the token, then callMembers, which goes round the members, then
 * callOne, which runs one exchange on a pooled or new connection. The error kind steers that path:
 * kIo moves on to the next member, kUnauthenticated leads to one token renewal, and other kinds go
 * back to the caller. Calls share the idle pool and the token, each under its own mutex, and the
 * preferred member, which is atomic.
 */
#include "cluster/etcd_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "cluster/etcd_gateway.h"
#include "platform/files/files.h"

namespace kavo::cluster {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace gateway {

// Idle connections kept for reuse, over all members.
constexpr size_t kMaxIdle = 32;

// A character's position is its 6-bit value: Base64Encode indexes this string and Base64Decode
// searches it, so the order must not change.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The kind matters here: callMembers tries another member on kIo and on nothing else.
Error Unavailable(std::string_view cause) {
  return Error{ErrorKind::kIo, fmt::format("etcd indisponível: {}", cause)};
}

// Takes decimal digits from 1 to 65535 and nothing around them: "2379" passes, while "02379", "0",
// "65536" and "80x" are refused.
Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is no digit, so comparing end with the
  // end of the text is what refuses "80x"; overflow shows up in ec.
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
  constexpr std::string_view kPlain = "http://";
  constexpr std::string_view kTls = "https://";
  constexpr std::string_view kUse = "use http://HOST:PORT ou https://HOST:PORT";
  Endpoint endpoint;
  endpoint.tls = url.starts_with(kTls);
  if (!endpoint.tls && !url.starts_with(kPlain)) return bad(kUse);
  std::string_view rest = url.substr(endpoint.tls ? kTls.size() : kPlain.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) return bad(kUse);
  endpoint.url = std::string(url);
  std::string_view portText;
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    // The size test must come before rest[close + 1], which would otherwise read past the end for
    // "[::1]".
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      return bad("falta a porta");
    }
    endpoint.host = std::string(rest.substr(1, close - 1));
    portText = rest.substr(close + 2);
  } else {
    // Splitting at the last colon turns an unbracketed "::1:2379" into host "::1", and the colon
    // left in the host is how the check below recognises it.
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
    // The outcome is not checked: text that does not start with a number, or one that does not
    // fit, leaves out at 0, the same as an absent field.
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
  }
  return 0;
}

// The unsigned twin of Int, for member ids, which use all 64 bits: "10000000000000000000" does not
// fit an int64_t, and Int would give 0 for it.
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

// Absent, not a string and not valid base64 all come back as an empty string, so a caller cannot
// tell them from a value that is really empty.
std::string Bytes(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  if (v == nullptr || !v->is_string()) return {};
  return Base64Decode(v->as_string()).value_or(std::string());
}

// The gateway leaves false fields out of its JSON, so absent has to read as false.
bool Bool(const json::object& object, std::string_view name) {
  const json::value* v = object.if_contains(name);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// Falls back to a shared empty object so that lookups can be chained without null checks. The
// reference otherwise points into the argument, so the parsed answer must outlive it.
const json::object& Object(const json::object& object, std::string_view name) {
  static const json::object kEmpty;
  const json::value* v = object.if_contains(name);
  return v != nullptr && v->is_object() ? v->as_object() : kEmpty;
}

// Works as Object does, with the same lifetime rule; a loop over a missing array simply runs zero
// times.
const json::array& Array(const json::object& object, std::string_view name) {
  static const json::array kEmpty;
  const json::value* v = object.if_contains(name);
  return v != nullptr && v->is_array() ? v->as_array() : kEmpty;
}

// The error_code overload of parse keeps malformed text from throwing. A valid document that is
// not an object, such as "[]", is refused too, since the callers look up fields by name.
Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return Fail(Unavailable("resposta ilegível"));
  return std::move(value.as_object());
}

// Fields that etcd holds at zero are missing from the JSON, so a key without a lease comes out
// with lease 0.
KeyValue ToKeyValue(const json::object& kv) {
  return KeyValue{.key = Bytes(kv, "key"),
                  .value = Bytes(kv, "value"),
                  .createRevision = Int(kv, "create_revision"),
                  .modRevision = Int(kv, "mod_revision"),
                  .version = Int(kv, "version"),
                  .lease = Int(kv, "lease")};
}

// revision comes from the header and is the store's, not that of a key. count is etcd's count for
// the whole range, so with a limit it can be larger than kvs.size(), and more is then true.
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

// Fields at their defaults are left out and etcd applies its own: no range_end reads the single
// key, no limit reads everything in the range, and no revision reads the newest state.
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
  // A serializable read is answered from the member's own data without asking the quorum, so it
  // can be behind the latest write.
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

// The value is sent even when it is empty, whereas lease 0 means no lease and is left out.
json::object PutJson(const PutOp& put) {
  json::object o;
  o["key"] = Base64Encode(put.key);
  o["value"] = Base64Encode(put.value);
  if (put.lease != 0) o["lease"] = std::to_string(put.lease);
  return o;
}

// Builds the conditions of a transaction, which etcd requires to hold together. A kCreate target
// with kEqual and revision 0 becomes target CREATE, result EQUAL, create_revision "0", which holds
// only while the key does not exist.
json::array CompareJson(const std::vector<Compare>& compares) {
  json::array compare;
  for (const Compare& c : compares) {
    json::object o;
    o["key"] = Base64Encode(c.key);
    o["result"] = c.op == Compare::Op::kEqual     ? "EQUAL"
                  : c.op == Compare::Op::kGreater ? "GREATER"
                                                  : "LESS";
    // The field that carries the revision must match the target, so the two are set together in
    // each branch.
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
    // "error" is tried before "message", so the example above gives "etcdserver: no leader".
    for (std::string_view name : {"error", "message"}) {
      if (const json::value* v = parsed->if_contains(name); v != nullptr && v->is_string()) {
        return std::string(v->as_string());
      }
    }
    return "resposta de erro";
  }
  // A plain-text refusal of the gateway itself: its first line, printable
  // and short, since it ends up in a log line.
  std::string line(body.substr(0, std::min<size_t>(body.find('\n'), 200)));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line.empty() ? "resposta de erro" : line;
}

}  // namespace gateway

using namespace gateway;

// Keeps the order given and drops repeats; the first bad URL fails the whole list. An empty piece
// counts as a bad URL, and because the loop runs while start <= size, both "" and a trailing comma
// produce one and are refused.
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

// Checks a name that is to be one level of a key path; a '/' inside it would add a level and put
// the key under another prefix.
kavo::Status CheckKeySegment(std::string_view name) {
  if (name.empty()) return Fail(ErrorKind::kInvalidInput, "must not be empty");
  for (unsigned char c : name) {
    // c is unsigned so that UTF-8 bytes, 0x80 and up, pass; as signed char they would be negative,
    // compare below 0x21 and be refused.
    if (c == '/' || c < 0x21 || c == 0x7f) {
      return Fail(ErrorKind::kInvalidInput, "must not contain '/', spaces or control characters");
    }
  }
  return {};
}

// Gives the exclusive end of the range of keys that start with prefix, by raising its last byte:
// "/a/" gives "/a0", since '0' follows '/' in ASCII.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    if (static_cast<unsigned char>(end.back()) < 0xff) {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
      return end;
    }
    // 0xff cannot be raised, so it is dropped and the byte before it is raised instead: "a\xff"
    // gives "b".
    end.pop_back();
  }
  // Every key: etcd reads "\0" as the end of the whole key space.
  return std::string(1, '\0');
}

// Turns each three bytes into four digits and pads the last group with '=': "Ma" gives "TWE=" and
// "M" gives "TQ==".
std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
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

// Strict decoding: the length must be a multiple of four, and line breaks or characters outside
// the alphabet give nullopt. "TQ==" builds n = 0x4D0000 and yields the one byte 'M'; empty text
// yields an empty string.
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
      // '=' counts as padding only in the last two places of the last group. Anywhere else it goes
      // to the other branch, where the alphabet search does not find it and the text is refused.
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else {
        // A digit after padding, as in "TQ=A", is refused.
        if (pad > 0) return std::nullopt;
        const size_t at = kAlphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        digit = static_cast<uint32_t>(at);
      }
      n = (n << 6) | digit;
    }
    out += static_cast<char>((n >> 16) & 0xff);
    // Each '=' stands for one byte less: two leave only the first byte, one leaves two.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

// One HTTP/1.1 connection to one member, reused while the member keeps it
// open. Its own io_context runs each operation to its end or its deadline.
struct EtcdClient::Connection {
  // A null tls makes the wire a plain one. io is declared before wire because the wire is built on
  // it and must be destroyed first. buffer stays with the connection, as a read may take in more
  // bytes than one answer needs.
  Connection(size_t m, asio::ssl::context* tls) : member(m), wire(io, tls) {}
  size_t member;
  asio::io_context io;
  Wire wire;
  beast::flat_buffer buffer;
};

namespace {

// OpenSSL's reason for a TLS failure, never empty.
std::string OpenSslReason(const boost::system::error_code& ec) {
  std::string reason = ec.message();
  return reason.empty() ? std::string("erro de TLS") : reason;
}

// Builds the client's TLS context. CheckTlsFiles and the constructor both go through here, so the
// check and the client accept the same files. A refusal names the file at fault.
Result<std::unique_ptr<TlsContext>> LoadTls(const TlsFiles& files) {
  auto tls = std::make_unique<TlsContext>();
  asio::ssl::context& context = tls->context;
  const auto refused = [](std::string_view file, const boost::system::error_code& ec) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("{}: {}", file, OpenSslReason(ec)));
  };
  boost::system::error_code ec;
  // With these versions switched off, TLS 1.2 is the oldest a handshake can settle on.
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                          asio::ssl::context::no_tlsv1_1,
                      ec);
  // The system's certificates are used only when no CA file is given; a CA file replaces them and
  // does not add to them.
  if (files.caFile.empty()) {
    if (context.set_default_verify_paths(ec); ec) return refused("certificados do sistema", ec);
  } else if (context.load_verify_file(files.caFile, ec); ec) {
    return refused(files.caFile, ec);
  }
  // Both empty means no client certificate; just one of the two is an error, since neither is of
  // use alone.
  if (files.certFile.empty() != files.keyFile.empty()) {
    return Fail(
        ErrorKind::kInvalidInput,
        "o certificado do cliente e a sua chave vão juntos (--cluster-cert e --cluster-key)");
  }
  if (!files.certFile.empty()) {
    if (context.use_certificate_chain_file(files.certFile, ec); ec) {
      return refused(files.certFile, ec);
    }
    // Loaded after the certificate so that OpenSSL can compare the two: a key that does not belong
    // to the certificate is refused here and not at the first handshake.
    if (context.use_private_key_file(files.keyFile, asio::ssl::context::pem, ec); ec) {
      return refused(files.keyFile, ec);
    }
  }
  // This checks the certificate's chain only. The host name differs for each endpoint, so Connect
  // adds that check to each connection.
  context.set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

}  // namespace

// Loads the files and throws the context away, so that bad files can be reported early; the
// constructor holds the same error back until a TLS endpoint is used.
kavo::Status CheckTlsFiles(const TlsFiles& files) {
  auto loaded = LoadTls(files);
  if (!loaded) return Fail(loaded.error());
  return {};
}

// Returns the first line of the file without its line ending: "abc\r\nxyz" gives "abc". An empty
// file gives an empty string, not an error, and a failed read is reported as kInvalidInput
// whatever its own kind was.
Result<std::string> ReadSecretFile(const std::string& path) {
  // A password, not a document: a few kilobytes at most.
  constexpr uint64_t kMaxSecret = 4096;
  auto contents = ReadWholeFile(PosixFileSystem(), path, kMaxSecret);
  if (!contents) return Fail(ErrorKind::kInvalidInput, contents.error().text);
  // The outer result failing means the read failed; an empty optional inside it means there is no
  // such file.
  if (!*contents) return Fail(ErrorKind::kInvalidInput, fmt::format("{}: não existe", path));
  std::string text = std::move((*contents)->bytes);
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// A constructor cannot return an error, so a TLS failure is kept in tlsError_ and handed out by
// tlsFor. Plain endpoints in the same list go on working.
EtcdClient::EtcdClient(Options options) : options_(std::move(options)) {
  const bool anyTls = std::any_of(options_.endpoints.begin(), options_.endpoints.end(),
                                  [](const Endpoint& e) { return e.tls; });
  if (!anyTls) return;
  auto loaded = LoadTls(options_.tls);
  if (loaded) {
    tls_ = std::move(*loaded);
  } else {
    tlsError_ = loaded.error();
  }
}
// Defined here because idle_ owns Connection objects through unique_ptr, and destroying them needs
// the complete type from this file.
EtcdClient::~EtcdClient() = default;

// A null pointer in a successful result means a plain connection, not a failure. Otherwise the
// context still belongs to tls_ and must not be kept beyond the client's life.
Result<gateway::TlsContext*> EtcdClient::tlsFor(const Endpoint& endpoint) {
  if (!endpoint.tls) return static_cast<TlsContext*>(nullptr);
  if (!tls_) {
    // Reported as kIo, so callMembers moves on to the next endpoint, which may be a plain one.
    return Fail(Unavailable(
        fmt::format("{}: TLS: {}", endpoint.url, tlsError_ ? tlsError_->text : "sem contexto")));
  }
  return tls_.get();
}

// Moves the connection out of the pool, so the caller has it and its io_context to itself until
// giveBack. Returns null when this member has none idle.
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
  // With the pool full the connection is not stored, and it closes when the parameter is
  // destroyed.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(connection));
}

namespace gateway {

namespace {

// getaddrinfo cannot be interrupted, and a lookup through a resolver that
// does not answer takes as long as the system's timeouts and retries add up
// to (tens of seconds), which asio's resolver waits out. So each lookup runs
// on a thread of its own and is waited for at most the connection's time; a
// lookup given up on ends there unseen. At most kMaxLookups run at once, so
// a resolver that hangs cannot make us start threads without bound.
constexpr int kMaxLookups = 8;
// Counts lookups still running, including those nobody waits for any more. Each path that adds one
// must take it off exactly once, or places are lost for the life of the process.
std::atomic<int> lookups{0};

// Shared by the waiting caller and the lookup's thread, which outlives it
// when the wait gives up.
struct Lookup {
  Mutex mu;
  CondVar done;
  // ec and addresses mean something only once this is true; the thread sets all three under one
  // lock.
  bool finished GUARDED_BY(mu) = false;
  boost::system::error_code ec GUARDED_BY(mu);
  std::vector<tcp::endpoint> addresses GUARDED_BY(mu);
};

Result<std::vector<tcp::endpoint>> Resolve(const Endpoint& endpoint,
                                           std::chrono::milliseconds timeout) {
  const auto unavailable = [&](std::string_view cause) {
    return Fail(Unavailable(fmt::format("{}: {}", endpoint.url, cause)));
  };
  // Adds first and tests the old value, so two callers cannot both take the last place: old values
  // 0 to 7 go ahead, 8 gives its place back and fails at once.
  if (lookups.fetch_add(1) >= kMaxLookups) {
    lookups.fetch_sub(1);
    return unavailable(fmt::format("resoluções de {} ainda pendentes", endpoint.host));
  }
  auto lookup = std::make_shared<Lookup>();
  try {
    // host and port are copied into the thread because endpoint may be gone by the time an
    // abandoned lookup ends; the copy of the shared_ptr keeps the Lookup alive as well.
    std::thread([lookup, host = endpoint.host, port = std::to_string(endpoint.port)] {
      asio::io_context io;
      tcp::resolver resolver(io);
      boost::system::error_code ec;
      const tcp::resolver::results_type results = resolver.resolve(host, port, ec);
      std::vector<tcp::endpoint> addresses;
      if (!ec) {
        for (const auto& entry : results) addresses.push_back(entry.endpoint());
      }
      {
        MutexLock lock(lookup->mu);
        lookup->ec = ec;
        lookup->addresses = std::move(addresses);
        lookup->finished = true;
      }
      lookup->done.NotifyAll();
      lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // The thread did not start, so its own fetch_sub will not run and the place is given back
    // here.
    lookups.fetch_sub(1);
    return unavailable(e.what());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(lookup->mu);
  // A wait can end early without a result, so finished is tested again each time, and the lookup
  // is given up only when the clock has really passed the deadline.
  while (!lookup->finished) {
    if (!lookup->done.WaitUntil(lookup->mu, deadline) &&
        std::chrono::steady_clock::now() >= deadline) {
      return unavailable(fmt::format("tempo esgotado ao resolver {}", endpoint.host));
    }
  }
  if (lookup->ec) return unavailable(lookup->ec.message());
  if (lookup->addresses.empty()) return unavailable(fmt::format("{} sem endereço", endpoint.host));
  return std::move(lookup->addresses);
}

}  // namespace

// Opens the TCP connection and, for a TLS wire, does the handshake. The caller must have set the
// stream's deadline first: it covers both steps, and time spent on a lookup counts against it.
// timeout itself limits only the lookup.
kavo::Status Connect(asio::io_context& io, Wire& wire, const Endpoint& endpoint,
                     std::chrono::milliseconds timeout) {
  boost::system::error_code result = asio::error::timed_out;
  boost::system::error_code ec;
  beast::tcp_stream& stream = wire.Tcp();
  // Literal addresses need no lookup; a name is looked up once per connection.
  const asio::ip::address address = asio::ip::make_address(endpoint.host, ec);
  const bool literal = !ec;
  if (literal) {
    stream.async_connect(tcp::endpoint(address, endpoint.port),
                         [&result](boost::system::error_code e) { result = e; });
  } else {
    auto addresses = Resolve(endpoint, timeout);
    if (!addresses) return Fail(addresses.error());
    // Tries the resolved addresses in turn until one accepts, so a name with one dead address can
    // still connect.
    stream.async_connect(
        *addresses, [&result](boost::system::error_code e, const tcp::endpoint&) { result = e; });
  }
  // An io_context that has run out of work stays stopped, and run would return at once without
  // restart. The handlers run inside run, on this thread, so result needs no lock.
  io.restart();
  io.run();
  if (result) return Fail(Unavailable(fmt::format("{}: {}", endpoint.url, result.message())));
  TlsStream* tls = wire.Tls();
  if (tls == nullptr) return {};
  // The server's name for its certificate, and the name (or address) the
  // certificate must carry: the URL's host, never what it resolved to.
  if (!literal && SSL_set_tlsext_host_name(tls->native_handle(), endpoint.host.c_str()) != 1) {
    return Fail(Unavailable(fmt::format("{}: TLS: nome do servidor recusado", endpoint.url)));
  }
  // Must be set before the handshake, during which OpenSSL calls it.
  tls->set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  // result still holds the success of the TCP connect, so it is reset to a failure; only the
  // handshake's own handler can clear it.
  result = asio::error::timed_out;
  tls->async_handshake(asio::ssl::stream_base::client,
                       [&result](boost::system::error_code e) { result = e; });
  io.restart();
  io.run();
  if (result) {
    return Fail(Unavailable(fmt::format("{}: TLS: {}", endpoint.url, OpenSslReason(result))));
  }
  return {};
}

}  // namespace gateway

// Sends one POST to one member and returns the body of a 200 answer. Connection failures and 5xx
// answers come back as kIo, 401 as kUnauthenticated, and other statuses as kInvalidInput;
// callMembers and call decide by these kinds what to do next.
Result<std::string> EtcdClient::callOne(size_t member, std::string_view path,
                                        const std::string& body, const std::string& token) {
  const Endpoint& endpoint = options_.endpoints[member];
  // A pooled connection the member has closed fails at once; it is then
  // retried once on a fresh one, which cannot have sent anything twice
  // since the member closed before reading it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only the first attempt looks in the pool, so the second is sure to use a new connection.
    std::unique_ptr<Connection> c = attempt == 0 ? takeIdle(member) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto tls = tlsFor(endpoint);
      if (!tls) return Fail(tls.error());
      c = std::make_unique<Connection>(member, *tls != nullptr ? &(*tls)->context : nullptr);
      c->wire.Tcp().expires_after(options_.requestTimeout);
      if (auto connected = Connect(c->io, c->wire, endpoint, options_.requestTimeout); !connected) {
        return Fail(connected.error());
      }
    }
    // The exchange gets a full deadline of its own. A pooled connection still carries that of its
    // previous use, which may have passed long ago.
    c->wire.Tcp().expires_after(options_.requestTimeout);
    bhttp::request<bhttp::string_body> request{bhttp::verb::post, path, 11};
    request.set(bhttp::field::host, fmt::format("{}:{}", endpoint.host, endpoint.port));
    request.set(bhttp::field::content_type, "application/json");
    if (!token.empty()) request.set(bhttp::field::authorization, token);
    request.body() = body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    boost::system::error_code result;
    bool wrote = false;
    // Visit passes in the plain or the TLS stream, so one generic lambda serves both. The read
    // starts in the write's handler and so follows a complete write. The handlers hold references
    // to locals, which is sound because io.run below does not return before they are done.
    c->wire.Visit([&](auto& stream) {
      bhttp::async_write(stream, request, [&](boost::system::error_code ec, size_t) {
        if (ec) {
          result = ec;
          return;
        }
        wrote = true;
        bhttp::async_read(stream, c->buffer, parser,
                          [&result](boost::system::error_code e, size_t) { result = e; });
      });
    });
    c->io.restart();
    c->io.run();
    if (result) {
      const bool stale =
          reused &&
          (result == bhttp::error::end_of_stream || result == asio::error::connection_reset ||
           result == asio::error::broken_pipe || result == asio::ssl::error::stream_truncated ||
           (result == asio::error::eof && !wrote));
      if (stale && !parser.got_some()) continue;
      return Fail(Unavailable(fmt::format("{}: {}", endpoint.url, result.message())));
    }
    bhttp::response<bhttp::string_body> answer = parser.release();
    const unsigned status = answer.result_int();
    std::string text = std::move(answer.body());
    // The answer has been read in full by now, so the connection can be reused even when the
    // status is an error. If the member asked to close, c is destroyed here on leaving the
    // function instead.
    if (answer.keep_alive()) giveBack(std::move(c));
    if (status >= 500) {
      return Fail(Unavailable(fmt::format("{}: {}", endpoint.url, ErrorMessage(text))));
    }
    if (status == 401) {
      // A token etcd no longer takes (it expired, or auth was enabled
      // since): the caller renews it.
      return Fail(ErrorKind::kUnauthenticated, fmt::format("etcd recusou: {}", ErrorMessage(text)));
    }
    if (status != 200) {
      // The request itself was refused: another member would refuse it too.
      return Fail(ErrorKind::kInvalidInput, fmt::format("etcd recusou: {}", ErrorMessage(text)));
    }
    return text;
  }
  return Fail(Unavailable(fmt::format("{}: conexão fechada", endpoint.url)));
}

// Tries each member at most once, starting with the preferred one: with three members and 2
// preferred, the order is 2, 0, 1. If all fail, the caller sees only the last error. The check for
// zero members also protects the modulo.
Result<std::string> EtcdClient::callMembers(std::string_view path, const std::string& body,
                                            const std::string& token) {
  const size_t n = options_.endpoints.size();
  if (n == 0) return Fail(Unavailable("nenhum membro configurado"));
  const size_t first = preferred_.load(std::memory_order_relaxed) % n;
  Error last{ErrorKind::kIo, ""};
  for (size_t i = 0; i < n; ++i) {
    const size_t member = (first + i) % n;
    auto answer = callOne(member, path, body, token);
    if (answer) {
      // Relaxed order is enough because the value is only a hint about where to start; a race
      // between two calls changes the order of tries and nothing else.
      preferred_.store(member, std::memory_order_relaxed);
      return answer;
    }
    // A kind other than kIo means the member did answer, so the refusal goes back at once.
    if (answer.error().kind != ErrorKind::kIo) return answer;
    last = answer.error();
  }
  // The next call starts elsewhere, so a member that stopped answering is
  // not the first one tried for ever.
  preferred_.store((first + 1) % n, std::memory_order_relaxed);
  return Fail(last);
}

// Returns the cached token, or fetches one when there is none or renew is set. Without a
// configured user the token is empty, and callOne then sends no authorization header.
Result<std::string> EtcdClient::authToken(bool renew) {
  if (options_.user.empty()) return std::string();
  if (!renew) {
    MutexLock lock(tokenMu_);
    if (!token_.empty()) return token_;
  }
  // Not under tokenMu_: two threads renewing at once get two tokens, both
  // good, and neither waits on the other's round trip.
  json::object request;
  request["name"] = options_.user;
  request["password"] = options_.password;
  // Goes to callMembers directly: call would ask for a token first and end up here again.
  auto text = callMembers("/v3/auth/authenticate", json::serialize(request), std::string());
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  const json::value* token = answer->if_contains("token");
  if (token == nullptr || !token->is_string() || token->as_string().empty()) {
    return Fail(Unavailable("autenticação sem token"));
  }
  MutexLock lock(tokenMu_);
  token_ = std::string(token->as_string());
  return token_;
}

// Sends the request with the current token and, on a 401, renews it and sends once more. A second
// refusal goes to the caller, so a bad account cannot loop. Without a user there is nothing to
// renew.
Result<std::string> EtcdClient::call(std::string_view path, const std::string& body) {
  auto token = authToken();
  if (!token) return Fail(token.error());
  auto answer = callMembers(path, body, *token);
  if (answer || answer.error().kind != ErrorKind::kUnauthenticated || options_.user.empty()) {
    return answer;
  }
  token = authToken(true);
  if (!token) return Fail(token.error());
  return callMembers(path, body, *token);
}

Result<RangeResult> EtcdClient::Range(const RangeRequest& request) {
  auto text = call("/v3/kv/range", json::serialize(RangeJson(request)));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  return ToRangeResult(*answer);
}

// Runs the puts in success if every condition in compare holds, and otherwise the reads in
// failure, as one atomic step. Conditions that do not hold are a normal result with succeeded
// false, not an error.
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
  // Only the failure branch holds reads. An answer without "response_range" still adds an empty
  // result, so positions keep matching those in request.failure.
  if (!result.succeeded) {
    for (const json::value& r : Array(*answer, "responses")) {
      if (!r.is_object()) continue;
      result.failure.push_back(ToRangeResult(Object(r.as_object(), "response_range")));
    }
  }
  return result;
}

// The revision returned is the one this write produced, taken from the answer's header.
Result<int64_t> EtcdClient::Put(const PutOp& put) {
  auto text = call("/v3/kv/put", json::serialize(PutJson(put)));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  return Int(Object(*answer, "header"), "revision");
}

// An empty rangeEnd deletes the single key; PrefixEnd(key) as rangeEnd deletes everything under a
// prefix. The result is the number of keys deleted, 0 if there were none.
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

// The gateway expects a JSON object even when there is nothing to ask, hence "{}". A member that
// was added but has not started yet has an empty name and no client URLs.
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

// Describes whichever member happened to answer, not the cluster as a whole. That member is the
// leader when memberId equals leader; leader is 0 while it knows of none.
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

// Drops history older than revision. Etcd's message is carried inside the error text, and the word
// "compacted" in it is the only sign that tells a repeated request, which counts as success, from
// a real failure.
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

// Only the TTL is sent, so etcd picks the id; that id is what PutOp.lease takes to tie a key to
// the lease.
Result<int64_t> EtcdClient::LeaseGrant(int64_t ttlSeconds) {
  json::object body;
  body["TTL"] = std::to_string(ttlSeconds);
  auto text = call("/v3/lease/grant", json::serialize(body));
  if (!text) return Fail(text.error());
  auto answer = ParseObject(*text);
  if (!answer) return Fail(answer.error());
  return Int(*answer, "ID");
}

// Deletes the keys in one transaction, only if every condition holds. False means a condition
// failed and nothing was deleted; true does not say that the keys existed.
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
