/*
 * Converts between the text a user types or reads and the numbers behind it: periods, amounts and
 * local times. ParseDuration and FormatDuration walk the same unit table, and both work on an
 * unsigned magnitude with the sign kept apart, so that the most negative period survives a round
 * trip. Bad input comes back as a kInvalidInput error that quotes the text.
 */
#include "cmd/kavoctl/units.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <system_error>

#include "fmt/format.h"

namespace kavo::ctl {

namespace {

struct Unit {
  char name;
  int64_t seconds;
};
// Largest first, and the order matters: ParseDuration searches only past the last unit it used,
// and FormatDuration divides down the list from index 1, skipping the weeks at index 0.
constexpr Unit kUnits[] = {{'w', 604800}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};

std::unexpected<Error> BadDuration(std::string_view text) {
  return Fail(ErrorKind::kInvalidInput,
              fmt::format("invalid duration \"{}\": use seconds or a number with a unit, such as "
                          "90s, 1h, 30d or 1h30m",
                          text));
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view text) {
  std::string_view rest = text;
  const bool negative = !rest.empty() && rest.front() == '-';
  if (negative) rest.remove_prefix(1);
  if (rest.empty()) return BadDuration(text);
  // Accumulated as a positive magnitude up to 2^63, so that the most
  // negative period can be written too.
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t total = 0;
  std::size_t nextUnit = 0;  // units must fall: "1h30m", never "30m1h"
  bool plain = false;
  while (!rest.empty()) {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // No digit was read: a bare unit, a space or a second sign, since from_chars takes no sign for
    // an unsigned type.
    if (end == rest.data()) return BadDuration(text);
    if (ec != std::errc()) return BadDuration(text);
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    int64_t scale = 1;
    if (rest.empty()) {
      if (nextUnit != 0) return BadDuration(text);  // "1h30" is ambiguous
      plain = true;
    } else {
      // Starting at nextUnit enforces the falling order. In "30m1h" the m at index 3 sets nextUnit
      // to 4, so the h at index 2 is never found; a repeated unit fails the same way.
      std::size_t u = nextUnit;
      while (u < std::size(kUnits) && kUnits[u].name != rest.front()) ++u;
      if (u == std::size(kUnits)) return BadDuration(text);
      scale = kUnits[u].seconds;
      nextUnit = u + 1;
      rest.remove_prefix(1);
    }
    // Dividing the room left, instead of multiplying first, keeps the test itself from wrapping.
    // total never exceeds limit, so the subtraction cannot wrap either.
    if (n > (limit - total) / static_cast<uint64_t>(scale)) return BadDuration(text);
    total += n * static_cast<uint64_t>(scale);
    if (plain) break;
  }
  // A magnitude of 2^63 has no positive int64_t to negate, so that one value is returned directly;
  // without a sign it is refused below.
  if (negative)
    return total == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total);
  if (total == limit) return BadDuration(text);
  return static_cast<int64_t>(total);
}

std::string FormatDuration(int64_t seconds) {
  if (seconds == 0) return "0s";
  std::string out;
  uint64_t rest = static_cast<uint64_t>(seconds);
  if (seconds < 0) {
    out = "-";
    rest = ~rest + 1;  // the magnitude, also for the most negative value
  }
  // 93784 gives 1d and leaves 7384, then 2h leaving 184, 3m leaving 4, and 4s. Units that do not
  // fit are left out, so 3600 is just "1h".
  for (std::size_t i = 1; i < std::size(kUnits); ++i) {  // days and below
    const uint64_t unit = static_cast<uint64_t>(kUnits[i].seconds);
    if (rest >= unit) {
      out += fmt::format("{}{}", rest / unit, kUnits[i].name);
      rest %= unit;
    }
  }
  return out;
}

Result<uint64_t> ParseAmount(std::string_view text) {
  uint64_t v = 0;
  // With everything but digits refused here, a failure of from_chars below can only mean overflow,
  // which is what the second message says.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("invalid amount \"{}\": expected an unsigned integer", text));
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(
        ErrorKind::kInvalidInput,
        fmt::format("invalid amount \"{}\": out of range for an unsigned 64-bit integer", text));
  }
  return v;
}

std::string FormatLocalTime(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // A moment that cannot be broken down into a date is shown as its plain number.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unixSeconds);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace kavo::ctl
