// kavoctl against the real kavod: files it writes are what the node loads
// (balances served, stakes that make a validator, proposals listed and
// numbered on, a block found by hash), its dumps of the files the node wrote
// are the API's own JSON, its check predicts the node's refusal, each API
// command works on a live node and fails with status 3 on a closed port, and
// `init` seeds a directory another user owns so that the node started on it
// finalises its first block.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "transactions/transaction.h"

namespace kavo::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr uint16_t kApi = 8080;

// kavoctl, opened while static objects are built, before main moves the
// process under a private /tmp that would hide a build tree living there.
const int kKavoctlFd = open(KAVOCTL_PATH, O_RDONLY | O_CLOEXEC);
const int kKavodFd = open(KAVOD_PATH, O_RDONLY | O_CLOEXEC);

// kavod run as another user, as the packaged service runs as "kavo", in
// `dir` with `args`; its standard error in dir/kavod.log. Killed when
// dropped.
class NodeAsUser {
 public:
  NodeAsUser(const std::string& dir, uid_t uid, gid_t gid, std::vector<std::string> args)
      : log_(dir + "/kavod.log") {
    args.insert(args.begin(), "kavod");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (log < 0 || dup2(log, STDERR_FILENO) < 0 || chdir(dir.c_str()) != 0 ||
          setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
        _exit(127);
      unsetenv("KAVO_VALIDATORS");
      fexecve(kKavodFd, argv.data(), environ);
      _exit(127);
    }
  }
  ~NodeAsUser() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Log() const { return ReadFile(log_).value_or(""); }
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(needle) != std::string::npos) return true;
      usleep(50'000);
    }
    return false;
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

struct Ctl {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs kavoctl in `dir` with `args`, `input` on its standard input.
Ctl Kavoctl(const std::string& dir, const std::vector<std::string>& args,
            const std::string& input = "") {
  const std::string in = dir + "/ctl.in", out = dir + "/ctl.out", err = dir + "/ctl.err";
  WriteFile(in, input);
  pid_t pid = fork();
  if (pid == 0) {
    int fin = open(in.c_str(), O_RDONLY);
    int fout = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int ferr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fin < 0 || fout < 0 || ferr < 0 || dup2(fin, 0) < 0 || dup2(fout, 1) < 0 ||
        dup2(ferr, 2) < 0 || chdir(dir.c_str()) != 0)
      _exit(127);
    unsetenv("KAVOCTL_NODE");
    std::vector<char*> argv{const_cast<char*>("kavoctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    fexecve(kKavoctlFd, argv.data(), environ);
    _exit(127);
  }
  Ctl r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    r.status = WEXITSTATUS(status);
  r.out = ReadFile(out).value_or("");
  r.err = ReadFile(err).value_or("");
  return r;
}

std::string Ok(std::string_view data) {
  return "{\"data\":" + std::string(data) + ",\"success\":true}\n";
}

// The "data" of a success envelope, as the node wrote it.
std::string Data(const std::string& body) {
  const std::string head = "{\"data\":", tail = ",\"success\":true}\n";
  if (!body.starts_with(head) || !body.ends_with(tail)) return "<not a success: " + body + ">";
  return body.substr(head.size(), body.size() - head.size() - tail.size());
}

class KavoctlE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    ASSERT_GE(kKavoctlFd, 0) << "cannot open " KAVOCTL_PATH;
  }

  Ctl Run(const std::vector<std::string>& args, const std::string& input = "") {
    return Kavoctl(dir_, args, input);
  }
  // Runs a command that must succeed and returns its output.
  std::string Must(const std::vector<std::string>& args, const std::string& input = "") {
    Ctl r = Run(args, input);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 0) << shown << "\n" << r.err;
    return r.out;
  }

  void StartNode(std::optional<std::string> validators = std::nullopt) {
    node_.reset();
    node_ = NodeProcess::Start(dir_, std::move(validators));
    ASSERT_TRUE(node_->WaitForPort(kApi, seconds(20))) << node_->Log();
  }

  std::string Body(std::string_view target) {
    auto answer = Get(kApi, target);
    return answer ? answer->body : "<no answer>";
  }

  std::unique_ptr<NodeProcess> node_;
};

