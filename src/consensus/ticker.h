#ifndef KAVO_CONSENSUS_TICKER_H_
#define KAVO_CONSENSUS_TICKER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include "platform/base/mutex.h"

namespace kavo::consensus {

// The round loop's clock: a source of ticks that can be waited on together
// with a stop signal. One thread waits; Stop may come from any thread.
class Ticker {
 public:
  virtual ~Ticker() = default;

  // Blocks until the next tick (true) or until `stop` is raised or Stop was
  // called (false). Raising `stop` wakes a waiting caller at once.
  virtual bool Wait(std::stop_token stop) = 0;

  // Stops the ticker for good: every later Wait returns false at once.
  virtual void Stop() = 0;
};

// The period of the node's round tick.
inline constexpr std::chrono::seconds kRoundTick{2};

// A real periodic ticker whose first tick falls one `period` after this
// call. Deadlines advance by whole periods from the start, so the ticks do
// not drift with the time spent between waits; ticks that fall due while
// nobody waits collapse into one, delivered at the next Wait. A period below
// one nanosecond is taken as one nanosecond.
std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period = kRoundTick);

// The same, running `beforeSleep` each time Wait is about to sleep: after it
// found neither a stop nor a due tick, with the ticker's lock held. A test
// raises a stop from there, when only a wake-up can still end the wait.
std::unique_ptr<Ticker> NewPeriodicTicker(std::chrono::nanoseconds period,
                                          std::function<void()> beforeSleep);

// A ticker that ticks only when told to, so a test can release the round
// loop's ticks one at a time and look at the loop between them. Safe for
// concurrent use; all members are guarded by mu_.
class ManualTicker final : public Ticker {
 public:
  bool Wait(std::stop_token stop) override;
  void Stop() override;

  // Lets one Wait return true (now, or when the next Wait begins).
  void Tick();

  // Blocks until Wait has been entered `count` times in all and that call is
  // still waiting, or until the ticker was stopped. True in the first case,
  // so a test cannot hang on a loop that ended early.
  bool AwaitWaiting(std::size_t count);

  std::size_t Waits() const;
  bool Stopped() const;

  // A LoopOptions::makeTicker that hands out non-owning handles to this
  // ticker; it must outlive every loop it is given to.
  std::function<std::unique_ptr<Ticker>()> Factory();

 private:
  mutable Mutex mu_;
  // Waits on mu_ itself; CondVar has no wait that a stop signal ends.
  std::condition_variable_any cv_;
  std::size_t pending_ GUARDED_BY(mu_) = 0;  // ticks released but not yet taken
  std::size_t waits_ GUARDED_BY(mu_) = 0;    // Wait calls entered
  bool waiting_ GUARDED_BY(mu_) = false;     // a Wait call is blocked right now
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace kavo::consensus

#endif  // KAVO_CONSENSUS_TICKER_H_
