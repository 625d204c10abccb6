#pragma once

// Shared by the server tests: a test service, a hand-written client over
// loopback sockets, and the fixture that runs a server for them.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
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
#include "platform/http/http_server.h"

namespace kavo::http {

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
//   /slow      on the pool: signals slowStarted, then waits for releaseSlow
//   /list      kGrowing: answers 100 000 bytes (a listing that grows with what
//              is stored); with "?hold" it first counts listsStarted and
//              waits for releaseSlow
//   /headers   headers that would break the framing, next to a good one
//   /big       a 100 000-byte body
//   /huge      a body larger than loopback sockets buffer
//   /gate      from memory; with a body, first waits for releaseSlow
//   /limited   404 like any unknown path, but a body of at most 10 bytes
constexpr size_t kHugeAnswer = 16 << 20;
class TestService : public Service {
 public:
  void Serve(Request& request, Response& response) const override {
    std::string_view path = request.path;
    if (path == "/echo" || path == "/echo-pool") {
      std::string text = fmt::format("{}|{}|{}|{}|", request.method, request.target, request.path,
                                     request.rawQuery);
      for (const auto& [name, value] : request.headers) text += fmt::format("{}:{};", name, value);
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
    } else if (path == "/gate") {
      if (!request.body.empty()) releaseSlow.Wait();
      response.body = "gate";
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
  std::optional<size_t> BodyLimit(std::string_view /*method*/,
                                  std::string_view path) const override {
    if (path == "/limited") return 10;
    return std::nullopt;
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

inline std::string Get(const std::string& target, const std::string& extra = "") {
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

// Polls `done` for up to 30 seconds; false if it never held.
template <class Predicate>
bool WaitFor(Predicate done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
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

}  // namespace kavo::http
