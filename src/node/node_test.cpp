// Whole nodes run in-process on free ports, temporary directories and a fast
// tick: the start-up order, the fatal load failures, the round loop's effects
// on the files, and two nodes in one process that must not share a store.

#include "node/node.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "platform/base/log.h"
#include "platform/files/testing/scratch_dir.h"
#include "platform/testing/http_client.h"
#include "platform/testing/log_capture.h"
#include "staking/staking_store.h"
#include "state/state.h"
#include "transactions/mempool.h"
#include "transactions/transaction.h"

namespace kavo::node {
namespace {

// A file of the operating system's file system.
StoreFile OnDisk(const std::filesystem::path& path) {
  return StoreFile(path.string(), PosixFileSystem());
}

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

// The whole answer to one request, as sent (status line, headers and
// body); "" when none came.
std::string Exchange(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "") {
  auto answer = kavo::testing::Request(port, method, target, body);
  return answer ? answer->raw : "";
}

// The body after the header section.
std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

class NodeTest : public ::testing::Test {
 protected:
  NodeConfig Config() const { return ConfigIn(root_); }

  static NodeConfig ConfigIn(const fs::path& root) {
    NodeConfig config;
    config.listenAddress = "127.0.0.1";
    config.apiPort = 0;
    config.metricsPort = 0;
    config.dataDir = (root / "data").string();
    config.blockDir = (root / "blocks").string();
    config.tick = std::chrono::milliseconds(5);
    return config;
  }

  // Every line logged so far, as written.
  std::string Log() const {
    std::string all;
    for (const std::string& line : capture_.RawLines()) all += line;
    return all;
  }

  kavo::testing::LogCapture capture_;
  kavo::testing::ScratchDir scratch_{"kavo-node-test-"};
  const fs::path root_ = scratch_.Path();
};

// One request over loopback; the status and body of the answer (0 and ""
// when none came).
std::pair<int, std::string> Fetch(uint16_t port, const std::string& method,
                                  const std::string& target, const std::string& body = "") {
  auto answer = kavo::testing::Request(port, method, target, body);
  if (!answer) return {0, ""};
  return {answer->status, answer->body};
}

// An exposition as {series: value}, each series written as in the text.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST_F(NodeTest, SingleValidatorFinalisesAndWritesItsFiles) {
  fs::create_directories(root_ / "data");
  staking::StakingStore stakes(SystemClock(), OnDisk(root_ / "data" / "staking.db"));
  ASSERT_TRUE(stakes.StakeAndSave("node-A", 1000, 3600));
  // The round loop's balances start from the file: the reward adds to them.
  state::State prior(OnDisk(root_ / "data" / "state.gob"));
  prior.Mint("node-A", 42);
  prior.Mint("carol", 7);
  ASSERT_TRUE(prior.SaveToDisk());

  auto node = Node::Start(Config());
  ASSERT_TRUE(node) << node.error().text;
  EXPECT_NE((*node)->ApiPort(), 0);
  EXPECT_NE((*node)->MetricsPort(), 0);
  (*node)->WaitForRoundLoop();

