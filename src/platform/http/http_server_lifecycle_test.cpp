#include "platform/http/http_server_test_support.h"

namespace kavo::http {
namespace {

// Records what the observer was told, from any I/O thread.
class Observed {
 public:
  void Add(const RequestRecord& record) {
    std::lock_guard lock(mu_);
    records_.push_back({std::string(record.route), std::string(record.method), record.status});
    durations_.push_back(record.duration);
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return records_.size();
  }
  std::vector<std::tuple<std::string, std::string, int>> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::chrono::steady_clock::duration> Durations() {
    std::lock_guard lock(mu_);
    return durations_;
  }

 private:
  std::mutex mu_;
  std::vector<std::tuple<std::string, std::string, int>> records_;
  std::vector<std::chrono::steady_clock::duration> durations_;
};

TEST(ServerObserver, ReportsRouteMethodStatusAndDurationOfEveryAnswer) {
  Router router;
  router.Handle(
      "GET", "/item/{id}", [](Request&, Response& response) { response.body = "x"; },
      /*may_block=*/false);
  router.Handle("POST", "/item/{id}", [](Request&, Response& response) { response.status = 201; });
  router.Handle(std::string(Router::kAnyMethod), "/any",
                [](Request&, Response& response) { response.status = 204; });
  router.Handle("GET", "/throws", [](Request&, Response&) { throw std::runtime_error("no"); });
  Observed observed;
  Server server(router, {.ioThreads = 1,
                         .workerThreads = 1,
                         .observer = [&](const RequestRecord& record) { observed.Add(record); }});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();

  struct Case {
    std::string request;
    std::tuple<std::string, std::string, int> want;
  };
  const std::vector<Case> cases = {
      {"GET /item/7 HTTP/1.1\r\n\r\n", {"/item/{id}", "GET", 200}},
      {"POST /item/7 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {"/item/{id}", "POST", 201}},
      {"HEAD /item/7 HTTP/1.1\r\n\r\n", {"unmatched", "HEAD", 405}},
      {"get /item/7 HTTP/1.1\r\n\r\n", {"unmatched", "other", 405}},
      {"BREW /any HTTP/1.1\r\n\r\n", {"/any", "other", 204}},
      {"DELETE /any HTTP/1.1\r\n\r\n", {"/any", "DELETE", 204}},
      {"GET //item/7 HTTP/1.1\r\n\r\n", {"redirect", "GET", 301}},
      {"GET /nothing HTTP/1.1\r\n\r\n", {"unmatched", "GET", 404}},
      {"GET /throws HTTP/1.1\r\n\r\n", {"/throws", "GET", 500}},
  };
  Client client(server.Port());
  for (const Case& c : cases) {
    auto reply = client.Exchange(c.request, c.request.starts_with("HEAD"));
    ASSERT_TRUE(reply) << c.request;
  }
  // A request the server itself refuses, on a connection of its own.
  Client refused(server.Port());
  ASSERT_TRUE(refused.Exchange("PUT /a%zz HTTP/1.1\r\n\r\n"));

  ASSERT_TRUE(WaitFor([&] { return observed.Size() == cases.size() + 1; }));
  auto records = observed.Records();
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(records[i], cases[i].want) << cases[i].request;
  }
  EXPECT_EQ(records.back(), std::make_tuple(std::string("unmatched"), std::string("PUT"), 400));
  for (auto duration : observed.Durations()) EXPECT_GT(duration.count(), 0);
}

// Requests already begun are answered, with "Connection: close"; idle
// connections close at once; nothing new is accepted.
TEST(ServerShutdown, FinishesRequestsInProgressAndClosesTheRest) {
  TestService service;
  Server server(service, {.ioThreads = 2, .workerThreads = 2});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();

  Client slow(server.Port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  service.slowStarted.Wait();
  Client half(server.Port());
  // One exchange first, so that the connection is surely accepted: one
  // still in the listen queue when the stop begins is closed unread.
  ASSERT_TRUE(half.Exchange(Get("/json")));
  ASSERT_TRUE(half.Send("GET /json HTTP/1.1\r\nHo"));
  Client idle(server.Port());
  ASSERT_TRUE(idle.Exchange(Get("/json")));

  StopperGuard stopper{service, std::thread([&] { server.Shutdown(std::chrono::seconds(20)); })};
  EXPECT_TRUE(idle.ClosedByPeer());  // while the slow request still runs
  ASSERT_TRUE(WaitFor([&] { return !Client(server.Port()).Connected(); }));

  ASSERT_TRUE(half.Send("st: t\r\n\r\n"));
  auto finished = half.Read();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->body, "{}");
  EXPECT_EQ(finished->Header("Connection"), "close");
  EXPECT_TRUE(half.ClosedByPeer());

  service.releaseSlow.Open();
  auto answered = slow.Read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "slow");
  EXPECT_EQ(answered->Header("Connection"), "close");
  EXPECT_TRUE(slow.ClosedByPeer());
  stopper.thread.join();
}

// An answer already being written when the stop begins cannot say
// "Connection: close" any more; once it is out, the connection must close
// rather than wait for a next request until the grace period ends.
TEST(ServerShutdown, ClosesAConnectionOnceTheAnswerItWasWritingIsOut) {
  TestService service;
  Server server(service, {.ioThreads = 1, .workerThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  // A request still running keeps the server draining meanwhile.
  Client slow(server.Port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  service.slowStarted.Wait();
  Client reader(server.Port());
  // Larger than the sockets buffer: the write stays pending until read.
  ASSERT_TRUE(reader.Send(Get("/huge")));
  char first = 0;
  ASSERT_EQ(::recv(reader.Fd(), &first, 1, MSG_PEEK), 1);

  // Longer than the client's 30 s read limit, so only a prompt close passes.
  StopperGuard stopper{service, std::thread([&] { server.Shutdown(std::chrono::seconds(60)); })};
  ASSERT_TRUE(WaitFor([&] { return !Client(server.Port()).Connected(); }));
  // The drain task runs right after the acceptor closes, on the one loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto answered = reader.Read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body.size(), kHugeAnswer);
  EXPECT_TRUE(reader.ClosedByPeer());
  service.releaseSlow.Open();
  EXPECT_TRUE(slow.Read());
  stopper.thread.join();
}

// Past the grace period the server stops as Stop does: the late answer is
// dropped.
TEST(ServerShutdown, GivesUpOnRequestsThatOutlastTheGracePeriod) {
  TestService service;
  Server server(service, {.ioThreads = 1, .workerThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  Client slow(server.Port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  service.slowStarted.Wait();

  StopperGuard stopper{service,
                       std::thread([&] { server.Shutdown(std::chrono::milliseconds(100)); })};
  // Well past the grace period, the handler returns; Stop waits for it and
  // drops its answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  service.releaseSlow.Open();
  stopper.thread.join();
  EXPECT_TRUE(slow.ClosedByPeer());
}

TEST(ServerLifecycle, ListenFailsOnATakenPort) {
  TestService service;
  Server first(service, {.ioThreads = 1, .workerThreads = 1});
  ASSERT_TRUE(first.Listen("127.0.0.1", 0).has_value());
  Server second(service, {.ioThreads = 1, .workerThreads = 1});
  auto status = second.Listen("127.0.0.1", first.Port());
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().text, ::testing::HasSubstr(std::to_string(first.Port())));
  EXPECT_EQ(second.Port(), 0);
}

TEST(ServerLifecycle, ListenRejectsAnAddressThatIsNotOne) {
  TestService service;
  Server server(service, {.ioThreads = 1, .workerThreads = 1});
  EXPECT_FALSE(server.Listen("not-an-address", 0).has_value());
}

TEST(ServerLifecycle, EmptyAddressListensOnEveryInterface) {
  TestService service;
  Server server(service, {.ioThreads = 1, .workerThreads = 1});
  ASSERT_TRUE(server.Listen("", 0).has_value());
  server.Start();
  Client client(server.Port());  // IPv4 loopback, also through a dual-stack socket
  ASSERT_TRUE(client.Connected());
  auto reply = client.Exchange(Get("/json"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{}");
}

TEST(ServerLifecycle, StopClosesIdleAndHalfReadConnectionsAndIsIdempotent) {
  TestService service;
  Server server(service, {.ioThreads = 2, .workerThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();

  Client served(server.Port());
  ASSERT_TRUE(served.Exchange(Get("/json")));
  Client half(server.Port());
  ASSERT_TRUE(half.Send("GET /json HT"));
  Client silent(server.Port());
  ASSERT_TRUE(silent.Connected());

  server.Stop();
  EXPECT_TRUE(served.ClosedByPeer());
  EXPECT_TRUE(half.ClosedByPeer());
  EXPECT_TRUE(silent.ClosedByPeer());
  server.Stop();
  Client late(server.Port());
  EXPECT_FALSE(late.Connected());
}

TEST(ServerLifecycle, StopWithAPoolRequestInFlightReturnsAndCloses) {
  TestService service;
  Server server(service, {.ioThreads = 1, .workerThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  Client client(server.Port());
  ASSERT_TRUE(client.Send(Get("/slow")));
  service.slowStarted.Wait();
  std::thread releaser([&] { service.releaseSlow.Open(); });
  server.Stop();
  releaser.join();
  // The answer may or may not have gone out before the close.
  if (auto reply = client.Read()) {
    EXPECT_EQ(reply->body, "slow");
  }
  EXPECT_TRUE(client.ClosedByPeer());
}

// Out of descriptors, accepting fails: the first failure of a burst is
// logged with its cause and counted, and so is the recovery with the burst's
// count (old: nothing was said while probes timed out).
// (Not under a sanitizer: its runtime needs descriptors of its own to check
// and report, and reports nonsense without them. The attack e2e test plays
// the same against kavod, in a process of its own.)
TEST(ServerLifecycle, FailedAcceptsAreLoggedOncePerBurstAndCounted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "runs without sanitizers only";
#endif
  std::mutex mu;
  std::vector<std::string> logged;
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    logged.emplace_back(line);
  });
  struct SinkReset {
    ~SinkReset() { log::SetSink(nullptr); }
  } sink_reset;
  auto lines_with = [&](std::string_view text) {
    std::lock_guard lock(mu);
    return std::count_if(logged.begin(), logged.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  TestService service;
  std::atomic<int> reported{0};
  Server server(service, {.ioThreads = 1, .onAcceptFailure = [&] { ++reported; }});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval patience{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The lowest free number becomes the limit: no descriptor is left.
  int lowest = ::dup(0);
  ::close(lowest);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.Port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  bool failed = WaitFor([&] { return server.AcceptFailures() >= 3; });
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed);
  EXPECT_EQ(lines_with("falha ao aceitar conexões: Too many open files"), 1);
  EXPECT_GE(reported.load(), 3);
  // Accepting again: the waiting connection is served.
  const std::string request = Get("/json", "Connection: close\r\n");
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char answer[512];
  EXPECT_GT(::recv(fd, answer, sizeof answer, 0), 0);
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return lines_with("conexões aceitas de novo após") == 1; }));
}

TEST(ServerLifecycle, DestroyingWithoutStartOrListenIsFine) {
  TestService service;
  { Server never_listened(service, {.ioThreads = 1, .workerThreads = 1}); }
  {
    Server never_started(service, {.ioThreads = 1, .workerThreads = 1});
    ASSERT_TRUE(never_started.Listen("127.0.0.1", 0).has_value());
  }
}

}  // namespace
}  // namespace kavo::http
