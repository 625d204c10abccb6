/*
 * Checks the line logger from two sides. Tests on the fixture log through the public calls and
 * read the complete lines a sink collected, while the others call the level, rendering and
 * journal-detection functions directly and need no sink. The sink, the output format, TZ and
 * JOURNAL_STREAM are process-wide, so a test that changes the sink, format or JOURNAL_STREAM
 * clears it again before the next one runs; TZ stays at UTC once set.
 */
#include "platform/base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavo::log {
namespace {

// Collects complete lines, prefix and newline included, in the order they were logged. The sink
// captures this fixture, so TearDown has to remove it before the object dies, or a later line
// would be appended to a destroyed vector.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetSink(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixIsLocalDateAndTime) {
  // Prefix gives local time, so the zone is fixed before exact strings are compared; tzset makes
  // the C library take up the changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Prefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(Prefix(1797374964), "2026/12/15 22:49:24 ");
  // A leap day in a century year, which exists because 2000 is divisible by 400.
  EXPECT_EQ(Prefix(951782400), "2000/02/29 00:00:00 ");
  Line("x");
  ASSERT_EQ(lines_.size(), 1u);
  // Line reads the real clock, so only the shape can be checked here. regex_match must cover the
  // whole string, which also rules out anything after the newline.
  EXPECT_TRUE(std::regex_match(lines_[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d x\n)")))
      << lines_[0];
}

TEST_F(LogTest, PlainFormJoinsOperandsWithSingleSpaces) {
  Println("🚀 Iniciando loop de consenso para altura", uint64_t{1});
  // An empty operand still gets its separator, so the expected line ends in a space before the
  // newline.
  Println("🎉 Quórum alcançado! Bloco finalizado:", std::string());
  Println("only");
  ASSERT_EQ(lines_.size(), 3u);
  // The prefix is 20 bytes: 10 for the date, a space, 8 for the time, a space. Dropping them
  // leaves the text and its newline.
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
  // Only one final newline is taken as the line's end: "two\n\n" keeps its first break as an
  // escape, and in "crlf at end\r\n" the carriage return is left over and escaped. A backslash
  // already in the text is not doubled, so the last case comes out as it went in.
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
    CaughtException("here\r");
  }
  // The ten cases fill indexes 0 to 9, and the Printf, Println and CaughtException lines follow at
  // 10, 11 and 12. A new case shifts those three fixed indexes.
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
    // The first newline being the last byte proves there is exactly one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

TEST(LogLevelTest, TheLeadingMarkTellsTheLevel) {
  struct Case {
    std::string_view text;
    Level level;
  } cases[] = {
      {"❌ Erro ao abrir a porta :8080: address already in use", Level::kError},
      {"⚠️ Quórum NÃO alcançado - iniciando nova rodada", Level::kWarning},
      {"ℹ️ SIGHUP ignorado", Level::kInfo},
      {"🚀 Servidor iniciado na porta :8080", Level::kInfo},
      {"Erro ao carregar stakes: EOF", Level::kInfo},  // no mark: the caller names it
      {"", Level::kInfo},
      {"x ❌ later in the line", Level::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(LevelOf(c.text), c.level) << c.text;
}

// What each output writes for one message, at 2026/12/15 22:49:24.0457 UTC.
TEST(LogRenderTest, EachOutputWritesTheMessageUnchanged) {
  setenv("TZ", "UTC", 1);
  tzset();
  // 45.7 ms: the expected JSON time ends in .045, so the fraction is cut to milliseconds, not
  // rounded to .046.
  const std::timespec when{.tv_sec = 1797374964, .tv_nsec = 45'700'000};
  const Output text{}, journal{.format = Format::kText, .journal = true},
      json{.format = Format::kJson, .journal = false},
      journalJson{.format = Format::kJson, .journal = true};
  struct Case {
    Output output;
    Level level;
    std::string_view message;
    std::string_view line;
  } cases[] = {
      {text, Level::kError, "❌ Erro: x\n", "2026/12/15 22:49:24 ❌ Erro: x\n"},
      {journal, Level::kError, "Erro ao carregar stakes: data/staking.db: EOF",
       "<3>2026/12/15 22:49:24 Erro ao carregar stakes: data/staking.db: EOF\n"},
      {journal, Level::kWarning, "⚠️ w", "<4>2026/12/15 22:49:24 ⚠️ w\n"},
      {journal, Level::kInfo, "a\nb\n", "<6>2026/12/15 22:49:24 a\\nb\n"},
      {json, Level::kInfo, "🚀 Servidor iniciado na porta :8080\n",
       R"({"time":"2026-12-15T22:49:24.045Z","level":"info","message":"🚀 Servidor iniciado na porta :8080"})"
       "\n"},
      {journalJson, Level::kWarning, "⚠️ w",
       R"(<4>{"time":"2026-12-15T22:49:24.045Z","level":"warning","message":"⚠️ w"})"
       "\n"},
      {json, Level::kError, "q\"b\\s\nl\rc\tt\x01\x7f",
       R"({"time":"2026-12-15T22:49:24.045Z","level":"error","message":"q\"b\\s\nl\rc\tt\u0001\u007f"})"
       "\n"},
      // Bytes that are no UTF-8 (a stray continuation, a cut sequence, an
      // overlong slash, a surrogate) would make the line invalid JSON.
      {json, Level::kInfo,
       "a\x80"
       "b\xc3\xaf\xe2\x82\xc0\xaf\xed\xa0\x80",
       R"({"time":"2026-12-15T22:49:24.045Z","level":"info","message":"a\ufffdbï\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd"})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Render(c.output, c.level, when, c.message), c.line) << c.message;
  }
}

TEST_F(LogTest, LinesTakeTheOutputSetAndTheirLevel) {
  SetOutput({.format = Format::kText, .journal = true});
  Line("❌ Erro ao abrir a porta :9100: address already in use");
  // The text has no mark and would count as information, so "<3>" below can only come from the
  // level passed in. The other calls leave the level to the mark.
  Printf(Level::kError, "Erro ao carregar stakes: {}", "EOF");
  Println("⚠️ Exceção", 1);
  Printf("ℹ️ {}", "SIGHUP ignorado");
  // Back to plain text, also for later tests: a leftover "<6>" would shift their 20-byte prefix by
  // three.
  SetOutput({});
  Line("❌ plain again");
  ASSERT_EQ(lines_.size(), 5u);
  EXPECT_TRUE(lines_[0].starts_with("<3>")) << lines_[0];
  EXPECT_TRUE(lines_[1].starts_with("<3>")) << lines_[1];
  EXPECT_TRUE(lines_[2].starts_with("<4>")) << lines_[2];
  EXPECT_TRUE(lines_[3].starts_with("<6>")) << lines_[3];
  EXPECT_EQ(lines_[4].substr(20), "❌ plain again\n");
}

// JOURNAL_STREAM counts only when it names the file standard error is.
TEST(LogJournalTest, OnlyAStreamNamingStandardErrorIsTheJournal) {
  struct stat err {};
  ASSERT_EQ(fstat(STDERR_FILENO, &err), 0);
  const std::string self = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
  const std::string other = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino + 1);
  // Starts with the right device and inode, so it fails only if the whole value has to match.
  // These strings are named variables because the table keeps bare pointers into them.
  const std::string trailing = self + "x";
  struct Case {
    const char* value;  // nullptr: unset
    bool journal;
  } cases[] = {
      {self.c_str(), true}, {other.c_str(), false}, {nullptr, false},
      {"", false},          {"1:", false},          {trailing.c_str(), false},
  };
  for (const Case& c : cases) {
    if (c.value) {
      setenv("JOURNAL_STREAM", c.value, 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
    // The variable changes between iterations of one process, so an answer remembered from the
    // first call would fail here.
    EXPECT_EQ(StderrIsJournal(), c.journal) << (c.value ? c.value : "unset");
  }
  unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace kavo::log
