// kavod killed without warning. A SIGKILL can land between a save's
// temporary file and its rename; the acknowledged writes must all be there
// after the restart, the restart must succeed, and the temporary files such
// kills leave must be gone once the node has started again. Also: leftover
// temporary files planted before start are removed, and only those.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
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
using ::testing::IsEmpty;

constexpr uint16_t kApi = 8080;
constexpr char kBlockDir[] = "/tmp/kavo-data";

// Names in `dir` in WriteFileAtomically's temporary form.
std::vector<std::string> TempFiles(const std::string& dir) {
  static const std::regex kTemp(R"(\..+\.tmp-[0-9]+-[0-9]+)");
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, kTemp)) names.push_back(name);
  }
  return names;
}

// What the clients were told was saved.
struct Acknowledged {
  std::mutex mu;
  std::vector<std::string> stakes;                      // addresses
  std::vector<uint64_t> proposals;                      // ids
  std::vector<std::pair<uint64_t, std::string>> votes;  // id, voter
};

std::optional<uint64_t> IdOf(const std::string& body) {
  static const std::regex kId(R"re("ID":([0-9]+))re");
  std::smatch m;
  if (!std::regex_search(body, m, kId)) return std::nullopt;
  return std::stoull(m[1]);
}

// Rounds of start, burst and kill: a few in the suite; scripts/crash-loop.sh
// asks for hundreds through KAVO_CRASH_ROUNDS.
int Rounds() {
  const char* env = std::getenv("KAVO_CRASH_ROUNDS");
  int rounds = env ? std::atoi(env) : 0;
  return rounds > 0 ? rounds : 10;
}

// Proposal content large enough that each save of the store takes a while,
// so that the kills often land inside one; smaller in long runs, so that the
// file stays a few megabytes.
const std::string& Filler() {
  static const std::string filler(std::max<size_t>(1 << 10, (640u << 10) / Rounds()), 'p');
  return filler;
}

// One client: stakes, proposals and votes in turn until told to stop. Every
// write it gets a 200 for is recorded; anything else (the node died under
// it) is not.
void Client(int round, int client, const std::atomic<bool>& stop, Acknowledged& acked) {
  std::mt19937 rng(static_cast<unsigned>(round * 100 + client));
  for (int i = 0; !stop.load(); ++i) {
    const std::string tag =
        "r" + std::to_string(round) + "c" + std::to_string(client) + "n" + std::to_string(i);
    switch (i % 3) {
      case 0: {
        auto answer =
            Post(kApi, "/stake", R"({"address":")" + tag + R"(","amount":150,"duration":3600})");
        if (answer && answer->status == 200) {
          std::lock_guard lock(acked.mu);
          acked.stakes.push_back(tag);
        }
        break;
      }
      case 1: {
        auto answer = Post(kApi, "/dao/proposals",
                           R"({"title":")" + tag + R"(","content":")" + Filler() +
                               R"(","creator":"x","type":"T","duration":3600})");
        if (answer && answer->status == 200) {
          if (auto id = IdOf(answer->body)) {
            std::lock_guard lock(acked.mu);
            acked.proposals.push_back(*id);
          }
        }
        break;
      }
      default: {
        uint64_t id;
        {
          std::lock_guard lock(acked.mu);
          if (acked.proposals.empty()) break;
          id = acked.proposals[rng() % acked.proposals.size()];
        }
        auto answer = Post(kApi, "/dao/proposals/" + std::to_string(id) + "/vote",
                           R"({"address":")" + tag + R"(","approve":true})");
        if (answer && answer->status == 200) {
          std::lock_guard lock(acked.mu);
          acked.votes.emplace_back(id, tag);
        }
        break;
      }
    }
  }
}

class CrashE2ETest : public E2ETest {
 protected:
  std::unique_ptr<NodeProcess> StartNode() {
    auto node = NodeProcess::Start(dir_);
    EXPECT_TRUE(node->WaitForPort(kApi, seconds(20))) << node->Log();
    return node;
  }
  std::string DataDir() const { return dir_ + "/data"; }
};

