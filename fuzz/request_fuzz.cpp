// Feeds arbitrary bytes through the road every request takes from the
// network to a handler: the request-target parsing of the server (escaping of
// loose bytes, URL grammar, percent-decoding, query split), then the router
// (path cleaning, redirect, matching against the node's route table, 405 and
// 404) and the query decoding a handler does. The first input byte picks the
// method; the rest is the request-target as it would arrive on the request
// line.
//
// Checks, besides "never crash, never allocate without bound":
// - the clean form of a path is clean and cleaning it again changes nothing;
// - a redirect's Location parses back to a clean path, so following it never
//   redirects again, and is that path alone, never a host;
// - a matched route's variables are non-empty pieces of the decoded path
//   without "/", and putting them into the pattern gives the path back;
// - the router's choice of thread (MayBlock) agrees with the route it serves;
// - a decoded query value is never longer than the query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/http_request_parser.h"
#include "platform/http/http_router.h"

namespace {

using kavo::http::Request;
using kavo::http::Response;
using kavo::http::Router;

struct RouteSpec {
  const char* method;
  const char* pattern;
  bool may_block;
};

// The node's route table, in its registration order.
constexpr RouteSpec kRoutes[] = {
    {"GET", "/health", false},
    {"GET", "/startup", false},
    {"GET", "/ready", false},
    {"POST", "/transaction", false},
    {"GET", "/transaction/{hash}", true},
    {"POST", "/stake", true},
    {"POST", "/unstake", true},
    {"GET", "/stake/{address}", false},
    {"POST", "/dao/proposals", true},
    {"POST", "/dao/proposals/{id}/vote", true},
    {"GET", "/dao/proposals", false},
    {"GET", "/dao/proposals/{id}", false},
    {"GET", "/accounts/{address}", false},
    {"GET", "/accounts/{address}/txs", true},
};

constexpr const char* kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "get", "OPTIONS", ""};

// Which route served the request; -1 for the router's own answers.
thread_local int served_route = -1;

const Router& NodeRouter() {
  static const Router* router = [] {
    auto* r = new Router();
    for (size_t i = 0; i < std::size(kRoutes); ++i) {
      r->Handle(
          kRoutes[i].method, kRoutes[i].pattern,
          [i](Request&, Response& w) {
            served_route = static_cast<int>(i);
            w.status = 200;
          },
          kRoutes[i].may_block);
    }
    return r;
  }();
  return *router;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The pattern with each "{name}" replaced by the bound variable.
std::string Fill(std::string_view pattern, const kavo::http::PathVars& vars) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      auto it = vars.find(pattern.substr(i + 1, close - i - 1));
      Check(it != vars.end());
      out += it->second;
      i = close + 1;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* method = kMethods[data[0] % std::size(kMethods)];
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::optional<kavo::http::detail::ParsedTarget> parsed = kavo::http::detail::ParseTarget(target);
  // The fast path takes a target only where the full parse gives the same.
  if (auto plain = kavo::http::detail::ParsePlainTarget(target)) {
    auto full = kavo::http::detail::ParseTargetInFull(target);
    Check(full && full->path == plain->path && full->rawQuery == plain->rawQuery);
  }
  if (!parsed) return 0;

  std::string clean = kavo::http::CleanUrlPath(parsed->path);
  Check(IsClean(clean));
  Check(kavo::http::CleanUrlPath(clean) == clean);
  Check(kavo::http::IsCleanUrlPath(parsed->path) == (clean == parsed->path));

  Request request;
  request.method = method;
  request.target = target;
  request.path = parsed->path;
  request.rawQuery = parsed->rawQuery;
  Check(request.rawQuery.size() <= target.size());

  const Router& router = NodeRouter();
  bool may_block = router.MayBlock(request);
  Response response;
  served_route = -1;
  router.Serve(request, response);

  if (response.status == 301) {
    Check(clean != request.path && served_route == -1 && !may_block);
    const std::string* location = response.FindHeader("Location");
    Check(location != nullptr);
    std::optional<kavo::http::detail::ParsedTarget> again =
        kavo::http::detail::ParseTarget(*location);
    Check(again.has_value());
    Check(again->path == clean);
    Check(kavo::http::CleanUrlPath(again->path) == again->path);
    // A path only: the host of an absolute-form target is the client's.
    Check(location->starts_with('/') && !location->starts_with("//"));
  } else {
    Check(clean == request.path);
  }

  if (served_route >= 0) {
    const RouteSpec& route = kRoutes[served_route];
    Check(response.status == 200);
    Check(may_block == route.may_block);
    for (const auto& [name, value] : request.vars) {
      Check(!value.empty());
      Check(value.find('/') == std::string::npos);
      Check(request.path.find(value) != std::string::npos);
    }
    Check(Fill(route.pattern, request.vars) == request.path);
  } else {
    Check(!may_block);
    Check(response.status == 301 || response.status == 404 || response.status == 405);
  }

  // Handlers read these; the target's second half also serves as a key.
  const std::string_view keys[] = {"address", "", target.substr(target.size() / 2)};
  for (std::string_view key : keys) {
    std::string value = request.QueryValue(key);
    Check(value.size() <= request.rawQuery.size());
  }
  return 0;
}