  state::State written(OnDisk(root_ / "data" / "state.gob"));
  ASSERT_TRUE(written.LoadFromDisk());
  EXPECT_EQ(written.Balances(), (std::map<std::string, uint64_t>{{"carol", 7}, {"node-A", 47}}));
  EXPECT_TRUE(fs::exists(root_ / "blocks" / "block_1.gob"));
  std::string log = Log();
  EXPECT_LT(log.find("🚀 Servidor iniciado na porta 127.0.0.1:"),
            log.find("🚀 Iniciando loop de consenso"));
  EXPECT_NE(log.find("💾 Bloco persistido com sucesso! Height: 1\n"), std::string::npos) << log;
}

// The operator series of a running node, scraped over HTTP: each one moves
// with the work it counts (the finalised genesis block, stakes, proposals
// and the vote that closes one, transactions), and a save that fails is
// counted as a failure of its file.
TEST_F(NodeTest, OperatorSeriesFollowTheNodesWork) {
  fs::create_directories(root_ / "data");
  {
    staking::StakingStore stakes(SystemClock(), OnDisk(root_ / "data" / "staking.db"));
    ASSERT_TRUE(stakes.StakeAndSave("node-A", 1000, 3600));
  }
  auto node = Node::Start(Config());
  ASSERT_TRUE(node) << node.error().text;
  (*node)->WaitForRoundLoop();
  const uint16_t api = (*node)->ApiPort();
  const uint16_t metrics = (*node)->MetricsPort();
  ASSERT_NE(api, 0);
  ASSERT_NE(metrics, 0);

  struct Want {
    const char* series;
    double value;
  };
  auto expectSeries = [metrics](const char* step, std::initializer_list<Want> wants) {
    SCOPED_TRACE(step);
    auto [status, body] = Fetch(metrics, "GET", "/metrics");
    ASSERT_EQ(status, 200);
    const std::map<std::string, double> got = Samples(body);
    for (const Want& want : wants) {
      auto it = got.find(want.series);
      ASSERT_NE(it, got.end()) << want.series;
      EXPECT_EQ(it->second, want.value) << want.series;
    }
  };
  const char* kStakingSaves = R"(kavo_store_save_duration_seconds_count{file="staking.db"})";
  const char* kStakingFailures = R"(kavo_store_save_failures_total{file="staking.db"})";
  const char* kProposalSaves = R"(kavo_store_save_duration_seconds_count{file="proposals.db"})";
  const char* kOpen = R"(kavo_proposals{state="open"})";
  const char* kClosed = R"(kavo_proposals{state="closed"})";

  expectSeries(
      "after the genesis block",
      {{"kavo_consensus_height", 1},
       {"kavo_consensus_round", 0},
       {"kavo_consensus_validators", 1},
       {"kavo_consensus_validator_stake", 1000},
       {"kavo_stakes", 1},
       {"kavo_mempool_transactions", 0},
       {kOpen, 0},
       {kClosed, 0},
       {R"(kavo_store_save_duration_seconds_count{file="state.gob"})", 1},
       {R"(kavo_store_save_duration_seconds_count{file="block"})", 1},
       {R"(kavo_store_save_failures_total{file="state.gob"})", 0},
       {R"(kavo_store_save_failures_total{file="block"})", 0},
       {kStakingSaves, 0},
       {kProposalSaves, 0},
       // Each route of the route table has its series from the start.
       {R"(kavo_http_request_duration_seconds_count{route="/dao/proposals/{id}/vote"})", 0},
       {R"(kavo_http_request_duration_seconds_count{route="/accounts/{address}/txs"})", 0}});

  ASSERT_EQ(Fetch(api, "POST", "/stake", R"({"address":"carol","amount":10,"duration":60})").first,
            200);
  for (int i = 1; i <= 2; ++i) {
    const std::string tx = R"({"From":"a","To":"b","Value":)" + std::to_string(i) + "}";
    ASSERT_EQ(Fetch(api, "POST", "/transaction", tx).first, 200);
  }
  expectSeries("after a stake and two transactions", {{"kavo_stakes", 2},
                                                      {kStakingSaves, 1},
                                                      {kStakingFailures, 0},
                                                      {"kavo_mempool_transactions", 2}});

  ASSERT_EQ(Fetch(api, "POST", "/dao/proposals", R"({"title":"a","duration":3600})").first, 200);
  ASSERT_EQ(Fetch(api, "POST", "/dao/proposals", R"({"title":"b","duration":0})").first, 200);
  expectSeries("after two proposals", {{kOpen, 2}, {kClosed, 0}, {kProposalSaves, 2}});
  ASSERT_EQ(
      Fetch(api, "POST", "/dao/proposals/2/vote", R"({"address":"carol","approve":true})").first,
      200);
  expectSeries("after the vote that closes one", {{kOpen, 1}, {kClosed, 1}, {kProposalSaves, 3}});

  // A directory where the stakes file goes makes its save fail.
  fs::remove(root_ / "data" / "staking.db");
  fs::create_directories(root_ / "data" / "staking.db" / "x");
  ASSERT_EQ(Fetch(api, "POST", "/stake", R"({"address":"dave","amount":10,"duration":60})").first,
            500);
  expectSeries("after a failed save",
               {{"kavo_stakes", 2}, {kStakingSaves, 2}, {kStakingFailures, 1}});
}

// An empty file, a link to a device and a FIFO in place of either store's
// file: each ends the start with its own line, and none is opened (the
// FIFO would block the start, /dev/zero would exhaust memory).
TEST_F(NodeTest, UnreadableStakesOrProposalsAreFatal) {
  struct File {
    const char* name;
    const char* prefix;
  };
  enum class Kind { kEmpty, kDeviceLink, kFifo };
  for (File f : {File{"staking.db", "Erro ao carregar stakes: "},
                 File{"proposals.db", "Erro ao carregar propostas DAO: "}}) {
    for (Kind kind : {Kind::kEmpty, Kind::kDeviceLink, Kind::kFifo}) {
      fs::remove_all(root_ / "data");
      fs::create_directories(root_ / "data");
      const fs::path path = root_ / "data" / f.name;
      // Every cause names the file, a decoding error as much as an open.
      std::string cause = path.string() + ": EOF";
      switch (kind) {
        case Kind::kEmpty:
          std::ofstream(path) << "";
          break;
        case Kind::kDeviceLink:
          fs::create_symlink("/dev/zero", path);
          cause = "open " + path.string() + ": not a regular file";
          break;
        case Kind::kFifo:
          ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
          cause = "open " + path.string() + ": not a regular file";
          break;
      }
      auto node = Node::Start(Config());
      ASSERT_FALSE(node) << f.name << " " << static_cast<int>(kind);
      EXPECT_EQ(node.error().text, std::string(f.prefix) + cause);
    }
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

// Two nodes side by side in one process: what one is told or loaded is not
// seen by the other, so neither reaches a store of the other's.
TEST_F(NodeTest, TwoNodesInOneProcessKeepTheirOwnStores) {
  const fs::path rootA = root_ / "a";
  const fs::path rootB = root_ / "b";
  fs::create_directories(rootA / "data");
  state::State balances(OnDisk(rootA / "data" / "state.gob"));
  balances.Mint("alice", 7);
  ASSERT_TRUE(balances.SaveToDisk());

  auto a = Node::Start(ConfigIn(rootA));
  ASSERT_TRUE(a) << a.error().text;
  auto b = Node::Start(ConfigIn(rootB));
  ASSERT_TRUE(b) << b.error().text;
  const uint16_t portA = (*a)->ApiPort();
  const uint16_t portB = (*b)->ApiPort();
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);
  ASSERT_NE(portA, portB);

  EXPECT_EQ(Fetch(portA, "GET", "/accounts/alice").second,
            "{\"address\":\"alice\",\"balance\":7}\n");
  EXPECT_EQ(Fetch(portB, "GET", "/accounts/alice").second,
            "{\"address\":\"alice\",\"balance\":0}\n");

  ASSERT_EQ(
      Fetch(portA, "POST", "/stake", R"({"address":"carol","amount":10,"duration":60})").first,
      200);
  EXPECT_EQ(Fetch(portA, "GET", "/stake/carol").first, 200);
  EXPECT_EQ(Fetch(portB, "GET", "/stake/carol").first, 404);

  ASSERT_EQ(Fetch(portB, "POST", "/dao/proposals", R"({"title":"t","duration":60})").first, 200);
  EXPECT_EQ(Fetch(portA, "GET", "/dao/proposals").second, "{\"data\":null,\"success\":true}\n");
  EXPECT_EQ(Fetch(portB, "GET", "/dao/proposals/1").first, 200);

  const auto tx = R"({"From":"alice","To":"bob","Value":1})";
  auto sent = Fetch(portA, "POST", "/transaction", tx);
  ASSERT_EQ(sent.first, 200);
  const std::string hash = sent.second.substr(sent.second.find("\"hash\":\"") + 8, 64);
  EXPECT_EQ(Fetch(portA, "GET", "/transaction/" + hash).first, 200);
  EXPECT_EQ(Fetch(portB, "GET", "/transaction/" + hash).first, 404);

  // Each saved into its own directory only.
  EXPECT_TRUE(fs::exists(rootA / "data" / "staking.db"));
  EXPECT_FALSE(fs::exists(rootB / "data" / "staking.db"));
  EXPECT_TRUE(fs::exists(rootB / "data" / "proposals.db"));
  EXPECT_FALSE(fs::exists(rootA / "data" / "proposals.db"));
  (*a)->WaitForRoundLoop();
  (*b)->WaitForRoundLoop();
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
  const uint16_t api = (*node)->ApiPort();
  ASSERT_NE(api, 0);

  EXPECT_TRUE(Exchange(api, "POST", "/transaction", body(1)).starts_with("HTTP/1.1 200 "));
  EXPECT_TRUE(Exchange(api, "POST", "/transaction", body(2)).starts_with("HTTP/1.1 200 "));
  std::string refused = Exchange(api, "POST", "/transaction", body(3));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused;
  EXPECT_EQ(BodyOf(refused), "{\"error\":\"mempool cheio\",\"success\":false}\n");

  std::string found = Exchange(api, "GET", "/transaction/" + first.Hash());
  EXPECT_TRUE(found.starts_with("HTTP/1.1 200 ")) << found;
  std::string metrics = Exchange((*node)->MetricsPort(), "GET", "/metrics");
  EXPECT_NE(metrics.find("\nkavo_tx_total 2\n"), std::string::npos) << metrics;
}

// A replica whose etcd cannot be reached starts, says so, is not ready,
// refuses writes with 503 instead of applying them alone, and still reads;
// the single node beside it shows none of the cluster's answers or series.
TEST_F(NodeTest, AReplicaThatCannotReachEtcdIsNotReadyAndRefusesWrites) {
  NodeConfig config = Config();
  // Nothing listens on port 1: every try is refused at once.
  config.cluster = ClusterConfig{.urls = "http://127.0.0.1:1", .name = "kavo", .replicaId = "r1"};
  auto node = Node::Start(config);
  ASSERT_TRUE(node) << node.error().text;
  const uint16_t api = (*node)->ApiPort();
  ASSERT_NE(api, 0);

  std::string ready = Exchange(api, "GET", "/ready");
  EXPECT_TRUE(ready.starts_with("HTTP/1.1 503 ")) << ready;
  EXPECT_EQ(BodyOf(ready), "not ready");
  EXPECT_TRUE(Exchange(api, "GET", "/health").starts_with("HTTP/1.1 200 "));
  std::string write =
      Exchange(api, "POST", "/stake", R"({"address":"a","amount":150,"duration":0})");
  EXPECT_TRUE(write.starts_with("HTTP/1.1 503 ")) << write;
  EXPECT_NE(BodyOf(write).find("cluster indispon"), std::string::npos) << write;
  EXPECT_TRUE(Exchange(api, "GET", "/stake/a").starts_with("HTTP/1.1 404 "));
  EXPECT_NE(Log().find("Cluster etcd inalcan"), std::string::npos) << Log();
  const std::string metrics = Exchange((*node)->MetricsPort(), "GET", "/metrics");
  EXPECT_NE(metrics.find("\nkavo_cluster_connected 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nkavo_cluster_snapshot_index 0\n"), std::string::npos) << metrics;
  EXPECT_EQ(fs::exists(root_ / "data" / "staking.db"), false);

  auto single = Node::Start(ConfigIn(root_ / "single"));
  ASSERT_TRUE(single) << single.error().text;
  EXPECT_EQ(Exchange((*single)->ApiPort(), "GET", "/ready"),
            Exchange((*single)->ApiPort(), "GET", "/ready"));
  EXPECT_TRUE(Exchange((*single)->ApiPort(), "GET", "/ready").starts_with("HTTP/1.1 200 "));
  EXPECT_EQ(Exchange((*single)->MetricsPort(), "GET", "/metrics").find("kavo_cluster_"),
            std::string::npos);
}

}  // namespace
}  // namespace kavo::node
