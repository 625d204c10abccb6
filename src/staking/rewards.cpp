#include "staking/rewards.h"

#include <cmath>

#include "platform/base/numeric.h"

namespace kavo::staking {

uint64_t CalculateRewards(uint64_t amount, int64_t startTime, double apr, const Clock& clock) {
  return CalculateRewards(amount, startTime, apr, clock.NowUnixSeconds());
}

uint64_t CalculateRewards(uint64_t amount, int64_t startTime, double apr, int64_t now) {
  // The difference is taken in 128 bits so that a start time near the int64
  // limits cannot wrap into a huge positive or negative period.
  __int128 elapsed = static_cast<__int128>(now) - startTime;
  double daysStaked = static_cast<double>(elapsed) / 86400.0;
  if (!(daysStaked > 0)) return 0;
  double interest = ((apr / 365.0) * static_cast<double>(amount)) * daysStaked;
  return SaturatingUint64(std::floor(interest));
}

}  // namespace kavo::staking
