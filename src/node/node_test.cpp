// Whole nodes run in-process on free ports, temporary directories and a fast
// tick: the start-up order, the fatal load failures and the round loop's
// effects on the files.

#include "node/node.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/log.h"
#include "platform/testing/scratch_dir.h"
#include "staking/staking_store.h"
#include "state/state.h"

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

}  // namespace
}  // namespace kavo::node
