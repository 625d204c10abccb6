// kavod as a service sees it: a listener that cannot open is said out loud
// and shows in the metrics, the series that describe the node, SIGHUP
// ignored, and a stop signal honoured while start-up is still loading files.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// The value of the one sample of `series` (name and labels as written), or
// nullopt when the scrape does not hold it.
std::optional<std::string> Sample(uint16_t port, const std::string& series) {
  auto scrape = Get(port, "/metrics");
  if (!scrape || scrape->status != 200) return std::nullopt;
  const std::string& body = scrape->body;
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + at, end - at);
    if (line.starts_with(series + " ")) return std::string(line.substr(series.size() + 1));
    at = end + 1;
  }
  return std::nullopt;
}

// Holds a TCP port on every IPv4 interface, as another server would.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Connections of an earlier case may linger in TIME_WAIT on the port; a
    // listening socket still keeps every other binder out.
    const int on = 1;
    ok_ = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
          bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

class ServiceE2ETest : public E2ETest {};

// Whichever listener is taken, the node says so with the address as given
// and runs on with the other one.
TEST_F(ServiceE2ETest, ListenerThatCannotOpenIsReportedAndTheNodeRunsOn) {
  struct Case {
    std::string name;
    uint16_t taken;
    std::vector<std::string> args;
    std::string line;
    uint16_t stillServed;
  };
  const std::vector<Case> cases = {
      {"API",
       18080,
       {"--api-addr", "127.0.0.1:18080"},
       " ❌ Erro ao abrir a porta 127.0.0.1:18080: address already in use\n",
       9100},
      {"metrics", 9100, {}, " ❌ Erro ao abrir a porta :9100: address already in use\n", 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortHolder holder(c.taken);
    ASSERT_TRUE(holder.Ok());
    const std::string dir = MakeTempDir();
    auto node = NodeProcess::Start(dir, std::nullopt, c.args);
    ASSERT_TRUE(node->WaitForLog(c.line, seconds(20))) << node->Log();
    ASSERT_TRUE(node->WaitForPort(c.stillServed, seconds(10))) << node->Log();
    EXPECT_TRUE(node->Running());
    if (c.stillServed == 9100) {
      EXPECT_EQ(Sample(9100, "kavo_api_listening"), "0");
    } else {
      EXPECT_EQ(Get(8080, "/health")->status, 200);
    }
    // One report, and the start line is still the one it always was.
    const std::string log = node->Log();
    EXPECT_EQ(log.find("❌"), log.rfind("❌")) << log;
    EXPECT_THAT(log, HasSubstr(" 🚀 Servidor iniciado na porta "));
    node->Signal(SIGTERM);
    EXPECT_EQ(node->WaitForExit(seconds(10)), 0) << node->Log();
  }
}

TEST_F(ServiceE2ETest, SeriesDescribeTheBuildAndTheNode) {
  auto node = NodeProcess::Start(dir_, "node-B,node-C", {"--mempool-max-bytes", "64KiB"});
  ASSERT_TRUE(node->WaitForPort(8080, seconds(20))) << node->Log();
  ASSERT_TRUE(node->WaitForPort(9100, seconds(5)));
  const std::string scrape = Get(9100, "/metrics")->body;
  EXPECT_THAT(scrape, ContainsRegex("\nkavo_build_info\\{revision=\"([0-9a-f]{7,}|unknown)\","
                                    "version=\"0\\.2\\.0\"\\} 1\n"));
  EXPECT_EQ(Sample(9100, "kavo_node_info{node_id=\"node-B\"}"), "1");
  EXPECT_EQ(Sample(9100, "kavo_api_listening"), "1");
  EXPECT_EQ(Sample(9100, "kavo_mempool_max_bytes"), "65536");
  EXPECT_EQ(Sample(9100, "kavo_mempool_bytes"), "0");
  // No stake yet: the round loop runs without this node.
  EXPECT_EQ(Sample(9100, "kavo_consensus_active_validator"), "0");

  ASSERT_EQ(
      Post(8080, "/transaction", R"({"From":"a","To":"b","Value":1,"Signature":"s"})")->status,
      200);
  const std::optional<std::string> held = Sample(9100, "kavo_mempool_bytes");
  ASSERT_TRUE(held);
  EXPECT_GT(std::stod(*held), 0);
  EXPECT_LT(std::stod(*held), 65536);

  // With a stake the next start's round loop has this node among its
  // validators.
  ASSERT_EQ(Post(8080, "/stake", R"({"address":"node-B","amount":500,"duration":3600})")->status,
            200);
  node->Signal(SIGTERM);
  ASSERT_EQ(node->WaitForExit(seconds(10)), 0);
  node = NodeProcess::Start(dir_, "node-B,node-C");
  ASSERT_TRUE(node->WaitForPort(9100, seconds(20))) << node->Log();
  ASSERT_TRUE(node->WaitForLog("🚀 Iniciando loop de consenso", seconds(10)));
  std::optional<std::string> active;
  for (int i = 0; i < 100 && active != "1"; ++i) {
    active = Sample(9100, "kavo_consensus_active_validator");
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(active, "1") << node->Log();
}

TEST_F(ServiceE2ETest, SighupIsIgnoredWithOneLineEach) {
  auto node = NodeProcess::Start(dir_);
  ASSERT_TRUE(node->WaitForPort(8080, seconds(20))) << node->Log();
  node->Signal(SIGHUP);
  ASSERT_TRUE(node->WaitForLog(" ℹ️ SIGHUP ignorado\n", seconds(5))) << node->Log();
  node->Signal(SIGHUP);
  for (int i = 0; i < 250; ++i) {
    const std::string log = node->Log();
    if (log.find("SIGHUP") != log.rfind("SIGHUP")) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(node->Running());
  EXPECT_EQ(Get(8080, "/health")->status, 200);
  node->Signal(SIGTERM);
  EXPECT_EQ(node->WaitForExit(seconds(10)), 0);
  const std::string log = node->Log();
  EXPECT_NE(log.find("SIGHUP"), log.rfind("SIGHUP")) << log;
  EXPECT_THAT(log, HasSubstr(" 🛑 Nó encerrado (SIGTERM)\n"));
}

#if defined(__x86_64__)

// kavod with its main thread traced from its first instruction, so a test
// can hold start-up at a chosen system call while the other threads run.
class TracedNode {
 public:
  explicit TracedNode(const std::string& dir) : log_(dir + "/kavod.log") {
    pid_ = fork();
    if (pid_ == 0) {
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log < 0 || dup2(log, STDERR_FILENO) < 0 || chdir(dir.c_str()) != 0) _exit(127);
      unsetenv("KAVO_VALIDATORS");
      // Refused where a sandbox forbids tracing; the test then skips.
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kNoTrace);
      char name[] = "kavod";
      char* argv[] = {name, nullptr};
      fexecve(KavodFd(), argv, environ);
      _exit(127);
    }
    int status = 0;
    // The stop at exec.
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      if (WIFSTOPPED(status)) {
        ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
        traced_ = true;
      } else {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
  }
  ~TracedNode() {
    if (pid_ > 0 && !exit_) {
      kill(pid_, SIGKILL);
      WaitForExit(seconds(10));
    }
  }

  // False where the sandbox does not allow tracing.
  bool Traced() const { return traced_; }

  // Runs the main thread until it enters a system call that names a path
  // containing `needle` (opening, stat-ing or checking it), and holds it
  // there. False if that does not happen within `timeout`.
  bool HoldAtPath(const std::string& needle, std::chrono::milliseconds timeout) {
    if (!traced_) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool entering = true;
    int deliver = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ptrace(PTRACE_SYSCALL, pid_, nullptr, deliver) != 0) return false;
      deliver = 0;
      int status = 0;
      pid_t done = 0;
      // Most stops follow at once; sleeping at each would make start-up
      // crawl through its thousands of system calls.
      for (int spins = 0; (done = waitpid(pid_, &status, WNOHANG)) == 0; ++spins) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (spins < 10000) {
          std::this_thread::yield();
        } else {
          std::this_thread::sleep_for(milliseconds(1));
        }
      }
      if (done != pid_ || !WIFSTOPPED(status)) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
      }
      if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
        deliver = WSTOPSIG(status);  // a signal for the thread: let it through
        continue;
      }
      const bool entry = entering;
      entering = !entering;
      if (!entry) continue;
      user_regs_struct regs{};
      if (ptrace(PTRACE_GETREGS, pid_, nullptr, &regs) != 0) return false;
      unsigned long long path = 0;
      switch (regs.orig_rax) {
        case SYS_open:
        case SYS_stat:
        case SYS_lstat:
        case SYS_access:
          path = regs.rdi;
          break;
        case SYS_openat:
        case SYS_newfstatat:
        case SYS_statx:
        case SYS_faccessat:
        case SYS_faccessat2:
          path = regs.rsi;
          break;
        default:
          continue;
      }
      if (readString(path).find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Lets the held thread go on untraced.
  void Release() { ptrace(PTRACE_DETACH, pid_, nullptr, 0); }

  void Signal(int sig) { kill(pid_, sig); }
  std::string Log() const { return ReadFile(log_).value_or(""); }

  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG | __WALL);
      if (done == pid_ && WIFEXITED(status)) exit_ = WEXITSTATUS(status);
      if (done == pid_ && WIFSIGNALED(status)) exit_ = 128 + WTERMSIG(status);
      if (done == pid_ && WIFSTOPPED(status)) {
        ptrace(PTRACE_CONT, pid_, nullptr, 0);  // a held thread being killed
      }
      if (exit_ || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return exit_;
  }

 private:
  std::string readString(unsigned long long address) const {
    std::string text;
    for (int word = 0; word < 64; ++word) {
      errno = 0;
      long data = ptrace(PTRACE_PEEKDATA, pid_, address + word * sizeof(long), nullptr);
      if (errno != 0) break;
      for (size_t i = 0; i < sizeof(long); ++i) {
        char c = static_cast<char>((static_cast<unsigned long>(data) >> (8 * i)) & 0xff);
        if (c == '\0') return text;
        text.push_back(c);
      }
    }
    return text;
  }

  static constexpr int kNoTrace = 126;
  std::string log_;
  pid_t pid_ = -1;
  bool traced_ = false;
  std::optional<int> exit_;
};