TEST_F(CrashE2ETest, KillsDuringWritesLoseNothingAcknowledgedAndLeaveNoDebris) {
  const int kRounds = Rounds();
  constexpr int kClients = 16;
  Acknowledged acked;
  std::mt19937 rng(7);
  size_t debris_seen = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto node = StartNode();
    ASSERT_TRUE(node->Running()) << "restart " << round << " failed:\n" << node->Log();
    ASSERT_THAT(TempFiles(DataDir()), IsEmpty()) << "after restart " << round;
    ASSERT_THAT(TempFiles(kBlockDir), IsEmpty()) << "after restart " << round;

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(Client, round, c, std::cref(stop), std::ref(acked));
    }
    std::this_thread::sleep_for(milliseconds(200 + rng() % 500));
    node->Kill();
    stop = true;
    for (auto& t : clients) t.join();
    debris_seen += TempFiles(DataDir()).size() + TempFiles(kBlockDir).size();
    if ((round + 1) % 50 == 0) {
      std::cout << "after " << round + 1 << " kills: " << debris_seen << " temporary files left"
                << std::endl;
    }
  }

  auto node = StartNode();
  ASSERT_TRUE(node->Running()) << node->Log();
  EXPECT_THAT(TempFiles(DataDir()), IsEmpty());
  std::lock_guard lock(acked.mu);
  ASSERT_FALSE(acked.stakes.empty());
  ASSERT_FALSE(acked.proposals.empty());
  for (const std::string& address : acked.stakes) {
    auto answer = Get(kApi, "/stake/" + address);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << "acknowledged stake lost: " << address;
  }
  for (uint64_t id : acked.proposals) {
    auto answer = Get(kApi, "/dao/proposals/" + std::to_string(id));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << "acknowledged proposal lost: " << id;
  }
  for (const auto& [id, voter] : acked.votes) {
    auto answer = Get(kApi, "/dao/proposals/" + std::to_string(id));
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->body, HasSubstr("\"" + voter + "\":true"))
        << "acknowledged vote lost: " << voter << " on " << id;
  }
  // How often a kill caught a save in the act varies from run to run.
  std::cout << "acknowledged: " << acked.stakes.size() << " stakes, " << acked.proposals.size()
            << " proposals, " << acked.votes.size()
            << " votes; temporary files left by kills: " << debris_seen << "\n";
  RecordProperty("stakes", static_cast<int>(acked.stakes.size()));
  RecordProperty("proposals", static_cast<int>(acked.proposals.size()));
  RecordProperty("votes", static_cast<int>(acked.votes.size()));
}

TEST_F(CrashE2ETest, LeftoverTemporaryFilesAreRemovedAtStart) {
  std::filesystem::create_directories(DataDir());
  std::filesystem::create_directories(kBlockDir);
  const std::vector<std::string> debris = {
      DataDir() + "/.staking.db.tmp-4242-0",
      DataDir() + "/.proposals.db.tmp-17-305",
      std::string(kBlockDir) + "/.block_1.gob.tmp-99-3",
  };
  const std::vector<std::string> kept = {
      DataDir() + "/notes.tmp-1-2",
      DataDir() + "/.staking.db.tmp-old",
      // The pattern, but no file the node writes.
      DataDir() + "/.operator-backup.tmp-20240101-1200",
      std::string(kBlockDir) + "/.block_x.gob.tmp-99-3",
      std::string(kBlockDir) + "/block_7.txt",
  };
  for (const std::string& path : debris) WriteFile(path, std::string(1000, 'x'));
  for (const std::string& path : kept) WriteFile(path, "mine");

  auto node = StartNode();
  std::string log = node->Log();
  for (const std::string& path : debris) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  for (const std::string& path : kept) {
    EXPECT_EQ(ReadFile(path), "mine") << path;
  }
  // The node names its paths as it sees them: "data" is relative to its
  // working directory.
  for (const char* line :
       {"🧹 Arquivo temporário removido: data/.staking.db.tmp-4242-0\n",
        "🧹 Arquivo temporário removido: data/.proposals.db.tmp-17-305\n",
        "🧹 Arquivo temporário removido: /tmp/kavo-data/.block_1.gob.tmp-99-3\n"}) {
    EXPECT_THAT(log, HasSubstr(line));
  }
  // Removal comes before anything is loaded, so before the server line.
  EXPECT_LT(log.find("🧹"), log.find("🚀 Servidor iniciado"));
  size_t removed = 0;
  for (size_t at = log.find("🧹"); at != std::string::npos; at = log.find("🧹", at + 1))
    ++removed;
  EXPECT_EQ(removed, debris.size());
}

}  // namespace
}  // namespace kavo::e2e
