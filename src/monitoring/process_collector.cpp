#include "monitoring/process_collector.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

namespace kavo::monitoring {
namespace {

std::optional<uint64_t> ParseUint(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits at runs of spaces; proc files never use other blanks between fields.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\n') ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

prometheus::MetricFamily Single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::ClientMetric sample;
  if (type == prometheus::MetricType::Counter) {
    sample.counter.value = value;
  } else {
    sample.gauge.value = value;
  }
  return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(sample)}};
}

}  // namespace

Result<std::string> ReadProcFile(const std::filesystem::path& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrorKind::kIo, "open " + path.string() + ": " + std::strerror(errno));
  std::string text;
  char buf[4096];
  while (text.size() < maxBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int cause = errno;
      ::close(fd);
      return Fail(ErrorKind::kIo, "read " + path.string() + ": " + std::strerror(cause));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<ProcStat> ParseProcStat(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Fail(ErrorKind::kCorrupt, "stat: no command name");
  // Fields after the command name, the first being the state (field 3).
  std::vector<std::string_view> f = Fields(text.substr(close + 1));
  constexpr size_t kUtime = 11, kStime = 12, kStart = 19, kVsize = 20, kRss = 21;
  if (f.size() <= kRss) return Fail(ErrorKind::kCorrupt, "stat: too few fields");
  auto utime = ParseUint(f[kUtime]);
  auto stime = ParseUint(f[kStime]);
  auto start = ParseUint(f[kStart]);
  auto vsize = ParseUint(f[kVsize]);
  auto rss = ParseUint(f[kRss]);
  if (!utime || !stime || !start || !vsize || !rss)
    return Fail(ErrorKind::kCorrupt, "stat: malformed field");
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

Result<uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    std::vector<std::string_view> f = Fields(line);
    if (f.size() == 2 && f[0] == "btime") {
      if (auto value = ParseUint(f[1])) return *value;
      return Fail(ErrorKind::kCorrupt, "stat: malformed btime");
    }
  }
  return Fail(ErrorKind::kCorrupt, "stat: no btime");
}

ProcessCollector::ProcessCollector(std::filesystem::path procRoot, std::filesystem::path pid)
    : procRoot_(std::move(procRoot)),
      processDir_(procRoot_ / pid),
      ticksPerSecond_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      pageBytes_(static_cast<double>(::sysconf(_SC_PAGESIZE))) {
  struct statfs fs;
  fdDirIsProc_ = ::statfs((processDir_ / "fd").c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

std::optional<uint64_t> ProcessCollector::countOpenFds() const {
  // Since Linux 6.2 the proc file system gives the number of open
  // descriptors as the size of the fd directory, counted from the
  // descriptor table without a listing: its cost does not grow with the
  // connections held. Older kernels give 0 there (a process always has some
  // descriptor open), and then the directory is listed. The listing counts
  // its own descriptor, so the size is given one more: the figure is the one
  // a listing would have shown at the same moment.
  if (fdDirIsProc_) {
    struct stat st;
    if (::stat((processDir_ / "fd").c_str(), &st) == 0 && st.st_size > 0) {
      return static_cast<uint64_t>(st.st_size) + 1;
    }
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(processDir_ / "fd", ec);
  if (ec) return std::nullopt;
  uint64_t count = 0;
  // The iterator's own descriptor is counted too; it is one of the process's
  // open files at this moment like any other.
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  if (ec) return std::nullopt;
  return count;
}

std::optional<uint64_t> BootTimeFromClocks() {
  timespec wall{}, sinceBoot{};
  if (::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
    return std::nullopt;
  }
  const int64_t nanos = (int64_t{wall.tv_sec} - sinceBoot.tv_sec) * 1'000'000'000 +
                        (int64_t{wall.tv_nsec} - sinceBoot.tv_nsec);
  if (nanos <= 0) return std::nullopt;
  return static_cast<uint64_t>(nanos / 1'000'000'000);
}

std::optional<uint64_t> ProcessCollector::bootTime() const {
  // The boot time does not change, and the interrupt counters before
  // "btime" make the file long on a machine with many CPUs: read it once.
  const uint64_t known = bootTime_.load(std::memory_order_relaxed);
  if (known != 0) return known;
  Result<std::string> bootText = ReadProcFile(procRoot_ / "stat", 1 << 20);
  Result<uint64_t> boot = bootText ? ParseBootTime(*bootText) : Fail(bootText.error());
  // The clocks describe this machine, not a prepared tree.
  if (!bootText && procRoot_ == "/proc") {
    if (std::optional<uint64_t> clocks = BootTimeFromClocks()) boot = *clocks;
  }
  if (!boot || *boot == 0) return std::nullopt;
  bootTime_.store(*boot, std::memory_order_relaxed);
  return *boot;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;

  Result<std::string> statText = ReadProcFile(processDir_ / "stat");
  Result<ProcStat> stat = statText ? ParseProcStat(*statText) : Fail(statText.error());
  if (stat) {
    families.push_back(
        Single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
               MetricType::Counter,
               static_cast<double>(stat->utimeTicks + stat->stimeTicks) / ticksPerSecond_));
  }
  if (auto fds = countOpenFds()) {
    families.push_back(Single("process_open_fds", "Number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(*fds)));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    families.push_back(Single("process_max_fds", "Maximum number of open file descriptors.",
                              MetricType::Gauge, static_cast<double>(limit.rlim_cur)));
  }
  if (stat) {
    families.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                              MetricType::Gauge, static_cast<double>(stat->virtualBytes)));
    families.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                              MetricType::Gauge,
                              static_cast<double>(stat->residentPages) * pageBytes_));
    std::optional<uint64_t> boot = bootTime();
    if (boot) {
      families.push_back(Single("process_start_time_seconds",
                                "Start time of the process since unix epoch in seconds.",
                                MetricType::Gauge,
                                static_cast<double>(*boot) +
                                    static_cast<double>(stat->startTimeTicks) / ticksPerSecond_));
    }
  }
  return families;
}

}  // namespace kavo::monitoring
