// The client's view of URLs (scheme, user info, the Host header, masked
// passwords) and, against a small scripted server on loopback, what it sends
// and how `status` reads the node's series: labels included, a missing
// series shown as "?", and metrics that cannot be read said so.

#include "cmd/kavoctl/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kavoctl/cli.h"

namespace kavo::ctl {
namespace {

TEST(NodeUrlTest, SchemesPortsUserInfoAndTheHostHeader) {
  const struct {
    std::string text;
    bool tls;
    std::string host;
    uint16_t port;
    std::string prefix;
    std::string hostHeader;
    std::string shown;
    std::string user, password;  // "" user: none
  } cases[] = {
      {"http://127.0.0.1:8080", false, "127.0.0.1", 8080, "", "127.0.0.1:8080",
       "http://127.0.0.1:8080", "", ""},
      {"http://node1.example", false, "node1.example", 80, "", "node1.example",
       "http://node1.example", "", ""},
      {"https://node1.example/", true, "node1.example", 443, "", "node1.example",
       "https://node1.example", "", ""},
      {"https://node1.example:8443/kavo/", true, "node1.example", 8443, "/kavo",
       "node1.example:8443", "https://node1.example:8443/kavo", "", ""},
      {"https://[::1]:443", true, "::1", 443, "", "[::1]", "https://[::1]:443", "", ""},
      {"http://[::1]:81", false, "::1", 81, "", "[::1]:81", "http://[::1]:81", "", ""},
      {"https://writer:s3cret%20pw@door.example", true, "door.example", 443, "", "door.example",
       "https://writer:***@door.example", "writer", "s3cret pw"},
      {"https://w%40x:a:b@door.example:9443", true, "door.example", 9443, "", "door.example:9443",
       "https://w%40x:***@door.example:9443", "w@x", "a:b"},
      {"https://reader@door.example", true, "door.example", 443, "", "door.example",
       "https://reader@door.example", "reader", ""},
  };
  for (const auto& c : cases) {
    auto url = ParseNodeUrl(c.text);
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().text;
    EXPECT_EQ(url->tls, c.tls) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->prefix, c.prefix) << c.text;
    EXPECT_EQ(url->HostHeader(), c.hostHeader) << c.text;
    EXPECT_EQ(url->shown, c.shown) << c.text;
    EXPECT_EQ(url->userInfo.has_value(), !c.user.empty()) << c.text;
    if (url->userInfo) {
      EXPECT_EQ(url->userInfo->user, c.user) << c.text;
      EXPECT_EQ(url->userInfo->password, c.password) << c.text;
    }
  }
}

TEST(NodeUrlTest, RefusalsNeverShowThePassword) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"ftp://u:pw1@x",
       "invalid URL \"ftp://u:***@x\": only http:// (the node) and https:// (its "
       "front door) are spoken"},
      {"http://u:pw1@x", "invalid URL \"http://u:***@x\": credentials only travel over https://"},
      {"https://u:pw1@x:0", "invalid URL \"https://u:***@x:0\": port out of range"},
      {"https://u:pw1@x/?a=1",
       "invalid URL \"https://u:***@x/?a=1\": no query or fragment allowed"},
      {"https://:pw1@x", "invalid URL \"https://:***@x\": a user name before the \"@\""},
      {"https://u:pw 1@x",
       "invalid URL \"https://u:***@x\": expected http://HOST[:PORT] or "
       "https://[USER:PASSWORD@]HOST[:PORT]"},
      {"x",
       "invalid URL \"x\": expected http://HOST[:PORT] or https://[USER:PASSWORD@]HOST[:PORT]"},
  };
  for (const auto& c : cases) {
    auto url = ParseNodeUrl(c.text);
    ASSERT_FALSE(url.has_value()) << c.text;
    EXPECT_EQ(url.error().text, c.error);
  }
  EXPECT_EQ(MaskPassword("https://a:b@c@h/p@q"), "https://a:***@h/p@q");
  EXPECT_EQ(MaskPassword("https://h/a:b@c"), "https://h/a:b@c");
  EXPECT_FALSE(ParseCredentials("nocolon").has_value());
  EXPECT_FALSE(ParseCredentials(":pw").has_value());
  auto ok = ParseCredentials("w:a:b");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->user, "w");
  EXPECT_EQ(ok->password, "a:b");
}

