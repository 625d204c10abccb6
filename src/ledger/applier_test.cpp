#include "ledger/applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "consensus/log_capture.h"
#include "ledger/encoding.h"
#include "ledger/log.h"
#include "platform/files/testing/memory_file_system.h"
#include "platform/files/testing/scratch_dir.h"

namespace kavo::ledger {
namespace {

using consensus::testing::LogCapture;
using kavo::testing::FsOp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

constexpr int64_t kT0 = 1'700'000'000;
constexpr int64_t kDay = 86'400;

Entry At(int64_t seconds, Request request) {
  FakeClock clock(seconds);
  return MakeEntry(std::move(request), clock);
}

std::optional<std::string> ReadRealFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One replica's stores over an in-memory file system, with the clock the
// replica would read if anything read one. The balances go to a real
// scratch directory.
struct Replica {
  explicit Replica(int64_t clockSeconds, ApplierOptions options = {})
      : clock(clockSeconds),
        stakes(clock, StoreFile("/data/staking.db", fs)),
        proposals(clock, StoreFile("/data/proposals.db", fs)),
        blocks("/blocks", clock, fs),
        balances(stakes),
        balancesPath(JoinPath(scratch.Path().string(), "state.gob")),
        applier(ApplierParts{.mempool = mempool,
                             .stakes = stakes,
                             .proposals = proposals,
                             .balances = balances,
                             .blocks = blocks},
                WithBalancesPath(std::move(options), balancesPath)),
        log(applier, "replica") {
    EXPECT_TRUE(fs.MakeDir("/data"));
  }

  static ApplierOptions WithBalancesPath(ApplierOptions options, const std::string& path) {
    options.balancesPath = path;
    return options;
  }

  // Every file the replica wrote, by name, with its bytes.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    for (const std::string& path : fs.Files()) files[path] = fs.Contents(path).value_or("");
    if (auto bytes = ReadRealFile(balancesPath)) files["state.gob"] = *bytes;
    return files;
  }

