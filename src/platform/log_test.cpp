/*
 * Checks the logger by installing a sink that keeps the finished lines and comparing them with the
 * expected text. The tests log through the public calls, then read lines_. Text comparisons start
 * at character 20, past the date and time prefix, because that part changes with the clock.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavo::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink captures this fixture, so it is removed before lines_ is destroyed.
  void TearDown() override { SetSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  // Prefix uses localtime_r, which need not reread TZ by itself; tzset applies the UTC setting the
  // expected strings depend on.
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
  // An empty operand keeps its separator, so the line ends in a space before the newline.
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

// Text from a client (a proposal's target, an address) must not start a line
// of its own: every break inside a message is escaped, whichever form logs
// it, and only the trailing newline ends the line.
TEST_F(LogTest, BreaksInsideAMessageAreEscaped) {
  const std::string forged = "x\n2026/12/21 07:00:00 🛑 Nó encerrado (SIGTERM)";
  struct Case {
    std::string text;
    std::string written;  // after the prefix
  };
  // One trailing newline at most is dropped before escaping: of the two in the fifth case, the
  // first is written as a backslash and n. A carriage return is escaped even at the end.
  const Case cases[] = {
      {forged, "x\\n2026/12/21 07:00:00 🛑 Nó encerrado (SIGTERM)\n"},
      {"a\r\nb", "a\\r\\nb\n"},
      {"a\rb", "a\\rb\n"},
      {"trailing\n", "trailing\n"},
      {"two\n\n", "two\\n\n"},
      {"cr at end\r", "cr at end\\r\n"},
      {"crlf at end\r\n", "crlf at end\\r\n"},
      {"\n", "\n"},
      {"", "\n"},
      {"\\n stays", "\\n stays\n"},
  };
  for (const Case& c : cases) Line(c.text);
  Printf("⚙️ Aplicando PARAM_CHANGE: {} = {}\n", forged, 1);
  Println("operands", "a\nb");
  try {
    throw std::runtime_error("bad\nthing");
  } catch (...) {
    // CaughtException reads the exception being handled, so it has to run inside the handler.
    CaughtException("here\r");
  }
  // The ten cases fill indexes 0 to 9, which puts the three later calls at 10, 11 and 12.
  ASSERT_EQ(lines_.size(), std::size(cases) + 3);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(lines_[i].substr(20), cases[i].written) << i;
  }
  EXPECT_EQ(
      lines_[10].substr(20),
      "⚙️ Aplicando PARAM_CHANGE: x\\n2026/12/21 07:00:00 🛑 Nó encerrado (SIGTERM) = 1\n");
  EXPECT_EQ(lines_[11].substr(20), "operands a\\nb\n");
  EXPECT_EQ(lines_[12].substr(20), "⚠️ Exceção ignorada em here\\r: bad\\nthing\n");
  for (const std::string& line : lines_) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kavo::log
