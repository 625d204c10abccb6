/*
 * Checks the proc parsers on literal text, and the collector both on prepared directory trees and
 * on the running process. StatLine supplies the stat lines for the parser and tree tests, TempTree
 * puts them on disk, and ByName turns collected families into a map so that tests can compare
 * values or just the names present. A prepared tree is no proc mount, so its descriptors are
 * counted by listing; the size shortcut can apply only where the collector is built with its
 * defaults. The descriptor limit comes from the test process itself, whatever the tree holds.
 */
#include "monitoring/process_collector.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <prometheus/metric_type.h>

#include "monitoring/test_support.h"

namespace kavo::monitoring {
namespace {

using prometheus::MetricType;

// A /proc/<pid>/stat line with the given command name and the fields the
// collector reads; every other field holds a plausible value.
std::string StatLine(std::string_view comm, std::string_view utime, std::string_view stime,
                     std::string_view start, std::string_view vsize, std::string_view rss) {
  // Counting from the state letter as 0, these literals put utime at 11, stime at 12, start at 19,
  // vsize at 20 and rss at 21, the indexes ParseProcStat reads. Adding or dropping a literal
  // shifts all the fields after it.
  return "4242 (" + std::string(comm) + ") S 1 4242 4242 0 -1 4194304 95 0 0 0 " +
         std::string(utime) + " " + std::string(stime) + " 0 0 20 0 1 0 " + std::string(start) +
         " " + std::string(vsize) + " " + std::string(rss) + " 18446744073709551615 1 2 3 0\n";
}

TEST(ParseProcStatTest, ReadsFieldsAfterTheCommandName) {
  struct Case {
    std::string comm;
  } cases[] = {
      {"kavod"},    {"a b"},  // spaces would shift a naive split by one
      {"x) (y) z"},           // parentheses inside the name: only the last ")" closes it
      {")"},        {""},
  };
  // With "x) (y) z", counting from the first ")" would put "(y)" and "z)" in front of the state,
  // so index 11 would hold the 0 that belongs at index 9 instead of utime.
  for (const Case& c : cases) {
    SCOPED_TRACE("comm=" + c.comm);
    // The five numbers all differ, so two swapped indexes show up as wrong values.
    auto stat = ParseProcStat(StatLine(c.comm, "250", "150", "1000", "123456789", "300"));
    ASSERT_TRUE(stat.has_value()) << stat.error().text;
    EXPECT_EQ(stat->utimeTicks, 250u);
    EXPECT_EQ(stat->stimeTicks, 150u);
    EXPECT_EQ(stat->startTimeTicks, 1000u);
    EXPECT_EQ(stat->virtualBytes, 123456789u);
    EXPECT_EQ(stat->residentPages, 300u);
  }
}

TEST(ParseProcStatTest, RejectsMalformedLines) {
  // Cutting this line at " 300 " leaves 21 fields after the name, indexes 0 to 20, one short of
  // rss at 21. The cut needs 300 to appear in no earlier field.
  std::string full = StatLine("kavod", "250", "150", "1000", "123456789", "300");
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no command name", "4242 kavod S 1 2 3"},
      {"cut before rss", full.substr(0, full.find(" 300 "))},
      {"letters in utime", StatLine("kavod", "25x", "150", "1000", "1", "1")},
      {"negative rss", StatLine("kavod", "1", "1", "1", "1", "-300")},
      {"utime beyond 64 bits", StatLine("kavod", "18446744073709551616", "1", "1", "1", "1")},
  };
  // A number must be consumed whole: "25x" stops the conversion before its end, "-300" fails
  // because an unsigned conversion takes no minus sign, and 18446744073709551616 is 2^64, one more
  // than a uint64_t holds.
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseProcStat(c.text).has_value()) << c.name;
  }
}

// The clocks give the boot time /proc/stat gives, to the second it may be
// rounded to.
TEST(ParseBootTimeTest, ClocksGiveTheBootTimeOfProcStat) {
  std::ifstream in("/proc/stat");
  std::stringstream text;
  text << in.rdbuf();
  auto fromProc = ParseBootTime(text.str());
  ASSERT_TRUE(fromProc.has_value());
  std::optional<uint64_t> fromClocks = BootTimeFromClocks();
  ASSERT_TRUE(fromClocks);
  // Both values are unsigned, so the smaller is taken from the larger; 100 - 101 would wrap to a
  // huge number instead of showing a difference of 1.
  EXPECT_LE(*fromClocks > *fromProc ? *fromClocks - *fromProc : *fromProc - *fromClocks, 1u);
}

