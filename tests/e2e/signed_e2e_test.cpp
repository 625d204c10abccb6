// kavod --auth signatures, black-box. The refusal table sends one write
// per fault (no headers, a digest or body that do not match, a path or
// query changed after signing, another key, a signer acting for another
// address, a clock too far off, a replayed or lower sequence, a sequence
// replayed across a restart) and checks each answer's status and error and
// that the data files' bytes did not move. The crash test kills the node
// during signed writes and checks that nothing acknowledged is lost, that
// no change is on disk without its sequence, and that no acknowledged
// request is accepted again.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth/ed25519.h"
#include "auth/signature.h"
#include "recordfile/recordfile.h"
#include "tests/e2e/harness.h"

namespace kavo::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr uint16_t kApi = 8080;

int64_t Now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A signed request as raw bytes, so that a test can change any part of it
// after signing, or send the very same bytes again.
struct Signed {
  std::string method = "POST";
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string Raw() const {
    std::string raw =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    return raw + "\r\n" + body;
  }
  std::string& Header(std::string_view name) {
    for (auto& [n, v] : headers) {
      if (n == name) return v;
    }
    ADD_FAILURE() << "no header " << name;
    static std::string none;
    return none;
  }
};

Signed Sign(const auth::PrivateKey& key, std::string target, std::string body, uint64_t sequence,
            int64_t created = Now()) {
  Signed s{.method = "POST", .target = std::move(target), .body = std::move(body), .headers = {}};
  auto h = auth::SignRequest(key, s.method, s.target, s.body, created, sequence);
  EXPECT_TRUE(h);
  s.headers = {{"Content-Digest", h->contentDigest},
               {"Signature-Input", h->signatureInput},
               {"Signature", h->signature}};
  return s;
}

std::optional<HttpAnswer> Send(const Signed& s) { return SendRaw(kApi, s.Raw()); }

std::string ErrorBody(std::string_view text) {
  return R"({"error":")" + std::string(text) + R"(","success":false})" + "\n";
}

std::string StakeBody(const std::string& address, uint64_t amount = 150) {
  return R"({"address":")" + address + R"(","amount":)" + std::to_string(amount) +
         R"(,"duration":0})";
}

std::string ProposalBody(const std::string& creator, const std::string& title) {
  return R"({"title":")" + title + R"(","content":"c","creator":")" + creator +
         R"(","type":"T","duration":3600})";
}

// Every file of the data directory with its bytes.
std::map<std::string, std::string> DataFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The lock names the process holding the directory; it is no data.
    if (name == "kavod.lock") continue;
    files[name] = ReadFile(entry.path().string()).value_or("");
  }
  return files;
}

std::optional<uint64_t> LastSequence(const std::string& address) {
  auto answer = Get(kApi, "/accounts/" + address + "/sequence");
  if (!answer || answer->status != 200) return std::nullopt;
  static const std::regex kData(R"re(^\{"data":([0-9]+),"success":true\}\n$)re");
  std::smatch m;
  if (!std::regex_match(answer->body, m, kData)) return std::nullopt;
  return std::stoull(m[1]);
}

class SignedE2ETest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped()) return;
    a_ = std::make_unique<auth::PrivateKey>(*auth::PrivateKey::Generate());
    b_ = std::make_unique<auth::PrivateKey>(*auth::PrivateKey::Generate());
  }
  std::unique_ptr<NodeProcess> StartNode(std::vector<std::string> args = {"--auth", "signatures"}) {
    auto node = NodeProcess::Start(dir_, std::nullopt, args);
    EXPECT_TRUE(node->WaitForPort(kApi, seconds(20))) << node->Log();
    return node;
  }
  std::string DataDir() const { return dir_ + "/data"; }

  std::unique_ptr<auth::PrivateKey> a_;
  std::unique_ptr<auth::PrivateKey> b_;
};

struct Refusal {
  std::string name;
  std::function<Signed()> request;
  int status;
  std::string error;  // the whole text, or its start when it ends in ": "
};

