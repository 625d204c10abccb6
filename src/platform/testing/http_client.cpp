/*
 * Builds requests, sends them over a fresh loopback connection and turns the bytes that come back
 * into an HttpAnswer. Get and Post go through Request, which writes the request text, and SendRaw,
 * which does the socket work and hands everything read to Parse. A failed connection, a failed
 * read or a malformed answer all come out as nullopt.
 */
#include "platform/testing/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <sstream>

namespace kavo::testing {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<HttpAnswer> Parse(std::string raw, bool isHead) {
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpAnswer answer;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // Twelve characters are the shortest line with a full status code, as in "HTTP/1.1 200", so the
  // three digits can be cut out at offset 9.
  if (line.size() < 12 || line.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  answer.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return; the last header has none,
    // since the cut was made before the blank line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ', colon + 1);
    answer.headers[Lower(line.substr(0, colon))] =
        start == std::string::npos ? "" : line.substr(start);
  }
  answer.body = raw.substr(end + 4);
  auto length = answer.headers.find("content-length");
  if (length == answer.headers.end()) return std::nullopt;
  // An answer to HEAD must still carry Content-Length, but its body has to be empty whatever that
  // length says.
  if (answer.body.size() != (isHead ? 0 : std::stoul(length->second))) return std::nullopt;
  answer.raw = std::move(raw);
  return answer;
}

}  // namespace

std::string HttpAnswer::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

int Connect(uint16_t port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting, because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpAnswer> SendRaw(uint16_t port, std::string_view raw) {
  const int fd = Connect(port);
  if (fd < 0) return std::nullopt;
  // The limit applies to each recv, not to the exchange as a whole.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (std::string_view rest = raw; !rest.empty();) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // A failed send does not end the call: the server may have answered and closed before reading
    // everything, and that answer is still read below.
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;  // timed out or reset: no complete answer
    }
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(std::move(answer), raw.starts_with("HEAD "));
}

std::optional<HttpAnswer> Request(uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view body) {
  std::string raw = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A POST with an empty body sends "Content-Length: 0"; a GET without a body sends no length.
  if (!body.empty() || method == "POST") {
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n";
  raw += body;
  return SendRaw(port, raw);
}

std::optional<HttpAnswer> Get(uint16_t port, std::string_view target) {
  return Request(port, "GET", target);
}

std::optional<HttpAnswer> Post(uint16_t port, std::string_view target, std::string_view body) {
  return Request(port, "POST", target, body);
}

}  // namespace kavo::testing