TEST_F(KavoctlE2ETest, WrittenBalancesAreServed) {
  Must({"data", "write", "balances", "data/state.gob"}, R"({"alice":250,"bob":7})");
  StartNode();
  EXPECT_EQ(Body("/accounts/alice"), "{\"address\":\"alice\",\"balance\":250}\n");
  EXPECT_EQ(Must({"account", "bob"}), "address  bob\nbalance  7\n");
  EXPECT_EQ(Must({"--json", "account", "alice"}), Body("/accounts/alice"));
}

TEST_F(KavoctlE2ETest, WrittenStakesMakeAValidatorThatFinalisesGenesis) {
  const std::string now = std::to_string(std::time(nullptr));
  Must({"data", "write", "stakes", "data/staking.db"},
       R"({"node-A":{"Amount":1000,"StartTime":)" + now + R"(,"Duration":3600,"Locked":true}})");
  Must({"data", "write", "balances", "data/state.gob"}, R"({"node-A":250})");
  StartNode();
  ASSERT_TRUE(node_->WaitForLog("💾 Bloco persistido com sucesso! Height: 1", seconds(30)))
      << node_->Log();

  const std::string block = Must({"data", "dump", "/tmp/kavo-data/block_1.gob"});
  EXPECT_THAT(block, StartsWith(R"({"Index":1,"PrevHash":"genesis","Txns":[],"Timestamp":)"));
  EXPECT_THAT(node_->Log(), HasSubstr("🎉 Quórum alcançado! Bloco finalizado: "));
  const std::string hash = block.substr(block.find("\"Hash\":\"") + 8, 64);
  EXPECT_THAT(node_->Log(), HasSubstr("Bloco finalizado: " + hash));

  // Every file the node holds or wrote dumps to the API's own JSON.
  EXPECT_EQ(Must({"data", "dump", "data/staking.db"}),
            "{\"node-A\":" + Data(Body("/stake/node-A")) + "}\n");
  EXPECT_EQ(Must({"data", "dump", "data/state.gob"}), "{\"node-A\":255}\n");
  EXPECT_EQ(Must({"data", "check", "data"}).substr(0, 15), "data/staking.db");

  const std::string status = Must({"status"});
  EXPECT_THAT(status, HasSubstr("health            ok\n"));
  EXPECT_THAT(status, HasSubstr("ready             ready\n"));
  EXPECT_THAT(status, ContainsRegex("uptime            [0-9]+s\n"));
  EXPECT_THAT(status, ContainsRegex("finalised blocks  [0-9]+\n"));

  // The API shows the rewarded balance only after the next start.
  node_->Kill();
  StartNode();
  EXPECT_EQ(Body("/accounts/node-A"), "{\"address\":\"node-A\",\"balance\":255}\n");
}

