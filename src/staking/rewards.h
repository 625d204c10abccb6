#ifndef KAVO_STAKING_REWARDS_H_
#define KAVO_STAKING_REWARDS_H_

#include <cstdint>

#include "platform/base/clock.h"

namespace kavo::staking {

// The yearly rate of the rewards an unstake pays.
inline constexpr double kRewardRate = 0.12;

// Simple interest on a 365-day year, pro rata to the second:
// floor(((apr / 365.0) * amount) * (elapsed / 86400.0)) in double precision,
// in exactly that order (amount 100 at 0.12 for 365 days gives 12; rate
// times amount first would give 11). `apr` is a fraction: 0.12 is 12 %.
// Zero when the start is now or in the future. An interest at or above 2^64
// gives 2^64 - 1; a negative or NaN interest (only from a negative or NaN
// rate) gives 0. `now` is in Unix seconds; the form with a clock reads it
// once. Changes nothing.
uint64_t CalculateRewards(uint64_t amount, int64_t startTime, double apr, int64_t now);
uint64_t CalculateRewards(uint64_t amount, int64_t startTime, double apr,
                          const Clock& clock = SystemClock());

}  // namespace kavo::staking

#endif  // KAVO_STAKING_REWARDS_H_