TEST_F(SignedE2ETest, EachFaultIsRefusedAndChangesNothing) {
  auto node = StartNode();
  const std::string A = a_->Address();
  const std::string B = b_->Address();

  // What the table replays and goes below: sequence 1 and 5 of A.
  const Signed firstStake = Sign(*a_, "/stake", StakeBody(A), 1);
  auto staked = Send(firstStake);
  ASSERT_TRUE(staked);
  ASSERT_EQ(staked->status, 200) << staked->body;
  auto created = Send(Sign(*a_, "/dao/proposals", ProposalBody(A, "p1"), 5));
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 200) << created->body;
  ASSERT_EQ(LastSequence(A), 5u);

  const std::vector<Refusal> table = {
      {"no headers",
       [&] {
         Signed s = Sign(*a_, "/stake", StakeBody(A), 6);
         s.headers.clear();
         return s;
       },
       401, "assinatura ausente"},
      {"a digest of another body",
       [&] {
         Signed s = Sign(*a_, "/stake", StakeBody(A), 6);
         s.Header("Content-Digest") = auth::ContentDigest(StakeBody(A, 9));
         return s;
       },
       400, "Content-Digest não corresponde ao corpo"},
      {"a malformed digest",
       [&] {
         Signed s = Sign(*a_, "/stake", StakeBody(A), 6);
         s.Header("Content-Digest") = "sha-256=:not base64:";
         return s;
       },
       401, "assinatura malformada: "},
      {"the body changed after signing",
       [&] {
         Signed s = Sign(*a_, "/stake", StakeBody(A), 6);
         s.body = StakeBody(A, 9);
         return s;
       },
       400, "Content-Digest não corresponde ao corpo"},
      {"the path changed after signing",
       [&] {
         Signed s =
             Sign(*a_, "/dao/proposals/1/vote", R"({"address":")" + A + R"(","approve":true})", 6);
         s.target = "/dao/proposals/2/vote";
         return s;
       },
       401, "assinatura inválida"},
      {"the query changed after signing",
       [&] {
         Signed s = Sign(*a_, "/unstake?address=" + A, "", 6);
         s.target += "&address=" + B;
         return s;
       },
       401, "assinatura inválida"},
      {"signed by another key under the address's keyid",
       [&] {
         Signed s = Sign(*b_, "/stake", StakeBody(A), 6);
         std::string& input = s.Header("Signature-Input");
         input.replace(input.find(B), B.size(), A);
         return s;
       },
       401, "assinatura inválida"},
      {"a key that is not the address's", [&] { return Sign(*b_, "/stake", StakeBody(A), 6); }, 403,
       "chave não corresponde ao endereço"},
      {"a transaction from another address",
       [&] {
         return Sign(*b_, "/transaction", R"({"From":")" + A + R"(","To":"x","Value":1})", 6);
       },
       403, "chave não corresponde ao endereço"},
      {"created too old", [&] { return Sign(*a_, "/stake", StakeBody(A), 6, Now() - 400); }, 401,
       "pedido expirado"},
      {"created too new", [&] { return Sign(*a_, "/stake", StakeBody(A), 6, Now() + 400); }, 401,
       "pedido com data no futuro"},
      {"the same request again", [&] { return firstStake; }, 409,
       "sequência já usada (última aceita: 5)"},
      {"a replayed sequence with another body",
       [&] { return Sign(*a_, "/dao/proposals", ProposalBody(A, "p2"), 5); }, 409,
       "sequência já usada (última aceita: 5)"},
      {"a lower sequence", [&] { return Sign(*a_, "/unstake?address=" + A, "", 3); }, 409,
       "sequência já usada (última aceita: 5)"},
  };
  const auto before = DataFiles(DataDir());
  ASSERT_TRUE(before.contains("sequences.db"));
  for (const Refusal& r : table) {
    auto answer = Send(r.request());
    ASSERT_TRUE(answer) << r.name;
    EXPECT_EQ(answer->status, r.status) << r.name << ": " << answer->body;
    if (r.error.ends_with(": ")) {
      EXPECT_THAT(answer->body, HasSubstr(R"({"error":")" + r.error)) << r.name;
    } else {
      EXPECT_EQ(answer->body, ErrorBody(r.error)) << r.name;
    }
    EXPECT_EQ(DataFiles(DataDir()), before) << r.name << " changed a data file";
  }
  EXPECT_EQ(LastSequence(A), 5u);
  EXPECT_EQ(LastSequence(B), 0u);

  // The same sequence after a restart, also once the node was killed.
  node->Signal(SIGTERM);
  ASSERT_TRUE(node->WaitForExit(seconds(10)));
  node = StartNode();
  auto again = Send(Sign(*a_, "/dao/proposals", ProposalBody(A, "p3"), 5));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << again->body;
  node->Kill();
  node = StartNode();
  again = Send(firstStake);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << again->body;
  EXPECT_EQ(DataFiles(DataDir()), before);
  // And the next one passes.
  auto next = Send(Sign(*a_, "/unstake?address=" + A, "", 6));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->body;
  EXPECT_EQ(LastSequence(A), 6u);
}

