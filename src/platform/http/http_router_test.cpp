/*
 * Checks the router through its public calls, with handlers that write their route and variables
 * into the body so that a plain string comparison shows which route ran. Most router tests build a
 * request by hand and call Serve or MayBlock directly, with no server or socket involved; one
 * calls Plan before Serve to cover the stored result. The remaining tests cover path cleaning, the
 * plain-text error reply, and the header and query lookups of Request and Response that HTTP code
 * relies on.
 */
#include "platform/http/http_router.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace kavo::http {
namespace {

// A router with the node's fourteen routes, in the node's order, whose
// handlers only record which route ran and with which variables. The table
// below then pins down the dispatch rules: cleaning and redirects, variable
// binding, exact method comparison, first match wins, 405 against 404.
class NodeRoutes : public ::testing::Test {
 protected:
  // Registers the routes in table order, which matters because the first match wins. may_block
  // keeps its default, as these tests never look at cost.
  void SetUp() override {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"GET", "/health"},
        {"GET", "/startup"},
        {"GET", "/ready"},
        {"POST", "/transaction"},
        {"GET", "/transaction/{hash}"},
        {"POST", "/stake"},
        {"POST", "/unstake"},
        {"GET", "/stake/{address}"},
        {"POST", "/dao/proposals"},
        {"POST", "/dao/proposals/{id}/vote"},
        {"GET", "/dao/proposals"},
        {"GET", "/dao/proposals/{id}"},
        {"GET", "/accounts/{address}"},
        {"GET", "/accounts/{address}/txs"},
    };
    for (const auto& [method, pattern] : table) {
      std::string name = method + " " + pattern;
      // The name is captured by value: it dies at the end of each loop pass, while the handler
      // lives as long as the router.
      router_.Handle(method, pattern, [name](Request& request, Response& response) {
        response.body = "ran " + name;
        // Every bound variable is printed, so one left over from another route or request shows up
        // as extra text in the body.
        for (const auto& [key, value] : request.vars) response.body += " " + key + "=" + value;
      });
    }
  }

  Router router_;
};

struct DispatchCase {
  std::string method;
  std::string path;    // decoded, as the server hands it over
  std::string target;  // as sent; empty means the same as path
  int status;
  std::string body;
  std::string location;  // expected Location header; empty means none
};

