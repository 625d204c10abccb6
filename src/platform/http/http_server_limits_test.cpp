/*
 * Runs a real Server on a loopback port and checks what a client sees at its size and connection
 * limits. Both tests bind port 0 and ask the server which port it got, so Listen has to succeed
 * before a Client is made. The first sends hand-built requests, each on its own connection; the
 * second depends on the order in which its clients connect and fall silent.
 */
#include "platform/http/http_server_test_support.h"

namespace kavo::http {
namespace {

// The limits are inclusive: exactly the limit passes, one byte more fails.
TEST(ServerLimits, BoundariesOfHeaderAndBodySize) {
  TestService service;
  Server::Options options;
  options.ioThreads = 1;
  options.workerThreads = 1;
  options.maxHeaderBytes = 200;
  options.maxHeaderFields = 3;
  options.maxBodyBytes = 100;
  Server server(service, options);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();

  auto post = [](size_t body_size) {
    return "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" +
           std::string(body_size, 'x');
  };
  auto chunked = [](size_t body_size, std::string_view path = "/echo",
                    std::string_view extension = "") {
    // The whole body is one chunk, its size in hex: 100 bytes are announced as "64", 101 as "65".
    return fmt::format("POST {} HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", path) +
           fmt::format("{:x}{}\r\n", body_size, extension) + std::string(body_size, 'x') +
           "\r\n0\r\n\r\n";
  };
  auto post_to = [](std::string_view path, size_t body_size) {
    return fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n", path, body_size) +
           std::string(body_size, 'x');
  };
  auto with_fields = [](size_t fields) {
    std::string request = "GET /echo HTTP/1.1\r\n";
    // Four bytes a field keep the section small: four fields make 20 + 16 + 2 = 38 bytes, so a 431
    // can only come from the field count.
    for (size_t i = 0; i < fields; ++i) request += "A:\r\n";
    return request + "\r\n";
  };
  // Header section: the request line, the fields and the blank line.
  auto with_header_size = [](size_t total) {
    std::string start = "GET /echo HTTP/1.1\r\nX: ";
    // The 4 is the CRLF ending the field plus the blank line. For 200, start takes 23 bytes and
    // 173 are filled; a total below 27 would wrap around.
    return start + std::string(total - start.size() - 4, 'h') + "\r\n\r\n";
  };
  struct Case {
    std::string name, request;
    int status;
  };
  // For /limited a 404 means the body passed the size check; its 413 comes at 11 bytes, far below
  // the server's 100. The 4 KiB chunk line shows that extension bytes count towards neither the
  // body nor the header limit.
  const std::vector<Case> cases = {
      {"body at limit", post(100), 200},
      {"body over limit", post(101), 413},
      {"chunked at limit", chunked(100), 200},
      {"chunked over limit", chunked(101), 413},
      {"header at limit", with_header_size(200), 200},
      {"header over limit", with_header_size(201), 431},
      {"fields at limit", with_fields(3), 200},
      {"fields over limit", with_fields(4), 431},
      {"a route's body at its limit", post_to("/limited", 10), 404},
      {"a route's body over its limit", post_to("/limited", 11), 413},
      {"a route's chunked body over its limit", chunked(11, "/limited"), 413},
      {"a chunk line of 4 KiB", chunked(1, "/echo", ";x=" + std::string(4000, 'e')), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused request ends its connection, so cases cannot share one.
    Client client(server.Port());
    auto reply = client.Exchange(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
}

// Past the connection cap a new connection closes the one reading a request
// whose client has been silent the longest; when every connection is being
// answered, the new one is closed instead.
TEST(ServerLimits, ConnectionsPastTheCapCloseTheLongestSilentReader) {
  TestService service;
  Server server(service, {.ioThreads = 1, .workerThreads = 4, .maxConnections = 3});
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();
  Client oldest(server.Port());
  ASSERT_TRUE(oldest.Send("GET /echo HTTP/1.1\r\n"));  // a header begun, then silence
  // The pauses space out the connections, so which has been silent longest is unambiguous.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Client middle(server.Port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Client newest(server.Port());
  ASSERT_TRUE(newest.Exchange(Get("/json")));
  Client fourth(server.Port());
  auto reply = fourth.Exchange(Get("/json"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{}");
  EXPECT_TRUE(oldest.ClosedByPeer());
  ASSERT_TRUE(middle.Exchange(Get("/json"))) << "a more recent one was closed";

  // Every connection busy with an answer: none can make room.
  Client other(server.Port());
  // Opening other pushed out newest, whose last exchange came before those of fourth and middle;
  // these three now fill the cap.
  for (Client* busy : {&middle, &fourth, &other}) ASSERT_TRUE(busy->Send(Get("/slow")));
  service.slowStarted.Wait();
  // Time for all three requests to be taken up: a connection still reading could be closed to make
  // room.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client refused(server.Port());
  EXPECT_TRUE(refused.ClosedByPeer());
  // Opened only after the refusal: a connection already done with its answer would be reading
  // again and could be closed instead.
  service.releaseSlow.Open();
  for (Client* busy : {&middle, &fourth, &other}) {
    auto slow = busy->Read();
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "slow");
  }
}

}  // namespace
}  // namespace kavo::http
