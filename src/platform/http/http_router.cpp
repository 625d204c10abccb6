/*
 * Turns a request's method and decoded path into one registered handler, a redirect, a 405 or a
 * 404. Registration splits each pattern into segments once and appends a route; the route's index
 * is what find hands back, with negative values for the router's own answers. Plan stores that
 * result in request.matched and the bound variables in request.vars, and Serve picks them up, so
 * both must stay untouched between the two calls. Without Plan, Serve runs the same search itself.
 */
#include "platform/http/http_router.h"

#include <algorithm>
#include <utility>

namespace kavo::http {
namespace {

// Characters a URL path may carry as they are; every other byte is written
// as %XX so that the Location header always parses back to the same path.
bool IsPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// Empty pieces are kept, so the result has one more entry than text has slashes: "/a/" gives "",
// "a" and "". The views point into text, which must outlive them.
std::vector<std::string_view> SplitSlash(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::string CleanUrlPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  for (std::string_view segment : SplitSlash(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // With nothing kept, ".." is already at the root and is simply dropped, so "/../.." ends as
      // "/".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (std::string_view segment : kept) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  // The last byte of the input decides: "/a/b/." becomes "/a/b", while "/a/b/../" becomes "/a/".
  if (path.back() == '/') clean += '/';
  return clean;
}

bool IsCleanUrlPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    // On the last segment slash is npos, and substr cuts the huge count down to the rest of the
    // path.
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    // Only the last segment may be empty: a trailing "/".
    if (segment.empty()) return false;
    start = slash + 1;
  }
}

void WritePlainError(Response& response, int status, std::string_view text) {
  response.DeleteHeader("Content-Length");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body += '\n';
}

void Router::Handle(std::string method, std::string pattern, RouteHandler handler, bool may_block) {
  add(std::move(method), pattern, std::move(handler), may_block ? Cost::kBlocking : Cost::kConstant,
      nullptr);
}

void Router::Handle(std::string method, std::string pattern, RouteHandler handler, Cost cost) {
  add(std::move(method), pattern, std::move(handler), cost, nullptr);
}

void Router::Handle(std::string method, std::string pattern, RouteHandler handler,
                    BlockTest may_block) {
  // The fixed cost passed here is never read, because Plan prefers the test whenever one is set.
  add(std::move(method), pattern, std::move(handler), Cost::kBlocking,
      [may_block = std::move(may_block)](const Request& request, const PathVars& vars) {
        return may_block(request, vars) ? Cost::kBlocking : Cost::kConstant;
      });
}

void Router::Handle(std::string method, std::string pattern, RouteHandler handler, CostTest cost) {
  // An empty CostTest leaves the route at kBlocking, since Plan checks the test before calling it.
  add(std::move(method), pattern, std::move(handler), Cost::kBlocking, std::move(cost));
}

void Router::add(std::string method, std::string_view pattern, RouteHandler handler, Cost cost,
                 CostTest cost_test) {
  Route route{std::move(method),    std::string(pattern), {}, std::move(handler), cost,
              std::move(cost_test), std::nullopt};
  for (std::string_view part : SplitSlash(pattern)) {
    // A name needs at least one character, so "{}" stays literal text, as does a part with only
    // one of the braces.
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      route.segments.push_back({std::string(part.substr(1, part.size() - 2)), true});
    } else {
      route.segments.push_back({std::string(part), false});
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::matches(const Route& route, std::string_view path, PathVars* vars) {
  size_t start = 0;
  for (size_t i = 0; i < route.segments.size(); ++i) {
    // Every segment but the last must end at a "/" of the path, and the last
    // one at its end, so the whole path is matched.
    bool last = i + 1 == route.segments.size();
    size_t end = path.find('/', start);
    // For "/stake/{address}" on "/stake/a/b" the last segment still finds a slash, so the match
    // fails here.
    const bool fits = (end == std::string_view::npos) == last;
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    const Segment& segment = route.segments[i];
    if (!fits || (segment.variable ? part.empty() : part != segment.text)) {
      // Earlier segments may have bound variables already, and find passes the same map to the
      // next route.
      if (vars != nullptr) vars->clear();
      return false;
    }
    if (segment.variable && vars != nullptr) {
      // A name used twice in a pattern keeps its last value: "/{a}/{a}" on "/1/2" leaves a=2.
      vars->insert_or_assign(segment.text, std::string(part));
    }
    start = end + 1;
  }
  return true;
}

int Router::find(Request& request) const {
  if (!IsCleanUrlPath(request.path)) return kRedirect;
  // Each pattern is matched at most once: under the request's method with its
  // variables bound, under another only until some pattern has matched.
  bool path_matched = false;
  request.vars.clear();
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (route.method != kAnyMethod && route.method != request.method) {
      // This route can only turn a 404 into a 405, so nothing is bound, and the search goes on
      // because a later route may match both method and path.
      if (!path_matched) path_matched = matches(route, request.path, nullptr);
      continue;
    }
    if (matches(route, request.path, &request.vars)) return static_cast<int>(i);
  }
  return path_matched ? kWrongMethod : kNotFound;
}

void Router::Serve(Request& request, Response& response) const {
  // -1 stands for a search not yet run, which is why the router's own answers start at -2.
  int found = request.matched == -1 ? find(request) : request.matched;
  if (found == kRedirect) {
    std::string clean = CleanUrlPath(request.path);
    std::string location = PercentEncode(clean, IsPathChar);
    // A bare trailing "?" leaves rawQuery empty, so the target is searched too and the "?"
    // survives the redirect.
    if (request.target.find('?') != std::string::npos || !request.rawQuery.empty()) {
      location += '?';
      location += request.rawQuery;
    }
    request.route = "redirect";
    response.status = 301;
    response.SetHeader("Location", location);
    response.body.clear();
    return;
  }
  if (found >= 0 && static_cast<size_t>(found) < routes_.size()) {
    const Route& route = routes_[static_cast<size_t>(found)];
    request.route = route.pattern;
    route.handler(request, response);
    return;
  }
  request.route = "unmatched";
  if (found == kWrongMethod) {
    // A known path under another method: the status alone, no Allow header.
    response.status = 405;
    response.body.clear();
    return;
  }
  WritePlainError(response, 404, "404 page not found");
}

Cost Router::Plan(Request& request) const {
  request.matched = find(request);
  if (request.matched < 0) return Cost::kConstant;
  const Route& route = routes_[static_cast<size_t>(request.matched)];
  return route.costTest ? route.costTest(request, request.vars) : route.cost;
}

void Router::LimitBody(std::string_view method, std::string_view pattern, size_t bytes) {
  for (Route& route : routes_) {
    // The pattern is compared as registered text, so it must be given as "/tx/{hash}" and not as a
    // concrete path.
    if (route.method == method && route.pattern == pattern) route.bodyLimit = bytes;
  }
}

std::optional<size_t> Router::BodyLimit(std::string_view method, std::string_view path) const {
  // The route find would pick: the first whose pattern and method match.
  for (const Route& route : routes_) {
    if (route.method != kAnyMethod && route.method != method) continue;
    // The first match ends the search even when it has no limit, because a later route's limit
    // belongs to requests that never reach it.
    if (matches(route, path, nullptr)) return route.bodyLimit;
  }
  return std::nullopt;
}

bool Router::MayBlock(const Request& request) const {
  // Plan writes matched and vars, so it works on a copy and the caller's request stays unplanned.
  Request copy = request;
  return Plan(copy) != Cost::kConstant;
}

}  // namespace kavo::http
