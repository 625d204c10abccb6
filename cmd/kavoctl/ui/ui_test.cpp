// The console's server without sockets: which requests reach the node and in
// what form, what kavoctl answers itself, and the embedded files. A fault
// here either lets the page (or another site through the browser) reach
// something other than the node's own routes, or breaks the page. Last, the
// page's signed writes through kavoctl's real signing, to a node on the
// loopback that checks them with the node's own code: a fault there sends a
// write unsigned, with a used sequence, or shows the page a key.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <zlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "auth/signature.h"
#include "cmd/kavoctl/http_client.h"
#include "cmd/kavoctl/keys.h"
#include "cmd/kavoctl/ui/assets.h"
#include "cmd/kavoctl/ui/forward.h"
#include "cmd/kavoctl/ui/gzip.h"
#include "cmd/kavoctl/ui/server.h"
#include "cmd/kavoctl/ui_command.h"
#include "platform/files/testing/scratch_dir.h"
#include "platform/http/http.h"

namespace kavo::ctl::ui {
namespace {

// The table pairs a method and a target with the exact Forwarding expected, so it checks the
// choice of upstream and the rewritten target together. Matching is strict on both: "get" in lower
// case and "/api/health/" with a trailing slash are refused although "GET" and "/api/health" pass.
TEST(AllowForwardTest, ForwardsTheNodeRoutesAndNothingElse) {
  struct Case {
    std::string method, target;
    // An empty value means AllowForward must refuse the request.
    std::optional<Forwarding> want;
  };
  // Wraps the target as the node should see it, without the "/api" prefix. Escapes stay as the
  // page wrote them: "/api/stake/a%20b" is expected as "/stake/a%20b", not with a decoded space.
  const auto api = [](std::string t) { return Forwarding{Upstream::kApi, std::move(t)}; };
  const std::vector<Case> cases = {
      {"GET", "/api/health", api("/health")},
      {"GET", "/api/startup", api("/startup")},
      {"GET", "/api/ready", api("/ready")},
      {"POST", "/api/transaction", api("/transaction")},
      {"GET", "/api/transaction/3f1a", api("/transaction/3f1a")},
      {"POST", "/api/stake", api("/stake")},
      {"GET", "/api/stake/a%20b", api("/stake/a%20b")},
      {"POST", "/api/unstake?address=alice", api("/unstake?address=alice")},
      {"POST", "/api/unstake?address=", api("/unstake?address=")},
      {"POST", "/api/dao/proposals", api("/dao/proposals")},
      {"GET", "/api/dao/proposals", api("/dao/proposals")},
      {"GET", "/api/dao/proposals/7", api("/dao/proposals/7")},
      {"POST", "/api/dao/proposals/7/vote", api("/dao/proposals/7/vote")},
      {"GET", "/api/accounts/alice", api("/accounts/alice")},
      {"GET", "/api/accounts/alice/txs", api("/accounts/alice/txs")},
      {"GET", "/api/accounts/%C3%A9", api("/accounts/%C3%A9")},
      {"GET", "/api/metrics", Forwarding{Upstream::kMetrics, "/metrics"}},
      // The wrong method for a route.
      {"POST", "/api/health", std::nullopt},
      {"GET", "/api/stake", std::nullopt},
      {"DELETE", "/api/dao/proposals", std::nullopt},
      {"POST", "/api/metrics", std::nullopt},
      {"get", "/api/health", std::nullopt},
      // Not a route of the node, or a route outside /api.
      {"GET", "/health", std::nullopt},
      {"GET", "/apihealth", std::nullopt},
      {"GET", "/api", std::nullopt},
      {"GET", "/api/", std::nullopt},
      {"GET", "/api/debug/vars", std::nullopt},
      {"GET", "/api/health/", std::nullopt},
      {"GET", "/api/dao/proposals/7/vote", std::nullopt},
      // Paths that would leave the route once the node decodes or cleans them.
      {"GET", "/api//health", std::nullopt},
      {"GET", "/api/stake/..", std::nullopt},
      {"GET", "/api/stake/.", std::nullopt},
      {"GET", "/api/stake/%2E%2E", std::nullopt},
      {"GET", "/api/stake/a%2Fb", std::nullopt},
      {"GET", "/api/accounts/a%2ftxs", std::nullopt},
      {"GET", "/api/stake/a/b", std::nullopt},
      {"GET", "/api/stake/", std::nullopt},
      {"GET", "/api/stake/a%2", std::nullopt},
      {"GET", "/api/stake/a%zz", std::nullopt},
      {"GET", "/api/stake/a b", std::nullopt},
      {"GET", "/api/stake/http:%2F%2Fevil", std::nullopt},
      {"GET", "/api/stake/@evil", std::nullopt},
      {"GET", "/api/../metrics", std::nullopt},
      // Queries only where the node reads one.
      {"GET", "/api/health?x=1", std::nullopt},
      {"GET", "/api/metrics?name[]=x", std::nullopt},
      {"POST", "/api/unstake", std::nullopt},
      {"POST", "/api/unstake?address=a&address=b", std::nullopt},
      {"POST", "/api/unstake?addr=a", std::nullopt},
      {"POST", "/api/unstake?address=a%2F..", std::nullopt},
      // The read routes and the query members each reads.
      {"GET", "/api/blocks", api("/blocks")},
      {"GET", "/api/blocks?limit=20&before=7", api("/blocks?limit=20&before=7")},
      {"GET", "/api/blocks?before=7&limit=", api("/blocks?before=7&limit=")},
      {"GET", "/api/blocks/12", api("/blocks/12")},
      {"GET", "/api/mempool?limit=5", api("/mempool?limit=5")},
      {"GET", "/api/params", api("/params")},
      {"GET", "/api/governance/proposals?state=open&limit=20&before=41",
       api("/governance/proposals?state=open&limit=20&before=41")},
      {"GET", "/api/governance/proposals/3/voters?after=alice&limit=20",
       api("/governance/proposals/3/voters?after=alice&limit=20")},
      {"GET", "/api/blocks?limit=1&limit=2", std::nullopt},
      {"GET", "/api/blocks?after=1", std::nullopt},
      {"GET", "/api/blocks?limit", std::nullopt},
      {"GET", "/api/blocks?limit=1&", std::nullopt},
      {"GET", "/api/blocks?limit=%2F", std::nullopt},
      {"GET", "/api/mempool?before=1", std::nullopt},
      {"GET", "/api/params?x=1", std::nullopt},
      {"POST", "/api/blocks", std::nullopt},
      {"GET", "/api/blocks/12/txs", std::nullopt},
      // The sequence of a node that signs writes; a node without the mode
      // answers it 404 itself.
      {"GET", "/api/accounts/ab12/sequence", api("/accounts/ab12/sequence")},
      {"POST", "/api/accounts/ab12/sequence", std::nullopt},
      {"GET", "/api/accounts/ab12/sequence?x=1", std::nullopt},
      {"GET", "/api/accounts/%2E%2E/sequence", std::nullopt},
      // A replica's place in its cluster, read only; a single node answers
      // it 404 itself.
      {"GET", "/api/cluster", api("/cluster")},
      {"POST", "/api/cluster", std::nullopt},
      {"GET", "/api/cluster?x=1", std::nullopt},
      {"GET", "/api/cluster/", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing the optionals covers both outcomes at once: a refused case passes only if the
    // result is empty, an allowed one only if upstream and target both match.
    EXPECT_EQ(AllowForward(c.method, c.target), c.want) << c.method << " " << c.target;
  }
}

// Every route the node serves reaches it through the console at its method,
// and at no method the node lacks: the allow-list is the node's own table.
TEST(AllowForwardTest, EveryRouteOfTheNodeIsForwardedAtItsMethod) {
  // The signing and cluster routes live in tables of their own, so they are appended to kRoutes
  // here. A further route table would need the same line, or its routes would go untested.
  std::vector<api::RouteEntry> routes(api::kRoutes.begin(), api::kRoutes.end());
  routes.insert(routes.end(), api::kSignedRoutes.begin(), api::kSignedRoutes.end());
  routes.insert(routes.end(), api::kClusterRoutes.begin(), api::kClusterRoutes.end());
  for (const api::RouteEntry& route : routes) {
    // Turns the route's pattern into a concrete path by putting "v1" in place of each braced part,
    // so "/x/{y}/z" becomes "/x/v1/z".
    std::string path;
    for (std::size_t i = 0; i < route.pattern.size(); ++i) {
      if (route.pattern[i] == '{') {
        path += "v1";
        // Moves to the closing brace, and the loop's ++i then steps past it. This needs a closing
        // brace for each opening one, because find would otherwise return npos and ++i would wrap
        // round to 0.
        i = route.pattern.find('}', i);
      } else {
        path += route.pattern[i];
      }
    }
    // AllowForward refuses a route whose query is required when the query is absent, as
    // "/api/unstake" shows above, so such a route gets its member with a plain value. This relies
    // on route.query being a single member name wherever queryRequired is set.
    if (route.queryRequired) path += "?" + std::string(route.query) + "=a";
    const std::string target = "/api" + path;
    EXPECT_EQ(AllowForward(route.method, target), (Forwarding{Upstream::kApi, path}))
        << route.method << " " << target;
    // The same target was just accepted at its own method, so this refusal can only come from the
    // method. A route served at PUT would make this line fail and need another method here.
    EXPECT_FALSE(AllowForward("PUT", target).has_value()) << target;
  }
}

// Series names must match whole, not by prefix: kavo_tx_total_created and
// kavo_consensus_height_extra both begin with a kept name and are still dropped. Comment lines go
// too, labels on a kept series stay, and the order of the scrape is preserved.
TEST(PageMetricsTest, KeepsThePageSeriesOnly) {
  const std::string scrape =
      "# HELP kavo_tx_total Total de transações recebidas pelo nó\n"
      "# TYPE kavo_tx_total counter\n"
      "kavo_tx_total 12\n"
      "kavo_tx_total_created 1.7e9\n"
      "process_open_fds 9\n"
      "kavo_http_requests_total{route=\"/health\",method=\"GET\",code=\"200\"} 3\n"
      "kavo_node_info{node_id=\"node-A\"} 1\n"
      "kavo_consensus_height 4\n"
      "kavo_consensus_height_extra 5\n"
      "kavo_build_info{version=\"0.2.0\",revision=\"abc\"} 1";  // no final line feed
  // The last line of the scrape has no line feed, yet it is kept and comes out with one, so the
  // result is made of whole lines.
  EXPECT_EQ(PageMetrics(scrape),
            "kavo_tx_total 12\n"
            "kavo_node_info{node_id=\"node-A\"} 1\n"
            "kavo_consensus_height 4\n"
            "kavo_build_info{version=\"0.2.0\",revision=\"abc\"} 1\n");
}

// Covers how a listen address is split and which Host values follow from it. An empty host stands
// for all interfaces, brackets are stripped from an IPv6 address, and port 0 is a valid request
// for a free port.
TEST(ParseListenTest, Forms) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
  // The refused forms mark the edges: no port at all, an empty or negative port, 65536 as the
  // first number beyond uint16_t, and "::1:80", where without brackets the end of the address
  // cannot be told from the port.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:8088", true, "127.0.0.1", 8088},
                                         {":9000", true, "", 9000},
                                         {"[::1]:0", true, "::1", 0},
                                         {"localhost:80", true, "localhost", 80},
                                         {"127.0.0.1", false, "", 0},
                                         {"::1:80", false, "", 0},
                                         {"[::1]80", false, "", 0},
                                         {"h:65536", false, "", 0},
                                         {"h:-1", false, "", 0},
                                         {"h:", false, "", 0}}) {
    auto got = ParseListen(c.text);
    // Stops the test on a mismatch, so that got is not dereferenced below when parsing gave no
    // value.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->host, c.host) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
  // Listening on all interfaces gives no single host to accept, so the list falls back to the
  // loopback names. The comparison is of vectors, so the order counts as well.
  const std::vector<std::string> loopback{"localhost:8088", "127.0.0.1:8088", "[::1]:8088"};
  EXPECT_EQ(AcceptedHosts({"", 8088}, 8088), loopback);
  EXPECT_EQ(AcceptedHosts({"0.0.0.0", 8088}, 8088), loopback);
  EXPECT_TRUE(EveryInterface({"", 1}) && EveryInterface({"::", 1}));
  EXPECT_FALSE(EveryInterface({"127.0.0.1", 1}));
  // The second argument is the port really bound. With port 0 requested and 4321 obtained, the
  // accepted hosts must carry 4321, since that is what the browser will send.
  const auto hosts = AcceptedHosts({"127.0.0.1", 0}, 4321);
  // The listen host comes first and is not repeated among the loopback names that follow.
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1:4321", "localhost:4321", "[::1]:4321"}));
}

// A Forward that records what reached "the node" and answers as told.
struct FakeNode {
  // Holds copies of the arguments, because the string_views passed to the Forward need not outlive
  // the call, while the tests read the records afterwards.
  struct Call {
    Upstream to;
    std::string method, target, body, key;
  };
  std::vector<Call> calls;
  // Read at the time of each call, so a test can change it between two requests to the same
  // handler. The default is a small JSON success, which lets tests that only care about admission
  // expect 200.
  Result<UpstreamReply> answer = UpstreamReply{200, "application/json", "{}"};
  Result<std::vector<KeyEntry>> keys = std::vector<KeyEntry>{};

