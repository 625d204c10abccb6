// Hostile clients against the real kavod, started with a small memory budget
// on its command line. Each test plays one way of attacking the node and
// checks what the node promises whatever its clients do:
// - its peak resident memory stays within the budget, the slack the server
//   states and what the idle node already held;
// - /health on the API port and /metrics on the metrics port keep being
//   answered, quickly, beside the attack;
// - the sockets of clients that left are freed at once;
// and, for the edges that are not about load, the exact answer, log line,
// exit status or file that the node must leave.
//
// With KAVO_ATTACK_REPORT naming a file, each load attack appends one line
// of figures to it (scripts/attack.sh prints them as a table), and
// KAVO_ATTACK_SCALE (a whole number, default 1) multiplies client counts and
// probe counts.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint16_t kApi = 8080;
constexpr uint16_t kMetrics = 9100;
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kMaxBody = 8 * kMiB;  // the node's request body limit
constexpr size_t kBudget = 32 * kMiB;  // given to the node on its command line
// The connections each port keeps open with that budget: budget / 32 KiB.
constexpr int kConnectionCap = static_cast<int>(kBudget / (32 << 10));
// What the server may hold beyond its budget, as its header states it: a
// small allowance per connection, bookkeeping, and the one connection let
// past the limit with a header section and a body. An attack on answers
// adds that connection's answer (answer_allowance_).
constexpr size_t kSlack = 16 * kMiB;
#if defined(__SANITIZE_ADDRESS__)
// The node under test is built like this binary; AddressSanitizer makes
// each parse and each answer several times slower, which is not what the
// latency bound is about.
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
constexpr milliseconds kProbeP99Limit{50 * kSlowdown};
// A probe unanswered for this long counts as unanswered.
constexpr milliseconds kProbeTimeout{2000};
// Probes on each port per attack; p99 over this many lets two be slow (a
// loaded machine), not a steady share.
constexpr int kProbes = 200;
// Stop probing once this many went unanswered: the verdict is in.
constexpr int kMaxProbeFailures = 5;
// Sockets of closed clients must be gone within this time: a parked
// connection goes as soon as its client leaves, but one whose answer a pool
// thread is already building (slowly, under a sanitizer on a loaded
// machine) goes when that build ends.
constexpr milliseconds kFreedWithin{3000};

int Scale() {
  const char* text = std::getenv("KAVO_ATTACK_SCALE");
  int scale = text ? std::atoi(text) : 1;
  return std::max(scale, 1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The CPU time a process has used so far (user and system), or -1 once it
// is gone.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(close_paren + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields; the state is the 3rd.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One GET on a fresh connection; its latency when a 200 came back whole
// within `timeout`.
std::optional<Clock::duration> Probe(uint16_t port, const std::string& path, milliseconds timeout) {
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  size_t sent = 0;
  std::string got;
  bool closed = false;
  while (!closed) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) break;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n == 0) closed = true;
      if (n < 0 && errno != EAGAIN) break;
    }
  }
  close(fd);
  if (!closed || !got.starts_with("HTTP/1.1 200 ")) return std::nullopt;
  return Clock::now() - start;
}

// Probes one port from a thread of its own, one after another with a short
// pause, until enough were made, too many failed, or Stop.
class ProbeLoop {
 public:
  ProbeLoop(uint16_t port, std::string path) : port_(port), path_(std::move(path)) {}
  ~ProbeLoop() { Stop(); }

