#include "platform/http/http_server_test_support.h"

namespace kavo::http {
namespace {

// Watches a server's bytes in flight from a thread of its own and keeps the
// largest value seen.
class PeakWatcher {
 public:
  explicit PeakWatcher(const Server& server)
      : thread_([this, &server] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), server.BytesInFlight());
            std::this_thread::yield();
          }
        }) {}
  ~PeakWatcher() { Stopped(); }
  size_t Stopped() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread thread_;
};

// Answers far larger than the budget to clients that do not read: the first
// is built alone and takes the budget; the route's next answers reserve the
// size it had, so none of them is built until that answer has drained (old:
// each was built first and counted after, so memory grew with the clients).
// One I/O thread, so that admissions happen one after another.
TEST(ServerMemory, AnswersNobodyReadsStopFurtherRequestsUntilTheyDrain) {
  TestService service;
  constexpr size_t kBudget = 64 << 10;
  constexpr size_t kSlack = 1024;  // the answer's header section
  Server server(service, {.ioThreads = 1, .workerThreads = 1, .maxBytesInFlight = kBudget});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  PeakWatcher watcher(server);

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(server.Port(), 4096));
  ASSERT_TRUE(clients[0]->Send(Get("/huge")));
  ASSERT_TRUE(WaitFor([&] {
    return server.BytesInFlight() >= kHugeAnswer - ServerOptions{}.perConnectionSlackBytes;
  }));
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(clients[i]->Send(Get("/huge")));
  // The others' requests are in, but nobody has room to be answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(server.BytesInFlight(), kBudget + kHugeAnswer + kSlack);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(clients[i]->HasBytes()) << "client " << i;

  // Reading drains the answers one by one; every client gets its own.
  std::vector<std::thread> readers;
  std::atomic<int> complete{0};
  for (auto& client : clients) {
    readers.emplace_back([&complete, client = client.get()] {
      auto reply = client->Read();
      if (reply && reply->status == 200 && reply->body.size() == kHugeAnswer) ++complete;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(complete, 4);
  EXPECT_TRUE(WaitFor([&] { return server.BytesInFlight() == 0; }));
  EXPECT_LE(watcher.Stopped(), kBudget + kHugeAnswer + kSlack);
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

std::string Upload(size_t declared, std::string_view sent) {
  return "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n" +
         std::string(sent);
}

// The budget charges what connections hold, not what they announce, and it
// never stops a small request: each of these shapes once froze the port or
// let memory grow past the budget. One I/O thread, 64 KiB of budget.
class ServerBudget : public ::testing::Test {
 protected:
  static constexpr size_t kBudget = 64 << 10;
  const size_t kSlack = ServerOptions{}.perConnectionSlackBytes;
  void SetUp() override {
    server_.emplace(
        service_,
        ServerOptions{
            .ioThreads = 1, .workerThreads = 1, .readThreads = 1, .maxBytesInFlight = kBudget});
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).has_value());
    server_->Start();
  }
  // A probe on a connection of its own is answered while the rest waits.
  void ExpectProbeAnswered() {
    Client probe(server_->Port());
    auto reply = probe.Exchange(Get("/json"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{}");
  }
  TestService service_;
  std::optional<Server> server_;
};

// Bodies announced far beyond the budget, of which one byte came: nothing
// is held, so nothing is charged and every other request goes on.
TEST_F(ServerBudget, DeclaredLengthsAreNotCharged) {
  std::vector<std::unique_ptr<Client>> announcers;
  for (int i = 0; i < 16; ++i) {
    announcers.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(announcers.back()->Send(Upload(1 << 20, "x")));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(server_->BytesInFlight(), kBudget);
  ExpectProbeAnswered();
}

// Body bytes are charged as they arrive: a first upload larger than the
// budget goes on alone, a second one waits once it needs more than its
// slack, a probe is answered meanwhile, and the second finishes after the
// first.
TEST_F(ServerBudget, BodiesAreChargedAsTheyArriveAndWaitForRoom) {
  const std::string body(256 << 10, 'u');
  Client first(server_->Port());
  ASSERT_TRUE(first.Send(Upload(body.size(), std::string_view(body).substr(0, 128 << 10))));
  ASSERT_TRUE(WaitFor([&] { return server_->BytesInFlight() >= (128 << 10) - kSlack; }));
  Client second(server_->Port());
  ASSERT_TRUE(second.Send(Upload(body.size(), std::string_view(body).substr(0, 64 << 10))));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The second holds no more than its slack and one read.
  EXPECT_LE(server_->BytesInFlight(), 2 * (128 << 10) + kSlack);
  ExpectProbeAnswered();
  EXPECT_FALSE(second.HasBytes());

  ASSERT_TRUE(first.Send(std::string_view(body).substr(128 << 10)));
  auto done = first.Read();
  ASSERT_TRUE(done);
  EXPECT_THAT(done->body, ::testing::EndsWith(body));
  ASSERT_TRUE(second.Send(std::string_view(body).substr(64 << 10)));
  auto later = second.Read();
  ASSERT_TRUE(later);
  EXPECT_THAT(later->body, ::testing::EndsWith(body));
  EXPECT_TRUE(WaitFor([&] { return server_->BytesInFlight() == 0; }));
}

// Unfinished header sections hold their read buffers: those are charged
// (old: a header was free however large), and probes still pass.
TEST_F(ServerBudget, HeaderBytesAreCharged) {
  std::vector<std::unique_ptr<Client>> senders;
  const std::string start = "GET /json HTTP/1.1\r\nX-Long: " + std::string(24 << 10, 'h');
  for (int i = 0; i < 2; ++i) {
    senders.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(senders.back()->Send(start));
  }
  EXPECT_TRUE(WaitFor([&] { return server_->BytesInFlight() >= 2 * ((24 << 10) - kSlack); }));
  ExpectProbeAnswered();
  for (auto& sender : senders) ASSERT_TRUE(sender->Send("\r\n\r\n"));
  for (auto& sender : senders) {
    auto reply = sender->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{}");
  }
  EXPECT_TRUE(WaitFor([&] { return server_->BytesInFlight() == 0; }));
}

// Clients parked for the budget that hang up are freed at once: their
// descriptors close although the budget stays full.
TEST_F(ServerBudget, ParkedClientsThatLeaveAreFreedAtOnce) {
  const std::string body(256 << 10, 'u');
  Client holder(server_->Port());
  ASSERT_TRUE(holder.Send(Upload(body.size(), std::string_view(body).substr(0, 128 << 10))));
  ASSERT_TRUE(WaitFor([&] { return server_->BytesInFlight() >= (128 << 10) - kSlack; }));
  const size_t before = OpenDescriptors();
  {
    std::vector<std::unique_ptr<Client>> leavers;
    for (int i = 0; i < 20; ++i) {
      leavers.push_back(std::make_unique<Client>(server_->Port()));
      ASSERT_TRUE(
          leavers.back()->Send(Upload(body.size(), std::string_view(body).substr(0, 32 << 10))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(OpenDescriptors(), before + 20);
    EXPECT_EQ(server_->ParkedConnections(), 20u);
  }
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " open, " << before << " before";
  EXPECT_TRUE(WaitFor([&] { return server_->ParkedConnections() == 0; }))
      << server_->ParkedConnections() << " still parked";
  ExpectProbeAnswered();
}

// A parked connection waits for its client to leave, not for its socket to
// be readable: clients that sent more than the budget lets in must not make
// the I/O thread spin (old: a readiness wait re-armed on a socket holding
// data woke at once, for ever). The loop's CPU time while they are parked
// tells.
TEST_F(ServerBudget, ParkedConnectionsCostNoCpu) {
  const std::string body(256 << 10, 'u');
  Client holder(server_->Port());
  ASSERT_TRUE(holder.Send(Upload(body.size(), std::string_view(body).substr(0, 128 << 10))));
  ASSERT_TRUE(WaitFor([&] { return server_->BytesInFlight() >= (128 << 10) - kSlack; }));
  std::vector<std::unique_ptr<Client>> parked;
  for (int i = 0; i < 8; ++i) {
    parked.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_TRUE(
        parked.back()->Send(Upload(body.size(), std::string_view(body).substr(0, 64 << 10))));
  }
  ASSERT_TRUE(WaitFor([&] { return server_->ParkedConnections() == 8; }));
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Idle, the process uses next to nothing; spinning, about the whole span.
  EXPECT_LT(cpu() - before, std::chrono::milliseconds(150));
  ExpectProbeAnswered();
}

// An answer is written as the client takes it, and what has gone is given
// back to the budget (old: the whole answer stayed charged until its last
// byte was out).
TEST_F(ServerBudget, AnAnswerIsGivenBackAsTheClientTakesIt) {
  Client reader(server_->Port(), 4096);
  ASSERT_TRUE(reader.Send(Get("/huge")));
  ASSERT_TRUE(WaitFor([&] { return server_->BytesInFlight() >= kHugeAnswer - kSlack; }));
  char chunk[65536];
  size_t taken = 0;
  while (taken < kHugeAnswer * 3 / 4) {
    ssize_t n = ::recv(reader.Fd(), chunk, sizeof chunk, 0);
    ASSERT_GT(n, 0);
    taken += static_cast<size_t>(n);
  }
  EXPECT_TRUE(WaitFor([&] { return server_->BytesInFlight() <= kHugeAnswer / 2; }))
      << server_->BytesInFlight() << " bytes still charged after " << taken << " were read";
}

// A client that takes none of its answer holds the budget only until the
// stall bound has passed with others waiting; alone, it may take its time.
TEST(ServerMemory, AStalledWriterIsClosedOnlyWhenOthersWait) {
  TestService service;
  Server server(service, {.ioThreads = 1,
                          .workerThreads = 1,
                          .readThreads = 1,
                          .maxBytesInFlight = 64 << 10,
                          .stalledWriteTimeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  Client stalled(server.Port(), 4096);
  ASSERT_TRUE(stalled.Send(Get("/huge")));
  ASSERT_TRUE(WaitFor([&] { return server.BytesInFlight() >= kHugeAnswer / 2; }));
  // Nobody waits: well past the bound, the answer is still being written.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_GE(server.BytesInFlight(), kHugeAnswer / 2);

  Client waiting(server.Port());
  ASSERT_TRUE(waiting.Send(Get("/huge")));
  auto reply = waiting.Read();
  ASSERT_TRUE(reply) << "the waiting client got no answer";
  EXPECT_EQ(reply->body.size(), kHugeAnswer);
  // The stalled one was closed before its answer was out.
  std::string got;
  char chunk[65536];
  ssize_t n;
  while ((n = ::recv(stalled.Fd(), chunk, sizeof chunk, 0)) > 0) got.append(chunk, size_t(n));
  EXPECT_LT(got.size(), kHugeAnswer);
}

// Before a route's first answer is known, its requests arriving together
// must not all be built at once: the first is built alone, and the others
// wait for its size (old: each reserved a small default, all were built).
TEST(ServerMemory, ARoutesFirstAnswerIsBuiltAlone) {
  TestService service;
  constexpr size_t kBudget = 64 << 10;
  Server server(
      service, {.ioThreads = 1, .workerThreads = 1, .readThreads = 3, .maxBytesInFlight = kBudget});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<Client>(server.Port(), 4096));
  for (auto& client : clients) ASSERT_TRUE(client->Send(Get("/huge")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int answered = 0;
  for (auto& client : clients) answered += client->HasBytes() ? 1 : 0;
  EXPECT_EQ(answered, 1);
  EXPECT_LE(server.BytesInFlight(), kBudget + kHugeAnswer);
}

}  // namespace
}  // namespace kavo::http
