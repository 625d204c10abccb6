#include "platform/base/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kavo {
namespace {

using Commit = GroupCommit<int, std::string>;

TEST(GroupCommitTest, ALoneChangeIsCommittedByItsCaller) {
  std::vector<std::vector<int>> batches;
  Commit commit([&](std::vector<int>& changes) {
    batches.push_back(changes);
    return std::vector<std::string>{"done " + std::to_string(changes[0])};
  });
  EXPECT_EQ(commit.Submit(7), "done 7");
  EXPECT_EQ(commit.Submit(8), "done 8");
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{7}, {8}}));
}

// While one commit runs, every change that arrives waits and goes into the
// next commit together: one commit for all of them, each caller answered
// with the outcome of its own change.
TEST(GroupCommitTest, ChangesArrivingDuringACommitShareTheNext) {
  constexpr int kLate = 12;
  std::promise<void> firstStarted;
  std::promise<void> releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  std::mutex batchesMu;
  std::vector<std::vector<int>> batches;

  Commit commit([&](std::vector<int>& changes) {
    if (running.fetch_add(1) != 0) overlapped.fetch_add(1);
    bool first;
    {
      std::lock_guard lock(batchesMu);
      first = batches.empty();
      batches.push_back(changes);
    }
    if (first) {
      firstStarted.set_value();
      release.wait();
    }
    std::vector<std::string> outcomes;
    for (int c : changes) outcomes.push_back("outcome " + std::to_string(c));
    running.fetch_sub(1);
    return outcomes;
  });

  std::thread head([&] { EXPECT_EQ(commit.Submit(0), "outcome 0"); });
  firstStarted.get_future().wait();

  std::vector<std::thread> late;
  for (int i = 1; i <= kLate; ++i) {
    late.emplace_back([&, i] { EXPECT_EQ(commit.Submit(i), "outcome " + std::to_string(i)); });
  }
  // The head stays queued until its commit ends.
  while (commit.Waiting() != kLate + 1) std::this_thread::yield();
  releaseFirst.set_value();
  head.join();
  for (auto& t : late) t.join();

  EXPECT_EQ(overlapped.load(), 0);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], std::vector<int>{0});
  EXPECT_EQ(batches[1].size(), static_cast<size_t>(kLate));
}

// Many writers at once: every change is committed exactly once, commits never
// overlap, and each caller gets its own change's outcome.
TEST(GroupCommitTest, ConcurrentWritersEachGetTheirOwnOutcome) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  std::vector<int> committed;  // touched only inside commits, which never overlap
  Commit commit([&](std::vector<int>& changes) {
    if (running.fetch_add(1) != 0) overlapped.fetch_add(1);
    std::vector<std::string> outcomes;
    for (int c : changes) {
      committed.push_back(c);
      outcomes.push_back(std::to_string(c * 2));
    }
    running.fetch_sub(1);
    return outcomes;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int change = t * kPerThread + i;
        EXPECT_EQ(commit.Submit(change), std::to_string(change * 2));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlapped.load(), 0);
  std::sort(committed.begin(), committed.end());
  ASSERT_EQ(committed.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int i = 0; i < kThreads * kPerThread; ++i) ASSERT_EQ(committed[i], i);
}

}  // namespace
}  // namespace kavo
