/*
 * Builds a JSON document of a process's command line and memory figures, and serves it over HTTP.
 * The text of two files in the process directory goes through the parsers, and getrusage adds the
 * fault counts and a fallback for the peak. A figure that cannot be obtained is left out, not
 * written as zero.
 */
#include "monitoring/debug_vars.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include "monitoring/process_collector.h"
#include "platform/json/json.h"

namespace kavo::monitoring {
namespace {

// The kernel caps a command line well below this; the cap only keeps a
// hostile proc tree from growing the document without bound.
constexpr size_t kMaxCmdlineBytes = 4 << 20;

}  // namespace

std::vector<std::string> ParseCmdline(std::string_view raw) {
  std::vector<std::string> args;
  while (!raw.empty()) {
    size_t nul = raw.find('\0');
    // A process that rewrote its arguments may leave the last one unterminated.
    if (nul == std::string_view::npos) nul = raw.size();
    args.emplace_back(raw.substr(0, nul));
    // The min covers an unterminated last argument, where nul + 1 would exceed the size. Empty
    // arguments are kept: "a", NUL, NUL, "b" gives three.
    raw.remove_prefix(std::min(nul + 1, raw.size()));
  }
  return args;
}

std::optional<uint64_t> StatusBytes(std::string_view status, std::string_view key) {
  while (!status.empty()) {
    size_t eol = status.find('\n');
    std::string_view line = status.substr(0, eol);
    status = eol == std::string_view::npos ? std::string_view() : status.substr(eol + 1);
    // The colon must follow the key at once, so a key does not match a longer name that begins
    // with it.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view value = line.substr(key.size() + 1);
    size_t digits = value.find_first_not_of(" \t");
    if (digits == std::string_view::npos) return std::nullopt;
    value.remove_prefix(digits);
    uint64_t kib = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kib);
    // The rest of the line must be exactly " kB": "12 kB" gives 12288, while "12" or "12 MB" gives
    // nothing. A number too large for 64 bits is reported through ec.
    if (ec != std::errc() || std::string_view(end, value.data() + value.size()) != " kB") {
      return std::nullopt;
    }
    if (kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::string DebugVarsDocument(const std::filesystem::path& processDir) {
  std::vector<std::string> args;
  if (auto raw = ReadProcFile(processDir / "cmdline", kMaxCmdlineBytes)) {
    args = ParseCmdline(*raw);
  }
  // An unreadable status becomes empty text, in which every lookup finds nothing.
  std::string status = ReadProcFile(processDir / "status").value_or("");
  rusage usage{};
  bool haveUsage = ::getrusage(RUSAGE_SELF, &usage) == 0;

  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("cmdline");
  w.BeginArray();
  for (const std::string& arg : args) w.String(arg);
  w.EndArray();

  w.Key("memstats");
  w.BeginObject();
  auto member = [&w](std::string_view key, std::optional<uint64_t> value) {
    if (!value) return;
    w.Key(key);
    w.Uint(*value);
  };
  member("ResidentBytes", StatusBytes(status, "VmRSS"));
  std::optional<uint64_t> peak = StatusBytes(status, "VmHWM");
  // The sign is checked first because a negative value would turn into a huge unsigned one.
  if (!peak && haveUsage && usage.ru_maxrss >= 0) {
    peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // ru_maxrss is in KiB on Linux
  }
  member("PeakResidentBytes", peak);
  member("VirtualBytes", StatusBytes(status, "VmSize"));
  member("PeakVirtualBytes", StatusBytes(status, "VmPeak"));
  member("DataBytes", StatusBytes(status, "VmData"));
  member("StackBytes", StatusBytes(status, "VmStk"));
  if (haveUsage) {
    member("MinorFaults", static_cast<uint64_t>(usage.ru_minflt));
    member("MajorFaults", static_cast<uint64_t>(usage.ru_majflt));
  }
  w.EndObject();
  w.EndObject();
  return out;
}

// Reads the process files anew for each request; if they cannot be read, the answer is still a
// 200, with fewer figures.
void ServeDebugVars(http::Request& /*request*/, http::Response& response) {
  response.status = 200;
  response.SetHeader("Content-Type", "application/json; charset=utf-8");
  response.body = DebugVarsDocument();
  response.body.push_back('\n');
}

}  // namespace kavo::monitoring