  // The returned function keeps a pointer to this FakeNode, which must therefore outlive the
  // handler and stay where it is. Calls are recorded without a lock, so it suits handlers used
  // from one thread.
  Forward AsForward() {
    return [this](Upstream to, std::string_view method, std::string_view target,
                  std::string_view body, std::string_view key) -> Result<UpstreamReply> {
      calls.push_back(
          {to, std::string(method), std::string(target), std::string(body), std::string(key)});
      return answer;
    };
  }
  ListKeys AsKeys() {
    // Gives a fresh copy of keys on each call, so a later change to the field, including to a
    // failure, shows at the next request.
    return [this] { return keys; };
  }
};

// Shared by Make, which puts it in the cookie, and GuardFor, which gives it to the guard. A
// default request therefore passes, and each refusal test spoils one thing.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A request as the page sends it: its header, and the cookie the printed
// URL set.
Request Make(http::verb method, std::string target, std::string host = "127.0.0.1:8088",
             bool fromPage = true) {
  // In Beast's numbering 11 means HTTP/1.1.
  Request req{method, target, 11};
  req.set(http::field::host, host);
  // Without fromPage the request lacks both the header and the cookie, as when a browser opens an
  // address directly or another site posts a form.
  if (fromPage) {
    req.set("X-Kavo-UI", "1");
    // The token follows an unrelated cookie, so the handler has to find it among several rather
    // than at the start of the header.
    req.set(http::field::cookie, "theme=dark; kavo_ui_token=" + std::string(kToken));
  }
  return req;
}

// Uses listen.port as the port bound, so callers must pass a real port and not 0, or the accepted
// Host values would not match what Make sends.
Guard GuardFor(const ListenAddress& listen, bool anyHost = false) {
  return Guard{.acceptedHosts = AcceptedHosts(listen, listen.port),
               .everyInterface = EveryInterface(listen),
               .port = listen.port,
               .anyHost = anyHost,
               .token = std::string(kToken)};
}

class PageHandlerTest : public ::testing::Test {
 protected:
  // Must stay declared before handler, whose functions point into it: members are constructed in
  // this order and destroyed in the reverse one.
  FakeNode node;
  PageHandler handler{node.AsForward(), node.AsKeys(), GuardFor({"127.0.0.1", 8088})};
};

TEST_F(PageHandlerTest, ServesTheEmbeddedPage) {
  for (std::string path : {"/", "/index.html", "/app.js", "/app.css", "/favicon.svg"}) {
    // Sent without the page's header and cookie: the embedded files must load before the page's
    // own code can add anything to a request.
    const Response res = handler.Handle(Make(http::verb::get, path, "127.0.0.1:8088", false));
    EXPECT_EQ(res.result(), http::status::ok) << path;
    const Asset* asset = FindAsset(path);
    // Ends the test if the path has no asset, since the next lines read through the pointer.
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_EQ(res.body(), asset->body) << path;
    EXPECT_EQ(res[http::field::content_type], asset->contentType) << path;
    EXPECT_NE(res["Content-Security-Policy"].find("default-src 'self'"), std::string::npos);
  }
  const std::string_view index = FindAsset("/")->body;
  EXPECT_NE(index.find("<title>kavo"), std::string::npos);
  EXPECT_NE(index.find("data-kavo=\"proposal-form\""), std::string::npos);
  EXPECT_NE(index.find("/app.js"), std::string::npos);
  EXPECT_EQ(FindAsset("/app.js")->contentType, "text/javascript; charset=utf-8");
  // Everything the page loads is its own: no other origin in any file.
  for (const Asset& a : Assets()) {
    EXPECT_EQ(a.body.find("https://"), std::string_view::npos) << a.path;
    EXPECT_EQ(a.body.find("//cdn"), std::string_view::npos) << a.path;
  }

  // HEAD must report the length GET would have while sending no body. The size matches the stored
  // file because the request does not ask for compression.
  const Response head = handler.Handle(Make(http::verb::head, "/app.css"));
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head[http::field::content_length], std::to_string(FindAsset("/app.css")->body.size()));

