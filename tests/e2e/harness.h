#ifndef KAVO_TESTS_E2E_HARNESS_H_
#define KAVO_TESTS_E2E_HARNESS_H_

// Runs the real kavod as a child process and talks to it over loopback.
// The test binary moves itself into fresh network and mount namespaces before
// any test runs (see harness.cpp), so every test process has its own loopback,
// its own ports 8080 and 9100 and its own /tmp: kavod's fixed ports and its
// block directory never clash with a node already running on the machine or
// with the other e2e test processes that ctest runs in parallel.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <regex>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/http_client.h"

namespace kavo::e2e {

// Empty when the namespaces were made; otherwise why not (tests then skip).
const std::string& NamespaceError();

// The kavod executable, opened before the private /tmp could hide it, for a
// test that starts it its own way (fexecve).
int KavodFd();

// A fresh directory under the private /tmp.
std::string MakeTempDir();
void WriteFile(const std::string& path, std::string_view contents);
std::optional<std::string> ReadFile(const std::string& path);

class NodeProcess {
 public:
  // Starts kavod in `work_dir` (its "data" directory lives there) with
  // KAVO_VALIDATORS set to `validators` (unset when nullopt), the command-line
  // `args` and the extra environment entries `env` ("NAME=value", replacing
  // an inherited one of that name). Standard error goes to work_dir/kavod.log.
  static std::unique_ptr<NodeProcess> Start(const std::string& work_dir,
                                            std::optional<std::string> validators = std::nullopt,
                                            const std::vector<std::string>& args = {},
                                            const std::vector<std::string>& env = {});
  ~NodeProcess();  // kills the process if it still runs

  // Everything kavod has logged so far.
  std::string Log() const;
  // Waits until the log holds `needle`; false after `timeout`.
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const;
  // Waits until `port` accepts connections.
  bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) const;
  // Waits for the process to end; its exit status, or nullopt after `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  void Kill();
  // Sends `sig` (e.g. SIGTERM) and returns at once.
  void Signal(int sig);
  pid_t Pid() const { return pid_; }

 private:
  NodeProcess(pid_t pid, std::string log_path) : pid_(pid), log_path_(std::move(log_path)) {}
  pid_t pid_;
  std::string log_path_;
  std::optional<int> status_;
};

// The tests' one HTTP client (platform/testing/http_client.h).
using kavo::testing::Connect;
using kavo::testing::Get;
using kavo::testing::HttpAnswer;
using kavo::testing::Post;
using kavo::testing::Request;
using kavo::testing::SendRaw;

// Matches a text in which the ECMAScript regular expression finds a match
// (gtest's own regular expressions lack classes such as \d on this platform).
MATCHER_P(ContainsRegex, pattern, std::string("contains a match for ") + pattern) {
  return std::regex_search(std::string(arg), std::regex(pattern));
}

// Base of every e2e test: skips where the namespaces could not be made, and
// gives each test a fresh working directory for kavod.
class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NamespaceError().empty()) {
      GTEST_SKIP() << "needs private network and mount namespaces (run as root): "
                   << NamespaceError();
    }
    dir_ = MakeTempDir();
  }
  std::string dir_;
};

// What /proc shows of a running process. Sizes in bytes; nullopt once the
// process is gone.
struct ProcessMemory {
  size_t resident = 0;  // VmRSS
  size_t peak = 0;      // VmHWM: the most resident since start or the last ResetPeak
};
std::optional<ProcessMemory> ReadMemory(pid_t pid);
// Makes VmHWM start again from the resident size now, so that a peak
// measured afterwards belongs to what came after. False where the kernel
// does not allow it.
bool ResetPeak(pid_t pid);
// Open descriptors of the process (with `sockets_only`, those that are
// sockets), or -1 once it is gone.
int DescriptorCount(pid_t pid, bool sockets_only = false);

// True when something accepts connections on 127.0.0.1:port.
bool PortOpen(uint16_t port);

}  // namespace kavo::e2e

#endif  // KAVO_TESTS_E2E_HARNESS_H_
