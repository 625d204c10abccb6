#pragma once

// What the etcd client's request/answer calls and its streams (watches,
// lease keep-alives) share: the decoding of the gateway's JSON answers and
// the connection to a member. Internal to the cluster library.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/json.hpp>

#include "cluster/etcd_client.h"
#include "platform/base/error.h"

namespace kavo::cluster::gateway {

// etcd refuses requests past 1.5 MiB by default; an answer (a range, a
// watch message) is bounded by what it stores. This bounds what one answer
// may make us hold, whatever a member sends.
constexpr uint64_t kMaxAnswerBytes = uint64_t{64} << 20;

Error Unavailable(std::string_view cause);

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

// Connects `stream` to `endpoint` before the deadline the caller set on
// it; a host name is looked up first, for at most `timeout`. Fails with
// Unavailable("<url>: <cause>").
kavo::Status Connect(boost::asio::io_context& io, boost::beast::tcp_stream& stream,
                     const Endpoint& endpoint, std::chrono::milliseconds timeout);

}  // namespace kavo::cluster::gateway
