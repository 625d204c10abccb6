// The kavod executable from the outside: start-up, probes, router answers,
// fatal load failures, the round loop of a single validator, metrics.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests here start the node without address options, so these are its default ports. They are
// fixed and shared by the tests, as is /tmp/kavo-data, so two of these nodes cannot run side by
// side and each must be gone before the next start.
constexpr uint16_t kApi = 8080;
constexpr uint16_t kMetrics = 9100;

class NodeE2ETest : public E2ETest {
 protected:
  // Returns once the API port answers, or after 20 seconds with a recorded failure. It uses EXPECT
  // because ASSERT needs a function returning void, so the caller carries on either way. The
  // metrics port is not waited for.
  std::unique_ptr<NodeProcess> StartNode(std::optional<std::string> validators = std::nullopt) {
    auto node = NodeProcess::Start(dir_, std::move(validators));
    EXPECT_TRUE(node->WaitForPort(kApi, seconds(20))) << node->Log();
    return node;
  }

  // Takes a stake for `address` through the API of a throw-away run, so the
  // next start finds it in data/staking.db and counts it as a validator.
  void StakeViaApi(const std::string& address, uint64_t amount) {
    auto node = StartNode();
    // The address goes into the JSON unescaped, so it must not hold quotes or backslashes. For
    // node-A and 1000 the body is {"address":"node-A","amount":1000,"duration":3600}.
    auto answer = Post(kApi, "/stake",
                       R"({"address":")" + address + R"(","amount":)" + std::to_string(amount) +
                           R"(,"duration":3600})");
    // A failed ASSERT leaves only this helper; the calling test goes on without the stake.
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    // Frees port 8080 for the next start. Callers rely on the stake being on disk by the time the
    // 200 arrives.
    node->Kill();
  }
};

TEST_F(NodeE2ETest, ProbesAnswerPlainText) {
  auto node = StartNode();
  struct Case {
    const char* path;
    const char* body;
  };
  for (Case c : {Case{"/health", "ok"}, Case{"/startup", "started"}, Case{"/ready", "ready"}}) {
    auto answer = Get(kApi, c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, 200) << c.path;
    EXPECT_EQ(answer->body, c.body) << c.path;
    EXPECT_EQ(answer->Header("content-type"), "text/plain; charset=utf-8") << c.path;
  }
}

TEST_F(NodeE2ETest, RouterRedirectsRefusesAndMisses) {
  auto node = StartNode();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;  // expected Location, or nullptr
    const char* body;
  };
  // Path cleaning comes before the method check: POST //health gets 301 where POST /health gets
  // 405. A trailing slash is not cleaned away, so /health/ is a 404, and a redirect keeps its
  // query. HEAD is not accepted in place of GET.
  const Case cases[] = {
      {"POST", "/health", 405, nullptr, ""},
      {"HEAD", "/health", 405, nullptr, ""},
      {"GET", "/health/", 404, nullptr, "404 page not found\n"},
      {"GET", "//health", 301, "/health", ""},
      {"GET", "/x/../health", 301, "/health", ""},
      {"GET", "/x/../health?a=1", 301, "/health?a=1", ""},
      {"POST", "//health", 301, "/health", ""},
      {"GET", "/transaction", 405, nullptr, ""},
      {"DELETE", "/dao/proposals", 405, nullptr, ""},
      {"POST", "/dao/proposals/7", 405, nullptr, ""},
      {"GET", "/nothing", 404, nullptr, "404 page not found\n"},
      {"GET", "/stake/a%2Fb", 404, nullptr, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto answer = Request(kApi, c.method, c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.location) {
      EXPECT_EQ(answer->Header("location"), c.location);
    }
    // No Allow header is expected, not even on a 405.
    EXPECT_EQ(answer->Header("allow"), "");
    EXPECT_EQ(answer->body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(answer->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer->Header("x-content-type-options"), "nosniff");
    }
  }
}

