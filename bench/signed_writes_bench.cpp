// The cost of signed writes: POST /stake and POST /unstake in turn, from
// CLIENTS clients on keep-alive connections, against a kavod without
// --auth and one with --auth signatures, alternately in the same run:
//
//   signed_writes_bench KAVOD [SECONDS] [CLIENTS] [ROUNDS]
//
// Each client has its own address (in the signed runs, its own Ed25519 key,
// every request signed with the next sequence), so every request is a
// durable write that succeeds. Each node gets a fresh directory of its own
// under $TMPDIR. Prints the writes per second of every run, the median of
// each mode and their ratio. The clients sign on the same machine, so the
// signed figure carries the client's signing too.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/ed25519.h"
#include "auth/signature.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kApiPort = 18481;
constexpr uint16_t kMetricsPort = 18482;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Connect() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kApiPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a keep-alive connection; the answer's status, or 0 when
// the connection failed.
int Exchange(int fd, const std::string& request, std::string& buffer) {
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<size_t>(n);
  }
  buffer.clear();
  size_t headerEnd = std::string::npos;
  size_t length = 0;
  char chunk[4096];
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = buffer.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const size_t at = buffer.find("Content-Length: ");
        length = at == std::string::npos || at > headerEnd ? 0 : std::stoul(buffer.substr(at + 16));
      }
    }
    if (headerEnd != std::string::npos && buffer.size() >= headerEnd + 4 + length) break;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return buffer.size() > 12 ? std::atoi(buffer.c_str() + 9) : 0;
}

std::string Request(const std::string& target, const std::string& body,
                    const kavo::auth::PrivateKey* key, uint64_t sequence) {
  std::string r = "POST " + target +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n";
  if (key != nullptr) {
    auto h = kavo::auth::SignRequest(*key, "POST", target, body, UnixNow(), sequence);
    r += "Content-Digest: " + h->contentDigest + "\r\nSignature-Input: " + h->signatureInput +
         "\r\nSignature: " + h->signature + "\r\n";
  }
  return r + "\r\n" + body;
}

struct Node {
  pid_t pid = -1;
  ~Node() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<pid_t> StartNode(const std::string& kavod, const std::string& dir, bool signs) {
  std::filesystem::create_directories(dir);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    freopen("kavod.log", "w", stderr);
    std::vector<std::string> args = {kavod,
                                     "--api-addr",
                                     "127.0.0.1:" + std::to_string(kApiPort),
                                     "--metrics-addr",
                                     "127.0.0.1:" + std::to_string(kMetricsPort),
                                     "--blocks-dir",
                                     dir + "/blocks"};
    if (signs) args.insert(args.end(), {"--auth", "signatures"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(kavod.c_str(), argv.data());
    _exit(127);
  }
  for (int i = 0; i < 200; ++i) {
    const int fd = Connect();
    if (fd >= 0) {
      close(fd);
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// Writes per second of one run; refused or failed writes are reported.
double Run(const std::string& kavod, const std::string& dir, bool signs, int seconds, int clients,
           const std::vector<kavo::auth::PrivateKey>& keys) {
  Node node;
  auto pid = StartNode(kavod, dir, signs);
  if (!pid) {
    std::fprintf(stderr, "kavod did not start in %s\n", dir.c_str());
    std::exit(1);
  }
  node.pid = *pid;
  std::atomic<uint64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const kavo::auth::PrivateKey* key = signs ? &keys[c] : nullptr;
      const std::string address =
          signs ? keys[c].Address()
                : std::string(64, 'a' + static_cast<char>(c % 26)) + std::to_string(c);
      const std::string stake = R"({"address":")" + address + R"(","amount":150,"duration":0})";
      int fd = Connect();
      std::string buffer;
      for (uint64_t seq = 1; !stop.load(std::memory_order_relaxed); ++seq) {
        const bool staking = seq % 2 == 1;
        const std::string request = staking ? Request("/stake", stake, key, seq)
                                            : Request("/unstake?address=" + address, "", key, seq);
        const int status = fd >= 0 ? Exchange(fd, request, buffer) : 0;
        if (status == 200) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
          if (status == 0) {
            close(fd);
            fd = Connect();
          }
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0) {
    std::printf("  (%llu writes not answered 200)\n",
                static_cast<unsigned long long>(failed.load()));
  }
  return static_cast<double>(done.load()) / elapsed;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KAVOD [SECONDS] [CLIENTS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string kavod = std::filesystem::absolute(argv[1]).string();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 16;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  std::vector<kavo::auth::PrivateKey> keys;
  for (int c = 0; c < clients; ++c) keys.push_back(*kavo::auth::PrivateKey::Generate());

  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/kavo-signed-bench-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) return 1;
  std::vector<double> plain, signedRuns;
  for (int round = 0; round < rounds; ++round) {
    for (bool signs : {false, true}) {
      const std::string dir = base + "/" + (signs ? "signed-" : "plain-") + std::to_string(round);
      const double rate = Run(kavod, dir, signs, seconds, clients, keys);
      (signs ? signedRuns : plain).push_back(rate);
      std::printf("round %d %-8s %9.0f writes/s\n", round, signs ? "signed" : "unsigned", rate);
      std::fflush(stdout);
    }
  }
  std::filesystem::remove_all(base);
  const double p = Median(plain), s = Median(signedRuns);
  std::printf("median: unsigned %.0f writes/s, signed %.0f writes/s, signed/unsigned %.2f\n", p, s,
              s / p);
  return 0;
}
