#include "platform/http/http_server_test_support.h"

namespace kavo::http {
namespace {

TEST_F(ServerTest, KeepsTheConnectionAcrossRequestsAndFramesEachAnswer) {
  Client client(server_->Port());
  ASSERT_TRUE(client.Connected());
  for (const char* path : {"/echo", "/echo-pool", "/big", "/echo"}) {
    SCOPED_TRACE(path);
    auto reply = client.Exchange(Get(path));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, "HTTP/1.1");
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(reply->body.size()));
    EXPECT_EQ(reply->Header("Connection"), std::nullopt);
    ASSERT_TRUE(reply->Header("Date"));
    EXPECT_THAT(*reply->Header("Date"),
                ::testing::MatchesRegex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                        "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT"));
  }
}

TEST_F(ServerTest, PersistenceFollowsVersionAndConnectionHeader) {
  struct Case {
    std::string name;
    std::string request;
    bool staysOpen;
    std::optional<std::string> connectionHeader;
  };
  const std::vector<Case> cases = {
      {"1.0 default", "GET /echo HTTP/1.0\r\n\r\n", false, "close"},
      {"1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
       "keep-alive"},
      // A 1.0 client's idea of chunked framing is not to be trusted further.
      {"1.0 keep-alive with a chunked body",
       "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\n\r\n",
       false, "close"},
      {"1.1 default", "GET /echo HTTP/1.1\r\n\r\n", true, std::nullopt},
      {"1.1 close", "GET /echo HTTP/1.1\r\nConnection: close\r\n\r\n", false, "close"},
      {"1.1 close on the pool", "GET /echo-pool HTTP/1.1\r\nConnection: close\r\n\r\n", false,
       "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    auto reply = client.Exchange(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Connection"), c.connectionHeader);
    if (c.staysOpen) {
      auto again = client.Exchange(c.request);
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    } else {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  Client client(server_->Port());
  // Alternating inline and pooled requests: a server that ran them side by
  // side could let a later inline answer overtake a pooled one.
  std::string batch;
  std::vector<std::string> bodies;
  for (int i = 0; i < 20; ++i) {
    std::string path = i % 2 == 0 ? "/echo-pool" : "/echo";
    std::string body = "n" + std::to_string(i);
    batch += "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    bodies.push_back(body);
  }
  // An empty line between pipelined requests is skipped too.
  ASSERT_TRUE(client.Send(batch + "\r\n" + Get("/echo")));
  bodies.push_back("");
  for (const std::string& body : bodies) {
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_THAT(reply->body, ::testing::EndsWith("|" + body));
  }
}

TEST_F(ServerTest, HandsTheServiceTheRequestAsSent) {
  struct Case {
    std::string request;
    std::string seen;  // method|target|path|query|headers|body
  };
  const std::vector<Case> cases = {
      {"GET /echo?a=1&b=%20 HTTP/1.1\r\nX-One: 1\r\nx-two: 2\r\n\r\n",
       "GET|/echo?a=1&b=%20|/echo|a=1&b=%20|X-One:1;x-two:2;|"},
      {"get /echo HTTP/1.1\r\n\r\n", "get|/echo|/echo|||"},
      {"BREW /%65cho HTTP/1.1\r\n\r\n", "BREW|/%65cho|/echo|||"},
      {"GET http://node:8080/echo?q HTTP/1.1\r\n\r\n", "GET|http://node:8080/echo?q|/echo|q||"},
      {"GET HTTP://node/echo HTTP/1.1\r\n\r\n", "GET|HTTP://node/echo|/echo|||"},
      // Empty lines before the request line are skipped.
      {"\r\nGET /echo HTTP/1.1\r\n\r\n", "GET|/echo|/echo|||"},
      {"\n\r\n\nGET /echo HTTP/1.1\r\n\r\n", "GET|/echo|/echo|||"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       "POST|/echo|/echo||Content-Length:5;|hello"},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "POST|/echo|/echo||Transfer-Encoding:chunked;|abcde"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server_->Port());
    auto reply = client.Exchange(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.seen);
  }
  // A raw UTF-8 path and a decoded one reach the service as the same bytes.
  for (const char* target : {"/x/h\xc3\xa9", "/x/h%C3%A9"}) {
    Client client(server_->Port());
    auto reply = client.Exchange(Get(target));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
  }
}