// Answers each connection with the reply scripted for its path (404
// otherwise) and keeps every request head it read.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      const std::size_t sp = head.find(' ');
      const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      auto it = replies_.find(path);
      const std::string body = it == replies_.end() ? "" : it->second;
      const std::string reply =
          std::string(it == replies_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
          body;
      (void)!write(conn, reply.data(), reply.size());
      close(conn);
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
  }

  std::map<std::string, std::string> replies_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST(HttpClientTest, SendsTheHostWithItsPortAndTheCallersHeadersButNotItsOwnFields) {
  ScriptedServer server(std::map<std::string, std::string>{{"/p/x?y=1", "ok"}});
  auto url = ParseNodeUrl(server.Url() + "/p");
  ASSERT_TRUE(url.has_value());
  ClientOptions options;
  options.credentials = Credentials{"w", "pw"};  // never over plain HTTP from NodeClient
  HttpClient client(*url, options);
  auto reply =
      client.Send("POST", "/x?y=1",
                  {{"X-Trace", "1"}, {"Host", "evil"}, {"Content-Type", "text/plain"}}, "body");
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_EQ(reply->Header("content-length"), "2");
  const auto heads = server.Heads();
  ASSERT_EQ(heads.size(), 1u);
  const std::string& head = heads[0];
  EXPECT_NE(head.find("POST /p/x?y=1 HTTP/1.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(url->port) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("evil"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nX-Trace: 1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Basic dzpwdw==\r\n"), std::string::npos) << head;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};
Outcome Kavoctl(std::vector<std::string> args) {
  std::vector<const char*> argv{"kavoctl"};
  for (const auto& a : args) argv.push_back(a.c_str());
  std::istringstream in;
  std::ostringstream out, err;
  Outcome r;
  r.status = RunKavoctl(static_cast<int>(argv.size()), argv.data(), in, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(StatusTest, ShowsTheNodesIdentityRoleAndVersionFromItsSeries) {
  ScriptedServer server(std::map<std::string, std::string>{
      {"/health", "ok"},
      {"/startup", "started"},
      {"/ready", "ready"},
      {"/metrics",
       "# HELP kavo_build_info The build.\n# TYPE kavo_build_info gauge\n"
       "kavo_build_info{version=\"0.2.0\",revision=\"ab12cd3\"} 1\n"
       "kavo_node_info{node_id=\"node-\\\"B\\\"\"} 1\n"
       "kavo_consensus_active_validator 1\n"
       "kavo_consensus_height 7\n"
       "kavo_consensus_round 2\n"
       "kavo_uptime_seconds 3725.5\n"
       "kavo_tx_total 12\n"},
  });
  Outcome r = Kavoctl({"--node", server.Url(), "--metrics", server.Url(), "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "health            ok\n"
            "startup           started\n"
            "ready             ready\n"
            "node id           node-\"B\"\n"
            "active validator  yes\n"
            "height            7\n"
            "round             2\n"
            "version           0.2.0 (ab12cd3)\n"
            "uptime            1h2m5s\n"
            "transactions      12\n"
            "finalised blocks  ?\n");

  Outcome j = Kavoctl({"--json", "--node", server.Url(), "--metrics", server.Url(), "status"});
  EXPECT_EQ(
      Kavoctl({"--node", server.Url(), "--metrics", server.Url(), "status", "-o", "json"}).out,
      j.out);
  EXPECT_EQ(j.out,
            "{\"health\":\"ok\",\"startup\":\"started\",\"ready\":\"ready\",\"node_id\":\"node-"
            "\\\"B\\\"\","
            "\"version\":\"0.2.0\",\"metrics\":{\"kavo_consensus_active_validator\":1,"
            "\"kavo_consensus_height\":7,\"kavo_consensus_round\":2,\"kavo_uptime_seconds\":3725.5,"
            "\"kavo_tx_total\":12,\"kavo_finalized_blocks_total\":null}}\n");

  // Probes answered, the metrics asked for not: said in place of the
  // series, and a failure to reach them, whether asked by option or by
  // variable.
  const std::string unread =
      "health   ok\nstartup  started\nready    ready\n"
      "metrics  cannot reach http://127.0.0.1:1: connection refused\n";
  Outcome m = Kavoctl({"--node", server.Url(), "--metrics", "http://127.0.0.1:1", "status"});
  EXPECT_EQ(m.status, kExitUnreachable);
  EXPECT_EQ(m.out, unread);
  setenv("KAVOCTL_METRICS", "http://127.0.0.1:1", 1);
  Outcome e = Kavoctl({"--node", server.Url(), "status"});
  unsetenv("KAVOCTL_METRICS");
  EXPECT_EQ(e.status, kExitUnreachable);
  EXPECT_EQ(e.out, unread);
}

}  // namespace
}  // namespace kavo::ctl