// Every write route takes its address from its own place, and each answers
// as without the mode once signed.
TEST_F(SignedE2ETest, EveryWriteRouteAcceptsItsSigner) {
  auto node = StartNode();
  const std::string A = a_->Address();
  uint64_t seq = 0;
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"/stake", StakeBody(A)},
      {"/dao/proposals", ProposalBody(A, "t")},
      {"/dao/proposals/1/vote", R"({"address":")" + A + R"(","approve":true})"},
      {"/unstake?address=" + A, ""},
      {"/transaction", R"({"From":")" + A + R"(","To":"b","Value":2})"},
  };
  for (const auto& [target, body] : writes) {
    auto answer = Send(Sign(*a_, target, body, ++seq));
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status, 200) << target << ": " << answer->body;
    EXPECT_THAT(answer->body, HasSubstr(R"("success":true)")) << target;
    // Unsigned, the same write is refused.
    auto unsigned_ = Post(kApi, target, body);
    ASSERT_TRUE(unsigned_);
    EXPECT_EQ(unsigned_->status, 401) << target;
  }
  EXPECT_EQ(LastSequence(A), seq);
  // Reads stay open.
  auto read = Get(kApi, "/stake/" + A);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 404);
}

// Without the option nothing looks at a signature and no file is added.
TEST_F(SignedE2ETest, WithoutTheModeWritesAreAsBefore) {
  auto node = StartNode({});
  const std::string A = a_->Address();
  auto plain = Post(kApi, "/stake", StakeBody(A));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  // A replayed signed request is just a request.
  const Signed s = Sign(*a_, "/dao/proposals", ProposalBody(A, "x"), 1);
  for (int i = 0; i < 2; ++i) {
    auto answer = Send(s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  auto route = Get(kApi, "/accounts/" + A + "/sequence");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->status, 404);
  EXPECT_FALSE(DataFiles(DataDir()).contains("sequences.db"));
}

// kavoctl, opened before main moves the process under a private /tmp that
// would hide a build tree living there.
const int kKavoctlFd = open(KAVOCTL_PATH, O_RDONLY | O_CLOEXEC);

struct Ctl {
  int status = -1;
  std::string out;
  std::string err;
};

Ctl Kavoctl(const std::string& dir, const std::vector<std::string>& args) {
  const std::string out = dir + "/ctl.out", err = dir + "/ctl.err";
  pid_t pid = fork();
  if (pid == 0) {
    int fout = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int ferr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fout < 0 || ferr < 0 || dup2(fout, 1) < 0 || dup2(ferr, 2) < 0) _exit(127);
    unsetenv("KAVOCTL_NODE");
    unsetenv("KAVOCTL_KEYS");
    std::vector<char*> argv{const_cast<char*>("kavoctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    fexecve(kKavoctlFd, argv.data(), environ);
    _exit(127);
  }
  Ctl r;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  }
  r.out = ReadFile(out).value_or("");
  r.err = ReadFile(err).value_or("");
  return r;
}

// kavoctl's keys and its signed writes against the node: the key file is
// its owner's alone, every write takes --key, the sequence comes from the
// key's own record or from the node, and a key also used elsewhere catches
// up after one 409.
TEST_F(SignedE2ETest, KavoctlSignsWithItsKeys) {
  ASSERT_GE(kKavoctlFd, 0);
  auto node = StartNode();
  const std::string keys = dir_ + "/keys";
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--keys", keys});
    return Kavoctl(dir_, args);
  };
  Ctl made = ctl({"keys", "new", "alice"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string address = made.out.substr(0, made.out.find('\n'));
  ASSERT_EQ(address.size(), 64u) << made.out;
  EXPECT_EQ(
      std::filesystem::status(keys + "/alice.pem").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(ctl({"keys", "show", "alice"}).out, address + "\n");
  EXPECT_THAT(ctl({"keys", "list"}).out, HasSubstr("alice  " + address));
  EXPECT_EQ(ctl({"keys", "new", "alice"}).status, 2) << "a key is never replaced";

  Ctl unsigned_ = ctl({"stake", "add", address, "150", "0"});
  EXPECT_EQ(unsigned_.status, 1);
  EXPECT_THAT(unsigned_.err, HasSubstr("assinatura ausente"));
  Ctl staked = ctl({"stake", "add", address, "150", "0", "--key", "alice"});
  EXPECT_EQ(staked.status, 0) << staked.err;
  EXPECT_EQ(LastSequence(address), 1u);
  Ctl removed = ctl({"--key", "alice", "stake", "remove", address});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(LastSequence(address), 2u);

  // Without its own record kavoctl asks the node.
  std::filesystem::remove(keys + "/alice.seq");
  EXPECT_EQ(ctl({"proposal", "create", "--key", "alice", "--title", "t", "--content", "c",
                 "--creator", address, "--type", "T", "--duration", "1h"})
                .status,
            0);
  EXPECT_EQ(LastSequence(address), 3u);

  // The same key signed elsewhere, past kavoctl's record.
  auto key = auth::PrivateKey::FromPem(*ReadFile(keys + "/alice.pem"));
  ASSERT_TRUE(key);
  auto elsewhere = Send(Sign(*key, "/stake", StakeBody(address), 10));
  ASSERT_TRUE(elsewhere);
  ASSERT_EQ(elsewhere->status, 200) << elsewhere->body;
  Ctl caughtUp = ctl({"stake", "remove", address, "--key", "alice"});
  EXPECT_EQ(caughtUp.status, 0) << caughtUp.err;
  EXPECT_EQ(LastSequence(address), 11u);

  Ctl other = ctl({"stake", "add", "someone-else", "1", "0", "--key", "alice"});
  EXPECT_EQ(other.status, 1);
  EXPECT_THAT(other.err, HasSubstr("chave não corresponde ao endereço"));
  EXPECT_EQ(ctl({"stake", "add", address, "1", "0", "--key", "bob"}).status, 2);
}

// Read before main moves the process into its namespaces, whose tmpfs on
// /tmp hides a source tree that lives under /tmp (as kKavoctlFd is opened).
const std::optional<std::string> kSigningDoc = ReadFile(KAVO_SOURCE_DIR "/docs/signing.md");

// The shell example of docs/signing.md, run as it stands against the node:
// openssl and curl alone sign a write the node takes.
TEST_F(SignedE2ETest, TheDocumentedShellExampleSigns) {
  const std::optional<std::string>& doc = kSigningDoc;
  ASSERT_TRUE(doc);
  const size_t start = doc->find("```sh\n");
  ASSERT_NE(start, std::string::npos);
  const size_t end = doc->find("```\n", start + 6);
  ASSERT_NE(end, std::string::npos);
  WriteFile(dir_ + "/example.sh", "set -eu\n" + doc->substr(start + 6, end - start - 6));
  auto node = StartNode();
  const std::string out = dir_ + "/example.out";
  const int status = std::system(("cd " + dir_ + " && bash example.sh > example.out 2>&1").c_str());
  ASSERT_EQ(status, 0) << ReadFile(out).value_or("");
  EXPECT_EQ(ReadFile(out).value_or(""),
            R"({"data":{"message":"Stake registrado com sucesso"},"success":true})"
            "\n");
  auto stakes = ReadFile(DataDir() + "/staking.db");
  ASSERT_TRUE(stakes);
  auto base = ReadFile(dir_ + "/base.txt");
  ASSERT_TRUE(base);
  const size_t keyid = base->find("keyid=\"");
  ASSERT_NE(keyid, std::string::npos);
  const std::string address = base->substr(keyid + 7, 64);
  EXPECT_EQ(LastSequence(address), 1u);
  auto staked = Get(kApi, "/stake/" + address);
  ASSERT_TRUE(staked);
  EXPECT_EQ(staked->status, 200);
}

// What the crash test's clients were told was done.
struct Acked {
  std::mutex mu;
  std::map<std::string, uint64_t> lastSequence;             // per address
  std::map<std::string, Signed> lastRequest;                // per address
  std::vector<std::pair<uint64_t, std::string>> proposals;  // id, title
};

std::optional<uint64_t> IdOf(const std::string& body) {
  static const std::regex kId(R"re("ID":([0-9]+))re");
  std::smatch m;
  if (!std::regex_search(body, m, kId)) return std::nullopt;
  return std::stoull(m[1]);
}

// One client with its own key: proposals titled "<address>-<sequence>", so
// that the store itself says which sequence each change claimed.
void Client(const auth::PrivateKey& key, uint64_t firstSequence, const std::atomic<bool>& stop,
            Acked& acked) {
  const std::string address = key.Address();
  for (uint64_t seq = firstSequence; !stop.load(); ++seq) {
    const std::string title = address + "-" + std::to_string(seq);
    Signed s = Sign(key, "/dao/proposals", ProposalBody(address, title), seq);
    auto answer = Send(s);
    if (!answer || answer->status != 200) continue;
    std::lock_guard lock(acked.mu);
    acked.lastSequence[address] = seq;
    acked.lastRequest[address] = s;
    if (auto id = IdOf(answer->body)) acked.proposals.emplace_back(*id, title);
  }
}

TEST_F(SignedE2ETest, KillsDuringSignedWritesKeepEverySequenceWithItsChange) {
  constexpr int kRounds = 12;
  constexpr int kClients = 16;
  std::vector<auth::PrivateKey> keys;
  for (int c = 0; c < kClients; ++c) keys.push_back(*auth::PrivateKey::Generate());
  Acked acked;
  std::mt19937 rng(11);
  // Many other addresses make every save of the sequences take a while, so
  // that the kills often land between a change's save and its sequence's
  // save, where a node that saved them in the wrong order would keep the
  // change without its sequence.
  {
    std::map<std::string, uint64_t> others;
    for (int i = 0; i < 50'000; ++i) others.emplace(fmt::format("{:064x}", i), 1);
    std::filesystem::create_directories(DataDir());
    ASSERT_TRUE(recordfile::SaveFile(PosixFileSystem(), DataDir() + "/sequences.db", others));
  }
  for (int round = 0; round < kRounds; ++round) {
    auto node = StartNode();
    ASSERT_TRUE(node->Running()) << node->Log();
    // Each round starts past what the last one may have spent without an
    // answer: a kill can land after the sequence's save.
    std::vector<uint64_t> first;
    for (const auto& key : keys) {
      auto last = LastSequence(key.Address());
      ASSERT_TRUE(last) << "round " << round;
      first.push_back(*last + 1);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(Client, std::cref(keys[c]), first[c], std::cref(stop), std::ref(acked));
    }
    std::this_thread::sleep_for(milliseconds(100 + rng() % 300));
    node->Kill();
    stop = true;
    for (auto& t : clients) t.join();
  }

  auto node = StartNode();
  std::lock_guard lock(acked.mu);
  ASSERT_FALSE(acked.proposals.empty());
  // No acknowledged change lost.
  for (const auto& [id, title] : acked.proposals) {
    auto answer = Get(kApi, "/dao/proposals/" + std::to_string(id));
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->body, HasSubstr(title)) << "acknowledged proposal lost: " << id;
  }
  // No change without its sequence: every stored proposal's sequence is
  // at most the last one its creator's file holds.
  auto list = Get(kApi, "/dao/proposals");
  ASSERT_TRUE(list);
  static const std::regex kTitle(R"re("Title":"([0-9a-f]{64})-([0-9]+)")re");
  size_t stored = 0;
  for (auto it = std::sregex_iterator(list->body.begin(), list->body.end(), kTitle);
       it != std::sregex_iterator(); ++it) {
    ++stored;
    const std::string address = (*it)[1];
    const uint64_t seq = std::stoull((*it)[2]);
    auto last = LastSequence(address);
    ASSERT_TRUE(last);
    EXPECT_LE(seq, *last) << "a change kept without its sequence: " << address << "-" << seq;
  }
  EXPECT_GE(stored, acked.proposals.size());
  // No acknowledged request accepted again.
  for (const auto& [address, request] : acked.lastRequest) {
    auto answer = Send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 409) << "accepted again after the kills: " << address << " "
                                   << acked.lastSequence[address] << ": " << answer->body;
  }
  std::cout << "acknowledged " << acked.proposals.size() << " signed proposals, " << stored
            << " stored\n";
}

}  // namespace
}  // namespace kavo::e2e
