// The console's server without sockets: which requests reach the node and in
// what form, what kavoctl answers itself, and the embedded files. A fault
// here either lets the page (or another site through the browser) reach
// something other than the node's own routes, or breaks the page.

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

#include "api/routes.h"
#include "cmd/kavoctl/ui/assets.h"
#include "cmd/kavoctl/ui/forward.h"
#include "cmd/kavoctl/ui/gzip.h"
#include "cmd/kavoctl/ui/server.h"

namespace kavo::ctl::ui {
namespace {

TEST(AllowForwardTest, ForwardsTheNodeRoutesAndNothingElse) {
  struct Case {
    std::string method, target;
    std::optional<Forwarding> want;
  };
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowForward(c.method, c.target), c.want) << c.method << " " << c.target;
  }
}

// Every route the node serves reaches it through the console at its method,
// and at no method the node lacks: the allow-list is the node's own table.
TEST(AllowForwardTest, EveryRouteOfTheNodeIsForwardedAtItsMethod) {
  for (const api::RouteSpec& route : api::kRouteSpecs) {
    std::string path;
    for (std::size_t i = 0; i < route.pattern.size(); ++i) {
      if (route.pattern[i] == '{') {
        path += "v1";
        i = route.pattern.find('}', i);
      } else {
        path += route.pattern[i];
      }
    }
    if (route.queryRequired) path += "?" + std::string(route.query) + "=a";
    const std::string target = "/api" + path;
    EXPECT_EQ(AllowForward(route.method, target), (Forwarding{Upstream::kApi, path}))
        << route.method << " " << target;
    EXPECT_FALSE(AllowForward("PUT", target).has_value()) << target;
  }
}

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
  EXPECT_EQ(PageMetrics(scrape),
            "kavo_tx_total 12\n"
            "kavo_node_info{node_id=\"node-A\"} 1\n"
            "kavo_consensus_height 4\n"
            "kavo_build_info{version=\"0.2.0\",revision=\"abc\"} 1\n");
}

TEST(ParseListenTest, Forms) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  };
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
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got->host, c.host) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
  const std::vector<std::string> loopback{"localhost:8088", "127.0.0.1:8088", "[::1]:8088"};
  EXPECT_EQ(AcceptedHosts({"", 8088}, 8088), loopback);
  EXPECT_EQ(AcceptedHosts({"0.0.0.0", 8088}, 8088), loopback);
  EXPECT_TRUE(EveryInterface({"", 1}) && EveryInterface({"::", 1}));
  EXPECT_FALSE(EveryInterface({"127.0.0.1", 1}));
  const auto hosts = AcceptedHosts({"127.0.0.1", 0}, 4321);
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1:4321", "localhost:4321", "[::1]:4321"}));
}

// A Forward that records what reached "the node" and answers as told.
struct FakeNode {
  struct Call {
    Upstream to;
    std::string method, target, body;
  };
  std::vector<Call> calls;
  Result<UpstreamReply> answer = UpstreamReply{200, "application/json", "{}"};

  Forward AsForward() {
    return [this](Upstream to, std::string_view method, std::string_view target,
                  std::string_view body) -> Result<UpstreamReply> {
      calls.push_back({to, std::string(method), std::string(target), std::string(body)});
      return answer;
    };
  }
};

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A request as the page sends it: its header, and the cookie the printed
// URL set.
Request Make(http::verb method, std::string target, std::string host = "127.0.0.1:8088",
             bool fromPage = true) {
  Request req{method, target, 11};
  req.set(http::field::host, host);
  if (fromPage) {
    req.set("X-Kavo-UI", "1");
    req.set(http::field::cookie, "theme=dark; kavo_ui_token=" + std::string(kToken));
  }
  return req;
}

Guard GuardFor(const ListenAddress& listen, bool anyHost = false) {
  return Guard{.acceptedHosts = AcceptedHosts(listen, listen.port),
               .everyInterface = EveryInterface(listen),
               .port = listen.port,
               .anyHost = anyHost,
               .token = std::string(kToken)};
}

class PageHandlerTest : public ::testing::Test {
 protected:
  FakeNode node;
  PageHandler handler{node.AsForward(), GuardFor({"127.0.0.1", 8088})};
};