// Root seeds a directory that belongs to the service's user: everything
// kavoctl creates there must be that user's, or the node running as it
// cannot replace its own files.
TEST_F(KavoctlE2ETest, InitSeedsAnotherUsersDirectoryAndTheNodeFinalisesOnIt) {
  constexpr uid_t kUid = 4242;
  constexpr gid_t kGid = 4343;
  ASSERT_EQ(chown(dir_.c_str(), kUid, kGid), 0);
  const std::string init = Must({"init", "--validator", "node-A=1000", "--balance", "alice=250",
                                 "--balance", "bob=7", "--lock", "30d"});
  EXPECT_THAT(init, HasSubstr("wrote data/state.gob: 2 balance(s)\n"));
  EXPECT_THAT(init, HasSubstr("wrote data/staking.db: 1 validator(s), locked for 30d"));
  Must({"data", "write", "proposals", "data/new/proposals.db"}, R"({"proposals":{},"nextID":1})");
  for (const std::string path :
       {"data", "data/state.gob", "data/staking.db", "data/new", "data/new/proposals.db"}) {
    struct stat st {};
    ASSERT_EQ(stat((dir_ + "/" + path).c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kUid) << path;
    EXPECT_EQ(st.st_gid, kGid) << path;
  }
  const std::string stakes = Must({"data", "dump", "data/staking.db"});
  EXPECT_THAT(stakes, ContainsRegex(R"(^\{"node-A":\{"Amount":1000,"StartTime":[0-9]+,)"
                                    R"("Duration":2592000,"Locked":true\}\}\n$)"));

  // A second init changes nothing, unless forced.
  const std::string before = *ReadFile(dir_ + "/data/state.gob");
  Ctl again = Run({"init", "--validator", "node-A=5000"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "kavoctl: data/state.gob exists; --force replaces it\n");
  EXPECT_EQ(*ReadFile(dir_ + "/data/state.gob"), before);
  EXPECT_EQ(Must({"data", "dump", "data/staking.db"}), stakes);

  // The node, as that user, finalises its first block and saves its
  // balances over the file root seeded.
  {
    NodeAsUser node(dir_, kUid, kGid, {"--data-dir", "data", "--blocks-dir", "blocks"});
    ASSERT_TRUE(node.WaitForLog("💾 Bloco persistido com sucesso! Height: 1", seconds(30)))
        << node.Log();
    EXPECT_EQ(Body("/accounts/alice"), "{\"address\":\"alice\",\"balance\":250}\n");
    EXPECT_THAT(Body("/stake/node-A"), HasSubstr("\"Amount\":1000,"));
    const auto end = std::chrono::steady_clock::now() + seconds(10);
    while (Must({"data", "dump", "data/state.gob"}) == "{\"alice\":250,\"bob\":7}\n" &&
           std::chrono::steady_clock::now() < end) {
      usleep(100'000);
    }
    EXPECT_EQ(Must({"data", "dump", "data/state.gob"}), "{\"alice\":250,\"bob\":7,\"node-A\":5}\n");
    EXPECT_THAT(node.Log(), Not(HasSubstr("❌")));
  }

  Must({"init", "--force", "--validator", "node-B=300"});
  EXPECT_EQ(Must({"data", "dump", "data/state.gob"}), "{}\n");
  EXPECT_THAT(Must({"data", "dump", "data/staking.db"}),
              StartsWith("{\"node-B\":{\"Amount\":300,"));
}

TEST_F(KavoctlE2ETest, WrittenProposalsAreListedAndNumberingContinues) {
  const std::string stored =
      R"({"ID":3,"Title":"Olá \"mundo\"","Content":"{\"target\":\"minStake\",\"value\":500}",)"
      R"("Type":"PARAM_CHANGE","Creator":"alice","CreatedAt":1797815393,"Duration":60,)"
      R"("Votes":{"alice":true},"Closed":false,"Approved":false})";
  Must({"data", "write", "proposals", "data/proposals.db"},
       R"({"proposals":{"3":)" + stored + R"(},"nextID":7})");
  StartNode();
  EXPECT_EQ(Body("/dao/proposals"), Ok("[" + stored + "]"));
  EXPECT_EQ(Must({"--json", "proposal", "show", "3"}), Ok(stored));
  EXPECT_THAT(Must({"proposal", "list"}),
              ContainsRegex("3 +PARAM_CHANGE +open +1 .*Olá \"mundo\""));

  const std::string created = Must({"proposal", "create", "--title", "next", "--content", "c",
                                    "--type", "TEXT", "--duration", "1h", "--creator", "bob"});
  EXPECT_THAT(created, HasSubstr("ID        7\n"));
  EXPECT_THAT(created, HasSubstr("Duration  1h\n"));
  const std::string voted = Must({"proposal", "vote", "7", "--address", "carol", "--no"});
  EXPECT_THAT(voted, HasSubstr("Votes     carol no\n"));
  EXPECT_THAT(voted, HasSubstr("Status    open\n"));

  // The file the node saved dumps to what the API shows, numbering included.
  EXPECT_EQ(Must({"data", "dump", "data/proposals.db"}),
            R"({"proposals":{"3":)" + stored + R"(,"7":)" + Data(Body("/dao/proposals/7")) +
                R"(},"nextID":8})" + "\n");
}

TEST_F(KavoctlE2ETest, WrittenBlockIsFoundByHash) {
  transactions::Transaction tx;
  tx.Type = "TRANSFER";
  tx.From = "alice";
  tx.To = "bob";
  tx.Value = 12.5;
  tx.Nonce = 4;
  const std::string txJson =
      R"({"Type":"TRANSFER","From":"alice","To":"bob","Value":12.5,"Nonce":4,"Gas":0,"Signature":""})";
  Must({"data", "write", "block", "/tmp/kavo-data/block_5.gob"},
       R"({"Index":5,"PrevHash":"x","Txns":[)" + txJson +
           R"(],"Timestamp":1797815393,"Nonce":0,"Hash":"h"})");
  StartNode();
  EXPECT_EQ(Body("/transaction/" + tx.Hash()), Ok(txJson));
  EXPECT_EQ(Must({"--json", "tx", "get", tx.Hash()}), Ok(txJson));
  EXPECT_THAT(Must({"tx", "get", tx.Hash()}), HasSubstr("Value      12.5\n"));
  EXPECT_THAT(Must({"account", "txs", "bob"}),
              ContainsRegex("BLOCK +FROM +TO +VALUE +HASH\n5 +alice +bob +12.5 +" + tx.Hash()));
  EXPECT_EQ(Must({"account", "txs", "carol"}), "no transactions\n");
}

TEST_F(KavoctlE2ETest, CorruptStakesFileIsCaughtBeforeTheNodeRefusesIt) {
  std::filesystem::create_directories(dir_ + "/data");
  WriteFile(dir_ + "/data/staking.db", "\x05\x7f\x04\x01\x02");  // definitions cut short
  Ctl check = Run({"data", "check"});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.out, HasSubstr("the node would refuse to start\n"));

  auto node = NodeProcess::Start(dir_);
  ASSERT_EQ(node->WaitForExit(seconds(20)), 1);
  const std::string log = node->Log();
  const std::size_t at = log.find("Erro ao carregar stakes: ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string fatal = log.substr(at, log.find('\n', at) - at);
  EXPECT_THAT(check.out, HasSubstr("the node stops: " + fatal + "\n"));
}

// Root's shell leaves a root-owned 0600 stakes file in the service's
// directory: root reads it, the node running as the directory's owner does
// not. The check must say so, in the node's own words, and the node then
// stops as predicted.
TEST_F(KavoctlE2ETest, CheckReadsAsTheDirectorysOwnerAndPredictsItsRefusal) {
  constexpr uid_t kUid = 4242;
  constexpr gid_t kGid = 4343;
  ASSERT_EQ(chown(dir_.c_str(), kUid, kGid), 0);
  Must({"init", "--validator", "node-A=1000"});
  ASSERT_EQ(chown((dir_ + "/data/staking.db").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((dir_ + "/data/staking.db").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_ + "/blocks");
  ASSERT_EQ(chown((dir_ + "/blocks").c_str(), kUid, kGid), 0);

  Ctl check = Run({"data", "check", "data", "--blocks", "blocks"});
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_THAT(check.out, ContainsRegex("data/staking.db +BAD +open data/staking.db: permission "
                                       "denied — the node stops: "));
  EXPECT_THAT(check.out, HasSubstr("checked as uid 4242\nthe node would refuse to start\n"));
  // Root's own rights read it, as the check did before it took the owner's.
  Ctl asRoot = Run({"data", "check", "data", "--blocks", "blocks", "--as-user", "root"});
  EXPECT_EQ(asRoot.status, 0) << asRoot.out << asRoot.err;
  EXPECT_THAT(asRoot.out, ContainsRegex("data/staking.db +ok +1 stake, 1 locked\n"));

  NodeAsUser node(dir_, kUid, kGid, {"--data-dir", "data", "--blocks-dir", "blocks"});
  ASSERT_TRUE(node.WaitForLog("Erro ao carregar stakes: ", seconds(20))) << node.Log();
  const std::string log = node.Log();
  const std::size_t at = log.find("Erro ao carregar stakes: ");
  const std::string fatal = log.substr(at, log.find('\n', at) - at);
  EXPECT_THAT(check.out, HasSubstr("the node stops: " + fatal + "\n"));
}

// A second writer beside a running node: its next save would overwrite what
// kavoctl wrote, so kavoctl refuses unless forced.
TEST_F(KavoctlE2ETest, WritersRefuseWhileTheNodeRuns) {
  StartNode();
  const std::string pid = std::to_string(node_->Pid());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"init", "--validator", "node-A=1000"},
        std::vector<std::string>{"data", "write", "balances", "data/state.gob"}}) {
    Ctl refused = Run(args, "{}");
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_THAT(refused.err, HasSubstr("is in use by kavod (pid " + pid + ")")) << args[0];
  }
  EXPECT_FALSE(ReadFile(dir_ + "/data/state.gob").has_value());
  std::vector<std::string> forced{"data", "write", "balances", "data/state.gob", "--force"};
  EXPECT_EQ(Run(forced, "{}").status, 0);
}

// The block routes a page at a time: newest first, the hint to the next
// page leads to it, and -o json is the node's own body.
TEST_F(KavoctlE2ETest, BlocksArePagedNewestFirstAndShownWithTheirTransactions) {
  const std::string tx =
      R"({"Type":"TRANSFER","From":"alice","To":"bob","Value":2.5,"Nonce":1,"Gas":0,"Signature":""})";
  for (int height : {2, 3, 4}) {
    Must({"data", "write", "block", "/tmp/kavo-data/block_" + std::to_string(height) + ".gob"},
         R"({"Index":)" + std::to_string(height) + R"(,"PrevHash":"p","Txns":[)" +
             (height == 3 ? tx : "") + R"(],"Timestamp":1797815393,"Nonce":0,"Hash":"h)" +
             std::to_string(height) + R"("})");
  }
  StartNode();  // no validator: the blocks are the three written

  const std::string first = Must({"block", "list", "--limit", "2"});
  EXPECT_THAT(first, ContainsRegex("^HEIGHT +TIME +TXS +HASH\n4 .* 0 +h4\n3 .* 1 +h3\n"
                                   "older: kavoctl block list --before 3\n$"));
  const std::string second = Must({"block", "list", "--limit", "2", "--before", "3"});
  EXPECT_THAT(second, ContainsRegex("^HEIGHT +TIME +TXS +HASH\n2 .* 0 +h2\n$"));
  EXPECT_THAT(second, Not(HasSubstr("older:")));

  const std::string shown = Must({"block", "show", "3"});
  EXPECT_THAT(shown, HasSubstr("Height        3\nHash          h3\nPrevHash      p\n"));
  EXPECT_THAT(
      shown, ContainsRegex("TYPE +FROM +TO +VALUE +NONCE +GAS\nTRANSFER +alice +bob +2.5 +1 +0\n"));
  EXPECT_EQ(Must({"-o", "json", "block", "show", "3"}), Body("/blocks/3"));
  EXPECT_EQ(Must({"block", "list", "--json"}), Body("/blocks"));

  Ctl missing = Run({"block", "show", "9"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kavoctl: the node answered 404: bloco não encontrado\n");
  EXPECT_EQ(Run({"block", "list", "--limit", "101"}).status, 2);
}

TEST_F(KavoctlE2ETest, EveryApiCommandOnALiveNode) {
  StartNode();
  // Texts with quotes, backslashes and UTF-8 travel intact in the bodies.
  const std::string from = "a \"quoted\" \\ sender — ünï";
  const std::string sent = Must({"tx", "send", "--from", from, "--to", "bob", "--value", "2.5",
                                 "--nonce", "9", "--signature", "s<>&"});
  transactions::Transaction tx;
  tx.From = from;
  tx.To = "bob";
  tx.Value = 2.5;
  tx.Nonce = 9;
  EXPECT_EQ(sent, tx.Hash() + "\n");
  const std::string shown = Must({"tx", "get", tx.Hash()});
  EXPECT_THAT(shown, HasSubstr("From       " + from + "\n"));
  EXPECT_THAT(shown, HasSubstr("Type       TRANSFER\n"));
  EXPECT_THAT(shown, HasSubstr("Signature  s<>&\n"));

  EXPECT_EQ(Must({"stake", "add", "alice", "1000", "0"}), "Stake registrado com sucesso\n");
  const std::string stake = Must({"stake", "show", "alice"});
  EXPECT_THAT(stake, HasSubstr("Amount    1000\n"));
  EXPECT_THAT(stake, HasSubstr("Duration  0s\n"));
  EXPECT_THAT(stake, HasSubstr("Locked    yes\n"));
  EXPECT_THAT(stake,
              ContainsRegex("Started   [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"));
  // The stakes file the node saved dumps to the entry the API shows.
  EXPECT_EQ(Must({"data", "dump", "data/staking.db"}),
            "{\"alice\":" + Data(Body("/stake/alice")) + "}\n");
  Ctl twice = Run({"stake", "add", "alice", "1", "1h"});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err,
            "kavoctl: the node answered 400: stake já existente — use Unstake primeiro\n");
  EXPECT_EQ(Must({"stake", "remove", "alice"}), "unstaked  1000\nreward    0\ntotal     1000\n");
  Ctl gone = Run({"stake", "show", "alice"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "kavoctl: the node answered 404: Stake não encontrado\n");

  EXPECT_EQ(Must({"proposal", "list"}), "no proposals\n");
  EXPECT_THAT(Must({"proposal", "create", "--title", "t", "--content", "c", "--type", "TEXT",
                    "--duration", "0", "--creator", "alice"}),
              HasSubstr("Status    open\n"));
  EXPECT_THAT(Must({"proposal", "vote", "1", "--address", "alice", "--yes"}),
              HasSubstr("Status    rejected\n"));  // period over, and alice has no stake now
  EXPECT_THAT(Must({"proposal", "show", "1"}), HasSubstr("Votes     alice yes\n"));
  Ctl missing = Run({"proposal", "show", "99"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kavoctl: the node answered 404: Proposta não encontrada\n");
  Ctl notFound = Run({"tx", "get", "deadbeef"});
  EXPECT_EQ(notFound.status, 1);
  EXPECT_EQ(notFound.err, "kavoctl: the node answered 404: Transação não encontrada\n");

  EXPECT_EQ(Must({"account", "nobody"}), "address  nobody\nbalance  0\n");
  EXPECT_THAT(Must({"status"}), HasSubstr("startup           started\n"));
}

TEST_F(KavoctlE2ETest, ClosedPortExitsThree) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"}, {"account", "alice"}, {"stake", "show", "a"}, {"proposal", "list"}}) {
    Ctl r = Run(args);
    EXPECT_EQ(r.status, 3) << args[0];
    EXPECT_EQ(r.err, "kavoctl: cannot reach http://127.0.0.1:8080: connection refused\n");
  }
}

}  // namespace
}  // namespace kavo::e2e
