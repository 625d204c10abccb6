#ifndef KAVO_CMD_KAVOCTL_UNITS_H_
#define KAVO_CMD_KAVOCTL_UNITS_H_

// The forms in which kavoctl reads and shows amounts, periods and moments.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace kavo::ctl {

// A period in seconds: a plain number ("3600"), or one or more number-unit
// pairs with the units w, d, h, m, s in falling order ("90s", "1h", "30d",
// "1h30m"); an optional leading "-" negates it, as the node accepts
// negative lock periods. Fails on anything else and on overflow.
Result<int64_t> ParseDuration(std::string_view text);

// The shortest such form: 0 is "0s", 90 "1m30s", 3600 "1h", 2592000 "30d",
// negative periods with a leading "-". Weeks are not used, so 14 days read
// "14d". ParseDuration(FormatDuration(s)) == s for every s.
std::string FormatDuration(int64_t seconds);

// A decimal unsigned 64-bit integer: digits only, no sign, at most
// 18446744073709551615.
Result<uint64_t> ParseAmount(std::string_view text);

// Unix seconds as local date and time, "2026/12/21 14:05:09" (the form of
// the node's log lines).
std::string FormatLocalTime(int64_t unixSeconds);

}  // namespace kavo::ctl

#endif  // KAVO_CMD_KAVOCTL_UNITS_H_
