/*
 * Works out a CPU count from the affinity mask, then lowers it by cgroup quotas. UsableCpus
 * gathers the real inputs and passes them to UsableCpusFrom, which walks from the process's cgroup
 * up to the root and parses each cpu.max it finds. A cgroup file that cannot be read or parsed
 * leaves the count as it was, so the result can only go down from the affinity count, and stops at
 * 1.
 */
#include "platform/base/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>

namespace kavo {
namespace {

// Small files only: cpu.max and /proc/self/cgroup are a line or a few.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[4096];
  // The last read usually comes up short and fails the stream, so gcount is checked too or its
  // bytes would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > 1 << 16) return std::nullopt;
  }
  return text;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters. An unsigned from_chars also takes no minus sign and
  // reports a value past 64 bits as an error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

int AffinityCpus() {
  // A mask too small for the machine fails with EINVAL: grow it.
  for (int size = 1024; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    // The _S macros take the size in bytes, not in CPUs.
    size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    int rc = sched_getaffinity(0, bytes, set);
    int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (errno != EINVAL) break;
  }
  // sysconf returns -1 on failure, which becomes 1 here.
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace

std::optional<int> CpuMaxLimit(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> quota = ParseUnsigned(cpu_max.substr(0, space));
  std::optional<uint64_t> period = ParseUnsigned(cpu_max.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;  // "max", or not a quota
  // Rounds up without adding to the quota first, which could overflow: 150000 / 100000 is 1 with
  // 50000 left over, so 2.
  uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // A quota of 0 still gives one CPU, and the upper bound keeps the cast to int in range.
  cpus = std::clamp<uint64_t>(cpus, 1, std::numeric_limits<int>::max());
  return static_cast<int>(cpus);
}

std::optional<std::string> CgroupV2Path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    size_t end = proc_self_cgroup.find('\n');
    std::string_view line = proc_self_cgroup.substr(0, end);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    if (end == std::string_view::npos) break;
    proc_self_cgroup.remove_prefix(end + 1);
  }
  return std::nullopt;
}

int UsableCpusFrom(int affinity_cpus, const std::string& cgroup_root,
                   std::string_view cgroup_path) {
  int cpus = std::max(1, affinity_cpus);
  // A path that climbs out of the root is not one we follow.
  if (cgroup_path.find("..") != std::string_view::npos) return cpus;
  std::string path(cgroup_path);
  // Goes up one level per turn: "/a/b/" is read as "/a/b", then "/a", then the empty path, which
  // is the root's own cpu.max and ends the loop.
  while (true) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (auto text = ReadSmallFile(cgroup_root + path + "/cpu.max")) {
      if (auto limit = CpuMaxLimit(*text)) cpus = std::min(cpus, *limit);
    }
    size_t slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos) break;
    path.resize(slash);
  }
  return cpus;
}

int UsableCpus() {
  int cpus = AffinityCpus();
  auto cgroups = ReadSmallFile("/proc/self/cgroup");
  if (!cgroups) return cpus;
  auto path = CgroupV2Path(*cgroups);
  if (!path) return cpus;
  return UsableCpusFrom(cpus, "/sys/fs/cgroup", *path);
}

}  // namespace kavo
