#include "platform/http/http_server_test_support.h"

namespace kavo::http {
namespace {

// A large body is decoded away from the I/O thread even on a route that
// answers from memory: while one waits in its handler, a probe on the same
// (single) I/O thread is answered (old: the probe waited behind it).
TEST(ServerConcurrency, LargeBodiesAreServedOffTheIoThread) {
  TestService service;
  Server server(service, {.ioThreads = 1, .workerThreads = 1, .readThreads = 1});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  Client uploader(server.Port());
  const std::string body(64 << 10, 'b');
  ASSERT_TRUE(uploader.Send(
      "POST /gate HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client probe(server.Port());
  ASSERT_TRUE(probe.Send(Get("/json")));
  EXPECT_TRUE(WaitFor([&] { return probe.HasBytes(); })) << "the probe waited for the upload";
  service.releaseSlow.Open();
  auto answered = probe.Read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "{}");
  auto uploaded = uploader.Read();
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->body, "gate");
}

// One I/O thread and a blocked worker: the fast request must still be
// answered, which it cannot be if blocking work ran on the I/O thread or if
// the pool were the only path.
TEST(ServerConcurrency, ABlockedPoolRequestDoesNotHoldUpOtherConnections) {
  TestService service;
  Server::Options options;
  options.ioThreads = 1;
  options.workerThreads = 2;
  Server server(service, options);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();

  Client slow(server.Port());
  ASSERT_TRUE(slow.Send(Get("/slow")));
  service.slowStarted.Wait();

  Client fast(server.Port());
  auto inline_reply = fast.Exchange(Get("/echo"));
  ASSERT_TRUE(inline_reply);
  EXPECT_EQ(inline_reply->status, 200);
  auto pooled_reply = fast.Exchange(Get("/echo-pool"));
  ASSERT_TRUE(pooled_reply);
  EXPECT_EQ(pooled_reply->status, 200);

  service.releaseSlow.Open();
  auto slow_reply = slow.Read();
  ASSERT_TRUE(slow_reply);
  EXPECT_EQ(slow_reply->body, "slow");
  server.Stop();
}

// Work that grows with what is stored runs on the read pool, never on the
// I/O thread: with one I/O thread and two clients in the middle of a long
// listing, probes are still answered (old: such routes ran inline).
TEST(ServerConcurrency, ProbesAreAnsweredWhileTwoClientsReadALongList) {
  TestService service;
  Server server(service, {.ioThreads = 1, .workerThreads = 1, .readThreads = 2});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  StopperGuard release{service, {}};
  Client first(server.Port());
  Client second(server.Port());
  // The route's first answer is built alone; after it, listings overlap.
  auto warm = first.Exchange(Get("/list"));
  ASSERT_TRUE(warm);
  ASSERT_TRUE(first.Send(Get("/list?hold")));
  ASSERT_TRUE(second.Send(Get("/list?hold")));
  ASSERT_TRUE(WaitFor([&] { return service.listsStarted == 2; }));
  Client probe(server.Port());
  for (int i = 0; i < 3; ++i) {
    auto reply = probe.Exchange(Get("/json"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "{}");
  }
  service.releaseSlow.Open();
  for (Client* client : {&first, &second}) {
    auto reply = client->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body.size(), 100000u);
  }
}

}  // namespace
}  // namespace kavo::http