  EXPECT_EQ(handler.Handle(Make(http::verb::get, "/nothing.js")).result(), http::status::not_found);
  // An asset answers only at its own path, so the same file name under another directory is not
  // found.
  EXPECT_EQ(handler.Handle(Make(http::verb::get, "/page/app.js")).result(),
            http::status::not_found);
  EXPECT_EQ(handler.Handle(Make(http::verb::post, "/")).result(), http::status::method_not_allowed);
  // Neither the files nor the failed lookups above may cost the node a request.
  EXPECT_TRUE(node.calls.empty());
}

TEST_F(PageHandlerTest, ForwardsAllowedRequestsAsTheyCame) {
  // Uses an error status, a content type other than JSON and text beyond ASCII, so that any
  // rewriting of the reply on its way to the page would show.
  node.answer = UpstreamReply{400, "text/plain; charset=utf-8",
                              "{\"error\":\"stake já existente — use Unstake primeiro\","
                              "\"success\":false}\n"};
  Request req = Make(http::verb::post, "/api/stake");
  req.body() = R"({"address":"alice","amount":5,"duration":60})";
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  const Response res = handler.Handle(req);
  // Must hold before calls[0] is read, as indexing an empty vector is undefined.
  ASSERT_EQ(node.calls.size(), 1u);
  EXPECT_EQ(node.calls[0].to, Upstream::kApi);
  EXPECT_EQ(node.calls[0].method, "POST");
  EXPECT_EQ(node.calls[0].target, "/stake");
  EXPECT_EQ(node.calls[0].body, req.body());
  // The node's refusal reaches the page unchanged.
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), node.answer->body);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");

  // Metrics go to the other upstream and, unlike the API replies, come back filtered. Of the three
  // lines here only the kavo_tx_total one is left, so the process series does not reach the page.
  node.answer = UpstreamReply{200, "text/plain", "# HELP x\nprocess_open_fds 3\nkavo_tx_total 2\n"};
  const Response metrics = handler.Handle(Make(http::verb::get, "/api/metrics"));
  EXPECT_EQ(node.calls.back().to, Upstream::kMetrics);
  EXPECT_EQ(node.calls.back().target, "/metrics");
  EXPECT_EQ(metrics.body(), "kavo_tx_total 2\n");
}

