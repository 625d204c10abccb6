#ifndef KAVO_MONITORING_TEST_SUPPORT_H_
#define KAVO_MONITORING_TEST_SUPPORT_H_

// Helpers shared by the monitoring tests: a throw-away directory tree that
// stands in for the proc filesystem, and a minimal HTTP/1.1 client that sends
// one request and reads one response.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files/testing/scratch_dir.h"

namespace kavo::monitoring::testing {

// A scratch directory that tests fill with files, e.g. a fake proc tree.
class TempTree {
 public:
  const std::filesystem::path& Root() const { return dir_.Path(); }

  // Writes `content` to root/relative, creating the directories on the way.
  void Write(const std::filesystem::path& relative, std::string_view content) const {
    std::filesystem::path path = Root() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

 private:
  kavo::testing::ScratchDir dir_{"kavo-monitoring-"};
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header (name compared case-insensitively), if any.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// Sends `method target` to 127.0.0.1:port and reads until the server closes
// the connection. The bytes must be exactly one answer: a status line first,
// then a body of Content-Length bytes (none for HEAD) and nothing after it.
// Fails the calling test (and returns status 0) on any socket or framing
// problem.
inline HttpReply Request(uint16_t port, std::string_view method, std::string_view target) {
  HttpReply reply;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket failed";
    return reply;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect to port " << port << " failed";
    return reply;
  }
  std::string request =
      std::string(method) + " " + std::string(target) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (std::string_view rest = request; !rest.empty();) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }

  std::string raw;
  size_t headerEnd = std::string::npos;
  std::optional<size_t> bodyLength;
  char buf[8192];
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = raw.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        std::string_view head(raw.data(), headerEnd);
        size_t eol = head.find("\r\n");
        std::string_view statusLine = head.substr(0, eol);
        if (statusLine.size() >= 12) reply.status = std::stoi(std::string(statusLine.substr(9, 3)));
        while (eol != std::string_view::npos) {
          head.remove_prefix(eol + 2);
          eol = head.find("\r\n");
          std::string_view line = head.substr(0, eol);
          size_t colon = line.find(':');
          if (colon == std::string_view::npos) continue;
          std::string value(line.substr(colon + 1));
          value.erase(0, value.find_first_not_of(' '));
          reply.headers.emplace_back(std::string(line.substr(0, colon)), value);
        }
        if (auto length = reply.Header("Content-Length")) bodyLength = std::stoul(*length);
      }
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (headerEnd == std::string::npos || !bodyLength || !raw.starts_with("HTTP/1.1 ")) {
    ADD_FAILURE() << "not an answer: " << raw;
    reply.status = 0;
    return reply;
  }
  const size_t sent = method == "HEAD" ? 0 : *bodyLength;
  if (raw.size() != headerEnd + 4 + sent) {
    ADD_FAILURE() << "answer of " << raw.size() - headerEnd - 4 << " body bytes for " << sent
                  << ": " << raw;
    reply.status = 0;
    return reply;
  }
  reply.body = raw.substr(headerEnd + 4, sent);
  return reply;
}

}  // namespace kavo::monitoring::testing

#endif  // KAVO_MONITORING_TEST_SUPPORT_H_