  void Start(int count) {
    thread_ = std::thread([this, count] {
      while (!stop_ && static_cast<int>(latencies_.size()) < count &&
             failures_ < kMaxProbeFailures) {
        if (auto latency = Probe(port_, path_, kProbeTimeout)) {
          latencies_.push_back(*latency);
        } else {
          ++failures_;
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
      done_ = true;
    });
  }
  // Waits until the loop has made its probes, at most `limit`.
  void Wait(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done_ && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // After Stop.
  int Answered() const { return static_cast<int>(latencies_.size()); }
  int Failures() const { return failures_; }
  // The q-quantile of the answered probes (an unanswered one counts as the
  // probe time-out).
  double QuantileMs(double q) const {
    std::vector<Clock::duration> all = latencies_;
    for (int i = 0; i < failures_; ++i) all.push_back(kProbeTimeout);
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    size_t index =
        std::min(all.size() - 1, static_cast<size_t>(q * static_cast<double>(all.size())));
    return Ms(all[index]);
  }
  std::string Describe() const {
    return ":" + std::to_string(port_) + path_ + " " + std::to_string(Answered()) + " answered, " +
           std::to_string(failures_) + " unanswered within " +
           std::to_string(kProbeTimeout.count()) + " ms, p50 " + std::to_string(QuantileMs(0.5)) +
           " ms, p99 " + std::to_string(QuantileMs(0.99)) + " ms";
  }

 private:
  const uint16_t port_;
  const std::string path_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::vector<Clock::duration> latencies_;  // written by the thread until it ends
  std::atomic<int> failures_{0};
};

// Many client connections driven from one thread with non-blocking sockets:
// what each should send is queued, and Flush sends as much as the node takes
// until a deadline. A node that stops reading a connection leaves the rest
// queued, as a real client's kernel would.
class Crowd {
 public:
  ~Crowd() { CloseAll(); }

  // Opens `n` connections to `port`; a small receive buffer makes a client
  // that never reads hold its answer in the node rather than in its kernel.
  // False when fewer could be opened.
  bool Open(uint16_t port, int n, int receive_buffer = 0) {
    for (int i = 0; i < n; ++i) {
      int fd = Connect(port, receive_buffer);
      if (fd < 0) return false;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      conns_.push_back(Conn{fd, {}});
    }
    return true;
  }
  size_t Size() const { return conns_.size(); }

  // Queues the same bytes on every connection opened so far.
  void QueueAll(std::string bytes) {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    for (Conn& c : conns_) c.pending.push_back(Piece{shared, 0});
  }

  // Sends what is queued until all of it went or `limit` passed; reads
  // nothing. True when nothing is left.
  bool Flush(Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::vector<pollfd> polls;
      for (Conn& c : conns_) {
        polls.push_back(pollfd{c.fd, static_cast<short>(c.pending.empty() ? 0 : POLLOUT), 0});
      }
      if (queued() == 0) return true;
      if (poll(polls.data(), polls.size(), 20) < 0) return false;
      for (size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if ((polls[i].revents & POLLOUT) && !c.pending.empty()) {
          Piece& piece = c.pending.front();
          ssize_t n = send(c.fd, piece.bytes->data() + piece.offset,
                           piece.bytes->size() - piece.offset, MSG_NOSIGNAL);
          if (n > 0) piece.offset += static_cast<size_t>(n);
          if (n < 0 && errno != EAGAIN) c.pending.clear();  // the node closed it
          if (!c.pending.empty() && c.pending.front().offset == c.pending.front().bytes->size()) {
            c.pending.erase(c.pending.begin());
          }
        }
      }
    }
    return queued() == 0;
  }

  void CloseAll() {
    for (Conn& c : conns_) close(c.fd);
    conns_.clear();
  }

 private:
  struct Piece {
    std::shared_ptr<const std::string> bytes;
    size_t offset;
  };
  struct Conn {
    int fd;
    std::vector<Piece> pending;
  };
  size_t queued() const {
    size_t n = 0;
    for (const Conn& c : conns_) n += c.pending.size();
    return n;
  }
  std::vector<Conn> conns_;
};

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Start arguments for the tests that store a transaction of megabytes.
const std::vector<std::string> kLargeTransactions = {"--transaction-max-body", "4MiB"};

class AttackE2ETest : public E2ETest {
 public:
  // kavod with the small budget on both listeners. The sanitizers' holding
  // back of freed memory would count as held by the node; it is turned off
  // for these runs (their other checks stay).
  // `args` come after the budget; `env` entries are added to its environment.
  std::unique_ptr<NodeProcess> StartNode(const std::vector<std::string>& args = {},
                                         std::vector<std::string> env = {}) {
    std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    if (const char* inherited = std::getenv("ASAN_OPTIONS")) asan += std::string(":") + inherited;
    env.push_back(asan);
    std::vector<std::string> all = {"--memory-budget", std::to_string(kBudget >> 20) + "MiB"};
    all.insert(all.end(), args.begin(), args.end());
    auto node = NodeProcess::Start(dir_, std::nullopt, all, env);
    EXPECT_TRUE(node->WaitForPort(kApi, seconds(30))) << node->Log();
    EXPECT_TRUE(node->WaitForPort(kMetrics, seconds(30))) << node->Log();
    return node;
  }

  // The idle node's resident memory and open sockets (its other descriptors,
  // such as a pool's event descriptors, may open on first use and stay);
  // from here on its peak belongs to the attack. Call once the node holds
  // what the test stored.
  void TakeBaseline(NodeProcess& node) {
    // The first connections each I/O thread serves make its lasting
    // allocations: they belong to the idle node, not to the attack.
    for (int i = 0; i < 64; ++i) {
      ASSERT_TRUE(Probe(kMetrics, "/metrics", kProbeTimeout));
      ASSERT_TRUE(Probe(kApi, "/health", kProbeTimeout));
    }
    std::this_thread::sleep_for(milliseconds(100));
    ASSERT_TRUE(ResetPeak(node.Pid()));
    auto memory = ReadMemory(node.Pid());
    ASSERT_TRUE(memory);
    baseline_ = memory->resident;
    descriptors_ = DescriptorCount(node.Pid(), /*sockets_only=*/true);
    ASSERT_GT(descriptors_, 0);
  }

  void StartProbes() {
    api_probes_ = std::make_unique<ProbeLoop>(kApi, "/health");
    metrics_probes_ = std::make_unique<ProbeLoop>(kMetrics, "/metrics");
    api_probes_->Start(kProbes * Scale());
    metrics_probes_->Start(kProbes * Scale());
  }
  // Lets the probes run to their count beside the attack, then stops them
  // and records the node's peak.
  void FinishProbes(NodeProcess& node) {
    const auto limit = seconds(20 * Scale());
    api_probes_->Wait(limit);
    metrics_probes_->Wait(limit);
    api_probes_->Stop();
    metrics_probes_->Stop();
    auto memory = ReadMemory(node.Pid());
    peak_ = memory ? memory->peak : 0;
    attack_descriptors_ = DescriptorCount(node.Pid(), /*sockets_only=*/true);
  }

  // After the attack's clients have all closed: the node's sockets are
  // back where they were within kFreedWithin, its peak was within the
  // budget, the probes were answered in time; one report line.
  void Verdict(NodeProcess& node, const std::string& attack) {
    int descriptors = DescriptorCount(node.Pid(), /*sockets_only=*/true);
    const auto deadline = Clock::now() + kFreedWithin;
    while (descriptors > descriptors_ && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(10));
      descriptors = DescriptorCount(node.Pid(), /*sockets_only=*/true);
    }
    const size_t limit = baseline_ + kBudget + kSlack + answer_allowance_;
    std::vector<std::string> faults;
    auto fault = [&faults](const char* what) {
      if (std::find(faults.begin(), faults.end(), what) == faults.end()) faults.push_back(what);
    };
    if (!node.Running()) fault("the node died");
    if (peak_ > limit) fault("memory");
    if (descriptors > descriptors_) fault("descriptors");
    for (const ProbeLoop* probes : {api_probes_.get(), metrics_probes_.get()}) {
      if (probes->Failures() > 0) fault("unanswered probes");
      if (probes->QuantileMs(0.99) > static_cast<double>(kProbeP99Limit.count())) {
        fault("slow probes");
      }
    }
    EXPECT_TRUE(node.Running()) << node.Log();
    EXPECT_LE(peak_, limit) << "peak resident " << (peak_ >> 20) << " MiB over the idle "
                            << (baseline_ >> 20) << " MiB + budget " << (kBudget >> 20)
                            << " MiB + slack " << (kSlack >> 20) << " MiB + answer "
                            << (answer_allowance_ >> 20) << " MiB";
    EXPECT_LE(descriptors, descriptors_)
        << "sockets still open " << kFreedWithin.count() << " ms after every client closed";
    for (const ProbeLoop* probes : {api_probes_.get(), metrics_probes_.get()}) {
      EXPECT_EQ(probes->Failures(), 0) << probes->Describe();
      EXPECT_LE(probes->QuantileMs(0.99), static_cast<double>(kProbeP99Limit.count()))
          << probes->Describe();
    }
    if (const char* report = std::getenv("KAVO_ATTACK_REPORT")) {
      std::string verdict = "ok";
      if (!faults.empty()) {
        verdict = "FAIL:";
        for (const std::string& f : faults) verdict += " " + f;
      }
      char line[512];
      std::snprintf(line, sizeof line, "%s\t%.1f\t%.1f\t%d\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%s\n",
                    attack.c_str(), static_cast<double>(baseline_) / kMiB,
                    static_cast<double>(peak_) / kMiB, attack_descriptors_, descriptors,
                    api_probes_->QuantileMs(0.5), api_probes_->QuantileMs(0.99),
                    metrics_probes_->QuantileMs(0.5), metrics_probes_->QuantileMs(0.99),
                    verdict.c_str());
      std::ofstream(report, std::ios::app) << line;
    }
  }

  // Stores records whose JSON answers are large: `proposals` proposals whose
  // content is `size` bytes of '<' (each written as the six bytes \u003c)
  // and a transaction in the mempool whose signature is the same (the node
  // must take transaction bodies that large: kLargeTransactions); returns
  // the transaction's hash.
  std::string StoreLargeRecords(size_t size, int proposals = 2) {
    const std::string brackets(size, '<');
    for (int i = 0; i < proposals; ++i) {
      auto created =
          Post(kApi, "/dao/proposals",
               R"({"title":"t","type":"TEXT","creator":"c","duration":3600,"content":")" +
                   brackets + "\"}");
      EXPECT_TRUE(created && created->status == 200);
    }
    auto sent = Post(kApi, "/transaction",
                     R"({"Type":"TRANSFER","From":"a","To":"b","Value":1,"Nonce":1,"Gas":1,)"
                     R"("Signature":")" +
                         brackets + "\"}");
    EXPECT_TRUE(sent && sent->status == 200);
    if (!sent) return "";
    size_t at = sent->body.find("\"hash\":\"");
    return at == std::string::npos ? "" : sent->body.substr(at + 8, 64);
  }

  size_t baseline_ = 0;
  // The largest answer the attack asks for: the connection let past the
  // limit may hold one.
  size_t answer_allowance_ = 0;
  int descriptors_ = 0;
  size_t peak_ = 0;
  int attack_descriptors_ = 0;
  std::unique_ptr<ProbeLoop> api_probes_;
  std::unique_ptr<ProbeLoop> metrics_probes_;
};

