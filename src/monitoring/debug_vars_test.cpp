#include "monitoring/debug_vars.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "monitoring/test_support.h"

namespace kavo::monitoring {
namespace {

using namespace std::string_literals;

TEST(ParseCmdlineTest, SplitsAtNulBytes) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  } cases[] = {
      {""s, {}},
      {"kavod\0"s, {"kavod"}},
      {"kavod\0--flag\0value with space\0"s, {"kavod", "--flag", "value with space"}},
      {"a\0\0b\0"s, {"a", "", "b"}},  // an empty argument is an argument
      {"\0"s, {""}},
      {"a\0b"s, {"a", "b"}},  // last argument rewritten without its NUL
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCmdline(c.raw), c.want) << ::testing::PrintToString(c.raw);
  }
}

TEST(StatusBytesTest, ReadsKibibyteLines) {
  const std::string status =
      "Name:\tkavod\n"
      "VmPeak:\t  20000 kB\n"
      "VmRSSX:\t  7 kB\n"
      "VmRSS:\t   1234 kB\n"
      "VmData:\tlots kB\n"
      "VmStk:\t    136 MB\n"
      "VmExe:\t\n"
      "VmLib:\t18014398509481984 kB\n"
      "Threads:\t3";
  struct Case {
    std::string key;
    std::optional<uint64_t> want;
  } cases[] = {
      {"VmPeak", 20000ull * 1024},
      {"VmRSS", 1234ull * 1024},  // not the value of the longer key before it
      {"VmRSSX", 7ull * 1024},
      {"VmData", std::nullopt},  // not a number
      {"VmStk", std::nullopt},   // not in kB
      {"VmExe", std::nullopt},   // no value
      {"VmLib", std::nullopt},   // overflows 64 bits once in bytes
      {"Threads", std::nullopt},
      {"VmHWM", std::nullopt},  // absent
      {"Vm", std::nullopt},     // a prefix of keys is not a key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusBytes(status, c.key), c.want) << c.key;
  }
}

boost::json::value ParseDocument(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << ec.message() << " in " << text;
  EXPECT_TRUE(doc.is_object()) << text;
  return doc;
}

TEST(DebugVarsDocumentTest, DescribesAPreparedProcess) {
  testing::TempTree proc;
  // A quotation mark and a byte that is not UTF-8 must still give valid JSON.
  proc.Write("cmdline", "kavod\0say \"hi\"\0\xff\0"s);
  proc.Write("status",
             "Name:\tkavod\nVmPeak:\t  4000 kB\nVmSize:\t  3000 kB\nVmHWM:\t  2000 kB\n"
             "VmRSS:\t  1000 kB\nVmData:\t   500 kB\nVmStk:\t   132 kB\n");
  std::string text = DebugVarsDocument(proc.Root());
  boost::json::value doc = ParseDocument(text);
  ASSERT_TRUE(doc.is_object());

  const boost::json::object& root = doc.as_object();
  ASSERT_TRUE(root.contains("cmdline"));
  EXPECT_EQ(root.at("cmdline"), boost::json::value_from(std::vector<std::string>{
                                    "kavod", "say \"hi\"", "\xef\xbf\xbd"}));

  ASSERT_TRUE(root.contains("memstats"));
  const boost::json::object& mem = root.at("memstats").as_object();
  struct Want {
    const char* key;
    uint64_t bytes;
  } wants[] = {
      {"ResidentBytes", 1000 * 1024}, {"PeakResidentBytes", 2000 * 1024},
      {"VirtualBytes", 3000 * 1024},  {"PeakVirtualBytes", 4000 * 1024},
      {"DataBytes", 500 * 1024},      {"StackBytes", 132 * 1024},
  };
  for (const Want& w : wants) {
    ASSERT_TRUE(mem.contains(w.key)) << w.key;
    EXPECT_EQ(mem.at(w.key).to_number<uint64_t>(), w.bytes) << w.key;
  }
  EXPECT_TRUE(mem.contains("MinorFaults"));
  EXPECT_TRUE(mem.contains("MajorFaults"));
}

// Without proc files the document is still a valid object: an empty command
// line, and only what getrusage gives (the peak resident set among it).
TEST(DebugVarsDocumentTest, MissingFilesGiveAnEmptierDocument) {
  testing::TempTree proc;
  boost::json::value doc = ParseDocument(DebugVarsDocument(proc.Root()));
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc.at("cmdline"), boost::json::array());
  const boost::json::object& mem = doc.at("memstats").as_object();
  EXPECT_FALSE(mem.contains("ResidentBytes"));
  ASSERT_TRUE(mem.contains("PeakResidentBytes"));
  EXPECT_GT(mem.at("PeakResidentBytes").to_number<uint64_t>(), 0u);
}

TEST(DebugVarsDocumentTest, DescribesThisProcess) {
  boost::json::value doc = ParseDocument(DebugVarsDocument());
  ASSERT_TRUE(doc.is_object());
  const boost::json::array& cmdline = doc.at("cmdline").as_array();
  ASSERT_FALSE(cmdline.empty());
  EXPECT_TRUE(std::string_view(cmdline[0].as_string()).ends_with("monitoring_test"));
  const boost::json::object& mem = doc.at("memstats").as_object();
  ASSERT_TRUE(mem.contains("ResidentBytes"));
  ASSERT_TRUE(mem.contains("PeakResidentBytes"));
  EXPECT_GT(mem.at("ResidentBytes").to_number<uint64_t>(), 0u);
  EXPECT_GE(mem.at("PeakResidentBytes").to_number<uint64_t>(),
            mem.at("ResidentBytes").to_number<uint64_t>());
}

}  // namespace
}  // namespace kavo::monitoring
