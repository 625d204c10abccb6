#include "platform/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace kavo::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Prefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(Prefix(1797374964), "2026/12/15 22:49:24 ");
  EXPECT_EQ(Prefix(951782400), "2000/02/29 00:00:00 ");
  Line("x");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines_[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d x\n)")))
      << lines_[0];
}

TEST_F(LogTest, PlainFormJoinsOperandsWithSingleSpaces) {
  Println("🚀 Iniciando loop de consenso para altura", uint64_t{1});
  Println("🎉 Quórum alcançado! Bloco finalizado:", std::string());
  Println("only");
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0].substr(20), "🚀 Iniciando loop de consenso para altura 1\n");
  EXPECT_EQ(lines_[1].substr(20), "🎉 Quórum alcançado! Bloco finalizado: \n");
  EXPECT_EQ(lines_[2].substr(20), "only\n");
}

TEST_F(LogTest, FormattedFormDoesNotDoubleATrailingNewline) {
  Printf("💸 Recompensa de {} tokens para {}\n", 5, "node-A");
  Printf("📩 Mensagem recebida: {} de {} para bloco {}", "PREVOTE", "node-A", "");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].substr(20), "💸 Recompensa de 5 tokens para node-A\n");
  EXPECT_EQ(lines_[1].substr(20), "📩 Mensagem recebida: PREVOTE de node-A para bloco \n");
}

}  // namespace
}  // namespace kavo::log