std::string BodyHead(std::string_view target, size_t length) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Bodies that declare the largest length and send one byte: they hold
// almost nothing, so they must not stop anyone else being served.
TEST_F(AttackE2ETest, DeclaredBodyLengthsDoNotFreezeThePorts) {
  auto node = StartNode();
  TakeBaseline(*node);
  Crowd crowd;
  // More than any budget of 1 GiB or less admits if a declared length is
  // counted as held.
  const int per_port = 160 * Scale();
  ASSERT_TRUE(crowd.Open(kApi, per_port));
  ASSERT_TRUE(crowd.Open(kMetrics, per_port));
  crowd.QueueAll(BodyHead("/x", kMaxBody) + "x");
  ASSERT_TRUE(crowd.Flush(seconds(5)));
  StartProbes();
  FinishProbes(*node);
  crowd.CloseAll();
  Verdict(*node, "declared body lengths");
}

// Every client sends its header first and only then an almost complete
// body of the largest size: what the node admits must stay within the
// budget however many headers came in before the bodies.
TEST_F(AttackE2ETest, BodiesSentAfterTheirHeadersStayWithinTheBudget) {
  struct Case {
    std::string name;
    std::string head;
    std::string body;  // all but its last byte is sent
  };
  const std::string data(kMaxBody - 1, 'x');
  const std::vector<Case> cases = {
      {"bodies after headers", BodyHead("/x", data.size()), data},
      {"chunked bodies after headers",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       [&] {
         char size[32];
         std::snprintf(size, sizeof size, "%zx\r\n", data.size());
         return size + data;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = MakeTempDir();
    auto node = StartNode();
    TakeBaseline(*node);
    Crowd crowd;
    // Three budgets' worth of bodies.
    ASSERT_TRUE(crowd.Open(kApi, static_cast<int>(3 * kBudget / kMaxBody) * Scale()));
    crowd.QueueAll(c.head);
    ASSERT_TRUE(crowd.Flush(seconds(5)));
    std::this_thread::sleep_for(milliseconds(200));  // every header is in before any body
    crowd.QueueAll(c.body.substr(0, c.body.size() - 1));
    StartProbes();
    // A node that stops reading some of them leaves their bodies unsent.
    crowd.Flush(seconds(5));
    FinishProbes(*node);
    crowd.CloseAll();
    Verdict(*node, c.name);
  }
}

// Header bytes cost memory before any body does: `clients` connections each
// send `bytes`, a header section the node must hold while it waits for the
// rest.
void HeaderAttack(AttackE2ETest& test, const std::string& name, int clients,
                  const std::string& bytes) {
  auto node = test.StartNode();
  test.TakeBaseline(*node);
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(kApi, clients));
  crowd.QueueAll(bytes);
  test.StartProbes();
  crowd.Flush(seconds(10));
  test.FinishProbes(*node);
  crowd.CloseAll();
  test.Verdict(*node, name);
}

// Sections that never end.
TEST_F(AttackE2ETest, UnfinishedHeaderSectionsStayWithinTheBudget) {
  HeaderAttack(*this, "unfinished header sections", static_cast<int>(3 * kBudget / kMiB) * Scale(),
               "GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1000 * 1024, 'h'));
}

// Complete sections of tiny fields (each field costs more held than sent)
// whose body never comes. The field count is bounded, so they are refused
// long before their end (old: each 200,000-field header was parsed on the
// I/O thread that read it, and the probes' p99 reached the bound).
TEST_F(AttackE2ETest, HeadersOfTinyFieldsStayWithinTheBudget) {
  std::string fields = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n";
  while (fields.size() < 1000 * 1024) fields += "a:b\r\n";
  fields += "\r\n";
  HeaderAttack(*this, "headers of tiny fields", 16 * Scale(), fields);
}

// While the budget is full, clients that send a request and leave at once
// must not leave their connections behind.
TEST_F(AttackE2ETest, ClientsThatLeaveWhileTheBudgetIsFullAreFreed) {
  auto node = StartNode();
  TakeBaseline(*node);
  // The budget filled with bodies that really arrived, all but their last
  // byte, and with declared lengths for a budget that counts those.
  Crowd fill;
  ASSERT_TRUE(fill.Open(kApi, static_cast<int>(kBudget / kMaxBody) + 2));
  fill.QueueAll(BodyHead("/x", kMaxBody) + std::string(kMaxBody - 1, 'x'));
  fill.Flush(seconds(5));
  Crowd declared;
  ASSERT_TRUE(declared.Open(kApi, 160));
  declared.QueueAll(BodyHead("/x", kMaxBody) + "x");
  declared.Flush(seconds(5));
  std::this_thread::sleep_for(milliseconds(200));
  const int held = DescriptorCount(node->Pid(), /*sockets_only=*/true);
  StartProbes();
  const std::string requests[] = {"GET /dao/proposals HTTP/1.1\r\nHost: x\r\n\r\n",
                                  BodyHead("/stake", 64 << 10) + std::string(64 << 10, 'x')};
  const int leavers = 400 * Scale();
  for (int i = 0; i < leavers; ++i) {
    int fd = Connect(kApi);
    ASSERT_GE(fd, 0);
    const std::string& request = requests[i % 2];
    (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    close(fd);
  }
  // Those still filling the budget stay; every one that left must be gone.
  int after = DescriptorCount(node->Pid(), /*sockets_only=*/true);
  for (const auto deadline = Clock::now() + kFreedWithin;
       after > held && Clock::now() < deadline;) {
    std::this_thread::sleep_for(milliseconds(10));
    after = DescriptorCount(node->Pid(), /*sockets_only=*/true);
  }
  EXPECT_LE(after, held) << leavers << " clients closed; " << after - held
                         << " of their sockets are still open";
  FinishProbes(*node);
  fill.CloseAll();
  declared.CloseAll();
  Verdict(*node, "clients leaving a full budget");
}

// What the proposal list answers after StoreLargeRecords(2 MiB): two
// contents of 2 MiB written six bytes for one; the largest answer the
// answer attacks ask for.
constexpr size_t kListAnswer = 2 * 6 * 2 * kMiB;

// Clients ask for large answers and never read them: what the answers
// will hold must be counted before they are built.
TEST_F(AttackE2ETest, AnswersNobodyReadsStayWithinTheBudget) {
  auto node = StartNode(kLargeTransactions);
  // A list answer of about 24 MiB: less than the budget, so one is served.
  const std::string hash = StoreLargeRecords(2 * kMiB);
  ASSERT_FALSE(hash.empty());
  answer_allowance_ = kListAnswer;
  TakeBaseline(*node);
  Crowd crowd;
  ASSERT_TRUE(crowd.Open(kApi, 8 * Scale(), /*receive_buffer=*/4096));
  crowd.QueueAll("GET /dao/proposals HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(crowd.Flush(seconds(5)));
  StartProbes();
  FinishProbes(*node);
  crowd.CloseAll();
  Verdict(*node, "answers nobody reads");
}

// One client asks for an answer larger than the budget and never reads it.
// Every request that needs the budget then waits for that answer; once the
// stall bound has passed with them waiting, the stalled connection is
// closed and they are served (old: they waited as long as the idle client
// stayed, answered 0.1 s after it left).
TEST_F(AttackE2ETest, AnAnswerNobodyReadsDoesNotFreezeLargerRequests) {
  std::vector<std::string> args = kLargeTransactions;
  args.insert(args.end(), {"--stalled-write-timeout", "1"});
  auto node = StartNode(args);
  // Three proposals of 2 MiB: a list of about 36 MiB, more than the budget.
  ASSERT_FALSE(StoreLargeRecords(2 * kMiB, 3).empty());
  answer_allowance_ = 3 * 6 * 2 * kMiB;
  TakeBaseline(*node);
  const int idle = Connect(kApi, /*receive_buffer=*/4096);
  ASSERT_GE(idle, 0);
  const std::string list = "GET /dao/proposals HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(idle, list.data(), list.size(), MSG_NOSIGNAL), static_cast<ssize_t>(list.size()));
  std::this_thread::sleep_for(milliseconds(500));  // its answer is being written
  StartProbes();
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"one proposal", "GET", "/dao/proposals/1", ""},
      {"an account's transactions", "GET", "/accounts/alice/txs", ""},
      {"a stake with a 20 KiB body", "POST", "/stake", std::string(20 << 10, ' ') + "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Request(kApi, c.method, c.target, c.body);
    EXPECT_TRUE(answer) << "no answer within the client's 30 s";
  }
  FinishProbes(*node);
  close(idle);
  Verdict(*node, "an answer nobody reads, larger requests");
}

// Clients whose bodies the budget has no room for park; parked, they must
// cost no CPU however many bytes wait in their sockets (old: a readiness
// wait re-armed on a socket holding data spun, 120 % of a CPU for 50 such
// clients). On the metrics port the same requests are refused outright: it
// takes bodies of a few KiB.
TEST_F(AttackE2ETest, ParkedConnectionsCostNoCpu) {
  auto node = StartNode();
  TakeBaseline(*node);
  Crowd api;
  ASSERT_TRUE(api.Open(kApi, 50 * Scale()));
  api.QueueAll(BodyHead("/stake", 8000000) + std::string(1500000, 'x'));
  Crowd metrics;
  ASSERT_TRUE(metrics.Open(kMetrics, 50 * Scale()));
  metrics.QueueAll(BodyHead("/metrics", 8000000) + std::string(1500000, 'x'));
  api.Flush(seconds(5));
  metrics.Flush(seconds(5));
  std::this_thread::sleep_for(milliseconds(500));
  const double before = CpuSeconds(node->Pid());
  std::this_thread::sleep_for(seconds(2));
  const double used = CpuSeconds(node->Pid()) - before;
  // Idle, a node uses a few milliseconds in two seconds; spinning, seconds.
  EXPECT_LT(used, 0.2) << "CPU seconds in 2 s with the clients parked";
  StartProbes();
  FinishProbes(*node);
  api.CloseAll();
  metrics.CloseAll();
  Verdict(*node, "parked bodies");
}

// A chunk line is neither header nor body: one that does not end within a
// few KiB is refused, whether its end comes or not (old: a line of
// extensions was searched again on every read, 31 s of CPU for 64 MiB, and
// the request answered 200).
TEST_F(AttackE2ETest, LongChunkLinesAreRefused) {
  auto node = StartNode();
  const std::string tx = R"({"From":"a","To":"b","Value":1})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", tx.size());
  for (size_t extension : {size_t{8} << 10, 8 * kMiB}) {
    SCOPED_TRACE(std::to_string(extension) + " bytes of extensions");
    auto answer = SendRaw(kApi,
                          "POST /transaction HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                          "chunked\r\nConnection: close\r\n\r\n" +
                              std::string(size) + ";x=" + std::string(extension, 'a') + "\r\n" +
                              tx + "\r\n0\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->Header("connection"), "close");
  }
}

// Bodies of megabytes for the one write that answers from memory: POST
// /transaction takes a body that fits a transaction (64 KiB by default), so
// larger ones are refused before they are read, whatever their shape (old:
// each was read and decoded on the I/O thread, 65 to 305 ms of CPU, and
// probes beside four such clients waited up to 450 ms).
TEST_F(AttackE2ETest, LargeTransactionBodiesAreRefusedUnread) {
  auto node = StartNode();
  std::string keys = "{";
  for (int i = 0; keys.size() < kMaxBody - 64; ++i) keys += "\"k" + std::to_string(i) + "\":1,";
  keys.back() = '}';
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"invalid UTF-8", "{\"From\":\"" + std::string(kMaxBody - 64, '\xff') + "\"}"},
      {"many keys", keys},
      {"one long string", R"({"From":")" + std::string(kMaxBody - 64, 'a') + "\"}"},
  };
  for (const auto& [name, body] : shapes) {
    SCOPED_TRACE(name);
    auto answer = Post(kApi, "/transaction", body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
  }
  TakeBaseline(*node);
  StartProbes();
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&, body = shapes[static_cast<size_t>(i) % shapes.size()].second] {
      while (!stop) {
        auto answer = Post(kApi, "/transaction", body);
        if (!answer) break;
      }
    });
  }
  FinishProbes(*node);
  stop = true;
  for (std::thread& t : senders) t.join();
  Verdict(*node, "transaction bodies of 8 MiB");
}

