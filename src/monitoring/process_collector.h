#ifndef KAVO_MONITORING_PROCESS_COLLECTOR_H_
#define KAVO_MONITORING_PROCESS_COLLECTOR_H_

// The standard process metrics every scrape carries next to the node's own:
// CPU time, resident and virtual memory, open and maximum file descriptors and
// the start time, read from the proc filesystem at each collection (the
// boot time under the start time only once: it does not change).
//
// A value that cannot be read (a missing or malformed file) is left out of
// that scrape rather than failing it: the node's own metrics matter more than
// the process statistics around them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "platform/base/error.h"

namespace kavo::monitoring {

// Reads a whole proc file, at most `maxBytes` of it (proc files report a
// size of 0, so the size cannot be asked first). Fails with the path and the
// system's description of the cause.
Result<std::string> ReadProcFile(const std::filesystem::path& path, size_t maxBytes = 64 * 1024);

// The fields of /proc/<pid>/stat that the collector needs, in their raw units.
struct ProcStat {
  uint64_t utimeTicks = 0;      // user CPU time, in clock ticks
  uint64_t stimeTicks = 0;      // system CPU time, in clock ticks
  uint64_t startTimeTicks = 0;  // start time after boot, in clock ticks
  uint64_t virtualBytes = 0;
  uint64_t residentPages = 0;
};

// Parses the single line of /proc/<pid>/stat. The command name in parentheses
// may itself hold spaces and parentheses, so the fields are counted from the
// last ")". Fails on a short or non-numeric line.
Result<ProcStat> ParseProcStat(std::string_view text);

// The boot time in Unix seconds: the "btime" line of /proc/stat.
Result<uint64_t> ParseBootTime(std::string_view text);

// The same boot time from this machine's clocks (the wall clock less the
// time since boot, in whole seconds): for a node whose /proc shows only
// processes (systemd's ProcSubset=pid), where /proc/stat cannot be read.
std::optional<uint64_t> BootTimeFromClocks();

// Collects the process_* metrics of one process. Immutable after
// construction but for the boot time, an atomic written once, so Collect may
// run on any number of threads at once.
class ProcessCollector final : public prometheus::Collectable {
 public:
  // `procRoot` is the proc filesystem and `pid` the directory under it
  // ("self" for this process); tests point them at a prepared tree.
  explicit ProcessCollector(std::filesystem::path procRoot = "/proc",
                            std::filesystem::path pid = "self");

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  std::optional<uint64_t> countOpenFds() const;
  std::optional<uint64_t> bootTime() const;

  std::filesystem::path procRoot_;
  std::filesystem::path processDir_;
  double ticksPerSecond_;
  double pageBytes_;
  bool fdDirIsProc_ = false;                   // whether the fd directory's size is its count
  mutable std::atomic<uint64_t> bootTime_{0};  // 0: not read yet
};

}  // namespace kavo::monitoring

#endif  // KAVO_MONITORING_PROCESS_COLLECTOR_H_