TEST_F(PageHandlerTest, RefusesWhatThePageMayNotAsk) {
  struct Case {
    Request req;
    http::status want;
  };
  std::vector<Case> cases;
  cases.push_back({Make(http::verb::get, "/api/debug/vars"), http::status::not_found});
  cases.push_back(
      {Make(http::verb::get, "/api/stake/a%2F..%2F..%2Fdebug"), http::status::not_found});
  // Another site's page: no X-Kavo-UI header (a form post or a plain fetch).
  cases.push_back(
      {Make(http::verb::post, "/api/stake", "127.0.0.1:8088", false), http::status::forbidden});
  // DNS rebinding: the browser names the attacker's host.
  cases.push_back(
      {Make(http::verb::get, "/api/health", "evil.example:8088"), http::status::forbidden});
  // The Host check covers the embedded page too, not only the routes to the node, so a foreign
  // name cannot even load the console.
  cases.push_back(
      {Make(http::verb::get, "/", "evil.example:8088", false), http::status::forbidden});
  // The address is right but the port is not: Host is compared with its port, and 9999 is not the
  // 8088 the guard was given.
  cases.push_back(
      {Make(http::verb::get, "/api/health", "127.0.0.1:9999"), http::status::forbidden});
  for (Case& c : cases) {
    const Response res = handler.Handle(c.req);
    EXPECT_EQ(res.result(), c.want) << c.req.target() << " Host " << c.req[http::field::host];
    // Each refusal carries the same JSON marker of failure, so the page can read it like an answer
    // of the node.
    EXPECT_NE(res.body().find("\"success\":false"), std::string::npos);
  }
  EXPECT_TRUE(node.calls.empty());
  // Shows that the refusals above come from the Host value: the loopback alias is accepted
  // although the handler listens on 127.0.0.1.
  EXPECT_EQ(handler.Handle(Make(http::verb::get, "/api/health", "localhost:8088")).result(),
            http::status::ok);
}

// The guard's cases: a rebinding Host, another site's page, a request
// without the launch's token, each refused before anything reaches the
// node; the printed URL sets the token and the page then works.
TEST_F(PageHandlerTest, TheGuardRefusesOtherSitesAndRequestsWithoutTheToken) {
  struct Case {
    std::string name;
    Request req;
    http::status want;
    // A piece of the expected body. Several cases share the status 403, so the text is what tells
    // which check refused the request.
    std::string text;
  };
  // Takes the request by value and returns the changed copy. Each case thus starts from a full
  // page request and differs from it in one respect.
  auto with = [](Request req, http::field f, std::string v) {
    req.set(f, v);
    return req;
  };
  auto without = [](Request req, http::field f) {
    req.erase(f);
    return req;
  };
  // Sec-Fetch-Site is written by the browser and cannot be set by a page's script, so its value
  // tells where a request really started.
  auto site = [](Request req, std::string v) {
    req.set("Sec-Fetch-Site", v);
    return req;
  };
  std::vector<Case> cases;
  // Header and token are both correct here, so the refusal rests on the Host alone.
  cases.push_back({"rebinding Host",
                   Make(http::verb::post, "/api/stake", "rebind.evil.example:8088"),
                   http::status::forbidden, "unknown Host"});
  cases.push_back(
      {"cross-site Origin",
       with(Make(http::verb::post, "/api/stake"), http::field::origin, "http://evil.example"),
       http::status::forbidden, "another origin"});
  cases.push_back({"cross-site fetch", site(Make(http::verb::get, "/api/health"), "cross-site"),
                   http::status::forbidden, "only the console page"});
  // A site does not include the port, so a page served on another port of the same host counts as
  // "same-site". Only "same-origin", used further down, means the console's own page.
  cases.push_back({"same-site other port", site(Make(http::verb::post, "/api/stake"), "same-site"),
                   http::status::forbidden, "only the console page"});
  cases.push_back({"no token", without(Make(http::verb::get, "/api/health"), http::field::cookie),
                   http::status::unauthorized, "\"tokenRequired\":true"});
  // Drops the token's first character and appends "0", which keeps the length at 32. The refusal
  // must therefore come from comparing the content, not the size.
  cases.push_back({"wrong token",
                   with(Make(http::verb::get, "/api/health"), http::field::cookie,
                        "kavo_ui_token=" + std::string(kToken.substr(1)) + "0"),
                   http::status::unauthorized, "token required"});
  // Here the cookie is named x and the token's name and value are merely part of its value. A
  // plain text search through the header would accept it, so this case needs the cookies to be
  // split first.
  cases.push_back({"token elsewhere in the cookie",
                   with(Make(http::verb::get, "/api/health"), http::field::cookie,
                        "x=kavo_ui_token=" + std::string(kToken)),
                   http::status::unauthorized, "token required"});
  // Make adds a valid cookie as well, and the bad token in the URL is still refused rather than
  // ignored.
  cases.push_back({"wrong token in the URL", Make(http::verb::get, "/?token=guess"),
                   http::status::forbidden, "wrong token"});
  Request twoHosts = Make(http::verb::post, "/api/stake");
  // insert adds a second Host field, where set would replace the first. The good value comes
  // first, so a check that reads one field only would let the request through.
  twoHosts.insert(http::field::host, "rebind.evil.example:8088");
  cases.push_back({"two Hosts", twoHosts, http::status::bad_request, "exactly one Host"});
  for (Case& c : cases) {
    const Response res = handler.Handle(c.req);
    EXPECT_EQ(res.result(), c.want) << c.name;
    EXPECT_NE(res.body().find(c.text), std::string::npos) << c.name << ": " << res.body();
    // A refused request must not hand out the token. Beast gives an empty string for a field that
    // is absent.
    EXPECT_EQ(res[http::field::set_cookie], "") << c.name;
  }
  EXPECT_TRUE(node.calls.empty());

  // The printed URL: the token becomes a cookie only this origin's page
  // sends, and the address bar drops it.
  const Response opened = handler.Handle(
      Make(http::verb::get, "/?token=" + std::string(kToken), "127.0.0.1:8088", false));
  // The 303 makes the browser fetch "/" with a new GET, which is how the token leaves the address
  // bar.
  EXPECT_EQ(opened.result(), http::status::see_other);
  EXPECT_EQ(opened[http::field::location], "/");
  // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps the browser from attaching
  // it to requests that start on other sites. The exact string is compared, so a lost attribute
  // fails the test.
  EXPECT_EQ(opened[http::field::set_cookie],
            "kavo_ui_token=" + std::string(kToken) + "; Path=/; HttpOnly; SameSite=Strict");
  // What the page then sends is forwarded, a write from its own origin too.
  Request write = with(site(Make(http::verb::post, "/api/stake"), "same-origin"),
                       http::field::origin, "http://127.0.0.1:8088");
  EXPECT_EQ(handler.Handle(write).result(), http::status::ok);
  // Exactly one call: opening the printed URL was answered by the handler, and only the write went
  // on to the node.
  EXPECT_EQ(node.calls.size(), 1u);
}

