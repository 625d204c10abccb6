#include "platform/base/thread_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/base/mutex.h"
#include "platform/testing/log_capture.h"

namespace kavo {
namespace {

// A one-shot gate: Wait blocks until Open has been called.
class Gate {
 public:
  void Open() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!open_) cv_.Wait(mu_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

using kavo::testing::LogCapture;

TEST(ThreadPool, OneThreadRunsTasksInTheOrderPosted) {
  std::vector<int> order;  // only the pool's one thread appends
  {
    ThreadPool pool({.name = "test", .threads = 1});
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.Post([&order, i] { order.push_back(i); }));
    }
  }  // the destructor runs what is still queued
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

// The first task holds the only thread while more are queued behind it, so
// the queued ones are still waiting when Stop is called.
TEST(ThreadPool, StopRunsOrDropsQueuedTasksAndLetsTheRunningOneFinish) {
  struct Case {
    ThreadPool::Pending pending;
    int wantQueuedRuns;
  };
  for (const Case& c : {Case{ThreadPool::Pending::kRun, 10}, Case{ThreadPool::Pending::kDrop, 0}}) {
    SCOPED_TRACE(c.pending == ThreadPool::Pending::kRun ? "run" : "drop");
    ThreadPool pool({.name = "test", .threads = 1});
    Gate started, release;
    std::atomic<bool> first_finished{false};
    std::atomic<int> queued_runs{0};
    ASSERT_TRUE(pool.Post([&] {
      started.Open();
      release.Wait();
      first_finished = true;
    }));
    started.Wait();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Post([&] { ++queued_runs; }));

    std::thread stopper([&] { pool.Stop(c.pending); });
    // Post fails once Stop has begun; only then may the first task end.
    while (pool.Post([] {})) std::this_thread::yield();
    release.Open();
    stopper.join();

    EXPECT_TRUE(first_finished);
    EXPECT_EQ(queued_runs, c.wantQueuedRuns);
    bool late_ran = false;
    EXPECT_FALSE(pool.Post([&] { late_ran = true; }));
    pool.Stop(ThreadPool::Pending::kRun);  // a second Stop does nothing
    EXPECT_FALSE(late_ran);
  }
}

TEST(ThreadPool, ATaskThatThrowsIsLoggedAndTheThreadGoesOn) {
  LogCapture capture;
  std::atomic<int> after{0};
  {
    ThreadPool pool({.name = "piscina de teste", .threads = 1});
    ASSERT_TRUE(pool.Post([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool.Post([] { throw 42; }));
    ASSERT_TRUE(pool.Post([&] { ++after; }));
  }
  EXPECT_EQ(after, 1);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "⚠️ Exceção ignorada em piscina de teste: boom",
                "⚠️ Exceção ignorada em piscina de teste: exceção desconhecida"}));
}

// Two tasks that each wait for the other: they finish only when both run
// at once, on two threads.
TEST(ThreadPool, TasksRunConcurrentlyAcrossThreads) {
  ThreadPool pool({.name = "test", .threads = 2});
  Gate a, b;
  ASSERT_TRUE(pool.Post([&] {
    a.Open();
    b.Wait();
  }));
  ASSERT_TRUE(pool.Post([&] {
    b.Open();
    a.Wait();
  }));
  pool.Stop(ThreadPool::Pending::kRun);
}

// Several posters, tasks that post tasks, and shared state behind a lock:
// every task runs exactly once. Run under ThreadSanitizer, this is also the
// pool's race check.
TEST(ThreadPool, ManyPostersAndNestedPostsRunEveryTaskOnce) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 500;
  Mutex mu;
  std::vector<int> seen(kPosters * kPerPoster * 2, 0);  // guarded by mu
  std::atomic<size_t> done{0};
  {
    ThreadPool pool({.name = "test", .threads = 4});
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) {
          int id = (p * kPerPoster + i) * 2;
          pool.Post([&, id] {
            {
              MutexLock lock(mu);
              ++seen[id];
            }
            pool.Post([&, id] {
              MutexLock lock(mu);
              ++seen[id + 1];
              ++done;
            });
          });
        }
      });
    }
    for (auto& poster : posters) poster.join();
    // Stop refuses new tasks, nested ones included: wait for the last.
    while (done < seen.size() / 2) std::this_thread::yield();
  }
  MutexLock lock(mu);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << "task " << i;
}

// Rounds of as many tasks as threads, posted while the threads sleep, that
// finish only once all of them run at once: each must reach a thread of
// its own, woken for it, with no Stop to wake the pool. A task given to a
// thread that already holds one, or left queued while a thread sleeps,
// stalls its round. The wait is bounded, so that such a fault fails the
// test instead of hanging it.
TEST(ThreadPool, TasksPostedToSleepingThreadsEachWakeAThread) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  ThreadPool pool({.name = "test", .threads = kThreads});
  Mutex mu;
  CondVar cv;
  int arrived = 0;   // guarded by mu
  int finished = 0;  // guarded by mu
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(pool.Post([&, round] {
        MutexLock lock(mu);
        ++arrived;
        cv.NotifyAll();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived < round * kThreads && cv.WaitUntil(mu, deadline)) {
        }
        ++finished;
        cv.NotifyAll();
      }));
    }
    MutexLock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished < round * kThreads && cv.WaitUntil(mu, deadline)) {
    }
    ASSERT_EQ(arrived, round * kThreads) << "round " << round;
    ASSERT_EQ(finished, round * kThreads) << "round " << round;
  }
}

}  // namespace
}  // namespace kavo
