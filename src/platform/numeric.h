#ifndef KAVO_PLATFORM_NUMERIC_H_
#define KAVO_PLATFORM_NUMERIC_H_

#include <cstdint>
#include <limits>

namespace kavo {

// A double as a count of whole units: truncated toward zero, 0 for
// negatives, zero and NaN, and the largest uint64_t from 2^64 up (2^64 is
// exactly representable and the first double that does not fit; every double
// below it truncates into range). Amounts and rewards both become counts
// this way.
inline uint64_t SaturatingUint64(double value) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (!(value > 0)) return 0;
  if (value >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace kavo

#endif  // KAVO_PLATFORM_NUMERIC_H_