TEST_F(NodeE2ETest, FreshDirectoryStartsEmptyAndLogsItsStartLines) {
  auto node = StartNode();
  // The log is copied once, after this line appears, so the checks below rely on the other start
  // lines having been written before it.
  ASSERT_TRUE(node->WaitForLog("encerrando consenso nesta altura", seconds(10))) << node->Log();
  std::string log = node->Log();
  EXPECT_THAT(
      log,
      ContainsRegex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 📊 Endpoint de métricas disponível em /metrics\n)"));
  EXPECT_THAT(log, HasSubstr(" 🚀 Servidor iniciado na porta :8080\n"));
  EXPECT_THAT(log, HasSubstr(" 🚀 Iniciando loop de consenso para altura 1\n"));
  EXPECT_THAT(
      log,
      HasSubstr(" ⚠️ Este nó não é validador ativo — encerrando consenso nesta altura\n"));
  // The stores start empty.
  EXPECT_EQ(Get(kApi, "/dao/proposals")->body, "{\"data\":null,\"success\":true}\n");
  // An account that was never credited reads as balance 0.
  EXPECT_EQ(Get(kApi, "/accounts/node-A")->body, "{\"address\":\"node-A\",\"balance\":0}\n");
  // The node makes its own "data" directory, so the first stake reaches the disk.
  auto answer = Post(kApi, "/stake", R"({"address":"a","amount":5,"duration":1})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/staking.db"));
}

TEST_F(NodeE2ETest, CorruptStakeOrProposalFileIsFatal) {
  struct Case {
    const char* file;
    const char* line;
  };
  for (Case c : {Case{"staking.db", "Erro ao carregar stakes: "},
                 Case{"proposals.db", "Erro ao carregar propostas DAO: "}}) {
    SCOPED_TRACE(c.file);
    // A new directory for each case keeps the first case's bad staking.db from causing the second
    // case's exit.
    std::string dir = MakeTempDir();
    std::filesystem::create_directories(dir + "/data");
    WriteFile(dir + "/data/" + c.file, "this is not a record file");
    // StartNode would record a failure here, because the API port must never open.
    auto node = NodeProcess::Start(dir);
    auto status = node->WaitForExit(seconds(20));
    ASSERT_TRUE(status) << node->Log();
    EXPECT_EQ(*status, 1);
    // The part after the prefix must not be empty: the fatal line has to give a reason.
    EXPECT_THAT(node->Log(), ContainsRegex(std::string(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )") +
                                           c.line + R"([^\n]+\n)"));
    EXPECT_FALSE(PortOpen(kApi));
  }
  // An empty stake file is just as fatal: it reports the end of the input,
  // naming the file.
  std::string dir = MakeTempDir();
  std::filesystem::create_directories(dir + "/data");
  WriteFile(dir + "/data/staking.db", "");
  auto node = NodeProcess::Start(dir);
  // A timeout yields nullopt, which differs from 1 and so fails as well.
  ASSERT_EQ(node->WaitForExit(seconds(20)), 1);
  EXPECT_THAT(node->Log(), HasSubstr("Erro ao carregar stakes: data/staking.db: EOF\n"));
}

TEST_F(NodeE2ETest, CorruptStateFileIsIgnored) {
  // Unlike the stake and proposal files, an unreadable state file does not stop start-up.
  std::filesystem::create_directories(dir_ + "/data");
  WriteFile(dir_ + "/data/state.gob", "garbage");
  auto node = StartNode();
  EXPECT_EQ(Get(kApi, "/health")->body, "ok");
  EXPECT_TRUE(node->Running());
}

