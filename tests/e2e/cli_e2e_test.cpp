// kavod's command line against the real binary: what --help, --version and
// usage errors print, return and leave behind, and a node pointed at other
// addresses and directories by flags or by environment variables.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs kavod in `dir` to its end with `args`, and `env` added to the
// environment; standard output and error are collected in files beside it.
Finished RunToEnd(const std::string& dir, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env) {
  const std::string outPath = dir + "/../" + fs::path(dir).filename().string() + ".out";
  const std::string errPath = outPath + ".err";
  std::vector<std::string> text = {"kavod"};
  text.insert(text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0 ||
        chdir(dir.c_str()) != 0) {
      _exit(127);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    fexecve(KavodFd(), argv.data(), environ);
    _exit(127);
  }
  Finished run;
  int status = 0;
  // Every case here ends at once; a node that started instead is killed by
  // the test's timeout, which fails it.
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = ReadFile(outPath).value_or("");
  run.err = ReadFile(errPath).value_or("");
  return run;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class CliE2ETest : public E2ETest {
 protected:
  // Earlier tests of this process may have run a node with the default
  // block directory (the process's own /tmp).
  void SetUp() override {
    E2ETest::SetUp();
    fs::remove_all("/tmp/kavo-data");
  }
};

TEST_F(CliE2ETest, HelpVersionAndUsageErrorsStartAndCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out;  // expected in standard output
    std::string err;  // expected in standard error
  };
  const std::vector<Case> cases = {
      {{"--version"}, {}, 0, "kavod 0.2.0\n", ""},
      {{"--help"}, {}, 0, "Usage: kavod [OPTIONS]", ""},
      {{"-h"}, {{"KAVO_API_ADDR", "127.0.0.1:1"}}, 0, "--mempool-max-bytes", ""},
      {{"--bogus"}, {}, 2, "", "--bogus"},
      {{"run"}, {}, 2, "", "run"},
      {{"--api-addr"}, {}, 2, "", "--api-addr"},
      {{"--api-addr", "localhost:8080"}, {}, 2, "", "--api-addr"},
      {{"--metrics-addr=:70000"}, {}, 2, "", "--metrics-addr"},
      {{"--data-dir", ""}, {}, 2, "", "--data-dir"},
      {{"--memory-budget", "64MB"}, {}, 2, "", "--memory-budget"},
      {{"--data-dir", "d", "--mempool-max-bytes", "x"}, {}, 2, "", "--mempool-max-bytes"},
      // A bad value from a variable is reported with the variable's name.
      {{}, {{"KAVO_MEMORY_BUDGET", "0"}}, 2, "", "kavod: KAVO_MEMORY_BUDGET: invalid size \"0\""},
      {{},
       {{"KAVO_BLOCKS_DIR", "b"}, {"KAVO_API_ADDR", "8080"}},
       2,
       "",
       "kavod: KAVO_API_ADDR: invalid address \"8080\""},
      {{"--api-addr", "8080"}, {{"KAVO_API_ADDR", ":1"}}, 2, "", "kavod: --api-addr: invalid"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    SCOPED_TRACE(shown);
    const std::string dir = MakeTempDir();
    Finished run = RunToEnd(dir, c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
      if (c.out.ends_with('\n')) {
        EXPECT_EQ(run.out, c.out);
      } else {
        EXPECT_THAT(run.out, HasSubstr(c.out));
      }
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_THAT(run.err, ::testing::StartsWith("kavod: "));
      EXPECT_THAT(run.err, HasSubstr(c.err));
      // No log line: nothing started.
      EXPECT_THAT(run.err, ::testing::Not(HasSubstr("📊")));
    }
    EXPECT_THAT(Entries(dir), ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists("/tmp/kavo-data"));
  }
}

// A node started from flags, or from the variables with a flag that wins
// over one of them: it listens where told, names the address as given, and
// writes only into its two directories.
TEST_F(CliE2ETest, NodeListensAndWritesWhereTold) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"flags",
       {"--api-addr", "127.0.0.1:18080", "--metrics-addr", "127.0.0.1:19100", "--data-dir", "state",
        "--blocks-dir", "chain", "--memory-budget", "8MiB", "--mempool-max-bytes", "1MiB"},
       {}},
      {"variables, one overridden",
       {"--api-addr", "127.0.0.1:18080"},
       {{"KAVO_API_ADDR", "127.0.0.1:1"},
        {"KAVO_METRICS_ADDR", "127.0.0.1:19100"},
        {"KAVO_DATA_DIR", "state"},
        {"KAVO_BLOCKS_DIR", "chain"},
        {"KAVO_MEMORY_BUDGET", "8MiB"},
        {"KAVO_MEMPOOL_MAX_BYTES", "1048576"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = MakeTempDir();
    for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
    auto node = NodeProcess::Start(dir, "node-A", c.args);
    for (const auto& [name, value] : c.env) unsetenv(name.c_str());
    ASSERT_TRUE(node->WaitForPort(18080, seconds(20))) << node->Log();
    EXPECT_THAT(node->Log(), HasSubstr(" 🚀 Servidor iniciado na porta 127.0.0.1:18080\n"));
    EXPECT_EQ(Get(18080, "/health")->status, 200);
    ASSERT_TRUE(node->WaitForPort(19100, seconds(5)));
    EXPECT_EQ(Get(19100, "/metrics")->status, 200);
    for (uint16_t port : {8080, 9100, 1}) EXPECT_FALSE(PortOpen(port)) << port;
    // A stake is saved at once, into the data directory given.
    ASSERT_EQ(Post(18080, "/stake", R"({"address":"node-A","amount":500,"duration":3600})")->status,
              200);
    EXPECT_TRUE(fs::is_regular_file(dir + "/state/staking.db"));
    EXPECT_TRUE(fs::is_directory(dir + "/chain"));
    // The mempool's bound is the one given: a transaction larger than 1 MiB
    // is refused.
    const std::string big(1100 << 10, 'x');
    auto refused = Post(18080, "/transaction",
                        R"({"From":"a","To":"b","Value":1,"Signature":")" + big + R"("})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << refused->body;
    node->Signal(SIGTERM);
    EXPECT_EQ(node->WaitForExit(seconds(10)), 0);
    EXPECT_THAT(Entries(dir), ::testing::ElementsAre("chain", "kavod.log", "state"));
    EXPECT_FALSE(fs::exists("/tmp/kavo-data"));
  }
}

// True when `fd` has something to read (or was closed) within `timeout`.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// The bytes a client on `peerPort` has sent to the server's `port` that the
// server has not read yet (its socket's receive queue, from /proc/net).
std::optional<size_t> UnreadByServer(uint16_t port, uint16_t peerPort) {
  const std::string local = fmt::format(":{:04X} ", port);
  const std::string remote = fmt::format(":{:04X} ", peerPort);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(ReadFile(table).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      // "sl local rem st tx_queue:rx_queue ..."
      std::istringstream fields(line);
      std::string sl, from, to, state, queues;
      fields >> sl >> from >> to >> state >> queues;
      if ((from + " ").ends_with(local) && (to + " ").ends_with(remote)) {
        return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
    }
  }
  return std::nullopt;
}

// The API's memory budget is the one given: while one client holds a large
// body half sent, another large request waits under a 64 KiB budget, and is
// answered at once under the default.
TEST_F(CliE2ETest, MemoryBudgetBoundsTheApiListener) {
  struct Case {
    std::vector<std::string> args;
    bool waits;
  };
  for (const Case& c : {Case{{"--memory-budget", "64KiB"}, true}, Case{{}, false}}) {
    SCOPED_TRACE(c.waits ? "64KiB" : "default");
    const std::string dir = MakeTempDir();
    auto node = NodeProcess::Start(dir, std::nullopt, c.args);
    ASSERT_TRUE(node->WaitForPort(8080, seconds(20))) << node->Log();
    const int holder = Connect(8080);
    ASSERT_GE(holder, 0);
    ASSERT_TRUE(
        SendAll(holder, "POST /transaction HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" +
                            std::string(200 << 10, 'x')));
    // Bodies are charged as they arrive: only once the node has read more of
    // the held body than a 64 KiB budget allows is the budget really taken.
    ASSERT_TRUE([&] {
      for (int i = 0; i < 500; ++i) {
        const std::optional<size_t> unread = UnreadByServer(8080, LocalPort(holder));
        if (unread && *unread < (200u << 10) - (80u << 10)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }());
    const int waiter = Connect(8080);
    ASSERT_GE(waiter, 0);
    const std::string body(100 << 10, ' ');
    ASSERT_TRUE(SendAll(waiter,
                        "POST /transaction HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(Readable(waiter, std::chrono::milliseconds(c.waits ? 500 : 5000)), !c.waits);
    close(holder);
    EXPECT_TRUE(Readable(waiter, seconds(10)));
    char head[12] = {};
    EXPECT_EQ(recv(waiter, head, sizeof head, 0), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 400");
    close(waiter);
  }
}

}  // namespace
}  // namespace kavo::e2e