TEST_F(PageHandlerTest, ServesTheEmbeddedPage) {
  for (std::string path : {"/", "/index.html", "/app.js", "/app.css", "/favicon.svg"}) {
    const Response res = handler.Handle(Make(http::verb::get, path, "127.0.0.1:8088", false));
    EXPECT_EQ(res.result(), http::status::ok) << path;
    const Asset* asset = FindAsset(path);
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

  const Response head = handler.Handle(Make(http::verb::head, "/app.css"));
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head[http::field::content_length], std::to_string(FindAsset("/app.css")->body.size()));

  EXPECT_EQ(handler.Handle(Make(http::verb::get, "/nothing.js")).result(), http::status::not_found);
  EXPECT_EQ(handler.Handle(Make(http::verb::get, "/page/app.js")).result(),
            http::status::not_found);
  EXPECT_EQ(handler.Handle(Make(http::verb::post, "/")).result(), http::status::method_not_allowed);
  EXPECT_TRUE(node.calls.empty());
}

TEST_F(PageHandlerTest, ForwardsAllowedRequestsAsTheyCame) {
  node.answer = UpstreamReply{400, "text/plain; charset=utf-8",
                              "{\"error\":\"stake já existente — use Unstake primeiro\","
                              "\"success\":false}\n"};
  Request req = Make(http::verb::post, "/api/stake");
  req.body() = R"({"address":"alice","amount":5,"duration":60})";
  req.prepare_payload();
  const Response res = handler.Handle(req);
  ASSERT_EQ(node.calls.size(), 1u);
  EXPECT_EQ(node.calls[0].to, Upstream::kApi);
  EXPECT_EQ(node.calls[0].method, "POST");
  EXPECT_EQ(node.calls[0].target, "/stake");
  EXPECT_EQ(node.calls[0].body, req.body());
  // The node's refusal reaches the page unchanged.
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), node.answer->body);
  EXPECT_EQ(res[http::field::content_type], "text/plain; charset=utf-8");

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
  cases.push_back(
      {Make(http::verb::get, "/", "evil.example:8088", false), http::status::forbidden});
  cases.push_back(
      {Make(http::verb::get, "/api/health", "127.0.0.1:9999"), http::status::forbidden});
  for (Case& c : cases) {
    const Response res = handler.Handle(c.req);
    EXPECT_EQ(res.result(), c.want) << c.req.target() << " Host " << c.req[http::field::host];
    EXPECT_NE(res.body().find("\"success\":false"), std::string::npos);
  }
  EXPECT_TRUE(node.calls.empty());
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
    std::string text;
  };
  auto with = [](Request req, http::field f, std::string v) {
    req.set(f, v);
    return req;
  };
  auto without = [](Request req, http::field f) {
    req.erase(f);
    return req;
  };
  auto site = [](Request req, std::string v) {
    req.set("Sec-Fetch-Site", v);
    return req;
  };
  std::vector<Case> cases;
  cases.push_back({"rebinding Host",
                   Make(http::verb::post, "/api/stake", "rebind.evil.example:8088"),
                   http::status::forbidden, "unknown Host"});
  cases.push_back(
      {"cross-site Origin",
       with(Make(http::verb::post, "/api/stake"), http::field::origin, "http://evil.example"),
       http::status::forbidden, "another origin"});
  cases.push_back({"cross-site fetch", site(Make(http::verb::get, "/api/health"), "cross-site"),
                   http::status::forbidden, "only the console page"});
  cases.push_back({"same-site other port", site(Make(http::verb::post, "/api/stake"), "same-site"),
                   http::status::forbidden, "only the console page"});
  cases.push_back({"no token", without(Make(http::verb::get, "/api/health"), http::field::cookie),
                   http::status::unauthorized, "\"tokenRequired\":true"});
  cases.push_back({"wrong token",
                   with(Make(http::verb::get, "/api/health"), http::field::cookie,
                        "kavo_ui_token=" + std::string(kToken.substr(1)) + "0"),
                   http::status::unauthorized, "token required"});
  cases.push_back({"token elsewhere in the cookie",
                   with(Make(http::verb::get, "/api/health"), http::field::cookie,
                        "x=kavo_ui_token=" + std::string(kToken)),
                   http::status::unauthorized, "token required"});
  cases.push_back({"wrong token in the URL", Make(http::verb::get, "/?token=guess"),
                   http::status::forbidden, "wrong token"});
  Request twoHosts = Make(http::verb::post, "/api/stake");
  twoHosts.insert(http::field::host, "rebind.evil.example:8088");
  cases.push_back({"two Hosts", twoHosts, http::status::bad_request, "exactly one Host"});
  for (Case& c : cases) {
    const Response res = handler.Handle(c.req);
    EXPECT_EQ(res.result(), c.want) << c.name;
    EXPECT_NE(res.body().find(c.text), std::string::npos) << c.name << ": " << res.body();
    EXPECT_EQ(res[http::field::set_cookie], "") << c.name;
  }
  EXPECT_TRUE(node.calls.empty());

  // The printed URL: the token becomes a cookie only this origin's page
  // sends, and the address bar drops it.
  const Response opened = handler.Handle(
      Make(http::verb::get, "/?token=" + std::string(kToken), "127.0.0.1:8088", false));
  EXPECT_EQ(opened.result(), http::status::see_other);
  EXPECT_EQ(opened[http::field::location], "/");
  EXPECT_EQ(opened[http::field::set_cookie],
            "kavo_ui_token=" + std::string(kToken) + "; Path=/; HttpOnly; SameSite=Strict");
  // What the page then sends is forwarded, a write from its own origin too.
  Request write = with(site(Make(http::verb::post, "/api/stake"), "same-origin"),
                       http::field::origin, "http://127.0.0.1:8088");
  EXPECT_EQ(handler.Handle(write).result(), http::status::ok);
  EXPECT_EQ(node.calls.size(), 1u);
}

