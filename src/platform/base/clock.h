#ifndef KAVO_PLATFORM_BASE_CLOCK_H_
#define KAVO_PLATFORM_BASE_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kavo {

// The wall clock as the ledger reads it. Stores and rules take a Clock so that
// tests can put a stake exactly at the end of its lock period without waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  // Whole Unix seconds (rounded toward minus infinity).
  virtual int64_t NowUnixSeconds() const = 0;
  // The current time with sub-second precision.
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The real wall clock; lives for the whole process.
const Clock& SystemClock();

// A clock that stands still until a test moves it. Safe for concurrent use.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t unix_seconds) : seconds_(unix_seconds) {}
  int64_t NowUnixSeconds() const override { return seconds_.load(); }
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds_.load()));
  }
  void Set(int64_t unix_seconds) { seconds_.store(unix_seconds); }
  void Advance(int64_t seconds) { seconds_.fetch_add(seconds); }

 private:
  std::atomic<int64_t> seconds_;
};

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_CLOCK_H_