// Sends each row through Serve without Plan, so every request goes through the full search. The
// handlers set no status, so a row expecting 200 also relies on the status a new Response starts
// with.
TEST_F(NodeRoutes, DispatchTable) {
  // Two rows worth tracing: GET "/stake" matches only the POST pattern, since "/stake/{address}"
  // needs one segment more, and gives 405. GET "/stake/" does have that segment, but it is empty,
  // which a variable refuses, and gives 404.
  const std::vector<DispatchCase> cases = {
      {"GET", "/health", "", 200, "ran GET /health", ""},
      {"GET", "/startup", "", 200, "ran GET /startup", ""},
      {"GET", "/ready", "", 200, "ran GET /ready", ""},
      // The method compares byte for byte.
      {"POST", "/health", "", 405, "", ""},
      {"HEAD", "/health", "", 405, "", ""},
      {"get", "/health", "", 405, "", ""},
      // A trailing slash is significant.
      {"GET", "/health/", "", 404, "404 page not found\n", ""},
      {"GET", "/nothing", "", 404, "404 page not found\n", ""},
      {"GET", "/", "", 404, "404 page not found\n", ""},
      {"GET", "/HEALTH", "", 404, "404 page not found\n", ""},
      // Unclean paths are redirected before any route is looked at, for any method.
      {"GET", "//health", "", 301, "", "/health"},
      {"POST", "//health", "", 301, "", "/health"},
      {"GET", "/x/../health", "", 301, "", "/health"},
      {"GET", "/x/../health", "/x/../health?a=1", 301, "", "/health?a=1"},
      {"GET", "/x/../health", "/x/../health?", 301, "", "/health?"},
      {"GET", "/./health", "", 301, "", "/health"},
      {"GET", "/../../health", "", 301, "", "/health"},
      {"GET", "/health/.", "", 301, "", "/health"},
      {"GET", "/health/./", "", 301, "", "/health/"},
      {"GET", "/a//b//", "", 301, "", "/a/b/"},
      {"GET", "/nothing//", "", 301, "", "/nothing/"},
      {"GET", "health", "", 301, "", "/health"},
      {"GET", "", "", 301, "", "/"},
      {"DELETE", "/x/..", "", 301, "", "/"},
      // The Location is a URL: what decoding produced is escaped again.
      {"GET", "/x/../a b", "/x/../a%20b", 301, "", "/a%20b"},
      {"GET", "/x/../a?b", "/x/../a%3Fb?q=1", 301, "", "/a%3Fb?q=1"},
      {"GET", "/x/../a%b", "/x/../a%25b", 301, "", "/a%25b"},
      {"GET", "/x/../h\xc3\xa9", "/x/../h%C3%A9", 301, "", "/h%C3%A9"},
      // The Location of an absolute-form target is its path alone: the host
      // is the client's to name, and a redirect to it would be an open one.
      {"GET", "/x/../health", "http://node:8080/x/../health?a", 301, "", "/health?a"},
      {"GET", "//evil.example/x", "http://evil.example//evil.example/x", 301, "",
       "/evil.example/x"},
      // Only POST is registered for /transaction.
      {"GET", "/transaction", "", 405, "", ""},
      {"POST", "/transaction", "", 200, "ran POST /transaction", ""},
      {"GET", "/transaction/abc", "", 200, "ran GET /transaction/{hash} hash=abc", ""},
      {"POST", "/transaction/abc", "", 405, "", ""},
      // Variables bind the decoded text and never a "/".
      {"GET", "/stake/a b", "/stake/a%20b", 200, "ran GET /stake/{address} address=a b", ""},
      {"GET", "/stake/a/b", "/stake/a%2Fb", 404, "404 page not found\n", ""},
      {"GET", "/stake/", "", 404, "404 page not found\n", ""},
      {"GET", "/stake/x/", "", 404, "404 page not found\n", ""},
      {"POST", "/stake", "", 200, "ran POST /stake", ""},
      {"GET", "/stake", "", 405, "", ""},
      {"POST", "/unstake", "/unstake?address=a", 200, "ran POST /unstake", ""},
      // First match in registration order wins; a pattern matched under
      // another method only is 405.
      {"GET", "/dao/proposals", "", 200, "ran GET /dao/proposals", ""},
      {"POST", "/dao/proposals", "", 200, "ran POST /dao/proposals", ""},
      {"DELETE", "/dao/proposals", "", 405, "", ""},
      {"GET", "/dao/proposals/7", "", 200, "ran GET /dao/proposals/{id} id=7", ""},
      {"POST", "/dao/proposals/7", "", 405, "", ""},
      {"POST", "/dao/proposals/7/vote", "", 200, "ran POST /dao/proposals/{id}/vote id=7", ""},
      {"GET", "/dao/proposals/7/vote", "", 405, "", ""},
      {"GET", "/dao/proposals/7/vote/x", "", 404, "404 page not found\n", ""},
      {"GET", "/accounts/bob", "", 200, "ran GET /accounts/{address} address=bob", ""},
      {"GET", "/accounts/bob/txs", "", 200, "ran GET /accounts/{address}/txs address=bob", ""},
      {"GET", "/accounts/bob/txs/", "", 404, "404 page not found\n", ""},
      {"GET", "/accounts/{address}", "", 200, "ran GET /accounts/{address} address={address}", ""},
  };
  for (const DispatchCase& c : cases) {
    // All rows share the checks below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.method + " target=" + (c.target.empty() ? c.path : c.target));
    Request request;
    request.method = c.method;
    request.path = c.path;
    // The router takes the path from request.path and looks at the target only for a "?", so most
    // rows can use one text for both.
    request.target = c.target.empty() ? c.path : c.target;
    // The router does not split the target, so the test fills in rawQuery. The first "?" is the
    // right one even for "/x/../a%3Fb?q=1", because the one inside the path is still escaped
    // there, and rawQuery becomes "q=1".
    if (size_t q = request.target.find('?'); q != std::string::npos) {
      request.rawQuery = request.target.substr(q + 1);
    }
    Response response;
    router_.Serve(request, response);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    const std::string* location = response.FindHeader("Location");
    // A missing header compares as an empty string, so rows without a redirect also prove that no
    // Location was set.
    EXPECT_EQ(location ? *location : "", c.location);
    if (c.status == 404) {
      const std::string* type = response.FindHeader("Content-Type");
      const std::string* nosniff = response.FindHeader("X-Content-Type-Options");
      // The pointers are dereferenced below, so a missing header must end the test here; the rows
      // after it are then not run.
      ASSERT_NE(type, nullptr);
      ASSERT_NE(nosniff, nullptr);
      EXPECT_EQ(*type, "text/plain; charset=utf-8");
      EXPECT_EQ(*nosniff, "nosniff");
    }
    // These two answers bypass WritePlainError, so they carry no content type, and the 405 names
    // no allowed methods.
    if (c.status == 405 || c.status == 301) {
      EXPECT_EQ(response.FindHeader("Allow"), nullptr);
      EXPECT_EQ(response.FindHeader("Content-Type"), nullptr);
    }
  }
}