// What a route sees of the request line and fields are views of the
// connection's read buffer. Each case makes the session grow that buffer,
// read into it or move its bytes while a request is read or served: a body
// that outgrows it, a body sent only once the header's bytes are consumed,
// a request pipelined behind one answered on the pool. The route must still
// see each request as sent (old fault: a view of bytes already moved,
// overwritten or freed).
TEST_F(ServerTest, TheRequestSeenSurvivesItsBufferMoving) {
  const std::string large(100000, 'b');
  const std::string pad(6000, 'p');
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent one after another, with a pause between
    std::vector<std::string> seen;    // method|target|path|query|headers|body, per answer
  };
  const std::vector<Case> cases = {
      {"a body that outgrows the buffer",
       {"POST /echo?q=1 HTTP/1.1\r\nX-A: 1\r\nContent-Length: 100000\r\n\r\n", large},
       {"POST|/echo?q=1|/echo|q=1|X-A:1;Content-Length:100000;|" + large}},
      {"a body after a pause",
       {"POST /echo HTTP/1.1\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n", "hello"},
       {"POST|/echo|/echo||X-A:1;Content-Length:5;|hello"}},
      // The long field grew the buffer, which gives back room once it can.
      {"a request pipelined behind a pooled one",
       {"GET /echo-pool?x HTTP/1.1\r\nX-Pad: " + pad + "\r\n\r\n" + Get("/echo?y")},
       {"GET|/echo-pool?x|/echo-pool|x|X-Pad:" + pad + ";|", "GET|/echo?y|/echo|y|Host:t;|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(client.Send(c.pieces[i]));
    }
    for (const std::string& seen : c.seen) {
      auto reply = client.Read();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      // The start tells what went wrong; the whole of it is 100 kB.
      EXPECT_TRUE(reply->body == seen) << reply->body.substr(0, 80);
    }
  }
}

