#include "platform/http/http_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/log.h"
#include "platform/http/http_router.h"

namespace kavo::http {
namespace {

// These tests talk to a real server over loopback sockets with a
// hand-written client, so that they see exactly the bytes on the wire:
// framing, keep-alive and close, ordering of pipelined answers, and the
// answers to malformed or oversized requests.

// A one-shot gate: Wait blocks until Open has been called.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Paths the test service knows:
//   /echo      the request as the service saw it, on the I/O thread
//   /echo-pool the same, on the worker pool
//   /json      a body with its own Content-Type
//   /empty     200 with no body
//   /throw     throws from the handler
//   /slow      on the pool: opens slowStarted, then waits for releaseSlow
//   /list      kGrowing: answers 100 000 bytes (a listing that grows with what
//              is stored); with "?hold" it first counts listsStarted and
//              waits for releaseSlow
//   /headers   headers that would break the framing, next to a good one
//   /big       a 100 000-byte body
//   /huge      a body larger than loopback sockets buffer
constexpr size_t kHugeAnswer = 16 << 20;
class TestService : public Service {
 public:
  void Serve(Request& request, Response& response) const override {
    const std::string& path = request.path;
    if (path == "/echo" || path == "/echo-pool") {
      std::string text =
          request.method + "|" + request.target + "|" + request.path + "|" + request.rawQuery + "|";
      for (const auto& [name, value] : request.headers) text += name + ":" + value + ";";
      text += "|" + request.body;
      response.body = text;
    } else if (path == "/json") {
      response.SetHeader("Content-Type", "application/json");
      response.body = "{}";
    } else if (path == "/empty") {
    } else if (path == "/throw") {
      response.body = "partial";
      throw std::runtime_error("boom");
    } else if (path == "/slow") {
      slowStarted.Open();
      releaseSlow.Wait();
      response.body = "slow";
    } else if (path == "/list") {
      if (request.rawQuery == "hold") {
        ++listsStarted;
        releaseSlow.Wait();
      }
      response.body = std::string(100000, 'l');
    } else if (path == "/headers") {
      response.headers = {{"X-Good", "yes"},
                          {"X-Split", "a\r\nInjected: 1"},
                          {"Bad Name", "x"},
                          {"Content-Length", "999"},
                          {"Connection", "close"}};
      response.body = "abc";
    } else if (path == "/big") {
      response.body = std::string(100000, 'b');
    } else if (path == "/huge") {
      response.body = std::string(kHugeAnswer, 'h');
    } else {
      response.status = 404;
      response.body = "none";
    }
  }
  bool MayBlock(const Request& request) const override {
    return request.path == "/slow" || request.path == "/echo-pool";
  }
  Cost Plan(Request& request) const override {
    if (request.path == "/huge" || request.path == "/big" || request.path == "/list") {
      return Cost::kGrowing;
    }
    return MayBlock(request) ? Cost::kBlocking : Cost::kConstant;
  }

  mutable Gate slowStarted;
  mutable Gate releaseSlow;
  mutable std::atomic<int> listsStarted{0};
};

struct Reply {
  std::string version;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
  }
};

// A blocking client over one TCP connection. Socket time-outs only keep a
// broken server from hanging the suite; no test depends on them.
class Client {
 public:
  // A small `receive_buffer` keeps the server from writing far ahead of
  // what the test reads.
  explicit Client(uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    timeval limit{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  // False when the peer stopped taking bytes.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; `head` says the request was HEAD (no body follows).
  std::optional<Reply> Read(bool head = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply reply;
    std::string head_text = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // The answer starts at the first byte: anything before the status line
    // (a body that should not have been sent, say) is a framing fault.
    static const std::regex kStatusLine("HTTP/1\\.[01] [1-9][0-9]{2}( .*)?");
    if (!std::regex_match(status_line, kStatusLine)) {
      ADD_FAILURE() << "not a status line: " << status_line.substr(0, 80);
      return std::nullopt;
    }
    reply.version = status_line.substr(0, 8);
    reply.status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (reply.status == 100) return reply;
    size_t length = 0;
    if (auto text = reply.Header("Content-Length")) length = std::stoul(*text);
    if (head) length = 0;
    while (buffer_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

  std::optional<Reply> Exchange(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return Read(head);
  }

  // True when a byte of an answer has arrived and not been read yet.
  bool HasBytes() {
    if (!buffer_.empty()) return true;
    pollfd poller{fd_, POLLIN, 0};
    return ::poll(&poller, 1, 0) > 0;
  }

  // True when the server closed the connection and sent nothing more: a
  // byte after the last complete answer is a framing fault.
  bool ClosedByPeer() {
    char byte;
    ssize_t n = buffer_.empty() ? ::recv(fd_, &byte, 1, 0) : 1;
    if (n > 0) {
      ADD_FAILURE() << "bytes after the last answer: "
                    << (buffer_.empty() ? std::string(1, byte) : buffer_.substr(0, 80));
      return false;
    }
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Server::Options options = {}) {
    if (options.ioThreads == 0) options.ioThreads = 2;
    if (options.workerThreads == 0) options.workerThreads = 2;
    server_.emplace(service_, options);
    auto listening = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(listening.has_value()) << listening.error().text;
    ASSERT_NE(server_->Port(), 0);
    server_->Start();
  }
  void SetUp() override { StartServer(); }
  void TearDown() override {
    service_.releaseSlow.Open();
    if (server_) server_->Stop();
  }

  TestService service_;
  std::optional<Server> server_;
};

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
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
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

// The limits are inclusive: exactly the limit passes, one byte more fails.
TEST(ServerLimits, BoundariesOfHeaderAndBodySize) {
  TestService service;
  Server::Options options;
  options.ioThreads = 1;
  options.workerThreads = 1;
  options.maxHeaderBytes = 200;
  options.maxBodyBytes = 100;
  Server server(service, options);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  server.Start();

  auto post = [](size_t body_size) {
    return "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" +
           std::string(body_size, 'x');
  };
  auto chunked = [](size_t body_size) {
    return "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", body_size) + std::string(body_size, 'x') + "\r\n0\r\n\r\n";
  };
  // Header section: the request line, the fields and the blank line.
  auto with_header_size = [](size_t total) {
    std::string start = "GET /echo HTTP/1.1\r\nX: ";
    return start + std::string(total - start.size() - 4, 'h') + "\r\n\r\n";
  };
  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"body at limit", post(100), 200},
      {"body over limit", post(101), 413},
      {"chunked at limit", chunked(100), 200},
      {"chunked over limit", chunked(101), 413},
      {"header at limit", with_header_size(200), 200},
      {"header over limit", with_header_size(201), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    auto reply = client.Exchange(c.request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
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

// Polls `done` for up to 30 seconds; false if it never held.
template <class Predicate>
bool WaitFor(Predicate done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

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
  }
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= before; }))
      << OpenDescriptors() << " open, " << before << " before";
  ExpectProbeAnswered();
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

// Releases the service's slow request and joins the thread that stops the
// server, also when an assertion ends the test early.
struct StopperGuard {
  TestService& service;
  std::thread thread;
  ~StopperGuard() {
    service.releaseSlow.Open();
    if (thread.joinable()) thread.join();
  }
};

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
