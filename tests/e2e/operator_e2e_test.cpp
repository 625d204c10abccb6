// What an operator meets when running kavod, against the real binary: one
// node per directory, the start line that says where the files are and what
// was loaded, the exit on a listener that cannot open, and the log's levels
// and formats as systemd's journal and a log shipper read them.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr uint16_t kApi = 8080;

// Holds a TCP port on every IPv4 interface, as another server would.
class PortHolder {
 public:
  explicit PortHolder(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class OperatorE2ETest : public E2ETest {
 protected:
  // Stops `node` gracefully and expects it to exit 0.
  static void Stop(NodeProcess& node) {
    node.Signal(SIGTERM);
    EXPECT_EQ(node.WaitForExit(seconds(15)), 0) << node.Log();
  }
  static void PostOk(std::string_view target, std::string_view body) {
    auto answer = Post(kApi, target, body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
};

// A second kavod on the data directory or the block directory of a running
// one is refused before it reads or writes anything there (a temporary file
// the first node's clean-up would remove stays), naming the directory and
// the first node's pid; the first node runs on. Once it stops, the lock file
// it leaves behind keeps nobody out.
TEST_F(OperatorE2ETest, SecondNodeOnADirectoryInUseIsRefused) {
  auto first = NodeProcess::Start(dir_);
  ASSERT_TRUE(first->WaitForPort(kApi, seconds(20))) << first->Log();
  const std::string data = fs::canonical(dir_ + "/data").string();
  const std::string debris = data + "/.staking.db.tmp-1-1";
  WriteFile(debris, "left by a crash");

  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::string refused;  // the directory the line must name
  };
  const std::string other = MakeTempDir();
  const Case cases[] = {
      {"data", {"--data-dir", data, "--blocks-dir", other + "/blocks"}, data},
      {"blocks",
       {"--data-dir", other + "/data", "--blocks-dir", "/tmp/kavo-data"},
       "/tmp/kavo-data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = MakeTempDir();
    std::vector<std::string> args = {"--api-addr", "127.0.0.1:18080", "--metrics-addr",
                                     "127.0.0.1:19100"};
    args.insert(args.end(), c.dirs.begin(), c.dirs.end());
    auto second = NodeProcess::Start(work, std::nullopt, args);
    EXPECT_EQ(second->WaitForExit(seconds(20)), 1) << second->Log();
    EXPECT_THAT(second->Log(),
                ContainsRegex(R"(\d\d:\d\d:\d\d ❌ Diretório )" + c.refused +
                              " em uso pelo processo " + std::to_string(first->Pid()) +
                              R"( \(kavod.lock\): só um nó por diretório\n)"));
    EXPECT_THAT(second->Log(), Not(HasSubstr("🚀")));
    EXPECT_FALSE(PortOpen(18080));
  }
  EXPECT_EQ(ReadFile(debris), "left by a crash");
  EXPECT_EQ(Get(kApi, "/health")->status, 200);
  EXPECT_TRUE(first->Running());

  Stop(*first);
  ASSERT_TRUE(fs::exists(data + "/kavod.lock"));
  auto next = NodeProcess::Start(MakeTempDir(), std::nullopt, {"--data-dir", data});
  ASSERT_TRUE(next->WaitForPort(kApi, seconds(20))) << next->Log();
  EXPECT_FALSE(fs::exists(debris)) << "the node that holds the directory cleans it up";
  Stop(*next);
}

// One directory for both the data and the blocks is locked once, not
// refused by the node's own lock.
TEST_F(OperatorE2ETest, OneDirectoryForDataAndBlocksStarts) {
  auto node =
      NodeProcess::Start(dir_, std::nullopt, {"--data-dir", "files", "--blocks-dir", "files"});
  ASSERT_TRUE(node->WaitForPort(kApi, seconds(20))) << node->Log();
  Stop(*node);
}

// The start line names both directories absolute, also a relative one that
// did not exist (the node makes it), and counts what was loaded; without a
// validator stake for this node a hint names kavoctl init.
TEST_F(OperatorE2ETest, StartLineSaysWhereTheFilesAreAndWhatWasLoaded) {
  const std::string root = fs::canonical(dir_).string();
  auto fresh = NodeProcess::Start(dir_, std::nullopt, {"--data-dir", "new/data"});
  ASSERT_TRUE(fresh->WaitForPort(kApi, seconds(20))) << fresh->Log();
  EXPECT_THAT(fresh->Log(), HasSubstr(" 📂 Dados em " + root +
                                      "/new/data: 0 saldos, 0 stakes, 0 propostas; blocos em "
                                      "/tmp/kavo-data: 0 blocos\n"));
  EXPECT_THAT(
      fresh->Log(),
      HasSubstr(" ℹ️ Nenhum stake de validador para node-A: o nó não finaliza blocos. Com "
                "o nó parado, crie-o com kavoctl init --data-dir new/data --validator "
                "node-A=1000\n"));
  // A stake and a proposal, then a start that finalises block 1 and mints
  // node-A's reward (its first balance).
  PostOk("/stake", R"({"address":"node-A","amount":1000,"duration":3600})");
  PostOk("/dao/proposals",
         R"({"title":"t","content":"c","creator":"node-A","type":"X","duration":3600})");
  Stop(*fresh);
  // The log of every start in one directory goes to one file.
  size_t before = fresh->Log().size();
  auto validator = NodeProcess::Start(dir_, std::nullopt, {"--data-dir", "new/data"});
  ASSERT_TRUE(validator->WaitForLog("💾 Bloco persistido com sucesso! Height: 1\n", seconds(30)))
      << validator->Log();
  EXPECT_THAT(validator->Log().substr(before),
              HasSubstr(": 0 saldos, 1 stakes, 1 propostas; blocos em "
                        "/tmp/kavo-data: 0 blocos\n"));
  EXPECT_THAT(validator->Log().substr(before), Not(HasSubstr("Nenhum stake de validador")));
  Stop(*validator);
  before = validator->Log().size();
  auto again = NodeProcess::Start(dir_, std::nullopt, {"--data-dir", "new/data"});
  ASSERT_TRUE(again->WaitForPort(kApi, seconds(20))) << again->Log();
  EXPECT_THAT(again->Log().substr(before), HasSubstr(": 1 saldos, 1 stakes, 1 propostas; blocos em "
                                                     "/tmp/kavo-data: 1 blocos\n"));
  Stop(*again);
}

// With the option (or its variable) a listener that cannot open ends the
// node with status 1 after the line that says which; without it the node
// runs on, as it always has.
TEST_F(OperatorE2ETest, ExitOnListenFailureEndsTheNode) {
  struct Case {
    std::string name;
    uint16_t taken;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"API",
       18080,
       {"--api-addr", "127.0.0.1:18080", "--exit-on-listen-failure"},
       {},
       "127.0.0.1:18080"},
      {"metrics by variable", 9100, {}, {"KAVO_EXIT_ON_LISTEN_FAILURE=1"}, ":9100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortHolder holder(c.taken);
    ASSERT_TRUE(holder.Ok());
    auto node = NodeProcess::Start(MakeTempDir(), std::nullopt, c.args, c.env);
    EXPECT_EQ(node->WaitForExit(seconds(20)), 1) << node->Log();
    const std::string log = node->Log();
    EXPECT_THAT(log,
                HasSubstr(" ❌ Erro ao abrir a porta " + c.address + ": address already in use\n"));
    EXPECT_THAT(log, HasSubstr(" ❌ Encerrando: a porta " + c.address +
                               " não pôde ser aberta (--exit-on-listen-failure)\n"));
  }
  PortHolder holder(9100);
  ASSERT_TRUE(holder.Ok());
  auto node = NodeProcess::Start(dir_, std::nullopt, {}, {"KAVO_EXIT_ON_LISTEN_FAILURE=0"});
  ASSERT_TRUE(node->WaitForPort(kApi, seconds(20))) << node->Log();
  EXPECT_THAT(node->Log(), Not(HasSubstr("Encerrando")));
  Stop(*node);
}

// Under systemd every line starts with its syslog level, so that
// `journalctl -p err` shows the fatal load error; the variable counts only
// when it names the file standard error is, so a log redirected elsewhere
// stays plain text.
TEST_F(OperatorE2ETest, JournalLinesCarryTheirSyslogLevel) {
  fs::create_directories(dir_ + "/data");
  WriteFile(dir_ + "/data/proposals.db", "");
  // The harness appends kavod's standard error to this file.
  WriteFile(dir_ + "/kavod.log", "");
  struct stat log {};
  ASSERT_EQ(stat((dir_ + "/kavod.log").c_str(), &log), 0);
  const std::string stream = std::to_string(log.st_dev) + ":" + std::to_string(log.st_ino);

  auto node = NodeProcess::Start(dir_, std::nullopt, {}, {"JOURNAL_STREAM=" + stream});
  ASSERT_EQ(node->WaitForExit(seconds(20)), 1) << node->Log();
  const std::vector<std::string> lines = Lines(node->Log());
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(<[346]>\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)")))
        << line;
  }
  EXPECT_THAT(lines.back(), ContainsRegex(R"(^<3>[0-9/: ]{20}Erro ao carregar propostas DAO: )"
                                          R"(data/proposals.db: EOF$)"));
  EXPECT_THAT(node->Log(), ContainsRegex(R"((^|\n)<6>[0-9/: ]{20}📊 Endpoint de métricas)"));

  fs::remove(dir_ + "/data/proposals.db");
  const std::string other = MakeTempDir();
  auto plain = NodeProcess::Start(other, std::nullopt, {}, {"JOURNAL_STREAM=" + stream});
  ASSERT_TRUE(plain->WaitForLog("encerrando consenso nesta altura", seconds(20))) << plain->Log();
  for (const std::string& line : Lines(plain->Log())) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)"))) << line;
  }
  EXPECT_THAT(plain->Log(),
              HasSubstr(" ⚠️ Este nó não é validador ativo — encerrando consenso "
                        "nesta altura\n"));
  Stop(*plain);
}

// --log-format json: one object a line with the time, the level and the
// message as the text form has it.
TEST_F(OperatorE2ETest, JsonLogIsOneObjectALine) {
  PortHolder holder(9100);
  ASSERT_TRUE(holder.Ok());
  auto node = NodeProcess::Start(dir_, std::nullopt, {"--log-format", "json"});
  ASSERT_TRUE(node->WaitForLog("encerrando consenso nesta altura", seconds(20))) << node->Log();
  const std::string log = node->Log();
  const std::regex object(
      R"re(\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","level":"(info|warning|error)",)re"
      R"re("message":"[^"]*"\})re");
  for (const std::string& line : Lines(log)) {
    EXPECT_TRUE(std::regex_match(line, object)) << line;
  }
  const char* expected[] = {
      R"j("level":"error","message":"❌ Erro ao abrir a porta :9100: address already in use"})j",
      R"j("level":"info","message":"🚀 Servidor iniciado na porta :8080"})j",
      R"j("level":"warning","message":"⚠️ Este nó não é validador ativo — encerrando consenso )j"
      R"j(nesta altura"})j",
  };
  for (const char* entry : expected) EXPECT_THAT(log, HasSubstr(std::string(entry) + "\n"));
  Stop(*node);
  EXPECT_THAT(node->Log(), HasSubstr(R"j("level":"info","message":"🛑 Nó encerrado (SIGTERM)"})j"
                                     "\n"));
}

}  // namespace
}  // namespace kavo::e2e
