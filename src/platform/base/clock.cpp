/*
 * Reads the system's wall clock behind one shared, stateless instance, built on first use.
 */
#include "platform/base/clock.h"

namespace kavo {
namespace {

class RealClock final : public Clock {
 public:
  int64_t NowUnixSeconds() const override {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Floor, not duration_cast, keeps times before 1970 in order: -0.5 s gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  }
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace kavo
