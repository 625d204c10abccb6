// The graceful stop of the real kavod: SIGTERM or SIGINT lets the requests in
// progress finish, logs one line and exits 0; a second signal ends the
// process at once; a stop in the middle of a burst of writes loses nothing
// that was answered as done.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr uint16_t kApi = 8080;

class StopE2ETest : public E2ETest {
 protected:
  std::unique_ptr<NodeProcess> StartNode() {
    auto node = NodeProcess::Start(dir_);
    EXPECT_TRUE(node->WaitForPort(kApi, seconds(20))) << node->Log();
    return node;
  }
};

// A connection that has sent the head of a POST and part of its body: a
// request in progress that the stop must wait for.
int BeginRequest(std::string_view head_and_part) {
  int fd = Connect(kApi);
  if (fd < 0) return -1;
  (void)!write(fd, head_and_part.data(), head_and_part.size());
  return fd;
}

std::string ReadAll(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

TEST_F(StopE2ETest, EitherSignalStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    auto node = StartNode();
    node->Signal(sig);
    EXPECT_EQ(node->WaitForExit(seconds(10)), 0) << node->Log();
    EXPECT_THAT(node->Log(), HasSubstr(std::string("🛑 Nó encerrado (") +
                                       (sig == SIGINT ? "SIGINT" : "SIGTERM") + ")"));
    EXPECT_FALSE(PortOpen(kApi));
  }
}

// A request begun before the signal is answered after it: the rest of its
// body arrives during the stop, and the answer goes out before the exit.
TEST_F(StopE2ETest, RequestInProgressIsAnsweredBeforeTheExit) {
  auto node = StartNode();
  const std::string body = R"({"address":"late","amount":10,"duration":60})";
  int fd = BeginRequest("POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
  ASSERT_GE(fd, 0);
  // The head must be in before the signal for the request to count as begun.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  node->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(node->Running()) << "the stop did not wait for the request in progress";
  ASSERT_EQ(write(fd, body.data() + 5, body.size() - 5), static_cast<ssize_t>(body.size() - 5));
  const std::string answer = ReadAll(fd);
  close(fd);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr("Stake registrado com sucesso"));
  EXPECT_EQ(node->WaitForExit(seconds(10)), 0) << node->Log();

  node = StartNode();
  EXPECT_EQ(Get(kApi, "/stake/late")->status, 200);
}

// While the stop waits for a request in progress, a second signal ends the
// process at once instead of exiting cleanly.
TEST_F(StopE2ETest, SecondSignalEndsAtOnce) {
  auto node = StartNode();
  int fd = BeginRequest("POST /stake HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  node->Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(node->Running());
  node->Signal(SIGTERM);
  EXPECT_EQ(node->WaitForExit(seconds(3)), 128 + SIGTERM) << node->Log();
  EXPECT_THAT(node->Log(), Not(HasSubstr("🛑 Nó encerrado")));
  close(fd);
}

// Sixteen clients stake as fast as they can while the node is stopped: every
// stake answered 200 is there after a restart.
TEST_F(StopE2ETest, StopDuringABurstOfWritesLosesNothing) {
  auto node = StartNode();
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> acknowledged;
  std::vector<std::thread> clients;
  for (int c = 0; c < 16; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string address = "c" + std::to_string(c) + "-" + std::to_string(i);
        auto answer = Post(kApi, "/stake", R"({"address":")" + address + R"(","amount":1})");
        if (!answer) break;  // the node has closed
        if (answer->status == 200) {
          std::lock_guard lock(mu);
          acknowledged.push_back(address);
        }
      }
    });
  }
  while (true) {
    std::lock_guard lock(mu);
    if (acknowledged.size() >= 100) break;
  }
  node->Signal(SIGTERM);
  EXPECT_EQ(node->WaitForExit(seconds(10)), 0) << node->Log();
  stop = true;
  for (auto& t : clients) t.join();

  node = StartNode();
  ASSERT_FALSE(acknowledged.empty());
  for (const std::string& address : acknowledged) {
    auto got = Get(kApi, "/stake/" + address);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << address << " was answered 200 but is gone";
  }
}

}  // namespace
}  // namespace kavo::e2e
