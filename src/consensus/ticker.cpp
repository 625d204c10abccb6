#include "consensus/ticker.h"

#include <algorithm>

namespace kavo::consensus {
namespace {

class PeriodicTicker final : public Ticker {
 public:
  PeriodicTicker(std::chrono::nanoseconds period, std::function<void()> beforeSleep)
      : period_(std::max(period, std::chrono::nanoseconds(1))),
        beforeSleep_(std::move(beforeSleep)),
        next_(std::chrono::steady_clock::now() + period_) {}

  bool Wait(std::stop_token stop) override {
    MutexLock lock(mu_);
    while (true) {
      if (stopped_ || stop.stop_requested()) return false;
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_) {
        // Advance on the start's grid rather than from now, so a late waiter
        // does not push every later tick back.
        do {
          next_ += period_;
        } while (next_ <= now);
        return true;
      }
      if (beforeSleep_) beforeSleep_();
      // The predicate runs with mu_ held, which the analysis cannot see.
      cv_.wait_until(mu_, stop, next_, [this] {
        mu_.AssertHeld();
        return stopped_;
      });
    }
  }

  void Stop() override {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::nanoseconds period_;
  const std::function<void()> beforeSleep_;
  Mutex mu_;
  // Waits on mu_ itself; CondVar has no wait that a stop signal ends.
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point next_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

// A handle the loop may own and destroy while the test keeps the ticker.
class TickerRef final : public Ticker {
 public:
  explicit TickerRef(Ticker& target) : target_(target) {}
  bool Wait(std::stop_token stop) override { return target_.Wait(std::move(stop)); }
  void Stop() override { target_.Stop(); }

 private:
  Ticker& target_;
};

}  // namespace

std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period) {
  return std::make_unique<PeriodicTicker>(period, nullptr);
}

std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period,
                                          std::function<void()> beforeSleep) {
  return std::make_unique<PeriodicTicker>(period, std::move(beforeSleep));
}

bool ManualTicker::Wait(std::stop_token stop) {
  MutexLock lock(mu_);
  ++waits_;
  waiting_ = true;
  cv_.notify_all();
  const bool ticked = cv_.wait(mu_, stop, [this] {
    mu_.AssertHeld();
    return stopped_ || pending_ > 0;
  }) && !stopped_;
  waiting_ = false;
  cv_.notify_all();
  if (!ticked || stop.stop_requested()) return false;
  --pending_;
  return true;
}

void ManualTicker::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void ManualTicker::Tick() {
  MutexLock lock(mu_);
  ++pending_;
  cv_.notify_all();
}

bool ManualTicker::AwaitWaiting(std::size_t count) {
  MutexLock lock(mu_);
  cv_.wait(mu_, [&] {
    mu_.AssertHeld();
    return stopped_ || (waits_ >= count && waiting_ && pending_ == 0);
  });
  return waits_ >= count && waiting_ && !stopped_;
}

std::size_t ManualTicker::Waits() const {
  MutexLock lock(mu_);
  return waits_;
}

bool ManualTicker::Stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

std::function<std::unique_ptr<Ticker>()> ManualTicker::Factory() {
  return [this]() -> std::unique_ptr<Ticker> { return std::make_unique<TickerRef>(*this); };
}

}  // namespace kavo::consensus