// Starts with variables already in the request. The old "id" would be overwritten by the new
// binding anyway, but "address" goes away only if the map is cleared, and the handler would print
// it otherwise.
TEST_F(NodeRoutes, VariablesOfAnEarlierRequestDoNotLeak) {
  Request request;
  request.method = "GET";
  request.path = request.target = "/dao/proposals/3";
  request.vars = {{"address", "stale"}, {"id", "old"}};
  Response response;
  router_.Serve(request, response);
  EXPECT_EQ(response.body, "ran GET /dao/proposals/{id} id=3");
}

// Registers one route under kAnyMethod and sends it standard, lower-case and made-up methods, none
// of which may be turned away.
TEST(Router, AnyMethodRouteTakesEveryMethodButNotOtherPaths) {
  Router router;
  int calls = 0;
  // Handle takes a std::string, and a string_view does not convert to one implicitly.
  router.Handle(std::string(Router::kAnyMethod), "/metrics", [&](Request&, Response& response) {
    ++calls;
    response.body = "m";
  });
  for (const char* method : {"GET", "POST", "HEAD", "delete", "BREW"}) {
    Request request;
    request.method = method;
    request.path = request.target = "/metrics";
    Response response;
    router.Serve(request, response);
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.body, "m") << method;
  }
  // One call for each of the five methods; the count is checked again below to show that the
  // handler did not run for the other path.
  EXPECT_EQ(calls, 5);
  // The extra slash adds an empty last segment that the pattern lacks. The answer is 404 and not
  // 405, because no pattern matched the path under any method.
  Request request;
  request.method = "GET";
  request.path = request.target = "/metrics/";
  Response response;
  router.Serve(request, response);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(calls, 5);
}

// Asks about cost only, so the handlers never run. The route reached decides, and when no route is
// reached the answer is false whatever the neighbouring routes say.
TEST(Router, MayBlockFollowsTheRouteTheRequestReaches) {
  Router router;
  auto noop = [](Request&, Response&) {};
  router.Handle("GET", "/health", noop, /*may_block=*/false);
  router.Handle("POST", "/stake", noop, /*may_block=*/true);
  router.Handle("GET", "/stake/{address}", noop, /*may_block=*/false);
  struct Case {
    std::string method, path;
    bool mayBlock;
  };
  // POST "//stake" is the telling row: its clean form belongs to a blocking route, yet this
  // request only gets the redirect, so it does not block.
  const std::vector<Case> cases = {
      {"GET", "/health", false},  {"POST", "/stake", true},
      {"GET", "/stake/x", false}, {"GET", "/stake", false},    // 405
      {"GET", "/nothing", false}, {"POST", "//stake", false},  // 301
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.path = request.target = c.path;
    EXPECT_EQ(router.MayBlock(request), c.mayBlock) << c.method << " " << c.path;
  }
}