// Thousands of connections each holding a few KiB of an unfinished header:
// what each holds within its slack is free of the budget, so only the
// connection cap bounds them (old: 9,000 held 147 MiB against a budget of
// 32). Past the cap the longest-silent connection is closed, so probes
// still get in.
TEST_F(AttackE2ETest, ManyConnectionsStayWithinTheCap) {
  const int clients = 9000;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < static_cast<rlim_t>(clients + 256)) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, clients + 256);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < static_cast<rlim_t>(clients + 256)) {
    GTEST_SKIP() << "needs " << clients + 256 << " descriptors, has " << files.rlim_cur;
  }
  auto node = StartNode();
  TakeBaseline(*node);
  // A crowd per 500, so that each connection sends its 8,000 bytes once.
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int opened = 0; opened < clients; opened += 500) {
    crowds.push_back(std::make_unique<Crowd>());
    ASSERT_TRUE(crowds.back()->Open(kApi, 500));
    crowds.back()->QueueAll("GET /health HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(8000, 'h'));
    crowds.back()->Flush(seconds(2));
  }
  StartProbes();
  FinishProbes(*node);
  EXPECT_LE(attack_descriptors_, descriptors_ + kConnectionCap + 8) << "sockets open";
  crowds.clear();
  Verdict(*node, "9,000 unfinished headers");
}