TEST(ParseBootTimeTest, FindsTheBtimeLine) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"among other lines", "cpu  1 2 3\nintr 5 6\nbtime 1700000000\nprocesses 9\n", 1700000000},
      {"last line without newline", "cpu 1\nbtime 42", 42},
      {"missing", "cpu 1\nctxt 5\n", std::nullopt},
      {"a longer key is another key", "btimex 5\n", std::nullopt},
      {"not a number", "btime soon\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // "btimex 5" is passed over and ends in the failure for a missing line, while "btime soon" fails
  // on the spot. "btime 42" needs no newline because the parser takes the rest of the text when it
  // finds none.
  for (const Case& c : cases) {
    auto got = ParseBootTime(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

struct Sample {
  MetricType type;
  std::string help;
  double value;
};

// Reports with EXPECT because a function that returns a value cannot use ASSERT, hence the
// separate skip of an empty family before its first metric is read. A later family of the same
// name replaces the earlier one.
std::map<std::string, Sample> ByName(const std::vector<prometheus::MetricFamily>& families) {
  std::map<std::string, Sample> byName;
  for (const auto& family : families) {
    EXPECT_EQ(family.metric.size(), 1u) << family.name;
    if (family.metric.empty()) continue;
    const auto& m = family.metric[0];
    EXPECT_TRUE(m.label.empty()) << family.name;
    double value = family.type == MetricType::Counter ? m.counter.value : m.gauge.value;
    byName[family.name] = {family.type, family.help, value};
  }
  return byName;
}

// Reads the same soft limit the collector reports, as both ask about the test process.
uint64_t SoftFdLimit() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit.rlim_cur;
}

TEST(ProcessCollectorTest, ConvertsAPreparedProcTree) {
  testing::TempTree proc;
  proc.Write("stat", "cpu  10 20 30\nintr 1 2 3\nbtime 1700000000\nprocesses 77\n");
  proc.Write("4242/stat", StatLine("kavod", "250", "150", "1000", "123456789", "300"));
  // Only the number of entries matters, so the files are empty. The listing's own descriptor lies
  // outside this directory, and the count is exactly 3.
  for (const char* fd : {"0", "1", "2"}) proc.Write(std::string("4242/fd/") + fd, "");

  ProcessCollector collector(proc.Root(), "4242");
  auto families = collector.Collect();

  // The expected values use this machine's units. At 100 ticks per second, CPU time is (250 + 150)
  // / 100 = 4 seconds and the start is 1700000000 + 10.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::map<std::string, Sample> want = {
      {"process_cpu_seconds_total",
       {MetricType::Counter, "Total user and system CPU time spent in seconds.", 400 / ticks}},
      {"process_open_fds", {MetricType::Gauge, "Number of open file descriptors.", 3}},
      {"process_max_fds",
       {MetricType::Gauge, "Maximum number of open file descriptors.",
        static_cast<double>(SoftFdLimit())}},
      {"process_virtual_memory_bytes",
       {MetricType::Gauge, "Virtual memory size in bytes.", 123456789}},
      {"process_resident_memory_bytes",
       {MetricType::Gauge, "Resident memory size in bytes.", 300 * page}},
      {"process_start_time_seconds",
       {MetricType::Gauge, "Start time of the process since unix epoch in seconds.",
        1700000000 + 1000 / ticks}},
  };
  auto got = ByName(families);
  // Equal sizes, together with the lookups below, prove that the names are exactly the wanted
  // ones.
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, sample] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got[name].type, sample.type);
    EXPECT_EQ(got[name].help, sample.help);
    EXPECT_DOUBLE_EQ(got[name].value, sample.value);
  }
}