// A route with a block test decides per request, from the variables it
// binds; the router's own answers stay on the I/O thread without asking it.
TEST(Router, BlockTestDecidesPerRequest) {
  Router router;
  // Records each call of the block test, which shows when it was asked as well as what it
  // answered.
  std::vector<std::string> asked;
  router.Handle(
      "GET", "/tx/{hash}", [](Request&, Response&) {},
      Router::BlockTest([&asked](const Request& request, const PathVars& vars) {
        asked.push_back(std::string(request.method) + " " + vars.at("hash"));
        return vars.at("hash") != "cached";
      }));
  struct Case {
    std::string method, path;
    bool mayBlock;
  };
  const std::vector<Case> cases = {
      {"GET", "/tx/cached", false},
      {"GET", "/tx/other", true},
      {"POST", "/tx/other", false},  // 405
      {"GET", "/tx//other", false},  // 301
  };
  for (const Case& c : cases) {
    Request request;
    request.method = c.method;
    request.path = request.target = c.path;
    EXPECT_EQ(router.MayBlock(request), c.mayBlock) << c.method << " " << c.path;
  }
  // Four requests but two entries: for the 405 and the redirect, Plan returns before it reaches
  // the test. The exact comparison also shows that each MayBlock call asks only once.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET cached", "GET other"}));
}

// Variables are bound as the pattern is matched; a pattern that fails after
// binding one must leave nothing behind for the route that wins.
TEST(Router, BindsOnlyTheWinningRoutesVariables) {
  Router router;
  // The patterns overlap on purpose, and the general one comes last so that the two before it bind
  // a variable and then fail.
  for (std::string pattern : {"/a/{x}/b", "/a/{y}/c", "/{z}/{y}/d"}) {
    router.Handle("GET", pattern, [pattern](Request& request, Response& response) {
      response.body = pattern;
      for (const auto& [key, value] : request.vars) response.body += " " + key + "=" + value;
    });
  }
  // For "/a/1/d" the first route binds x=1 and fails on "d" against "b", the second binds y=1 and
  // fails on "c", and the third binds z=a and y=1. A leftover x would appear in the body. The
  // expected text has y before z although z is bound first, so it relies on the variables being
  // iterated in key order.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/1/b", "/a/{x}/b x=1"}, {"/a/1/c", "/a/{y}/c y=1"}, {"/a/1/d", "/{z}/{y}/d y=1 z=a"}};
  for (const auto& [path, body] : cases) {
    Request request;
    request.method = "GET";
    request.target = request.path = path;
    Response response;
    // Serve reuses the index and variables stored here without matching again, so this checks what
    // Plan leaves in the request.
    router.Plan(request);
    router.Serve(request, response);
    EXPECT_EQ(response.body, body) << path;
  }
}

// Uses one table for both functions: the second column is the cleaned path, and the input counts
// as clean exactly when the columns are equal.
TEST(CleanUrlPath, Table) {
  // In "/a/b/../../.." the third ".." finds nothing left to remove and the path stays at the root.
  // "/a/b/../../" also ends as a single "/", because the empty result returns before a trailing
  // slash is added. Dots are special only as a whole segment, so "..b", ".c" and "..." are kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"///a///b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/a/b/../../..", "/"},
      {"/a/b/../..", "/"},
      {"/a/b/../../", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a/...", "/a/..."},
      {"/a/b/", "/a/b/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(CleanUrlPath(in), out) << "path=" << in;
    EXPECT_EQ(IsCleanUrlPath(in), in == out) << "path=" << in;
  }
}

// The router redirects exactly the paths that cleaning would change, and it
// asks IsCleanUrlPath instead of cleaning: the two must never disagree.
TEST(CleanUrlPath, IsCleanUrlPathAgreesOnRandomPaths) {
  // With just four characters, two of them "." and "/", short strings often contain doubled
  // slashes and dot segments.
  const std::string alphabet = "ab./";
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(7);
  // Zero is included so that the empty path is tried too.
  std::uniform_int_distribution<size_t> length(0, 10);
  // Both bounds are inclusive, hence the last index and not the size.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string path;
    for (size_t n = length(random); n > 0; --n) path += alphabet[pick(random)];
    // Stops at the first disagreement, since one failing path is enough to trace.
    ASSERT_EQ(IsCleanUrlPath(path), CleanUrlPath(path) == path) << "path=" << path;
  }
}

