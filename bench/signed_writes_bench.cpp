// The cost of signed writes: durable writes from CLIENTS clients on
// keep-alive connections, against a kavod without --auth and one with
// --auth signatures, alternately in the same run (unsigned, signed, unsigned,
// ...), each run on a fresh data directory of its own under $TMPDIR:
//
//   signed_writes_bench KAVOD [SECONDS] [CLIENTS] [ROUNDS] [WORKLOAD]
//
// WORKLOAD "stake" (the default): every request a POST /stake for an address
// never seen before, so the stake and sequence files grow by one entry per
// write, as on a node that gains stakers. "cycle": each client stakes and
// unstakes its one address in turn, so the files stay at CLIENTS entries and
// every signed request carries the client's next sequence.
//
// Both modes use the same addresses (the public keys' hexadecimal), so their
// files are the same size. Every request must be answered 200; any other
// answer is counted and printed. Prints every run's writes per second, each
// round's signed/unsigned ratio, and the range and median of each. The
// clients sign on the same machine, so the signed figure carries the
// clients' signing too.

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
    if (freopen("kavod.log", "w", stderr) == nullptr) _exit(127);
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

enum class Workload { kStake, kCycle };

// Each client's addresses and, for the signed runs, their keys: one per
// request in the stake workload, one in all in the cycle workload.
struct ClientKeys {
  std::vector<kavo::auth::PrivateKey> keys;
  std::vector<std::string> addresses;
};

// Writes per second of one run; refused or failed writes are reported. A
// client that has used all its addresses stops early, which is reported.
double Run(const std::string& kavod, const std::string& dir, bool signs, int seconds,
           Workload workload, const std::vector<ClientKeys>& clients) {
  Node node;
  auto pid = StartNode(kavod, dir, signs);
  if (!pid) {
    std::fprintf(stderr, "kavod did not start in %s\n", dir.c_str());
    std::exit(1);
  }
  node.pid = *pid;
  std::atomic<uint64_t> done{0}, failed{0}, exhausted{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const ClientKeys& mine : clients) {
    threads.emplace_back([&] {
      int fd = Connect();
      std::string buffer;
      for (uint64_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        std::string request;
        if (workload == Workload::kStake) {
          if (n == mine.addresses.size()) {
            exhausted.fetch_add(1, std::memory_order_relaxed);
            break;
          }
          const std::string& address = mine.addresses[n];
          request =
              Request("/stake", R"({"address":")" + address + R"(","amount":150,"duration":0})",
                      signs ? &mine.keys[n] : nullptr, 1);
        } else {
          const std::string& address = mine.addresses[0];
          const uint64_t seq = n + 1;
          request = seq % 2 == 1
                        ? Request("/stake",
                                  R"({"address":")" + address + R"(","amount":150,"duration":0})",
                                  signs ? &mine.keys[0] : nullptr, seq)
                        : Request("/unstake?address=" + address, "",
                                  signs ? &mine.keys[0] : nullptr, seq);
        }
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
  for (int tenth = 0; tenth < seconds * 10 && exhausted.load() == 0; ++tenth) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed.load() > 0) {
    std::printf("  (%llu writes not answered 200)\n",
                static_cast<unsigned long long>(failed.load()));
  }
  if (exhausted.load() > 0) {
    std::printf("  (a client ran out of addresses after %.1f s)\n", elapsed);
  }
  return static_cast<double>(done.load()) / elapsed;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void PrintRange(const char* what, const std::vector<double>& v, const char* format) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  std::printf("%-16s ", what);
  std::printf(format, *lo);
  std::printf(" - ");
  std::printf(format, *hi);
  std::printf(", median ");
  std::printf(format, Median(v));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s KAVOD [SECONDS] [CLIENTS] [ROUNDS] [stake|cycle]\n", argv[0]);
    return 2;
  }
  const std::string kavod = std::filesystem::absolute(argv[1]).string();
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 16;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::string workloadName = argc > 5 ? argv[5] : "stake";
  if (seconds <= 0 || clients <= 0 || rounds <= 0 ||
      (workloadName != "stake" && workloadName != "cycle")) {
    std::fprintf(stderr, "usage: %s KAVOD [SECONDS] [CLIENTS] [ROUNDS] [stake|cycle]\n", argv[0]);
    return 2;
  }
  const Workload workload = workloadName == "stake" ? Workload::kStake : Workload::kCycle;

  // Fresh addresses for 8,000 writes per second in all (far above what one
  // disk acknowledges) in the stake workload, made in parallel before the
  // first run.
  const size_t perClient =
      workload == Workload::kStake ? static_cast<size_t>(seconds) * 8000 / clients + 1 : 1;
  std::vector<ClientKeys> keys(static_cast<size_t>(clients));
  {
    std::vector<std::thread> makers;
    for (ClientKeys& mine : keys) {
      makers.emplace_back([&mine, perClient] {
        for (size_t i = 0; i < perClient; ++i) {
          mine.keys.push_back(*kavo::auth::PrivateKey::Generate());
          mine.addresses.push_back(mine.keys.back().Address());
        }
      });
    }
    for (auto& t : makers) t.join();
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr ? tmp : "/tmp") + "/kavo-signed-bench-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) return 1;
  std::printf("%s workload, %d clients, %d s per run, data under %s\n", workloadName.c_str(),
              clients, seconds, base.c_str());
  std::vector<double> plain, signedRuns, ratios;
  for (int round = 0; round < rounds; ++round) {
    for (bool signs : {false, true}) {
      const std::string dir = base + "/" + (signs ? "signed-" : "plain-") + std::to_string(round);
      const double rate = Run(kavod, dir, signs, seconds, workload, keys);
      std::filesystem::remove_all(dir);
      (signs ? signedRuns : plain).push_back(rate);
      std::printf("round %d %-8s %9.0f writes/s\n", round, signs ? "signed" : "unsigned", rate);
      std::fflush(stdout);
    }
    ratios.push_back(signedRuns.back() / plain.back());
  }
  std::filesystem::remove_all(base);
  PrintRange("unsigned", plain, "%.0f");
  PrintRange("signed", signedRuns, "%.0f");
  PrintRange("signed/unsigned", ratios, "%.2f");
  return 0;
}