TEST_F(ServerTest, LabelsOnlyUntypedNonEmptyBodies) {
  struct Case {
    std::string path;
    std::optional<std::string> contentType;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/echo", "text/plain; charset=utf-8", "GET|/echo|/echo||Host:t;|"},
      {"/json", "application/json", "{}"},
      {"/empty", std::nullopt, ""},
  };
  Client client(server_->Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = client.Exchange(Get(c.path));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header("Content-Type"), c.contentType);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(ServerTest, FramingHeadersAreTheServersAndBrokenHeadersAreDropped) {
  Client client(server_->Port());
  auto reply = client.Exchange(Get("/headers"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header("X-Good"), "yes");
  EXPECT_EQ(reply->Header("X-Split"), std::nullopt);
  EXPECT_EQ(reply->Header("Injected"), std::nullopt);
  EXPECT_EQ(reply->Header("Bad Name"), std::nullopt);
  EXPECT_EQ(reply->Header("Content-Length"), "3");
  EXPECT_EQ(reply->Header("Connection"), std::nullopt);
  EXPECT_EQ(reply->body, "abc");
  // The handler's "Connection: close" did not end the connection either.
  auto next = client.Exchange(Get("/json"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "{}");
}

// Random bytes, and random cuts of valid requests, on many connections: the
// server must survive them all (the sanitizers watch for memory faults) and
// still answer.
TEST_F(ServerTest, SurvivesRandomInput) {
  std::mt19937 random(20240601);
  const std::string valid =
      "POST /echo-pool?x=1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
      "Expect: 100-continue\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    std::string bytes;
    if (i % 2 == 0) {
      bytes.resize(random() % 300);
      for (char& c : bytes) c = static_cast<char>(random());
    } else {
      bytes = valid.substr(0, 1 + random() % valid.size());
      for (int flips = random() % 4; flips > 0; --flips) {
        bytes[random() % bytes.size()] = static_cast<char>(random());
      }
    }
    Client client(server_->Port());
    ASSERT_TRUE(client.Connected());
    client.Send(bytes);
  }
  Client client(server_->Port());
  auto reply = client.Exchange(Get("/json"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "{}");
}

TEST_F(ServerTest, HeadGetsTheLengthButNoBody) {
  Client client(server_->Port());
  auto reply = client.Exchange("HEAD /big HTTP/1.1\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->Header("Content-Length"), "100000");
  // Had the body been sent, it would be read here ahead of the next answer.
  auto next = client.Exchange(Get("/json"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "{}");
  // And as the last answer on a connection, before the close.
  Client closing(server_->Port());
  auto last = closing.Exchange("HEAD /big HTTP/1.1\r\nConnection: close\r\n\r\n", /*head=*/true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("Content-Length"), "100000");
  EXPECT_TRUE(closing.ClosedByPeer());
}

TEST_F(ServerTest, AHandlerThatThrowsGives500AndTheConnectionLivesOn) {
  std::vector<std::string> logged;  // written under the logger's own lock
  log::SetSink([&logged](std::string_view line) { logged.emplace_back(line); });
  Client client(server_->Port());
  auto reply = client.Exchange(Get("/throw"));
  log::SetSink(nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, "");
  // Swallowed, but not silently.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::EndsWith("servidor HTTP (handler): boom\n"));
  auto next = client.Exchange(Get("/json"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  const std::vector<std::string> cases = {
      "garbage\r\n\r\n",
      "GET /echo\r\n\r\n",
      "GET /echo HTTP/x.y\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\n\r\n",
      "GET /a% HTTP/1.1\r\n\r\n",
      "GET /a#frag HTTP/1.1\r\n\r\n",
      "GET echo HTTP/1.1\r\n\r\n",
      "GET * HTTP/1.1\r\n\r\n",
      // An absolute form only with the http scheme and a host.
      "GET javascript:alert(1) HTTP/1.1\r\n\r\n",
      "GET mailto:x@y HTTP/1.1\r\n\r\n",
      "GET x:80 HTTP/1.1\r\n\r\n",
      "GET ftp://h/echo HTTP/1.1\r\n\r\n",
      "GET https://h/echo HTTP/1.1\r\n\r\n",
      "GET http:/echo HTTP/1.1\r\n\r\n",
      "GET http:///echo HTTP/1.1\r\n\r\n",
      "GET /echo HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "GET /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      // A folded line is refused rather than unfolded.
      "GET /echo HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n",
      "GET /echo HTTP/1.1\r\nX-A: 1\r\n\t2\r\n\r\n",
      // A chunk line must end within a few KiB, with or without its end sent.
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(8 << 10, 'a') +
          "\r\nx\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + std::string(8 << 10, 'a'),
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request.substr(0, 120));
    Client client(server_->Port());
    auto reply = client.Exchange(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

// A body whose framing the server does not know must never be taken for
// "no body": its bytes would then be read as the next request (smuggling).
// The follow-up request on the same connection must not be answered.
TEST_F(ServerTest, AnyTransferEncodingButAFinalChunkedGets400AndClose) {
  const std::string smuggled = "GET /json HTTP/1.1\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n"},
      {"unknown", "Transfer-Encoding: foo\r\n"},
      {"deflate", "Transfer-Encoding: deflate\r\n"},
      {"quoted", "Transfer-Encoding: \"chunked\"\r\n"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n"},
      {"chunked twice in a list", "Transfer-Encoding: chunked, chunked\r\n"},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n"},
      {"empty", "Transfer-Encoding: \r\n"},
      {"folded", "Transfer-Encoding: gzip\r\n chunked\r\n"},
      {"two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"},
      {"two chunked lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
      {"gzip with length", "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"},
      {"chunked with length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"},
      {"length then chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"},
      // Only Unicode case folding (KELVIN SIGN for k) makes this "chunked";
      // a proxy in front would not read it so.
      {"kelvin sign",
       "Transfer-Encoding: chun\xe2\x84\xaa"
       "ed\r\n"},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    Client client(server_->Port());
    auto reply = client.Exchange("POST /echo HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n" +
                                 "3\r\nabc\r\n0\r\n\r\n" + smuggled);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // The one accepted form, in any letter case, with the same follow-up.
  for (const char* value : {"chunked", "Chunked", "CHUNKED"}) {
    SCOPED_TRACE(value);
    Client client(server_->Port());
    ASSERT_TRUE(client.Send(std::string("POST /echo HTTP/1.1\r\nTransfer-Encoding: ") + value +
                            "\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled));
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_THAT(reply->body, ::testing::EndsWith("|abc"));
    auto next = client.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "{}");
  }
}

// Long header lines are read up to the limit of the whole header section.
TEST_F(ServerTest, LongHeaderLinesAreReadUpToTheSectionLimit) {
  for (size_t size : {size_t{60} << 10, size_t{64} << 10, size_t{65} << 10, size_t{200} << 10,
                      (size_t{1} << 20) - 100}) {
    SCOPED_TRACE(size);
    Client client(server_->Port());
    auto reply =
        client.Exchange("GET /json HTTP/1.1\r\nX-Long: " + std::string(size, 'v') + "\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{}");
    auto again = client.Exchange(Get("/json"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
  // A long request line too.
  Client client(server_->Port());
  auto reply = client.Exchange(Get("/echo?" + std::string(300 << 10, 'q')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(ServerTest, CloseInAnyConnectionLineClosesAfterTheAnswer) {
  struct Case {
    std::string name;
    std::string fields;
    bool closes;
  };
  const std::vector<Case> cases = {
      {"second line", "Connection: keep-alive\r\nConnection: close\r\n", true},
      {"first line", "Connection: close\r\nConnection: keep-alive\r\n", true},
      {"list", "Connection: keep-alive, close\r\n", true},
      {"list with spaces", "Connection: foo ,  close , bar\r\n", true},
      {"upper case", "Connection: CLOSE\r\n", true},
      {"other tokens", "Connection: keep-alive, upgrade\r\n", false},
      {"close as a substring", "Connection: closed, enclose\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server_->Port());
    auto reply = client.Exchange("GET /json HTTP/1.1\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    if (c.closes) {
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(client.ClosedByPeer());
    } else {
      EXPECT_EQ(reply->Header("Connection"), std::nullopt);
      auto again = client.Exchange(Get("/json"));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    }
  }
  // HTTP/1.0: keep-alive in a later line keeps it open, close anywhere wins.
  for (const auto& [fields, closes] : std::vector<std::pair<std::string, bool>>{
           {"Connection: foo\r\nConnection: keep-alive\r\n", false},
           {"Connection: keep-alive\r\nConnection: close\r\n", true},
           {"Connection: close, keep-alive\r\n", true}}) {
    SCOPED_TRACE("1.0 " + fields);
    Client client(server_->Port());
    auto reply = client.Exchange("GET /json HTTP/1.0\r\n" + fields + "\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Header("Connection"), closes ? "close" : "keep-alive");
    if (closes) {
      EXPECT_TRUE(client.ClosedByPeer());
    }
  }
}

TEST_F(ServerTest, OversizedHeaderGets431AndClose) {
  Client client(server_->Port());
  std::string request = "GET /echo HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n";
  ASSERT_TRUE(client.Send(request));
  auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 431);
  EXPECT_TRUE(client.ClosedByPeer());
}

TEST_F(ServerTest, OversizedBodyGets413AndClose) {
  const std::string body(9 << 20, 'x');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 1 << 20) {
    chunked += "100000\r\n" + body.substr(at, 1 << 20) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"with Content-Length",
       "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    Client client(server_->Port());
    // The server answers before the body is in; it reads and drops the rest,
    // so the whole request can be sent before reading.
    client.Send(request);
    auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 413);
    EXPECT_TRUE(client.ClosedByPeer());
  }
}

TEST_F(ServerTest, AnswersExpectContinueBeforeTheBody) {
  Client client(server_->Port());
  auto interim =
      client.Exchange("POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  auto reply = client.Exchange("hello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, ::testing::EndsWith("|hello"));
}

}  // namespace
}  // namespace kavo::http