// When listening on all interfaces the handler cannot know which of the machine's addresses the
// browser will use, so it takes any literal address with the right port. Rebinding needs a DNS
// name, which is why names other than localhost stay refused unless anyHost is set.
TEST(PageHandlerHostTest, EveryInterfaceTakesAddressesAndAnyHostTakesNames) {
  FakeNode node;
  const PageHandler all{node.AsForward(), node.AsKeys(), GuardFor({"", 8088})};
  const PageHandler any{node.AsForward(), node.AsKeys(), GuardFor({"", 8088}, /*anyHost=*/true)};
  // The flag says whether the handler without anyHost accepts the value. A Host with no port is
  // refused, since browsers leave the port out only when it is the scheme's default, and this
  // handler is on 8088.
  const std::pair<std::string, bool> hosts[] = {
      {"192.0.2.7:8088", true},     {"[2001:db8::1]:8088", true},
      {"localhost:8088", true},     {"192.0.2.7:9999", false},
      {"node.example:8088", false}, {"rebind.evil.example:8088", false},
      {"192.0.2.7", false},         {"", false},
  };
  for (const auto& [host, ok] : hosts) {
    EXPECT_EQ(all.Handle(Make(http::verb::get, "/api/health", host)).result() == http::status::ok,
              ok)
        << host;
    // With anyHost even an empty Host and a foreign port pass, so then only the header, origin and
    // token checks remain.
    EXPECT_EQ(any.Handle(Make(http::verb::get, "/api/health", host)).result(), http::status::ok)
        << host;
  }
}

