#ifndef KAVO_MONITORING_DEBUG_VARS_H_
#define KAVO_MONITORING_DEBUG_VARS_H_

// The diagnostics document of "/debug/vars": one compact JSON object
//
//   {"cmdline":["kavod"],"memstats":{"ResidentBytes":...,...}}
//
// "cmdline" holds the process's arguments as /proc/<pid>/cmdline gives them.
// "memstats" holds, each only when it could be read:
//   ResidentBytes      resident set now                   (status VmRSS)
//   PeakResidentBytes  largest resident set so far        (status VmHWM, else getrusage)
//   VirtualBytes       virtual address space now          (status VmSize)
//   PeakVirtualBytes   largest virtual address space      (status VmPeak)
//   DataBytes          data and heap segments             (status VmData)
//   StackBytes         main thread's stack                (status VmStk)
//   MinorFaults        page faults served without I/O     (getrusage)
//   MajorFaults        page faults that needed I/O        (getrusage)
// Building it reads files afresh each time and keeps no state, so any number
// of requests may build it at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace kavo::monitoring {

// The arguments in the raw form of /proc/<pid>/cmdline: each ends in a NUL
// byte; empty arguments are kept.
std::vector<std::string> ParseCmdline(std::string_view raw);

// The value of a "Key:   1234 kB" line of /proc/<pid>/status, in bytes;
// nullopt when the key is absent or its value is not a size in kB.
std::optional<uint64_t> StatusBytes(std::string_view status, std::string_view key);

// The document from the proc directory `processDir`; the getrusage figures
// are always this process's own.
std::string DebugVarsDocument(const std::filesystem::path& processDir = "/proc/self");

// GET "/debug/vars": 200, "application/json; charset=utf-8", the document.
void ServeDebugVars(http::Request& request, http::Response& response);

}  // namespace kavo::monitoring

#endif  // KAVO_MONITORING_DEBUG_VARS_H_