TEST(PageHandlerHostTest, EveryInterfaceTakesAddressesAndAnyHostTakesNames) {
  FakeNode node;
  const PageHandler all{node.AsForward(), GuardFor({"", 8088})};
  const PageHandler any{node.AsForward(), GuardFor({"", 8088}, /*anyHost=*/true)};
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
    EXPECT_EQ(any.Handle(Make(http::verb::get, "/api/health", host)).result(), http::status::ok)
        << host;
  }
}

std::string Gunzip(const std::string& packed) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

TEST(GzipTest, AcceptEncodingIsReadAsItsTokens) {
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
  const Response identity = handler.Handle(plain);
  EXPECT_EQ(identity.body(), js);
  EXPECT_EQ(identity.count(http::field::content_encoding), 0u);

  Request gz = plain;
  gz.set(http::field::accept_encoding, "gzip, deflate, br");
  const Response packed = handler.Handle(gz);
  EXPECT_EQ(packed[http::field::content_encoding], "gzip");
  EXPECT_EQ(packed[http::field::vary], "Accept-Encoding");
  EXPECT_LT(packed.body().size(), js.size() / 2);
  EXPECT_EQ(Gunzip(packed.body()), js);
  EXPECT_EQ(packed[http::field::content_length], std::to_string(packed.body().size()));

  // The node's answers too, when large; a small one is left as it is.
  node.answer = UpstreamReply{200, "application/json", std::string(5000, 'x')};
  Request api = Make(http::verb::get, "/api/mempool");
  api.set(http::field::accept_encoding, "gzip");
  EXPECT_EQ(Gunzip(handler.Handle(api).body()), node.answer->body);
  node.answer = UpstreamReply{200, "application/json", "{}"};
  EXPECT_EQ(handler.Handle(api).body(), "{}");

  Request again = plain;
  again.set(http::field::if_none_match, std::string(identity[http::field::etag]));
  const Response fresh = handler.Handle(again);
  EXPECT_EQ(fresh.result(), http::status::not_modified);
  EXPECT_TRUE(fresh.body().empty());
  again.set(http::field::if_none_match, "\"0000000000000000\"");
  EXPECT_EQ(handler.Handle(again).result(), http::status::ok);
}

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

}  // namespace
}  // namespace kavo::ctl::ui