// Unpacks in a single call into a fixed buffer of 1 MiB. Larger content would not reach the end of
// the stream and would come back as the marker text, so the buffer must grow with the assets.
std::string Gunzip(const std::string& packed) {
  z_stream z{};
  // A window of 15 bits plus 16 tells zlib to expect the gzip header and trailer, so a bare zlib
  // or deflate stream fails.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  // zlib's input pointer is not const by default, but inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  // avail_out now holds the unused space, so the difference is the number of bytes produced.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  // Returns a text no expected body equals, so partial or damaged output cannot pass a comparison.
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

TEST(GzipTest, AcceptEncodingIsReadAsItsTokens) {
  // A weight of zero, in either spelling, means the client refuses the coding. Names are compared
  // whole and without regard to case, which accepts "GZIP" and rejects "xgzip". A lone "*" is not
  // taken as asking for gzip.
  const std::pair<std::string_view, bool> cases[] = {
      {"gzip", true},      {"gzip, deflate, br", true},
      {"br, GZIP", true},  {"gzip;q=0.5", true},
      {"gzip;q=0", false}, {"gzip; q=0.000", false},
      {"deflate", false},  {"", false},
      {"xgzip", false},    {"*", false},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(AcceptsGzip(value), want) << value;
}

TEST_F(PageHandlerTest, LargeAnswersGoCompressedAndFilesRevalidate) {
  const std::string_view js = FindAsset("/app.js")->body;
  Request plain = Make(http::verb::get, "/app.js");
  // Without Accept-Encoding the file must come unpacked and unlabelled. This reply also supplies
  // the ETag used further down.
  const Response identity = handler.Handle(plain);
  EXPECT_EQ(identity.body(), js);
  EXPECT_EQ(identity.count(http::field::content_encoding), 0u);

  Request gz = plain;
  gz.set(http::field::accept_encoding, "gzip, deflate, br");
  const Response packed = handler.Handle(gz);
  EXPECT_EQ(packed[http::field::content_encoding], "gzip");
  // Tells caches that the answer depends on the request's Accept-Encoding, so a packed copy is not
  // given to a client that did not ask for one.
  EXPECT_EQ(packed[http::field::vary], "Accept-Encoding");
  EXPECT_LT(packed.body().size(), js.size() / 2);
  EXPECT_EQ(Gunzip(packed.body()), js);
  // The length must describe the packed bytes actually sent. With the original size the browser
  // would wait for data that never comes.
  EXPECT_EQ(packed[http::field::content_length], std::to_string(packed.body().size()));

  // The node's answers too, when large; a small one is left as it is.
  node.answer = UpstreamReply{200, "application/json", std::string(5000, 'x')};
  Request api = Make(http::verb::get, "/api/mempool");
  api.set(http::field::accept_encoding, "gzip");
  EXPECT_EQ(Gunzip(handler.Handle(api).body()), node.answer->body);
  node.answer = UpstreamReply{200, "application/json", "{}"};
  EXPECT_EQ(handler.Handle(api).body(), "{}");

  Request again = plain;
  // Returning the tag of the earlier reply must give 304 with no body, and a tag that does not
  // match must give the full file again.
  again.set(http::field::if_none_match, std::string(identity[http::field::etag]));
  const Response fresh = handler.Handle(again);
  EXPECT_EQ(fresh.result(), http::status::not_modified);
  EXPECT_TRUE(fresh.body().empty());
  again.set(http::field::if_none_match, "\"0000000000000000\"");
  EXPECT_EQ(handler.Handle(again).result(), http::status::ok);
}

// Each case becomes a 502 with "unreachable":true, which lets the page tell a missing node from a
// node that answered with a refusal.
TEST_F(PageHandlerTest, AnUnansweredNodeIsSaidSo) {
  struct Case {
    Result<UpstreamReply> answer;
    std::string wantText;
  };
  const std::vector<Case> cases = {
      {Fail(ErrorKind::kIo, "cannot reach http://127.0.0.1:8080: connection refused"),
       "cannot reach http://127.0.0.1:8080: connection refused"},
      // A front door that redirects: following it would leave the node.
      {UpstreamReply{301, "text/html", "<html>moved</html>"}, "the node answered 301"},
      {UpstreamReply{401, "text/html", "<html>401 Authorization Required</html>"},
       "the front door refused the credentials (401)"},
  };
  for (const Case& c : cases) {
    node.answer = c.answer;
    const Response res = handler.Handle(Make(http::verb::get, "/api/health"));
    EXPECT_EQ(res.result(), http::status::bad_gateway);
    EXPECT_NE(res.body().find(c.wantText), std::string::npos) << res.body();
    EXPECT_NE(res.body().find("\"unreachable\":true"), std::string::npos) << res.body();
  }
}

// A write the page signs names a key kavoctl listed, and only that name
// goes on; anything else (a path, a name of no listed key, a key on a read)
// is refused before the node is asked.
TEST_F(PageHandlerTest, AKeyNameGoesOnOnlyWhenKavoctlListsIt) {
  // The addresses are 64 characters of filler. "bob.2" shows that a dot is legal in a key's name,
  // so a name like "alice.pem" is refused because it is not listed.
  node.keys =
      std::vector<KeyEntry>{{"alice", std::string(64, 'a')}, {"bob.2", std::string(64, 'b')}};
  // Adds one header field per name, so an empty list gives an unsigned write and two names give
  // two fields. insert is needed for that, as set would keep only the last one.
  auto signedWrite = [](std::string target, std::vector<std::string> names) {
    Request req = Make(http::verb::post, std::move(target));
    for (const std::string& name : names) req.insert(kKeyHeader, name);
    req.body() = "{}";
    req.prepare_payload();
    return req;
  };
  Response ok = handler.Handle(signedWrite("/api/stake", {"bob.2"}));
  EXPECT_EQ(ok.result(), http::status::ok) << ok.body();
  ASSERT_EQ(node.calls.size(), 1u);
  EXPECT_EQ(node.calls[0].key, "bob.2");
  EXPECT_EQ(node.calls[0].target, "/stake");
  // Without the header the write goes unsigned, as with a node that takes
  // unsigned writes.
  EXPECT_EQ(handler.Handle(signedWrite("/api/stake", {})).result(), http::status::ok);
  // An empty key is how the handler tells the Forward that no signature was asked for.
  EXPECT_EQ(node.calls.back().key, "");
  // Forgets the two accepted writes, so that the check for no calls after the loop speaks for the
  // refused requests alone.
  node.calls.clear();

  struct Case {
    std::string name;
    Request req;
    http::status want;
    std::string text;
  };
  // The key is a listed one, so the refusal must come from the method: a GET has nothing to sign.
  Request read = Make(http::verb::get, "/api/stake/alice");
  read.set(kKeyHeader, "alice");
  // Names are compared exactly, so a path, a file name and another letter case all fail the
  // lookup. The last case names a listed key on an unknown route and expects 404, not a complaint
  // about the key.
  std::vector<Case> cases = {
      {"a name of no listed key", signedWrite("/api/stake", {"carol"}), http::status::bad_request,
       R"(no key named \"carol\")"},
      {"a path", signedWrite("/api/stake", {"../keys/alice"}), http::status::bad_request,
       "no key named"},
      {"an absolute path", signedWrite("/api/stake", {"/tmp/alice.pem"}), http::status::bad_request,
       "no key named"},
      {"the file's name", signedWrite("/api/stake", {"alice.pem"}), http::status::bad_request,
       "no key named"},
      {"another case", signedWrite("/api/stake", {"ALICE"}), http::status::bad_request,
       "no key named"},
      {"two keys", signedWrite("/api/stake", {"alice", "bob.2"}), http::status::bad_request,
       "one key at most"},
      {"a key on a read", read, http::status::bad_request, "writes to the node only"},
      {"a route of no node", signedWrite("/api/debug", {"alice"}), http::status::not_found,
       "not a route"},
  };
  for (Case& c : cases) {
    const Response res = handler.Handle(c.req);
    EXPECT_EQ(res.result(), c.want) << c.name;
    EXPECT_NE(res.body().find(c.text), std::string::npos) << c.name << ": " << res.body();
  }
  EXPECT_TRUE(node.calls.empty());

  // If the keys cannot be listed, the write must stop with the reason. Falling back to an unsigned
  // write would send something the user did not ask for.
  node.keys = Fail(ErrorKind::kIo, "open /home/u/.config/kavo/keys: permission denied");
  const Response broken = handler.Handle(signedWrite("/api/stake", {"alice"}));
  EXPECT_EQ(broken.result(), http::status::internal_server_error);
  EXPECT_NE(broken.body().find("permission denied"), std::string::npos) << broken.body();
  EXPECT_TRUE(node.calls.empty());
}

// kavoctl's own route: the keys' names and addresses, behind the same guard
// as the node's routes.
TEST_F(PageHandlerTest, TheKeysAreListedToThePageBehindTheGuard) {
  node.keys = std::vector<KeyEntry>{{"alice", std::string(64, 'a')}};
  const Response listed = handler.Handle(Make(http::verb::get, "/console/keys"));
  EXPECT_EQ(listed.result(), http::status::ok);
  EXPECT_EQ(listed.body(), "{\"data\":[{\"name\":\"alice\",\"address\":\"" + std::string(64, 'a') +
                               "\"}],\"success\":true}\n");
  EXPECT_EQ(listed[http::field::content_type], "application/json");
  // Having no keys is an ordinary answer with an empty list, not an error.
  node.keys = std::vector<KeyEntry>{};
  EXPECT_EQ(handler.Handle(Make(http::verb::get, "/console/keys")).body(),
            "{\"data\":[],\"success\":true}\n");

  struct Case {
    std::string name;
    Request req;
    http::status want;
  };
  Request noToken = Make(http::verb::get, "/console/keys");
  noToken.erase(http::field::cookie);
  Request crossSite = Make(http::verb::get, "/console/keys");
  crossSite.set("Sec-Fetch-Site", "cross-site");
  // The first four cases repeat the guard's checks on this route. The last three show that it
  // accepts only a GET at its exact path, without a query or a further segment.
  std::vector<Case> cases = {
      {"another site's page", Make(http::verb::get, "/console/keys", "127.0.0.1:8088", false),
       http::status::forbidden},
      {"a rebinding Host", Make(http::verb::get, "/console/keys", "rebind.evil.example:8088"),
       http::status::forbidden},
      {"no token", noToken, http::status::unauthorized},
      {"a cross-site fetch", crossSite, http::status::forbidden},
      {"a write", Make(http::verb::post, "/console/keys"), http::status::method_not_allowed},
      {"a query", Make(http::verb::get, "/console/keys?all=1"), http::status::not_found},
      {"another route", Make(http::verb::get, "/console/keys/alice"), http::status::not_found},
  };
  // The list was emptied above. Without a key in it again, the check below that no refusal holds
  // the address would pass whatever the handler did.
  node.keys = std::vector<KeyEntry>{{"alice", std::string(64, 'a')}};
  for (Case& c : cases) {
    const Response res = handler.Handle(c.req);
    EXPECT_EQ(res.result(), c.want) << c.name;
    EXPECT_EQ(res.body().find(std::string(64, 'a')), std::string::npos)
        << c.name << ": " << res.body();
  }
  // The guard covers a prefix only up to a slash, so "/consolex" is outside it. "/app.js" is
  // outside as well, which lets the browser load the page's files before it has a token.
  EXPECT_TRUE(Guarded("/console/keys") && Guarded("/api/health") && !Guarded("/consolex") &&
              !Guarded("/app.js"));
  EXPECT_TRUE(node.calls.empty());
}

// A node that signs writes refuses a signature in its own envelope, with
// 401 or 403: the page must read the node's words, not a front door's.
TEST_F(PageHandlerTest, TheNodesOwnSignatureRefusalsReachThePage) {
  for (int status : {401, 403}) {
    // The JSON envelope marks the reply as the node's own, so status and body must arrive
    // untouched instead of becoming the 502 given for a front door's refusal.
    node.answer = UpstreamReply{status, "application/json",
                                "{\"error\":\"assinatura ausente\",\"success\":false}\n"};
    const Response res = handler.Handle(Make(http::verb::post, "/api/stake"));
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res.body(), node.answer->body);
  }
}

// A node that signs writes, as far as the console needs one: every write's
// signature is checked by the node's own code (auth::CheckSignature), each
// signer's last sequence is kept (409 at or below it), and the sequence
// route answers it. One request per connection, on one thread.
class SigningNode {
 public:
  // Recorded only for writes that passed both the signature and the sequence check, with the
  // signer as the node's code reported it.
  struct Accepted {
    std::string target, body, keyid;
    uint64_t sequence = 0;
  };

  // Port 0 lets the system choose a free port. The acceptor already listens when this initializer
  // is done, so a client may connect before the thread gets to its first accept.
  SigningNode() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the constructor's body, not in the initializer list, because serve uses members
    // declared after thread_, and these exist only once the body runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~SigningNode() {
    // Set before the connection below, as serve looks at it right after accept returns.
    stop_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(ioc_);
    // serve may be blocked in accept, which the flag alone would not end. Connecting to the node's
    // own port wakes it, and the join then lets the thread finish before its members are
    // destroyed.
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Returns a copy made under the lock, so the test can read it while the node's thread goes on.
  std::vector<Accepted> Writes() {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  int Replays() {
    std::lock_guard lock(mu_);
    return replays_;
  }
  // Pretends that another client has used this signer's sequences up to last, so the console's
  // next write arrives with one that is too low.
  void SignedElsewhere(const std::string& address, uint64_t last) {
    std::lock_guard lock(mu_);
    last_[address] = last;
  }

 private:
  static Response Answer(http::status status, std::string body) {
    Response res{status, 11};
    res.set(http::field::content_type, "application/json");
    res.body() = std::move(body);
    // The node serves one request per connection, and this tells the client not to reuse it.
    res.keep_alive(false);
    res.prepare_payload();
    return res;
  }

  // Rebuilds the Beast request as the node's own request type, which CheckSignature takes. Target,
  // headers and body have to be carried over unchanged, or a good signature could fail to verify.
  Response answer(const Request& req) {
    ::kavo::http::Request r;
    r.method = req.method_string();
    r.target = req.target();
    // "/unstake?address=a" splits into the path "/unstake" and the query "address=a". Without a
    // question mark find gives npos, and substr then takes the whole target as the path.
    const std::size_t q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.rawQuery = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& field : req) {
      r.headers.emplace_back(field.name_string(), field.value());
    }
    r.body = req.body();
    // Held until the answer is built, because the test's thread reads and sets the same sequences,
    // records and count.
    std::lock_guard lock(mu_);
    if (r.method == "GET" && r.path.starts_with("/accounts/") && r.path.ends_with("/sequence")) {
      // "/accounts/" has 10 characters and "/sequence" has 9. For "/accounts/ab12/sequence", 23
      // long, this takes 4 characters from position 10, which gives "ab12".
      const std::string address(r.path.substr(10, r.path.size() - 10 - 9));
      // Looking up an unknown signer creates its entry with 0, so the answer reads as nothing
      // accepted yet.
      return Answer(http::status::ok,
                    "{\"data\":" + std::to_string(last_[address]) + ",\"success\":true}");
    }
    auto checked = auth::CheckSignature(r);
    if (!checked) {
      // A request the checker calls invalid input gets 400, and other failures of the signature
      // get 401.
      return Answer(checked.error().kind == ErrorKind::kInvalidInput ? http::status::bad_request
                                                                     : http::status::unauthorized,
                    "{\"error\":\"" + checked.error().text + "\",\"success\":false}");
    }
    // A reference into the map, so the assignment below stores the new value. A new signer starts
    // at 0, which makes 1 the lowest sequence accepted.
    uint64_t& last = last_[checked->keyid];
    // Only a sequence above the last one passes. With 40 stored, 3 and 40 both get 409, while 41
    // is accepted, and gaps are allowed.
    if (checked->sequence <= last) {
      ++replays_;
      return Answer(http::status::conflict, "{\"error\":\"sequência já usada (última aceita: " +
                                                std::to_string(last) + ")\",\"success\":false}");
    }
    last = checked->sequence;
    accepted_.push_back({std::string(r.target), r.body, checked->keyid, checked->sequence});
    return Answer(http::status::ok, "{\"data\":{\"message\":\"ok\"},\"success\":true}");
  }

  void serve() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // Checked after accept because the connection made by the destructor carries no request, and
      // reading from it would serve no purpose.
      if (ec || stop_) return;
      boost::beast::flat_buffer buffer;
      Request req;
      http::read(socket, buffer, req, ec);
      // A connection that closes early or sends no readable request is dropped without an answer,
      // and the loop goes on to the next one.
      if (ec) continue;
      Response res = answer(req);
      http::write(socket, res, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Written by the thread that destroys the node and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, uint64_t> last_;
  std::vector<Accepted> accepted_;
  int replays_ = 0;
};

// The console over kavoctl's real signing (ConsoleUpstream, SignedSend) and
// a real key directory, against SigningNode.
class ConsoleSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key comes first because its address goes into each stake body and is what the node
    // should report as the signer. node_, a member, is already listening by now.
    auto made = keys_.Create("alice");
    ASSERT_TRUE(made) << made.error().text;
    address_ = made->address;
    auto url = ParseNodeUrl(node_.Url());
    ASSERT_TRUE(url) << url.error().text;
    upstream_ = std::make_shared<ConsoleUpstream>(HttpClient(*url, {}), std::nullopt, keys_);
    // Both functions hold a share of the upstream, so it lives as long as the handler. The key
    // passed on is the name from the request's header, and the signing happens behind Send.
    handler_ = std::make_unique<PageHandler>(
        [up = upstream_](Upstream to, std::string_view method, std::string_view target,
                         std::string_view body,
                         std::string_view key) { return up->Send(to, method, target, body, key); },
        [up = upstream_] { return up->Keys(); }, GuardFor({"127.0.0.1", 8088}));
  }

  Request Stake(std::string_view key) const {
    Request req = Make(http::verb::post, "/api/stake");
    // An empty name leaves the header out altogether, which makes the write an unsigned one.
    if (!key.empty()) req.set(kKeyHeader, key);
    req.body() = StakeBody();
    req.prepare_payload();
    return req;
  }
  // The same text each time, so repeated writes differ only in what signing adds to them.
  std::string StakeBody() const {
    return "{\"address\":\"" + address_ + "\",\"amount\":5,\"duration\":60}";
  }

  // The order of these members matters: keys_ takes its path from scratch_, and node_ must outlive
  // the upstream and handler that talk to it. Destruction runs from the last to the first.
  kavo::testing::ScratchDir scratch_{"kavo-ui-keys-"};
  KeyStore keys_{(scratch_.Path() / "keys").string()};
  std::string address_;
  SigningNode node_;
  std::shared_ptr<ConsoleUpstream> upstream_;
  std::unique_ptr<PageHandler> handler_;
};