TEST(WritePlainError, ReplacesLengthAndTypeAndSetsBody) {
  Response response;
  // The names use odd casing to show that replacing and deleting ignore case; "X-Other" must come
  // through unchanged.
  response.headers = {
      {"content-length", "99"}, {"CONTENT-TYPE", "application/json"}, {"X-Other", "kept"}};
  WritePlainError(response, 404, "nada aqui");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "nada aqui\n");
  EXPECT_EQ(response.FindHeader("Content-Length"), nullptr);
  ASSERT_NE(response.FindHeader("Content-Type"), nullptr);
  EXPECT_EQ(*response.FindHeader("content-type"), "text/plain; charset=utf-8");
  ASSERT_NE(response.FindHeader("X-Content-Type-Options"), nullptr);
  EXPECT_EQ(*response.FindHeader("X-Content-Type-Options"), "nosniff");
  ASSERT_NE(response.FindHeader("x-other"), nullptr);
  // Three headers go in and three come out: the length is dropped, the type is replaced and not
  // doubled, and the nosniff header is added.
  EXPECT_EQ(response.headers.size(), 3u);
}

// Names are compared whole and case-sensitively after decoding, so "%61ddress" is found while
// "addressx" and "Address" are not. The value starts after the first "=", so "address=a=b" gives
// "a=b".
TEST(Request, QueryValueDecodesAndTakesTheFirstUsableValue) {
  struct Case {
    std::string rawQuery, name, value;
  };
  // A value with a broken escape is passed over and the search goes on: "address=%zz&address=ok"
  // gives "ok". A name that is absent and one with no value both give an empty string, so callers
  // cannot tell them apart.
  const std::vector<Case> cases = {
      {"address=alice", "address", "alice"},
      {"address=a%20b", "address", "a b"},
      {"address=a+b", "address", "a b"},
      {"address=%C3%A9", "address", "\xc3\xa9"},
      {"x=1&address=2&address=3", "address", "2"},
      {"address", "address", ""},
      {"address=", "address", ""},
      {"addressx=1&xaddress=2", "address", ""},
      {"Address=1", "address", ""},
      {"%61ddress=1", "address", "1"},
      {"address=%zz&address=ok", "address", "ok"},
      {"address=%4", "address", ""},
      {"&&address=a=b&", "address", "a=b"},
      {"", "address", ""},
  };
  for (const Case& c : cases) {
    Request request;
    request.rawQuery = c.rawQuery;
    EXPECT_EQ(request.QueryValue(c.name), c.value) << "query=" << c.rawQuery;
  }
}

// Two spellings of one name are present, and the earlier entry must win whichever spelling is
// asked for.
TEST(Request, HeaderIgnoresCaseAndTakesTheFirst) {
  Request request;
  request.headers = {{"Content-Type", "a"}, {"content-type", "b"}, {"X", "c"}};
  EXPECT_EQ(request.Header("CONTENT-TYPE"), "a");
  EXPECT_EQ(request.Header("x"), "c");
  EXPECT_EQ(request.Header("missing"), "");
}

// Starts with two spellings of one name around an unrelated header. Setting it must leave a single
// entry, so three headers become two, and deleting "x" then removes "X" and leaves one.
TEST(Response, SetHeaderReplacesEverySpelling) {
  Response response;
  response.headers = {{"location", "1"}, {"X", "x"}, {"LOCATION", "2"}};
  response.SetHeader("Location", "3");
  ASSERT_EQ(response.headers.size(), 2u);
  ASSERT_NE(response.FindHeader("location"), nullptr);
  EXPECT_EQ(*response.FindHeader("location"), "3");
  response.DeleteHeader("x");
  EXPECT_EQ(response.FindHeader("X"), nullptr);
  EXPECT_EQ(response.headers.size(), 1u);
}

}  // namespace
}  // namespace kavo::http