  kavo::testing::ScratchDir scratch{"kavo-ledger-"};
  kavo::testing::MemoryFileSystem fs;
  FakeClock clock;
  transactions::Mempool mempool;
  staking::StakingStore stakes;
  dao::ProposalStore proposals;
  storage::BlockStore blocks;
  state::State balances;
  const std::string balancesPath;
  Applier applier;
  LocalLog log;
};

// What a client would be told, as one line.
std::string Describe(const Outcome& outcome) {
  if (!outcome.answer) {
    return "error " + std::to_string(static_cast<int>(outcome.answer.error().kind)) + " " +
           outcome.answer.error().text;
  }
  struct {
    std::string operator()(const Done&) const { return "done"; }
    std::string operator()(const TransactionAccepted& a) const { return "tx " + a.hash; }
    std::string operator()(const Staked&) const { return "staked"; }
    std::string operator()(const Unstaked& a) const {
      return "unstaked " + std::to_string(a.unstaked) + " reward " + std::to_string(a.reward);
    }
    std::string operator()(const ProposalAnswer& a) const {
      const dao::ProposalRecord r = a.proposal->Record();
      return "proposal " + std::to_string(r.ID) + " at " + std::to_string(r.CreatedAt) + " votes " +
             std::to_string(r.Votes.size()) + (r.Closed ? " closed" : " open") +
             (r.Approved ? " approved" : "");
    }
    std::string operator()(const BlockApplied& a) const {
      return a.finalized ? "finalized" : "already finalized";
    }
  } visit;
  return std::visit(visit, *outcome.answer);
}

std::shared_ptr<const transactions::Transaction> Tx(std::string type, std::string from,
                                                    std::string to, double value, uint64_t nonce) {
  return std::make_shared<const transactions::Transaction>(transactions::Transaction{
      std::move(type), std::move(from), std::move(to), value, nonce, 0, ""});
}

// A day in the life of a ledger: the genesis, stakes (one refused, one kept
// to the end), two
// proposals and votes (the second closes the first), an unstake with its
// reward, a transaction, and a finalised block with a stake, a transfer and
// a reward, sent twice.
std::vector<Entry> History() {
  transactions::Block block;
  block.Index = 1;
  block.PrevHash = "genesis";
  block.Txns = {Tx("STAKE", "carol", "", 200, 3600), Tx("TRANSFER", "alice", "bob", 30, 1)};
  block.Timestamp = kT0 + 2 * kDay;
  block.Hash = block.CalculateHash();
  return {
      At(kT0, Genesis{{{"alice", 100}}, {{"node-A", {1000, kT0 - 10, 3600, true}}}}),
      At(kT0 + 1, Stake{"bob", 500'000, 60}),
      At(kT0 + 2, Stake{"bob", 1, 1}),
      At(kT0 + 2, Stake{"erin", 300, 7200}),
      At(kT0 + 3,
         CreateProposal{"p1", R"({"target":"x","value":1})", "carol", "PARAM_CHANGE", 100}),
      At(kT0 + 4, CreateProposal{"p2", "c", "dave", "TEXT", 10}),
      At(kT0 + 5, Vote{1, "node-A", true}),
      At(kT0 + 200, Vote{1, "bob", false}),
      At(kT0 + 201, Vote{9, "bob", true}),
      At(kT0 + kDay, Unstake{"bob"}),
      At(kT0 + kDay, SubmitTransaction{{"TRANSFER", "alice", "bob", 1, 2, 0, ""}}),
      At(kT0 + 2 * kDay, FinalizeBlock{block, {"node-A"}}),
      At(kT0 + 2 * kDay + 1, FinalizeBlock{block, {"node-A"}}),
  };
}

// Two replicas whose own clocks disagree apply the same entries from empty
// data directories, the second from the entries' bytes as a log would hand
// them over. Every answer and every file byte must agree: any rule that read
// the applying replica's clock instead of the entry's would differ here.
TEST(ApplierTest, SameEntriesGiveTheSameAnswersAndTheSameBytes) {
  const std::vector<Entry> history = History();
  Replica first(kT0);
  Replica second(kT0 + 12'345);
  std::vector<std::string> firstAnswers, secondAnswers;
  for (const Entry& entry : history) {
    firstAnswers.push_back(Describe(first.log.Submit(entry)));
    auto decoded = DecodeEntry(EncodeEntry(entry));
    ASSERT_TRUE(decoded) << decoded.error().text;
    secondAnswers.push_back(Describe(second.log.Submit(*std::move(decoded))));
  }
  EXPECT_EQ(firstAnswers, secondAnswers);
  // The history does what it says, so the comparison is over real changes.
  EXPECT_EQ(firstAnswers[2], "error 0 stake já existente — use Unstake primeiro");
  EXPECT_EQ(firstAnswers[4], "proposal 1 at " + std::to_string(kT0 + 3) + " votes 0 open");
  EXPECT_EQ(firstAnswers[7], "proposal 1 at " + std::to_string(kT0 + 3) + " votes 2 closed");
  EXPECT_EQ(firstAnswers[8], "error 1 Proposta não encontrada");
  EXPECT_EQ(firstAnswers[9], "unstaked 500000 reward 164");
  EXPECT_EQ(firstAnswers[11], "finalized");
  EXPECT_EQ(firstAnswers[12], "already finalized");

  const auto files = first.Files();
  EXPECT_THAT(files, ::testing::Contains(Pair("/data/staking.db", ::testing::_)));
  EXPECT_THAT(files, ::testing::Contains(Pair("/data/proposals.db", ::testing::_)));
  EXPECT_THAT(files, ::testing::Contains(Pair("/blocks/block_1.gob", ::testing::_)));
  EXPECT_THAT(files, ::testing::Contains(Pair("state.gob", ::testing::_)));
  EXPECT_TRUE(files == second.Files());
  EXPECT_THAT(first.balances.Balances(),
              UnorderedElementsAre(Pair("alice", 70), Pair("bob", 30), Pair("node-A", 5)));
  auto carol = first.stakes.GetStakeInfo("carol");
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(carol->StartTime, kT0 + 2 * kDay);
}

// A block is finalised once per height, however often its entry comes: the
// rewards are minted once and the files written once.
TEST(ApplierTest, FinalisationIsIdempotentByHeight) {
  auto blockAt = [](uint64_t index) {
    transactions::Block block;
    block.Index = index;
    block.PrevHash = "genesis";
    block.Hash = block.CalculateHash();
    return FinalizeBlock{block, {"node-A"}};
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> finalizedBefore;
    std::vector<uint64_t> heights;
    std::vector<bool> finalized;
    uint64_t minted;
  };
  const Case cases[] = {
      {"the same height twice", std::nullopt, {1, 1}, {true, false}, 5},
      {"a lower height after a higher one", std::nullopt, {2, 1}, {true, false}, 5},
      {"heights in turn", std::nullopt, {1, 2}, {true, true}, 10},
      {"a height restored as finalised", 1, {1, 2}, {false, true}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int blockSaves = 0;
    ApplierOptions options;
    options.finalizedHeight = c.finalizedBefore;
    options.onBlockSaved = [&blockSaves](double, bool) { ++blockSaves; };
    Replica replica(kT0, std::move(options));
    std::vector<bool> finalized;
    for (uint64_t height : c.heights) {
      Outcome outcome = replica.log.Submit(At(kT0, blockAt(height)));
      ASSERT_TRUE(outcome.answer);
      finalized.push_back(std::get<BlockApplied>(*outcome.answer).finalized);
    }
    EXPECT_EQ(finalized, c.finalized);
    EXPECT_THAT(replica.balances.Balances(), ElementsAre(Pair("node-A", c.minted)));
    EXPECT_EQ(blockSaves, static_cast<int>(c.minted / kValidatorReward));
  }
}

// Each save of a finalisation is reported and logged with its outcome; a
// failed balances save does not stop the block.
TEST(ApplierTest, FinalisationReportsAndLogsBothSaves) {
  struct Case {
    const char* name;
    std::optional<FsOp> failing;
    bool balancesWritable;
    std::vector<std::string> saves;
    bool blockFails;
  };
  const Case cases[] = {
      {"both saved", std::nullopt, true, {"balances ok", "block ok"}, false},
      {"balances fail", std::nullopt, false, {"balances failed", "block ok"}, false},
      {"block fails", FsOp::kRename, true, {"balances ok", "block failed"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> saves;
    auto observe = [&saves](const char* what) {
      return [&saves, what](double seconds, bool ok) {
        EXPECT_GE(seconds, 0.0);
        saves.push_back(std::string(what) + (ok ? " ok" : " failed"));
      };
    };
    ApplierOptions options;
    options.onBalancesSaved = observe("balances");
    options.onBlockSaved = observe("block");
    Replica replica(kT0, std::move(options));
    if (!c.balancesWritable) std::filesystem::remove_all(replica.scratch.Path());
    replica.fs.SetHook([&c](FsOp op, const std::string&) -> Status {
      if (op == c.failing) return Fail(ErrorKind::kIo, "disk on fire");
      return {};
    });
    transactions::Block block;
    block.Index = 1;
    block.Hash = block.CalculateHash();
    LogCapture log;
    Outcome outcome = replica.log.Submit(At(kT0, FinalizeBlock{block, {"a"}}));
    ASSERT_TRUE(outcome.answer);
    const auto& applied = std::get<BlockApplied>(*outcome.answer);
    EXPECT_TRUE(applied.finalized);
    EXPECT_EQ(saves, c.saves);
    std::vector<std::string> want = {"💸 Recompensa de 5 tokens para a"};
    if (!c.balancesWritable) {
      want.push_back("❌ Erro ao salvar " + replica.balancesPath + ": open " + replica.balancesPath +
                     ": no such file or directory");
    }
    if (c.blockFails) {
      ASSERT_TRUE(applied.blockSaveError);
      want.push_back("❌ Erro ao persistir bloco: " + applied.blockSaveError->text);
    } else {
      EXPECT_FALSE(applied.blockSaveError);
      want.push_back("💾 Bloco persistido com sucesso! Height: 1");
    }
    EXPECT_EQ(log.Lines(), want);
  }
}

// A write whose save fails changes nothing, names its file and is logged
// once, by the Applier, on whichever replica applies it.
TEST(ApplierTest, FailedSaveNamesItsFile) {
  Replica replica(kT0);
  replica.fs.SetHook([](FsOp op, const std::string&) -> Status {
    if (op == FsOp::kRename) return Fail(ErrorKind::kIo, "disk on fire");
    return {};
  });
  LogCapture log;
  const Entry entries[] = {At(kT0, Stake{"bob", 500, 60}),
                           At(kT0, CreateProposal{"t", "c", "carol", "TEXT", 10})};
  for (const Entry& entry : entries) {
    Outcome outcome = replica.log.Submit(entry);
    ASSERT_FALSE(outcome.answer);
    EXPECT_EQ(outcome.answer.error().kind, ErrorKind::kIo);
    EXPECT_EQ(log.Lines().back(),
              "❌ Erro ao salvar " + outcome.unsavedFile + ": " + outcome.answer.error().text);
  }
  EXPECT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(replica.stakes.Size(), 0u);
  EXPECT_FALSE(replica.proposals.List());
}

// A consensus message changes no state: it goes to the round's handler as
// it came.
TEST(ApplierTest, ConsensusMessagesGoToTheirHandler) {
  std::vector<ConsensusMessage> delivered;
  ApplierOptions options;
  options.onMessage = [&delivered](const ConsensusMessage& msg) { delivered.push_back(msg); };
  Replica replica(kT0, std::move(options));
  const ConsensusMessage msg{
      "PREVOTE", 1, 2, "node-B", std::chrono::system_clock::time_point(std::chrono::nanoseconds(5)),
      "H"};
  Outcome outcome = replica.log.Submit(At(kT0, msg));
  ASSERT_TRUE(outcome.answer);
  EXPECT_THAT(delivered, ElementsAre(msg));
  EXPECT_THAT(replica.Files(), IsEmpty());
}

}  // namespace
}  // namespace kavo::ledger
