#include "platform/base/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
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

// A commit function that holds each commit until the test releases it, so
// that a test decides who queues behind which commit. Commit k (from 0)
// answers "failed" for every change when k is failing, else "ok <change>".
class GatedCommits {
 public:
  explicit GatedCommits(int failing = -1) : failing_(failing) {}

  std::vector<std::string> operator()(std::vector<int>& changes) {
    std::unique_lock lock(mu_);
    const int k = started_++;
    batches_.push_back(changes);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > k; });
    std::vector<std::string> outcomes;
    for (int c : changes) outcomes.push_back(k == failing_ ? "failed" : "ok " + std::to_string(c));
    return outcomes;
  }

  void WaitStarted(int commits) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ >= commits; });
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = 1 << 30;
    cv_.notify_all();
  }
  // Each batch sorted: the writers' threads queue in any order.
  std::vector<std::vector<int>> Batches() {
    std::lock_guard lock(mu_);
    std::vector<std::vector<int>> sorted = batches_;
    for (auto& batch : sorted) std::sort(batch.begin(), batch.end());
    return sorted;
  }

 private:
  const int failing_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int released_ = 0;
  std::vector<std::vector<int>> batches_;
};

// Submits changes from threads of their own and keeps each one's outcome.
class Writers {
 public:
  explicit Writers(Commit& commit) : commit_(commit) {}
  ~Writers() {
    for (auto& t : threads_) t.join();
  }
  void Start(int change) {
    threads_.emplace_back([this, change] {
      std::string outcome = commit_.Submit(change);
      std::lock_guard lock(mu_);
      outcomes_.emplace_back(change, std::move(outcome));
    });
  }
  void JoinAll() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  size_t Answered() {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }
  std::map<int, std::string> Outcomes() {
    std::lock_guard lock(mu_);
    return {outcomes_.begin(), outcomes_.end()};
  }

 private:
  Commit& commit_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> outcomes_;
};

// Bounded, so that a fault shows as a failure instead of a hang.
bool Eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Three commits: {0}, then {1..5} queued behind it, which fails, then
// {6..9} queued behind that. Every member of the failed batch hears the
// failure (a member left queued would be committed again with the next
// batch and hear a success), the batches around it their own outcomes, and
// no caller returns while the commit carrying its change still runs (an
// answer handed out before the commit returned would come before the
// change is on disk).
TEST(GroupCommitTest, EveryMemberHearsItsOwnBatchsOutcomeOnlyAfterItsCommit) {
  GatedCommits gate(/*failing=*/1);
  Commit commit([&](std::vector<int>& changes) { return gate(changes); });
  Writers writers(commit);

  // On a timeout the commits are let go, so that the writers can be joined.
  auto reach = [&](const char* what, const std::function<bool()>& ready) {
    if (Eventually(ready)) return true;
    gate.ReleaseAll();
    ADD_FAILURE() << "never reached: " << what;
    return false;
  };
  auto queued = [&](size_t n) { return [&commit, n] { return commit.Waiting() == n; }; };
  auto answered = [&](size_t n) { return [&writers, n] { return writers.Answered() >= n; }; };

  writers.Start(0);
  gate.WaitStarted(1);
  for (int c = 1; c <= 5; ++c) writers.Start(c);
  ASSERT_TRUE(reach("1..5 queued behind the first commit", queued(6)));
  EXPECT_EQ(writers.Answered(), 0u);

  gate.ReleaseOne();
  gate.WaitStarted(2);
  for (int c = 6; c <= 9; ++c) writers.Start(c);
  ASSERT_TRUE(reach("6..9 queued behind the second commit", queued(9)));
  // Only the first commit returned: only its caller may be answered.
  ASSERT_TRUE(reach("the first commit's caller answered", answered(1)));
  EXPECT_EQ(writers.Answered(), 1u);

  gate.ReleaseOne();
  gate.WaitStarted(3);
  ASSERT_TRUE(reach("6..9 committing", queued(4)));
  ASSERT_TRUE(reach("the failed batch answered", answered(6)));
  EXPECT_EQ(writers.Answered(), 6u);

  gate.ReleaseOne();
  writers.JoinAll();
  EXPECT_EQ(gate.Batches(), (std::vector<std::vector<int>>{{0}, {1, 2, 3, 4, 5}, {6, 7, 8, 9}}));
  EXPECT_EQ(writers.Outcomes(), (std::map<int, std::string>{{0, "ok 0"},
                                                            {1, "failed"},
                                                            {2, "failed"},
                                                            {3, "failed"},
                                                            {4, "failed"},
                                                            {5, "failed"},
                                                            {6, "ok 6"},
                                                            {7, "ok 7"},
                                                            {8, "ok 8"},
                                                            {9, "ok 9"}}));
}

}  // namespace
}  // namespace kavo
