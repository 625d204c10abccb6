#ifndef KAVO_PLATFORM_BASE_CPUS_H_
#define KAVO_PLATFORM_BASE_CPUS_H_

#include <optional>
#include <string>
#include <string_view>

namespace kavo {

// How many CPUs this process may really use: the CPUs of its affinity mask,
// lowered by a cgroup v2 CPU quota ("cpu.max") on its cgroup or any parent,
// rounded up. A container limited to 1.5 CPUs on a 64-core host gets 2, not
// 64, so thread pools sized from it do not thrash. Always at least 1. Reads
// /proc and /sys on every call; callers size their pools once.
int UsableCpus();

// The parts of UsableCpus, apart so that tests can feed them strings and a
// fake cgroup tree.

// The CPUs a cgroup v2 "cpu.max" text allows, rounded up: "150000 100000"
// gives 2, "max 100000" (or anything unreadable) no limit.
std::optional<int> CpuMaxLimit(std::string_view cpu_max);

// The process's cgroup v2 path ("/a/b") from the text of /proc/self/cgroup,
// whose v2 line reads "0::/a/b"; nullopt without such a line.
std::optional<std::string> CgroupV2Path(std::string_view proc_self_cgroup);

// `affinity_cpus` lowered by the tightest cpu.max quota found in the cgroup
// `cgroup_path` under `cgroup_root` (e.g. "/sys/fs/cgroup") or any of its
// parents up to the root; missing files are no limit. At least 1.
int UsableCpusFrom(int affinity_cpus, const std::string& cgroup_root, std::string_view cgroup_path);

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_CPUS_H_
