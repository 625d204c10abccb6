// Whole nodes run in-process on free ports, temporary directories and a fast
// tick: the start-up order, the fatal load failures and the round loop's
// effects on the files.

#include "node/node.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log.h"
#include "platform/testing/scratch_dir.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "transactions/mempool.h"
#include "transactions/transaction.h"

namespace kavo::node {
namespace {

namespace fs = std::filesystem;

TEST(NodeIdTest, FirstUntrimmedEntryOrNodeA) {
  struct Case {
    std::optional<std::string> env;
    std::string id;
  };
  const Case cases[] = {
      {std::nullopt, "node-A"}, {"", "node-A"},  {"node-B", "node-B"}, {"a,b", "a"},
      {" node-A", " node-A"},   {",node-A", ""}, {"x,", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(NodeIdFrom(c.env), c.id) << c.env.value_or("<unset>");
}

// One request over a fresh connection to 127.0.0.1:port; the whole answer as
// sent (status line, headers and body), or "" when the connection failed.
std::string Exchange(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    request += "Connection: close\r\nContent-Length: " + std::to_string(body.size());
    request += "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
    }
  }
  ::close(fd);
  return answer;
}

// The body after the header section.
std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_ += line;
    });
  }
  void TearDown() override { log::SetSink(nullptr); }

  NodeConfig Config() const {
    NodeConfig config;
    config.listenAddress = "127.0.0.1";
    config.apiPort = 0;
    config.metricsPort = 0;
    config.dataDir = (root_ / "data").string();
    config.blockDir = (root_ / "blocks").string();
    config.tick = std::chrono::milliseconds(5);
    return config;
  }

  std::string Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  kavo::testing::ScratchDir scratch_{"kavo-node-test-"};
  const fs::path root_ = scratch_.path();
  std::mutex mu_;
  std::string log_;
};

TEST_F(NodeTest, SingleValidatorFinalisesAndWritesItsFiles) {
  fs::create_directories(root_ / "data");
  staking::StakingStore stakes;
  ASSERT_TRUE(stakes.Stake("node-A", 1000, 3600));
  ASSERT_TRUE(stakes.SaveToDisk((root_ / "data" / "staking.db").string()));

  auto node = Node::Start(Config());
  ASSERT_TRUE(node) << node.error().text;
  EXPECT_NE((*node)->apiPort(), 0);
  EXPECT_NE((*node)->metricsPort(), 0);
  (*node)->WaitForRoundLoop();

  state::State written;
  ASSERT_TRUE(written.LoadFromDisk((root_ / "data" / "state.gob").string()));
  EXPECT_EQ(written.GetBalance("node-A"), 5u);
  EXPECT_TRUE(fs::exists(root_ / "blocks" / "block_1.gob"));
  std::string log = Log();
  EXPECT_LT(log.find("🚀 Servidor iniciado na porta :"), log.find("🚀 Iniciando loop de consenso"));
  EXPECT_NE(log.find("💾 Bloco persistido com sucesso! Height: 1\n"), std::string::npos) << log;
}

TEST_F(NodeTest, UnreadableStakesOrProposalsAreFatal) {
  struct Case {
    const char* file;
    const char* prefix;
  };
  for (Case c : {Case{"staking.db", "Erro ao carregar stakes: "},
                 Case{"proposals.db", "Erro ao carregar propostas DAO: "}}) {
    fs::remove_all(root_ / "data");
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data" / c.file) << "";
    auto node = Node::Start(Config());
    ASSERT_FALSE(node) << c.file;
    EXPECT_EQ(node.error().text, std::string(c.prefix) + "EOF");
  }
}

TEST_F(NodeTest, FreshDirectoryGetsItsDataDirectoryAndRunsWithoutValidators) {
  auto node = Node::Start(Config());
  ASSERT_TRUE(node) << node.error().text;
  (*node)->WaitForRoundLoop();
  EXPECT_TRUE(fs::is_directory(root_ / "data"));
  EXPECT_TRUE(fs::is_directory(root_ / "blocks"));
  EXPECT_NE(
      Log().find("⚠️ Este nó não é validador ativo — encerrando consenso nesta altura\n"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "data" / "state.gob"));
}

// The bound set in the node's config reaches the mempool behind the API: the
// submission that would pass it is answered 503, the pooled ones stay
// findable, and the transaction counter counts only those accepted.
TEST_F(NodeTest, FullMempoolRefusesWithServiceUnavailable) {
  auto body = [](int value) {
    return R"({"From":"a","To":"b","Value":)" + std::to_string(value) + "}";
  };
  transactions::Transaction first{"", "a", "b", 1, 0, 0, ""};
  NodeConfig config = Config();
  config.mempoolMaxBytes = 2 * transactions::Mempool::Cost(first);
  auto node = Node::Start(config);
  ASSERT_TRUE(node) << node.error().text;
  const uint16_t api = (*node)->apiPort();
  ASSERT_NE(api, 0);

  EXPECT_TRUE(Exchange(api, "POST", "/transaction", body(1)).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(Exchange(api, "POST", "/transaction", body(2)).starts_with("HTTP/1.1 200 "));
  std::string refused = Exchange(api, "POST", "/transaction", body(3));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_EQ(BodyOf(refused), "{\"error\":\"mempool cheio\",\"success\":false}\n");

  std::string found = Exchange(api, "GET", "/transaction/" + first.Hash());
  EXPECT_TRUE(found.starts_with("HTTP/1.1 200 ")) << found;
  std::string metrics = Exchange((*node)->metricsPort(), "GET", "/metrics");
  EXPECT_NE(metrics.find("\nkavo_tx_total 2\n"), std::string::npos) << metrics;
}

}  // namespace
}  // namespace kavo::node