// Out of descriptors the node cannot accept: it says so once per burst,
// counts each failure, and says when it accepts again (old: nothing, while
// probes timed out).
TEST_F(AttackE2ETest, FailedAcceptsAreLoggedAndCounted) {
  // Under UndefinedBehaviorSanitizer a dynamic type check may need a pipe
  // of the runtime's own; with no descriptor left it fails and is reported
  // as the node's fault, which it is not. Those reports are suppressed here.
  WriteFile(dir_ + "/ubsan.supp", "vptr_check:*\n");
  auto node = StartNode({}, {"UBSAN_OPTIONS=suppressions=" + dir_ + "/ubsan.supp:symbolize=0"});
  // The round loop ends at once (this node has no stake); then only the
  // listeners run while descriptors are short.
  ASSERT_TRUE(node->WaitForLog("encerrando consenso nesta altura", seconds(10))) << node->Log();
  TakeBaseline(*node);
  const int open_now = DescriptorCount(node->Pid());
  ASSERT_GT(open_now, 0);
  rlimit before{};
  ASSERT_EQ(prlimit(node->Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(open_now + 16);
  ASSERT_EQ(prlimit(node->Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> clients;
  for (int i = 0; i < 64; ++i) {
    int fd = Connect(kApi);
    if (fd >= 0) clients.push_back(fd);
  }
  EXPECT_TRUE(node->WaitForLog("⚠️ Porta 8080: falha ao aceitar conexões: Too many open files",
                               seconds(5)))
      << node->Log();
  for (int fd : clients) close(fd);
  ASSERT_EQ(prlimit(node->Pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_TRUE(node->WaitForLog("✅ Porta 8080: conexões aceitas de novo após ", seconds(5)))
      << node->Log();
  auto scrape = Get(kMetrics, "/metrics");
  ASSERT_TRUE(scrape);
  const std::string series = "\nkavo_http_accept_failures_total{listener=\"api\"} ";
  const size_t at = scrape->body.find(series);
  ASSERT_NE(at, std::string::npos) << "no accept failure series";
  const std::string value = scrape->body.substr(at + series.size(), 16);
  EXPECT_THAT(value, ContainsRegex("^[1-9][0-9]*\n")) << "no failure counted";
  const std::string log = node->Log();
  size_t lines = 0;
  for (size_t at = log.find("falha ao aceitar"); at != std::string::npos;
       at = log.find("falha ao aceitar", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

// Answers whose cost grows with what is stored are built away from the
// threads that serve the probes: two clients reading them without pause
// leave the probes' latency as it was.
TEST_F(AttackE2ETest, LargeAnswersDoNotDelayProbes) {
  struct Case {
    std::string name;
    std::string target;  // "/transaction/" is followed by the pooled one's hash
  };
  for (const Case& c : std::vector<Case>{{"the proposal list", "/dao/proposals"},
                                         {"one proposal", "/dao/proposals/1"},
                                         {"a mempool transaction", "/transaction/"}}) {
    SCOPED_TRACE(c.name);
    // A fresh node each time: what one case left allocated is no baseline
    // for the next.
    dir_ = MakeTempDir();
    auto node = StartNode(kLargeTransactions);
    const std::string hash = StoreLargeRecords(2 * kMiB);
    ASSERT_FALSE(hash.empty());
    answer_allowance_ = kListAnswer;
    const std::string target = c.target.ends_with('/') ? c.target + hash : c.target;
    TakeBaseline(*node);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&] {
        while (!stop) {
          auto answer = Get(kApi, target);
          if (!answer || answer->status != 200) break;
          ++reads;
        }
      });
    }
    StartProbes();
    FinishProbes(*node);
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_GT(reads.load(), 0);
    Verdict(*node, "two clients reading " + c.name);
  }
}

// A text a client chose, written into the log, cannot start a line of its
// own: line feeds and carriage returns in it come out as \n and \r.
TEST_F(AttackE2ETest, ClientTextCannotForgeALogLine) {
  struct Case {
    std::string name;
    std::string separator;  // inside the target
    std::string logged;     // how it must appear
  };
  const std::vector<Case> cases = {
      {"line feed", "\n", "\\n"},
      {"carriage return", "\r", "\\r"},
      {"both", "\r\n", "\\r\\n"},
  };
  const std::string forged = "2024/01/01 00:00:00 🛑 Nó encerrado (SIGTERM)";
  auto node = StartNode();
  auto staked = Post(kApi, "/stake", R"({"address":"v","amount":100,"duration":3600})");
  ASSERT_TRUE(staked && staked->status == 200);
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content =
        R"({"target":)" + JsonString("x" + c.separator + forged) + R"(,"value":1})";
    auto created = Post(kApi, "/dao/proposals",
                        R"({"title":"t","type":"PARAM_CHANGE","creator":"v","duration":0,)"
                        R"("content":)" +
                            JsonString(content) + "}");
    ASSERT_TRUE(created && created->status == 200) << (created ? created->body : "");
    ++id;
    // The period of 0 seconds is over: the vote closes and executes it.
    auto voted = Post(kApi, "/dao/proposals/" + std::to_string(id) + "/vote",
                      R"({"address":"v","approve":true})");
    ASSERT_TRUE(voted && voted->status == 200);
    const std::string expected = "⚙️ Aplicando PARAM_CHANGE: x" + c.logged + forged + " = 1\n";
    EXPECT_TRUE(node->WaitForLog(expected, seconds(2))) << node->Log();
  }
  std::string log = node->Log();
  EXPECT_THAT(log, Not(HasSubstr("\r")));
  EXPECT_THAT(log, Not(HasSubstr("\n" + forged)));
}

// The request target is origin form, or absolute form with the http scheme
// and a host; any other scheme is refused rather than served or reflected
// into a redirect.
TEST_F(AttackE2ETest, OnlyHttpAbsoluteTargetsAreAccepted) {
  auto node = StartNode();
  struct Case {
    std::string target;  // before the port's own path, when `path` is set
    bool path;
    int status;
  };
  const std::vector<Case> cases = {
      {"javascript:alert(1)", false, 400},
      {"mailto:x@y", false, 400},
      {"x:80", false, 400},
      {"ftp://h", true, 400},
      {"https://h", true, 400},
      {"http:", true, 400},  // no host
      {"http://h", true, 200},
      {"HTTP://h", true, 200},
      {"", true, 200},
  };
  for (auto [port, path] : {std::pair<uint16_t, std::string>{kApi, "/health"},
                            std::pair<uint16_t, std::string>{kMetrics, "/metrics"}}) {
    for (const Case& c : cases) {
      const std::string target = c.target + (c.path ? path : "");
      SCOPED_TRACE(std::to_string(port) + " " + target);
      auto answer =
          SendRaw(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->Header("location"), "");
    }
    // A redirect names the path only, never the host the client chose.
    auto redirected = SendRaw(port, "GET http://evil.example/" + path +
                                        " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(redirected);
    EXPECT_EQ(redirected->status, 301);
    EXPECT_EQ(redirected->Header("location"), path);
  }
}

// A data file that is not a regular file is a fatal load error, never an
// abort or a hang.
TEST_F(AttackE2ETest, SpecialDataFilesAreFatalLoadErrors) {
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const std::string& path)> make;
    std::string fatal;
  };
  const auto symlink_to_zero = [](const std::string& path) {
    std::filesystem::create_symlink("/dev/zero", path);
  };
  const auto fifo = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); };
  const auto directory = [](const std::string& path) { std::filesystem::create_directory(path); };
  const std::vector<Case> cases = {
      {"stakes from /dev/zero", "staking.db", symlink_to_zero, "Erro ao carregar stakes: "},
      {"stakes from a FIFO", "staking.db", fifo, "Erro ao carregar stakes: "},
      {"stakes from a directory", "staking.db", directory, "Erro ao carregar stakes: "},
      {"proposals from /dev/zero", "proposals.db", symlink_to_zero,
       "Erro ao carregar propostas DAO: "},
      {"proposals from a FIFO", "proposals.db", fifo, "Erro ao carregar propostas DAO: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_ = MakeTempDir();
    std::filesystem::create_directory(dir_ + "/data");
    c.make(dir_ + "/data/" + c.file);
    auto node = NodeProcess::Start(dir_);
    auto status = node->WaitForExit(seconds(5));
    EXPECT_EQ(status, 1) << node->Log();
    EXPECT_THAT(node->Log(), ContainsRegex("(^|\n)[0-9/]{10} [0-9:]{8} " + c.fatal + "[^\n]+\n$"));
    EXPECT_THAT(node->Log(), Not(HasSubstr("🚀")));
  }
}

// A stop signal that arrives while the node is still starting (here:
// clearing a great many leftover temporary files of its own) ends it at
// once, before its API opens, with the signal's exit status.
TEST_F(AttackE2ETest, StopSignalDuringStartUpIsHonoured) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    dir_ = MakeTempDir();
    const std::string data = dir_ + "/data";
    std::filesystem::create_directory(data);
    for (int i = 0; i < 100000; ++i) {
      WriteFile(data + "/.staking.db.tmp-1-" + std::to_string(i), "");
    }
    auto node = NodeProcess::Start(dir_);
    ASSERT_TRUE(node->WaitForLog("🧹 Arquivo temporário removido", seconds(20))) << node->Log();
    node->Signal(sig);
    const auto signalled = Clock::now();
    auto status = node->WaitForExit(seconds(30));
    const double took = Ms(Clock::now() - signalled);
    EXPECT_EQ(status, 128 + sig);
    EXPECT_LT(took, 1000) << "ms from the signal to the end";
    // The log holds a line per removed file: only its end is worth showing.
    const std::string log = node->Log();
    EXPECT_EQ(log.find("🚀"), std::string::npos)
        << "the start-up went on after the signal:\n"
        << log.substr(log.size() - std::min<size_t>(log.size(), 1000));
  }
}

// The start-up clean-up removes the temporary files of the node's own
// atomic writes and nothing else that merely looks alike.
TEST_F(AttackE2ETest, StartUpRemovesOnlyTheNodesOwnTemporaries) {
  struct Case {
    std::string dir;  // the data directory or the block directory
    std::string name;
    bool removed;
  };
  const std::string data = dir_ + "/data";
  const std::string blocks = "/tmp/kavo-data";
  const std::vector<Case> cases = {
      {data, ".staking.db.tmp-12-0", true},
      {data, ".proposals.db.tmp-12-3", true},
      {data, ".state.gob.tmp-7-1", true},
      {blocks, ".block_3.gob.tmp-12-4", true},
      {data, ".operator-backup.tmp-20240101-1200", false},
      {data, ".notes.tmp-1-2", false},
      {data, ".staking.db.tmp-x-1", false},
      {blocks, ".operator-backup.tmp-20240101-1200", false},
      {blocks, ".block_x.gob.tmp-12-4", false},
  };
  for (const std::string& dir : {data, blocks}) std::filesystem::create_directories(dir);
  for (const Case& c : cases) WriteFile(c.dir + "/" + c.name, "kept by someone");
  auto node = StartNode();
  const std::string log = node->Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + "/" + c.name);
    EXPECT_EQ(std::filesystem::exists(c.dir + "/" + c.name), !c.removed);
    const std::string shown = (c.dir == data ? "data/" : blocks + "/") + c.name;
    EXPECT_EQ(log.find("removido: " + shown + "\n") != std::string::npos, c.removed) << log;
  }
}

// An empty line before the request line is skipped, on both ports.
TEST_F(AttackE2ETest, EmptyLineBeforeTheRequestLineIsSkipped) {
  auto node = StartNode();
  for (auto [port, path] : {std::pair<uint16_t, std::string>{kApi, "/health"},
                            std::pair<uint16_t, std::string>{kMetrics, "/metrics"}}) {
    for (std::string empty : {"\r\n", "\n"}) {
      SCOPED_TRACE(std::to_string(port) + (empty == "\n" ? " LF" : " CRLF"));
      auto answer = SendRaw(
          port, empty + "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
    }
  }
}

}  // namespace
}  // namespace kavo::e2e
