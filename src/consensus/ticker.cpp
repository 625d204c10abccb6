#include "consensus/ticker.h"

#include <algorithm>

namespace kavo::consensus {
namespace {

class PeriodicTicker final : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::nanoseconds period)
      : period_(std::max(period, std::chrono::nanoseconds(1))),
        next_(std::chrono::steady_clock::now() + period_) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock lock(mu_);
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
      cv_.wait_until(lock, stop, next_, [this] { return stopped_; });
    }
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::chrono::nanoseconds period_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point next_;  // guarded by mu_
  bool stopped_ = false;                        // guarded by mu_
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
  return std::make_unique<PeriodicTicker>(period);
}

bool ManualTicker::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waits_;
  waiting_ = true;
  cv_.notify_all();
  const bool ticked =
      cv_.wait(lock, stop, [this] { return stopped_ || pending_ > 0; }) && !stopped_;
  waiting_ = false;
  cv_.notify_all();
  if (!ticked || stop.stop_requested()) return false;
  --pending_;
  return true;
}

void ManualTicker::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

void ManualTicker::Tick() {
  std::lock_guard lock(mu_);
  ++pending_;
  cv_.notify_all();
}

bool ManualTicker::AwaitWaiting(std::size_t count) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || (waits_ >= count && waiting_ && pending_ == 0); });
  return waits_ >= count && waiting_ && !stopped_;
}

std::size_t ManualTicker::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

bool ManualTicker::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::function<std::unique_ptr<Ticker>()> ManualTicker::Factory() {
  return [this]() -> std::unique_ptr<Ticker> { return std::make_unique<TickerRef>(*this); };
}

}  // namespace kavo::consensus