TEST_F(ConsoleSigningTest, AWriteNamingAKeyArrivesSignedWithAFreshSequence) {
  // The same write twice from the page: each verifies, each with a
  // sequence of its own, so the second is no replay.
  for (int i = 0; i < 2; ++i) {
    const Response res = handler_->Handle(Stake("alice"));
    EXPECT_EQ(res.result(), http::status::ok) << res.body();
  }
  auto writes = node_.Writes();
  ASSERT_EQ(writes.size(), 2u);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].keyid, address_);
    // The key is new, so the two writes carry 1 and 2.
    EXPECT_EQ(writes[i].sequence, i + 1);
    EXPECT_EQ(writes[i].target, "/stake");
    EXPECT_EQ(writes[i].body, StakeBody());
  }
  // The key signed elsewhere meanwhile (the CLI, another console): the
  // node's 409 costs one question, and the write goes with the sequence
  // after the node's; kavoctl keeps that one for the next write.
  node_.SignedElsewhere(address_, 40);
  // kavoctl would go on with 3, which the node refuses because 40 is its last. It then asks the
  // sequence route, learns 40, and sends the write again with 41.
  const Response after = handler_->Handle(Stake("alice"));
  EXPECT_EQ(after.result(), http::status::ok) << after.body();
  EXPECT_EQ(node_.Writes().back().sequence, 41u);
  EXPECT_EQ(keys_.LastSequence("alice").value(), std::optional<uint64_t>(41));
  // One refusal only: the second attempt must already be right, instead of counting up from 3.
  EXPECT_EQ(node_.Replays(), 1);

  // Unsigned, the node's own refusal reaches the page as the node said it.
  const Response unsigned_ = handler_->Handle(Stake(""));
  EXPECT_EQ(unsigned_.result(), http::status::unauthorized);
  EXPECT_NE(unsigned_.body().find(auth::kMissing), std::string::npos) << unsigned_.body();
  // Two writes from the loop and the one with 41. The unsigned one was refused and left no record.
  EXPECT_EQ(node_.Writes().size(), 3u);
}

