// The metrics listener over loopback: "/metrics" for every method,
// "/debug/vars", the router's answers to other paths, a port that is taken,
// and a scrape that promtool accepts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "monitoring/metrics.h"
#include "monitoring/test_support.h"
#include "platform/testing/http_client.h"
#include "platform/testing/log_capture.h"

namespace kavo::monitoring {
namespace {

// Headers are compared with this as a whole string, so its parameters, their order and the spacing
// all count.
constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// The value of the unlabelled sample `name`, if the exposition has one.
std::optional<double> SampleValue(std::string_view text, std::string_view name) {
  // The trailing space ends the match at the full name: "kavo_tx_total " cannot match a longer
  // name or a labelled series. Help and type lines begin with "#", so they do not match either.
  std::string prefix = std::string(name) + " ";
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    // A last line without a newline gives npos, which substr takes as "to the end", so that line
    // is still examined before the loop breaks.
    std::string_view line = text.substr(at, eol == std::string_view::npos ? eol : eol - at);
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return std::nullopt;
}

using kavo::testing::HttpAnswer;
using kavo::testing::LogCapture;

// The answer to `method target` on the loopback; an empty one, and a failed
// test, when none came.
HttpAnswer Answer(uint16_t port, std::string_view method, std::string_view target) {
  auto answer = kavo::testing::Request(port, method, target);
  if (!answer) {
    // A non-fatal failure, because the ASSERT macros need a function returning void. Callers go on
    // with a default HttpAnswer, and their own checks then fail as well.
    ADD_FAILURE() << "no answer to " << method << " " << target;
    return {};
  }
  return *answer;
}

const std::string kListenerLine = "📊 Endpoint de métricas disponível em /metrics";

class ListenerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Port() then reports, so runs do not compete for
  // a fixed number. The capture is confined to the inner block: logged_ holds what Init logged and
  // nothing from the test body.
  void SetUp() override {
    {
      LogCapture capture;
      listener_ = Init(metrics_, {.address = "127.0.0.1", .port = 0});
      logged_ = capture.Lines();
    }
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use port() without
    // checking it again.
    ASSERT_NE(listener_->Port(), 0) << "the metrics listener did not open";
  }

  uint16_t port() const { return listener_->Port(); }

  // Members are destroyed in reverse order, so the listener goes before the metrics that Init was
  // given. Keep this order.
  Metrics metrics_;
  std::unique_ptr<MetricsListener> listener_;
  std::vector<std::string> logged_;
};

// Comparing whole vectors fails on a missing line, a repeated one or an extra one.
TEST_F(ListenerTest, LogsItsLineOnce) { EXPECT_EQ(logged_, std::vector{kListenerLine}); }

TEST_F(ListenerTest, ScrapeAnswersEveryMethod) {
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    HttpAnswer reply = Answer(port(), method, "/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Content-Type"), std::string(kExpositionType));
    for (const char* name : {"kavo_tx_total", "kavo_finalized_blocks_total"}) {
      EXPECT_NE(reply.body.find("# HELP " + std::string(name) + " "), std::string::npos) << name;
      EXPECT_NE(reply.body.find("# TYPE " + std::string(name) + " counter\n"), std::string::npos);
      // The fixture's metrics are new for this test and nothing is counted in it, so both counters
      // must be present and at zero. A missing sample gives nullopt, which does not equal 0.0.
      EXPECT_EQ(SampleValue(reply.body, name), 0.0) << name;
    }
    EXPECT_NE(reply.body.find("# TYPE kavo_uptime_seconds gauge\n"), std::string::npos);
    std::optional<double> uptime = SampleValue(reply.body, "kavo_uptime_seconds");
    ASSERT_TRUE(uptime.has_value());
    EXPECT_GT(*uptime, 0);
    // The cast drops the fraction, so the two sides differ only when there is one: 0.012 becomes 0
    // and passes, 3.0 stays 3 and fails. This catches an uptime cut to whole seconds.
    EXPECT_NE(*uptime, static_cast<double>(static_cast<int64_t>(*uptime)))
        << "no fractional part: " << *uptime;
  }
}

// The counts are made after the listener has opened, so the scrape must read the live object and
// not a copy taken at Init. The unequal totals, 2 and 1, would expose swapped counters.
TEST_F(ListenerTest, ScrapeShowsTheCounts) {
  metrics_.CountTransaction();
  metrics_.CountFinalizedBlock();
  metrics_.CountTransaction();
  HttpAnswer reply = Answer(port(), "GET", "/metrics");
  EXPECT_EQ(SampleValue(reply.body, "kavo_tx_total"), 2);
  EXPECT_EQ(SampleValue(reply.body, "kavo_finalized_blocks_total"), 1);
}