// Start-up held while it reads the stakes, as a file that blocks or takes long
// to read would hold it: SIGTERM and SIGINT end the process there and then,
// SIGHUP is logged and start-up goes on.
TEST_F(ServiceE2ETest, StopSignalsEndStartUpAtOnce) {
  struct Case {
    int sig;
    std::optional<int> status;  // nullopt: the node must start and keep running
  };
  for (const Case& c : {Case{SIGTERM, 143}, Case{SIGINT, 130}, Case{SIGHUP, std::nullopt}}) {
    SCOPED_TRACE(strsignal(c.sig));
    const std::string dir = MakeTempDir();
    TracedNode node(dir);
    if (!node.Traced()) GTEST_SKIP() << "tracing a child is not allowed here";
    ASSERT_TRUE(node.HoldAtPath("staking.db", seconds(30))) << node.Log();
    node.Signal(c.sig);
    if (c.status) {
      EXPECT_EQ(node.WaitForExit(seconds(10)), c.status) << node.Log();
      EXPECT_FALSE(PortOpen(8080));
      continue;
    }
    ASSERT_TRUE([&] {
      for (int i = 0; i < 250; ++i) {
        if (node.Log().find(" ℹ️ SIGHUP ignorado\n") != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(20));
      }
      return false;
    }()) << node.Log();
    node.Release();
    for (int i = 0; i < 500 && !PortOpen(8080); ++i) std::this_thread::sleep_for(milliseconds(20));
    EXPECT_TRUE(PortOpen(8080)) << node.Log();
    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitForExit(seconds(10)), 0) << node.Log();
  }
}

#endif  // __x86_64__

}  // namespace
}  // namespace kavo::e2e
