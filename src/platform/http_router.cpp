/*
 * Picks the handler for a request by comparing its path, segment by segment, with the registered
 * patterns; the first route that fits both path and method wins. Serve first redirects a path that
 * is not in its clean form, so handlers see clean paths only. MayBlock repeats the same choice
 * without running the handler, so the two must keep the same tests in the same order. Nothing
 * locks the route list: routes have to be added before other threads start serving from it.
 */
#include "platform/http_router.h"

#include <algorithm>
#include <boost/url/parse.hpp>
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

// The part of the request's URL before its path: "scheme://authority" for an
// absolute-form target, nothing for the usual origin-form "/path?query".
std::string UrlPrefix(std::string_view target) {
  if (target.empty() || target.front() == '/') return {};
  auto url = boost::urls::parse_absolute_uri(target);
  if (!url) return {};
  std::string prefix(url->scheme());
  prefix += ':';
  if (url->has_authority()) {
    prefix += "//";
    prefix += url->encoded_authority();
  }
  return prefix;
}

// The parts are views of the text, which must outlive them. Empty parts are kept: "/a/" gives "",
// "a" and "", and an empty text gives one empty part.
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

// Resolves "." and ".." and drops empty segments, keeping a final slash. "/a/b/../c//" keeps a,
// drops b at the "..", keeps c and becomes "/a/c/". A ".." with nothing left to remove is ignored,
// so the result cannot climb above "/".
std::string CleanUrlPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  for (std::string_view segment : SplitSlash(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean;
  // One byte more than the path is enough: the most that is added is a missing leading slash, as
  // when "a/" becomes "/a/".
  clean.reserve(path.size() + 1);
  for (std::string_view segment : kept) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

void WritePlainError(Response& response, int status, std::string_view text) {
  // A length set earlier would describe a body that is replaced here. Headers not named here stay.
  response.DeleteHeader("Content-Length");
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.SetHeader("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body += '\n';
}

void Router::Handle(std::string method, std::string pattern, RouteHandler handler, bool may_block) {
  Add(std::move(method), pattern, std::move(handler), may_block, nullptr);
}

void Router::Handle(std::string method, std::string pattern, RouteHandler handler,
                    BlockTest may_block) {
  // The true counts only when the test is empty: MayBlock then falls back to it and reports the
  // route as blocking.
  Add(std::move(method), pattern, std::move(handler), true, std::move(may_block));
}

void Router::Add(std::string method, std::string_view pattern, RouteHandler handler, bool may_block,
                 BlockTest block_test) {
  Route route{std::move(method), std::string(pattern), {}, std::move(handler), may_block,
              std::move(block_test)};
  for (std::string_view part : SplitSlash(pattern)) {
    // A name needs at least one character, so "{}" is a literal segment. "/users/{id}" is stored
    // as an empty literal, the literal "users" and the variable "id"; the empty one matches what
    // precedes the path's leading slash.
    if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      route.segments.push_back({std::string(part.substr(1, part.size() - 2)), true});
    } else {
      route.segments.push_back({std::string(part), false});
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::Matches(const Route& route, std::string_view path, PathVars* vars) {
  size_t start = 0;
  for (size_t i = 0; i < route.segments.size(); ++i) {
    // Every segment but the last must end at a "/" of the path, and the last
    // one at its end, so the whole path is matched.
    bool last = i + 1 == route.segments.size();
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
      if (!last) return false;
    } else if (last) {
      return false;
    }
    std::string_view part = path.substr(start, end - start);
    const Segment& segment = route.segments[i];
    // A variable takes any segment but an empty one, so "/users/" does not match "/users/{id}".
    if (segment.variable ? part.empty() : part != segment.text) return false;
    start = end + 1;
  }
  // Filled only after the whole path has matched, so a failed match leaves the caller's variables
  // as they were. If a pattern repeats a name, the last value stays.
  if (vars != nullptr) {
    vars->clear();
    start = 0;
    for (const Segment& segment : route.segments) {
      size_t end = std::min(path.find('/', start), path.size());
      if (segment.variable) (*vars)[segment.text] = std::string(path.substr(start, end - start));
      start = end + 1;
    }
  }
  return true;
}

void Router::Serve(Request& request, Response& response) const {
  std::string clean = CleanUrlPath(request.path);
  if (clean != request.path) {
    std::string location = UrlPrefix(request.target) + PercentEncode(clean, IsPathChar);
    // A bare "?" leaves the raw query empty, so the target is searched too and the redirect keeps
    // the mark.
    if (request.target.find('?') != std::string::npos || !request.raw_query.empty()) {
      location += '?';
      location += request.raw_query;
    }
    request.route = "redirect";
    response.status = 301;
    response.SetHeader("Location", location);
    response.body.clear();
    return;
  }
  bool path_matched = false;
  for (const Route& route : routes_) {
    if (!Matches(route, request.path, nullptr)) continue;
    path_matched = true;
    // The search goes on after a wrong method, since a later route may have the same path under
    // the right one.
    if (route.method != kAnyMethod && route.method != request.method) continue;
    // The second pass fills the variables for the chosen route alone; the first one builds no map.
    Matches(route, request.path, &request.vars);
    // Set before the handler runs, so the route is known even if the handler throws.
    request.route = route.pattern;
    route.handler(request, response);
    return;
  }
  request.route = "unmatched";
  if (path_matched) {
    // A known path under another method: the status alone, no Allow header.
    response.status = 405;
    response.body.clear();
    return;
  }
  WritePlainError(response, 404, "404 page not found");
}

bool Router::MayBlock(const Request& request) const {
  // A redirect, like the 404 and 405 below, is built from the request and the route list alone, so
  // none of them counts as blocking.
  if (CleanUrlPath(request.path) != request.path) return false;
  for (const Route& route : routes_) {
    if (Matches(route, request.path, nullptr) &&
        (route.method == kAnyMethod || route.method == request.method)) {
      if (!route.block_test) return route.may_block;
      // The request is const here, so the test gets the variables in a map of its own.
      PathVars vars;
      Matches(route, request.path, &vars);
      return route.block_test(request, vars);
    }
  }
  return false;
}

}  // namespace kavo::http
