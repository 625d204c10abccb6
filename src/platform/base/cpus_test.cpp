/*
 * Tests the CPU count piece by piece and then whole. The two parsers run against tables of text,
 * the walk up the tree runs against a fake cgroup directory, and the last test compares the real
 * result with the process's own affinity mask.
 */
#include "platform/base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "platform/files/testing/scratch_dir.h"

namespace kavo {
namespace {

// Half a CPU ("50000 100000") still counts as 1, and one unit over a full CPU gives 2. The
// twenty-digit quota does not fit in 64 bits, so it reads as no limit, like the zero period and
// the negative quota.
TEST(UsableCpus, CpuMaxQuotaRoundsUpAndMaxIsNoLimit) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"max 100000\n", std::nullopt},
      {"max 100000", std::nullopt},
      {"150000 100000\n", 2},
      {"100000 100000\n", 1},
      {"100001 100000\n", 2},
      {"50000 100000\n", 1},
      {"1 100000\n", 1},
      {"400000 100000\n", 4},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"100000 0\n", std::nullopt},
      {"-50000 100000\n", std::nullopt},
      {"150000\n", std::nullopt},
      {"99999999999999999999 1\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(CpuMaxLimit(text), want) << "cpu.max=" << text;
  }
}

TEST(UsableCpus, FindsTheV2LineOfProcSelfCgroup) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"0::/\n", "/"},
      {"0::/kavo.slice/node.scope\n", "/kavo.slice/node.scope"},
      {"4:memory:/x\n1:cpu:/\n0::/y\n", "/y"},  // hybrid: v1 lines first
      {"0::/last-line-without-newline", "/last-line-without-newline"},
      {"4:memory:/x\n1:cpu:/\n", std::nullopt},  // v1 only
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(CgroupV2Path(text), want) << "cgroup=" << text;
  }
}

// A fake cgroup tree: the root has no quota, /a allows 2 CPUs, /a/b none
// ("max"), /a/b/c half a CPU, /wide 16.
class CgroupTree : public ::testing::Test {
 protected:
  // "empty" is a directory without a cpu.max, a different case from a path that does not exist;
  // both must count as no limit.
  void SetUp() override {
    Put("a", "200000 100000\n");
    Put("a/b", "max 100000\n");
    Put("a/b/c", "50000 100000\n");
    Put("wide", "1600000 100000\n");
    std::filesystem::create_directories(dir_.Path() / "empty");
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return.
  void Put(const std::string& cgroup, const std::string& cpu_max) {
    ASSERT_TRUE(CreateDirectories(PosixFileSystem(), dir_ / cgroup).has_value());
    ASSERT_TRUE(
        WriteFileAtomically(PosixFileSystem(), dir_ / (cgroup + "/cpu.max"), cpu_max).has_value());
  }
  std::string root() const { return dir_.Path().string(); }

  testing::ScratchDir dir_;
};

TEST_F(CgroupTree, TheTightestQuotaOnThePathToTheRootWins) {
  struct Case {
    int affinity;
    std::string cgroup;
    int want;
  };
  // For "/a/b/c" the walk sees half a CPU, then "max", then 2, and keeps 1. "/../a" keeps the full
  // 8, where following it to a quota of 2 would have given 2.
  const std::vector<Case> cases = {
      {8, "/a", 2},     {8, "/a/b", 2},  // "max" here, but the parent's quota still holds
      {8, "/a/b/c", 1}, {8, "/a/b/", 2},
      {3, "/", 3},  // affinity of 3 CPUs, no quota
      {3, "/empty", 3}, {3, "/missing/deeper", 3},
      {3, "/wide", 3},                // a quota above the affinity does not raise it
      {1, "/a", 1},     {0, "/", 1},  // never below one
      {8, "/../a", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroup + " with affinity " + std::to_string(c.affinity));
    EXPECT_EQ(UsableCpusFrom(c.affinity, root(), c.cgroup), c.want);
  }
}

TEST(UsableCpus, TheRealProcessGetsAtLeastOneAndNoMoreThanItsAffinity) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int cpus = UsableCpus();
  EXPECT_GE(cpus, 1);
  // The mask is an upper bound on any machine, since a quota can lower the count but not raise it.
  EXPECT_LE(cpus, CPU_COUNT(&set));
}

}  // namespace
}  // namespace kavo