// The console's forwards run on a pool: signed writes with one key at the
// same time must still take one sequence each, never one the node has seen.
TEST_F(ConsoleSigningTest, SignedWritesAtOnceTakeASequenceEach) {
  // Makes 24 writes in total, each thread sending its own four one after another.
  constexpr int kThreads = 6, kEach = 4;
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Threads only count failures in the atomic, and the test checks the sum once they have
        // been joined.
        if (handler_->Handle(Stake("alice")).result() != http::status::ok) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  // No refused answer is not enough by itself, because a 409 is retried out of the page's sight. A
  // count of 0 here shows that the sequences were handed out in order from the start.
  EXPECT_EQ(node_.Replays(), 0);
  EXPECT_EQ(node_.Writes().size(), std::size_t{kThreads * kEach});
}

// A file that cannot be opened gives an empty string, which the caller notices when no key can be
// read from it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The private key's 32 bytes, in hex, read from its PEM file with OpenSSL.
std::string SeedHex(const std::string& pem) {
  // The BIO reads straight from pem's memory without copying it, so pem must live until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char raw[32];
  // Goes in as the size of the buffer and comes out as the number of bytes written.
  size_t len = sizeof raw;
  std::string hex;
  // If the PEM does not parse or the key has no raw form of at most 32 bytes, the result stays
  // empty.
  if (key != nullptr && EVP_PKEY_get_raw_private_key(key, raw, &len) == 1) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < len; ++i) {
      // High half first, so the byte 0x3f becomes "3f".
      hex.push_back(kHex[raw[i] >> 4]);
      hex.push_back(kHex[raw[i] & 15]);
    }
  }
  // Accepts null, so the failed case needs no branch of its own.
  EVP_PKEY_free(key);
  return hex;
}

TEST_F(ConsoleSigningTest, NoAnswerToThePageHoldsTheKey) {
  const std::string file = keys_.Dir() + "/alice.pem";
  const std::string pem = ReadFile(file);
  const std::string seed = SeedHex(pem);
  // 32 bytes make 64 hex digits. The test must stop on an empty seed, because find reports an
  // empty string in any text and the checks below would mean nothing.
  ASSERT_EQ(seed.size(), 64u);
  // The PEM's base64 lines, each of which alone gives the key away.
  std::vector<std::string> secrets = {seed};
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    // Leaves out the BEGIN and END lines, which hold no key material, and blank lines, which would
    // be found in any answer.
    if (!line.starts_with("-----") && !line.empty()) secrets.push_back(line);
  }

  // Collects the answers with a label first and searches them together at the end, so a new kind
  // of answer needs one more line here to be covered.
  std::vector<std::pair<std::string, Response>> answers;
  answers.emplace_back("the keys", handler_->Handle(Make(http::verb::get, "/console/keys")));
  EXPECT_NE(answers.back().second.body().find(address_), std::string::npos)
      << "the page learns the address";
  answers.emplace_back("a signed write", handler_->Handle(Stake("alice")));
  // The refusal may repeat the name it was given, but nothing from the file of that name.
  answers.emplace_back("a name of no key", handler_->Handle(Stake("alice.pem")));
  Request read = Make(http::verb::get, "/api/stake/" + address_);
  read.set(kKeyHeader, "alice");
  answers.emplace_back("a key on a read", handler_->Handle(read));
  // A key file others may read is refused by the store, in words only.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  answers.emplace_back("an exposed key's list",
                       handler_->Handle(Make(http::verb::get, "/console/keys")));
  answers.emplace_back("an exposed key's write", handler_->Handle(Stake("alice")));
  // Looks at the write just added, so no other answer may be put in between. For the list above
  // only the absence of secrets is required, not a status.
  EXPECT_NE(answers.back().second.result(), http::status::ok);
  for (const auto& [what, res] : answers) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(res.body().find(secret), std::string::npos) << what << ": " << res.body();
      // Header values are searched as well as bodies, since an error text or a cookie could carry
      // the key just the same.
      for (const auto& field : res) {
        EXPECT_EQ(std::string(field.value()).find(secret), std::string::npos) << what;
      }
    }
  }
}

}  // namespace
}  // namespace kavo::ctl::ui
