#pragma once

// What the etcd client's request/answer calls and its streams (watches,
// lease keep-alives) share: the decoding of the gateway's JSON answers and
// the connection to a member. Internal to the cluster library.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json.hpp>

#include "cluster/etcd_client.h"
#include "platform/base/error.h"

namespace kavo::cluster::gateway {

// etcd refuses requests past 1.5 MiB by default; an answer (a range, a
// watch message) is bounded by what it stores. This bounds what one answer
// may make us hold, whatever a member sends.
constexpr uint64_t kMaxAnswerBytes = uint64_t{64} << 20;

Error Unavailable(std::string_view cause);

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A 64-bit number as the gateway writes it: a decimal string, or a plain
// number; absent is 0.
int64_t Int(const boost::json::object& object, std::string_view name);
bool Bool(const boost::json::object& object, std::string_view name);
const boost::json::object& Object(const boost::json::object& object, std::string_view name);
const boost::json::array& Array(const boost::json::object& object, std::string_view name);
Result<boost::json::object> ParseObject(std::string_view text);
KeyValue ToKeyValue(const boost::json::object& kv);
// The message of an error answer ({"error":"etcdserver: no leader","code":14}).
std::string ErrorMessage(std::string_view body);

// One connection to a member: TCP, with TLS over it for an https:// member.
// The deadline of every operation is set on Tcp().
class Wire {
 public:
  // `tls` null: plain TCP.
  Wire(boost::asio::io_context& io, boost::asio::ssl::context* tls) {
    if (tls != nullptr) {
      tls_ = std::make_unique<TlsStream>(io, *tls);
    } else {
      plain_ = std::make_unique<boost::beast::tcp_stream>(io);
    }
  }
  boost::beast::tcp_stream& Tcp() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *plain_; }
  TlsStream* Tls() { return tls_.get(); }
  // Runs `op` on the stream HTTP is read and written on.
  template <class Op>
  void Visit(Op&& op) {
    if (tls_) {
      std::forward<Op>(op)(*tls_);
    } else {
      std::forward<Op>(op)(*plain_);
    }
  }

 private:
  std::unique_ptr<boost::beast::tcp_stream> plain_;
  std::unique_ptr<TlsStream> tls_;
};

// Connects `wire` to `endpoint` before the deadline the caller set on its
// Tcp(), and for TLS shakes hands, checking that the member's certificate
// names the URL's host; a host name is looked up first, for at most
// `timeout`. Fails with Unavailable("<url>: <cause>").
kavo::Status Connect(boost::asio::io_context& io, Wire& wire, const Endpoint& endpoint,
                     std::chrono::milliseconds timeout);

struct TlsContext {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

}  // namespace kavo::cluster::gateway