TEST_F(NodeE2ETest, SingleValidatorFinalisesTheGenesisBlock) {
  StakeViaApi("node-A", 1000);
  // The first entry is this node's own id. node-B is listed but has no stake, and node-A still
  // reaches the quorum alone.
  auto node = StartNode("node-A,node-B");
  ASSERT_TRUE(node->WaitForLog("💾 Bloco persistido com sucesso! Height: 1\n", seconds(30)))
      << node->Log();
  std::string log = node->Log();
  const char* in_order[] = {
      " 🚀 Iniciando loop de consenso para altura 1\n",
      " 📤 Fase de PROPOSTA - propondo bloco\n",
      " 🗳️ Fase de PREVOTE\n",
      " 🔐 Fase de PRECOMMIT\n",
      " 🎉 Quórum alcançado! Bloco finalizado: ",
      " 💸 Recompensa de 5 tokens para node-A\n",
      " 💾 Bloco persistido com sucesso! Height: 1\n",
  };
  // Each search starts where the previous line was found, so order counts: with PREVOTE at offset
  // 900, a PRECOMMIT at 700 is not accepted.
  size_t at = 0;
  for (const char* line : in_order) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    at = found;
  }
  EXPECT_THAT(log, ContainsRegex(R"(Bloco finalizado: [0-9a-f]{64}\n)"));
  EXPECT_THAT(log, HasSubstr("📩 Mensagem recebida: PROPOSAL de node-A para bloco "));
  // This mark opens the line logged on an orderly stop. The log also holds the staking run, which
  // ended through Kill.
  EXPECT_THAT(log, Not(HasSubstr("🛑")));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/state.gob"));
  // Blocks go to a fixed directory outside dir_, unlike the state file.
  EXPECT_TRUE(std::filesystem::exists("/tmp/kavo-data/block_1.gob"));
  // The API keeps the balances of start-up; the reward shows after a restart.
  EXPECT_EQ(Get(kApi, "/accounts/node-A")->body, "{\"address\":\"node-A\",\"balance\":0}\n");
  node->Kill();
  // This run may finalise a block of its own, but the API answers from the balances loaded at
  // start: 0 plus one reward of 5.
  auto again = StartNode("node-A");
  EXPECT_EQ(Get(kApi, "/accounts/node-A")->body, "{\"address\":\"node-A\",\"balance\":5}\n");
}

TEST_F(NodeE2ETest, ValidatorIdIsTheUntrimmedFirstEntry) {
  StakeViaApi("node-A", 1000);
  // The first value gives an id with a leading space, the second an empty id. Neither equals the
  // staked "node-A", so the node is no active validator.
  for (const char* validators : {" node-A", ",node-A"}) {
    SCOPED_TRACE(std::string("KAVO_VALIDATORS=") + validators);
    auto node = StartNode(validators);
    EXPECT_TRUE(node->WaitForLog("⚠️ Este nó não é validador ativo", seconds(10)))
        << node->Log();
    node->Kill();
    // Every start in one directory appends to the same log; if it stayed, the second pass would
    // find the line of the first.
    std::filesystem::remove(dir_ + "/kavod.log");
  }
}

TEST_F(NodeE2ETest, MetricsAreScrapedAndCount) {
  auto node = StartNode();
  // StartNode waited for the API port only.
  ASSERT_TRUE(node->WaitForPort(kMetrics, seconds(10)));
  auto before = Get(kMetrics, "/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_THAT(before->body, HasSubstr("# HELP kavo_tx_total Total de transações recebidas pelo nó\n"
                                      "# TYPE kavo_tx_total counter\nkavo_tx_total 0\n"));
  EXPECT_THAT(before->body, HasSubstr("kavo_finalized_blocks_total 0\n"));
  // The value may be in exponent form, such as 1.5e-05.
  EXPECT_THAT(before->body, ContainsRegex(R"(\nkavo_uptime_seconds [0-9.e+-]+\n)"));
  ASSERT_EQ(Post(kApi, "/transaction", R"({"From":"a","To":"b","Value":1})")->status, 200);
  auto after = Post(kMetrics, "/metrics", "");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  // The leading newline ties the match to the start of a sample line; the count went from 0 to 1
  // with the one transaction.
  EXPECT_THAT(after->body, HasSubstr("\nkavo_tx_total 1\n"));
  EXPECT_EQ(Get(kMetrics, "/metrics/")->status, 404);
  EXPECT_EQ(Get(kMetrics, "/debug/vars")->status, 200);
}

TEST_F(NodeE2ETest, TakenApiPortLeavesTheRestRunning) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kApi);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening matters: on Linux a port that is merely bound can be bound again when both sockets
  // set SO_REUSEADDR.
  ASSERT_EQ(listen(fd, 16), 0);
  // StartNode would prove nothing here, since its port check would reach this test's own socket.
  auto node = NodeProcess::Start(dir_);
  // This line appears even though the port is taken, so it is no proof that the API is being
  // served.
  EXPECT_TRUE(node->WaitForLog("🚀 Servidor iniciado na porta :8080", seconds(10)));
  EXPECT_TRUE(node->WaitForPort(kMetrics, seconds(10)));
  EXPECT_TRUE(node->WaitForLog("🚀 Iniciando loop de consenso para altura 1", seconds(10)));
  EXPECT_TRUE(node->Running());
  // The port stays held until the checks are done, so the node cannot get it in the meantime.
  close(fd);
}

}  // namespace
}  // namespace kavo::e2e
