#include "consensus/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <semaphore>
#include <stop_token>
#include <thread>

namespace kavo::consensus {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A period long enough that a Wait returning true within the test would mean
// the stop was ignored and the tick awaited instead.
constexpr auto kLongPeriod = 30s;

TEST(PeriodicTickerTest, StopSignalRaisedBeforeWaitEndsItAtOnce) {
  auto ticker = NewPeriodicTicker(kLongPeriod);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ticker->Wait(stop.get_token()));
}

TEST(PeriodicTickerTest, StoppedTickerNeverTicksAgain) {
  auto ticker = NewPeriodicTicker(1ns);
  ticker->Stop();
  EXPECT_FALSE(ticker->Wait({}));
  EXPECT_FALSE(ticker->Wait({}));
}

// Raising the signal, or stopping the ticker, from another thread wakes a
// waiter that is already asleep instead of letting it sleep to the next tick.
// The stop comes from the ticker's about-to-sleep hook, after Wait checked
// for both stops, so the early checks cannot end the wait: only the wake-up
// can. Stop takes the ticker's lock, which the waiter holds in the hook, so
// it lands once the waiter sleeps; the signal may land a moment earlier, but
// still after the checks, where only a wait that the signal ends returns. The tick is an hour away;
// a waiter still asleep after kHangGuard was not woken.
TEST(PeriodicTickerTest, StopWakesAWaiterAlreadyAsleep) {
  constexpr auto kHangGuard = 20s;
  for (bool viaToken : {true, false}) {
    SCOPED_TRACE(viaToken ? "stop signal" : "Stop");
    std::binary_semaphore aboutToSleep{0};
    std::atomic<bool> hooked{false};
    auto ticker = NewPeriodicTicker(1h, [&] {
      if (!hooked.exchange(true)) aboutToSleep.release();
    });
    std::stop_source stop;
    std::promise<bool> waited;
    std::future<bool> result = waited.get_future();
    std::jthread waiter([&] { waited.set_value(ticker->Wait(stop.get_token())); });

    aboutToSleep.acquire();
    if (viaToken) {
      stop.request_stop();
    } else {
      ticker->Stop();  // waits for the lock, so until the waiter sleeps
    }
    const bool woken = result.wait_for(kHangGuard) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the waiter slept on";
    if (!woken) {
      // Let the threads end, by whichever wake-up still works.
      stop.request_stop();
      ticker->Stop();
      continue;
    }
    EXPECT_FALSE(result.get());
  }
}

// Only lower bounds are checked: a tick must never come before its deadline
// on the grid start + k * period.
TEST(PeriodicTickerTest, TicksFallOnThePeriodGridFromTheStart) {
  constexpr auto kPeriod = 20ms;
  const auto start = SteadyClock::now();
  auto ticker = NewPeriodicTicker(kPeriod);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(ticker->Wait({}));
    EXPECT_GE(SteadyClock::now(), start + k * kPeriod) << k;
  }
}

// Ticks that fell due while nobody waited are delivered as one, and the next
// comes on the grid, not in a burst.
TEST(PeriodicTickerTest, MissedTicksCollapseIntoOne) {
  constexpr auto kPeriod = 10ms;
  const auto start = SteadyClock::now();
  auto ticker = NewPeriodicTicker(kPeriod);
  std::this_thread::sleep_for(55ms);
  const auto slept = SteadyClock::now();
  ASSERT_TRUE(ticker->Wait({}));
  ASSERT_TRUE(ticker->Wait({}));
  // The first grid point after the sleep, at least 60 ms from the start.
  const auto elapsed = slept - start;
  const auto nextGrid = (elapsed / kPeriod + 1) * kPeriod;
  EXPECT_GE(SteadyClock::now(), start + nextGrid);
}

TEST(ManualTickerTest, TicksOnlyWhenReleased) {
  ManualTicker ticker;
  ticker.Tick();
  EXPECT_TRUE(ticker.Wait({}));  // a tick released before the wait is kept
  EXPECT_EQ(ticker.Waits(), 1u);

  std::jthread waiter([&] { EXPECT_TRUE(ticker.Wait({})); });
  ASSERT_TRUE(ticker.AwaitWaiting(2));
  ticker.Tick();
  waiter.join();

  std::jthread stopped([&](std::stop_token stop) { EXPECT_FALSE(ticker.Wait(stop)); });
  ASSERT_TRUE(ticker.AwaitWaiting(3));
  stopped.request_stop();
  stopped.join();

  ticker.Stop();
  EXPECT_TRUE(ticker.Stopped());
  EXPECT_FALSE(ticker.AwaitWaiting(10));  // does not hang once stopped
  ticker.Tick();
  EXPECT_FALSE(ticker.Wait({}));
}

}  // namespace
}  // namespace kavo::consensus