// A collector that cannot read a file leaves out what depends on it and keeps
// the rest; a scrape must never fail over process statistics.
TEST(ProcessCollectorTest, LeavesOutWhatItCannotRead) {
  struct Case {
    std::string name;
    bool bootStat, processStat, fdDir;
    std::vector<std::string> want;  // names present, sorted
  } cases[] = {
      {"nothing readable", false, false, false, {"process_max_fds"}},
      {"no boot time",
       false,
       true,
       true,
       {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
        "process_resident_memory_bytes", "process_virtual_memory_bytes"}},
      {"no process stat", true, false, true, {"process_max_fds", "process_open_fds"}},
  };
  // Without a boot time only the start time is lost: the clocks do not step in, because the root
  // is not /proc. Without the process stat the start time goes too, though the boot time is there,
  // along with CPU and memory.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempTree proc;
    if (c.bootStat) proc.Write("stat", "btime 1700000000\n");
    if (c.processStat) proc.Write("7/stat", StatLine("kavod", "1", "2", "3", "4", "5"));
    if (c.fdDir) proc.Write("7/fd/0", "");
    std::vector<std::string> names;
    for (const auto& [name, sample] : ByName(ProcessCollector(proc.Root(), "7").Collect())) {
      names.push_back(name);
    }
    // The map yields its names in sorted order, so they compare directly with the sorted list.
    EXPECT_EQ(names, c.want);
  }
}

TEST(ProcessCollectorTest, MalformedStatIsLeftOut) {
  testing::TempTree proc;
  proc.Write("stat", "btime 1700000000\n");
  // The file can be read but has only three fields after the name, so it is the parser that fails
  // here, not the read.
  proc.Write("7/stat", "7 (kavod) S 1 2\n");
  auto got = ByName(ProcessCollector(proc.Root(), "7").Collect());
  EXPECT_FALSE(got.contains("process_cpu_seconds_total"));
  EXPECT_FALSE(got.contains("process_start_time_seconds"));
  EXPECT_TRUE(got.contains("process_max_fds"));
}

TEST(ProcessCollectorTest, CountsThisProcessesOpenDescriptors) {
  ProcessCollector collector;
  auto before = ByName(collector.Collect());
  ASSERT_TRUE(before.contains("process_open_fds"));
  int fds[2];
  // Both ends of the pipe stay open across the second collection, which accounts for the 2
  // expected below. The one descriptor added for a listing is in both counts and cancels out.
  ASSERT_EQ(::pipe(fds), 0);
  auto after = ByName(collector.Collect());
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(after["process_open_fds"].value, before["process_open_fds"].value + 2);
  // The real process has run and has memory; zeros would mean a misread field.
  EXPECT_GT(after["process_resident_memory_bytes"].value, 0);
  EXPECT_GT(after["process_virtual_memory_bytes"].value,
            after["process_resident_memory_bytes"].value);
  // 1e9 seconds falls in 2001. The time from boot to process start alone, without the boot time
  // added, would stay far below it.
  EXPECT_GT(after["process_start_time_seconds"].value, 1e9);
}

// The count is the one a listing of the fd directory gives at that moment,
// beside many descriptors as beside few (the listing's own descriptor
// included, as it always was).
TEST(ProcessCollectorTest, OpenDescriptorsAreWhatAListingCounts) {
  ProcessCollector collector;
  std::vector<int> held;
  for (size_t extra : {0, 1, 300}) {
    // Descriptors are kept from round to round, so the last round opens 299 more, not 300.
    while (held.size() < extra) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      held.push_back(fd);
    }
    // Other threads of the test program may open or close a descriptor
    // meanwhile: a count is compared only when the listings on both sides
    // of it agree.
    auto list = [] {
      size_t listed = 0;
      for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
           it != std::filesystem::directory_iterator(); ++it) {
        ++listed;
      }
      return static_cast<double>(listed);
    };
    // The unequal starting values make the loop run at least once.
    double before = -1, counted = 0, after = -2;
    for (int attempt = 0; attempt < 20 && before != after; ++attempt) {
      before = list();
      // A missing metric would give a zero value here and fail the comparison, since a listing
      // counts at least its own descriptor.
      counted = ByName(collector.Collect())["process_open_fds"].value;
      after = list();
    }
    ASSERT_EQ(before, after) << "the descriptors never held still";
    EXPECT_EQ(counted, before) << "with " << extra << " more";
  }
  for (int fd : held) ::close(fd);
}

TEST(ReadProcFileTest, ReadsAtMostTheCapAndReportsTheMissingFile) {
  testing::TempTree tree;
  // The size exceeds the reader's 4096-byte buffer, so both reads must loop. Under the cap of
  // 5000, a full first read leaves 904 bytes to ask for.
  tree.Write("f", std::string(10000, 'x'));
  auto capped = ReadProcFile(tree.Root() / "f", 5000);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->size(), 5000u);
  auto whole = ReadProcFile(tree.Root() / "f");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 10000u);
  auto missing = ReadProcFile(tree.Root() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            "open " + (tree.Root() / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace kavo::monitoring