// A nullopt in location or body means that the row does not check it; the first row skips the body
// because a scrape is long and varies. A trailing slash is a different path and gives 404, while
// doubled slashes and dot segments redirect to the cleaned path. The query survives:
// "/x/../debug/vars?a=1" leads to "/debug/vars?a=1".
TEST_F(ListenerTest, PathTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::optional<std::string> location;
    std::optional<std::string> body;
  } cases[] = {
      {"GET", "/metrics?x=1", 200, std::nullopt, std::nullopt},
      {"GET", "/metrics/", 404, std::nullopt, "404 page not found\n"},
      {"POST", "/metrics/", 404, std::nullopt, "404 page not found\n"},
      {"GET", "/", 404, std::nullopt, "404 page not found\n"},
      {"GET", "/health", 404, std::nullopt, "404 page not found\n"},
      {"GET", "//metrics", 301, "/metrics", ""},
      {"POST", "/./metrics", 301, "/metrics", ""},
      {"GET", "/x/../debug/vars?a=1", 301, "/debug/vars?a=1", ""},
      {"POST", "/debug/vars", 405, std::nullopt, ""},
      {"HEAD", "/debug/vars", 405, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpAnswer reply = Answer(port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.location) {
      EXPECT_EQ(reply.Header("Location"), *c.location);
    }
    if (c.body) {
      EXPECT_EQ(reply.body, *c.body);
    }
    if (c.status == 404) {
      EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(ListenerTest, DebugVarsDescribesTheProcess) {
  HttpAnswer reply = Answer(port(), "GET", "/debug/vars");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  boost::system::error_code ec;
  // This overload reports bad JSON through ec instead of throwing, so the failure message can show
  // the body.
  boost::json::value doc = boost::json::parse(reply.body, ec);
  ASSERT_FALSE(ec) << ec.message() << " in " << reply.body;
  ASSERT_TRUE(doc.is_object());
  // at() throws on a missing key, so if_contains goes first; if_array gives null for a value of
  // another kind. Both problems end at the null check below.
  const boost::json::array* cmdline =
      doc.as_object().if_contains("cmdline") ? doc.at("cmdline").if_array() : nullptr;
  ASSERT_NE(cmdline, nullptr) << reply.body;
  ASSERT_FALSE(cmdline->empty());
  // The first element is the program's path, so this check depends on the test binary being named
  // monitoring_test.
  EXPECT_TRUE(std::string_view(cmdline->at(0).as_string()).ends_with("monitoring_test"));
  ASSERT_TRUE(doc.as_object().contains("memstats"));
  EXPECT_TRUE(doc.at("memstats").is_object());
}

TEST_F(ListenerTest, StopClosesThePort) {
  // Read before Stop, since the test needs the number that was in use while the listener was open.
  uint16_t was = port();
  listener_->Stop();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(was);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With nothing listening on the loopback port, connect fails at once and returns -1; success
  // would mean that the socket outlived Stop.
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Another process holding the port must not stop the node: the line is
// logged all the same, nothing else is, and the handle reports no port.
TEST(InitTest, TakenPortEndsTheListenerQuietly) {
  // The holder binds to port 0 and asks getsockname which port it got. It stays open until the end
  // of the test, so Init meets a port that is really taken.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  uint16_t taken = ntohs(addr.sin_port);

  Metrics metrics;
  LogCapture capture;
  auto listener = Init(metrics, {.address = "127.0.0.1", .port = taken});
  EXPECT_EQ(listener->Port(), 0);
  // Fatal, because the next line reads error(), which is there only when opening failed.
  ASSERT_FALSE(listener->Opened());
  EXPECT_THAT(listener->Opened().error().text, ::testing::HasSubstr("in use"));
  EXPECT_EQ(capture.Lines(), std::vector{kListenerLine});
  listener->Stop();  // harmless without a server
  ::close(holder);
}

// promtool is the exposition format's own checker: it parses the text and
// lints names, help and types. Exit status 0 means no finding at all.
TEST(PromtoolTest, ScrapePassesTheFormatCheck) {
  constexpr const char* kPromtool = "/usr/bin/promtool";
  // The tool is optional on a build machine: without an executable at this path the test is
  // reported as skipped, not failed.
  if (::access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << kPromtool << " not found; install the prometheus package to run this check";
  }
  Metrics metrics;
  LogCapture quiet;
  auto listener = Init(metrics, {.address = "127.0.0.1", .port = 0});
  ASSERT_NE(listener->Port(), 0);
  metrics.CountTransaction();
  // Every activity series with values, so the check sees each of them.
  metrics.SetMempoolSize(3);
  metrics.SetConsensusPosition(1, 0);
  metrics.SetValidators(1, 1000);
  metrics.SetStakes(1);
  metrics.SetProposals(1, 2);
  metrics.ObserveRequest("/transaction/{hash}", "GET", 404, 0.002);
  metrics.ObserveRequest("redirect", "GET", 301, 0.0001);
  metrics.ObserveSave(SavedFile::kState, 0.003, false);
  Answer(listener->Port(), "GET", "/metrics");  // so the 200 series is non-zero
  HttpAnswer reply = Answer(listener->Port(), "GET", "/metrics");
  ASSERT_EQ(reply.status, 200);

  testing::TempTree tree;
  tree.Write("scrape.txt", reply.body);
  // The redirection at the end folds stderr into the pipe, so the tool's complaints reach the
  // failure message whichever stream they use.
  std::string command = std::string(kPromtool) + " check metrics < '" +
                        (tree.Root() / "scrape.txt").string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  // Reads to end of file before pclose, so the child cannot block on a full pipe. Each pass
  // appends just the n bytes read, as buf is not null-terminated.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = ::pclose(pipe);
  // WEXITSTATUS has a meaning only for a normal exit, so a child ended by a signal must stop the
  // test here.
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output << "\nscrape:\n" << reply.body;
}

}  // namespace
}  // namespace kavo::monitoring
