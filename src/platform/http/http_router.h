#ifndef KAVO_PLATFORM_HTTP_HTTP_ROUTER_H_
#define KAVO_PLATFORM_HTTP_HTTP_ROUTER_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace kavo::http {

// Dispatches requests to handlers by method and path pattern.
//
// A pattern is a path whose segments are either literal text or a variable
// written "{name}", which matches one or more characters other than "/" and
// binds request.vars[name]. The whole (percent-decoded) path must match and a
// trailing "/" is significant. Routes are tried in registration order and the
// first one whose pattern and method both match wins; the method compares
// byte for byte ("HEAD" is not "GET", "get" is not "GET").
//
// Before any route is consulted, a path that is not in clean form (doubled
// slashes, "." or ".." segments, no leading "/") is answered 301, for any
// method, with a Location holding the clean path (escaped again) and the
// query as sent. The Location is always a path: the host of an absolute-form
// target is the client's text, and sending it back would redirect to
// wherever the client named. A path that some pattern matches under another method is
// answered 405 without body; any other miss is the plain-text 404
// "404 page not found".
//
// Set up with Handle before serving; after that the router is immutable and
// Serve/MayBlock may be called from any number of threads at once.
class Router final : public Service {
 public:
  using RouteHandler = std::function<void(Request& request, Response& response)>;

  // The method of a route that matches every method.
  static constexpr std::string_view kAnyMethod = "";

  // Whether one request of a route may block, given the path variables the
  // route binds. It runs on the server's I/O thread, so it must itself answer
  // from memory.
  using BlockTest = std::function<bool(const Request& request, const PathVars& vars)>;
  // The same, for a route whose requests differ in cost.
  using CostTest = std::function<Cost(const Request& request, const PathVars& vars)>;

  // Appends a route. may_block=false marks a route answered from memory,
  // which the server runs on its I/O thread; true is Cost::kBlocking.
  void Handle(std::string method, std::string pattern, RouteHandler handler, bool may_block = true);
  void Handle(std::string method, std::string pattern, RouteHandler handler, Cost cost);
  // Appends a route whose requests decide one by one: a request for which
  // may_block answers false runs on the I/O thread (a lookup that memory can
  // answer), any other is kBlocking; a CostTest names the cost itself.
  void Handle(std::string method, std::string pattern, RouteHandler handler, BlockTest may_block);
  void Handle(std::string method, std::string pattern, RouteHandler handler, CostTest cost);

  // Serves the route Plan found, or matches it now when Plan was not asked.
  void Serve(Request& request, Response& response) const override;
  // Whether Plan would answer other than kConstant.
  bool MayBlock(const Request& request) const override;
  // Matches the request once: notes the route (or the router's own answer:
  // 301, 404, 405, all kConstant) and binds its variables, and gives the
  // route's cost.
  Cost Plan(Request& request) const override;

  // Limits the body of every route registered so far under `method` and
  // `pattern` to `bytes` (larger: 413 and close, before the body is read).
  void LimitBody(std::string_view method, std::string_view pattern, size_t bytes);
  // The limit of the route that would serve `method` and `path`, if it has one.
  std::optional<size_t> BodyLimit(std::string_view method, std::string_view path) const override;

 private:
  struct Segment {
    std::string text;  // literal text, or the variable's name
    bool variable = false;
  };
  struct Route {
    std::string method;
    std::string pattern;            // as registered
    std::vector<Segment> segments;  // the pattern split at "/"
    RouteHandler handler;
    Cost cost = Cost::kBlocking;
    CostTest costTest;  // when set, decides instead of cost
    std::optional<size_t> bodyLimit;
  };
  // What find returns besides a route's index.
  static constexpr int kRedirect = -2;
  static constexpr int kWrongMethod = -3;
  static constexpr int kNotFound = -4;

  void add(std::string method, std::string_view pattern, RouteHandler handler, Cost cost,
           CostTest cost_test);
  // The index of the route that serves the request (its variables bound), or
  // one of the router's own answers above.
  int find(Request& request) const;

  // Matches `path` against the route's pattern; fills `vars` when given.
  static bool matches(const Route& route, std::string_view path, PathVars* vars);

  std::vector<Route> routes_;
};

// The clean form of a path: "" becomes "/", a leading "/" is added, repeated
// slashes collapse, "." segments go, ".." removes itself and the segment
// before it (never above the root), and a trailing "/" is kept unless the
// result is "/".
std::string CleanUrlPath(std::string_view path);
// Whether CleanUrlPath(path) == path, without building it.
bool IsCleanUrlPath(std::string_view path);

// Writes the plain-text error reply: drops any Content-Length, sets
// Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff", the status, and body = text + "\n".
void WritePlainError(Response& response, int status, std::string_view text);

}  // namespace kavo::http

#endif  // KAVO_PLATFORM_HTTP_HTTP_ROUTER_H_
