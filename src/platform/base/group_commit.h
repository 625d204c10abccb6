#ifndef KAVO_PLATFORM_BASE_GROUP_COMMIT_H_
#define KAVO_PLATFORM_BASE_GROUP_COMMIT_H_

// Turns the changes of many concurrent callers into batches, so that one
// write and one fsync serve every change that arrived while the previous
// write ran.
//
// Each caller of Submit queues its change and waits. The caller at the head
// of the queue becomes the committer: it takes every queued change (up to
// kMaxBatch), runs the commit function on them without holding the queue's
// lock, hands each waiter its outcome and wakes the next head, which commits
// whatever queued up meanwhile. So commits never overlap, they run in arrival
// order, and no thread other than the callers themselves is needed.
//
// The commit function receives the batch's changes in arrival order and
// returns exactly one outcome per change, in the same order. It must not
// throw: a caller's answer depends on its outcome.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"

namespace kavo {

template <class Change, class Outcome>
class GroupCommit {
 public:
  using CommitFn = std::function<std::vector<Outcome>(std::vector<Change>&)>;

  // Bounds the work of one commit, and so the wait of the change that
  // arrives just after a batch was taken.
  static constexpr size_t kMaxBatch = 1024;

  explicit GroupCommit(CommitFn commit) : commit_(std::move(commit)) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Returns once a commit carrying `change` has run, with its outcome.
  Outcome Submit(Change change) EXCLUDES(mu_) {
    Waiter me{std::move(change), std::nullopt, {}};
    mu_.Lock();
    queue_.push_back(&me);
    if (queueHook_) queueHook_(queue_.size());
    while (!me.outcome && queue_.front() != &me) me.wake.Wait(mu_);
    if (!me.outcome) commitHead();
    Outcome outcome = std::move(*me.outcome);
    mu_.Unlock();
    return outcome;
  }

  // Told the queue's length (the committing caller included) each time a
  // change joins it, under the queue's lock: it must not call back. Lets a
  // test wait until a batch holds the changes it wants, without sleeping.
  void SetQueueHook(std::function<void(size_t queued)> hook) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    queueHook_ = std::move(hook);
  }

  // Callers queued, the one committing included; for tests and diagnostics.
  size_t Waiting() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter {
    Change change;
    std::optional<Outcome> outcome;  // set by the committer, under mu_
    CondVar wake;
  };

  // Called by the head of the queue; commits the head and everything behind
  // it, up to kMaxBatch.
  void commitHead() REQUIRES(mu_) {
    const size_t n = std::min(queue_.size(), kMaxBatch);
    std::vector<Waiter*> batch(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    std::vector<Change> changes;
    changes.reserve(n);
    for (Waiter* w : batch) changes.push_back(std::move(w->change));

    // Others may queue while the commit runs; they stay behind this batch
    // because only the head commits and the head stays queued until then.
    mu_.Unlock();
    std::vector<Outcome> outcomes = commit_(changes);
    mu_.Lock();

    queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
    for (size_t i = 0; i < n; ++i) {
      batch[i]->outcome = std::move(outcomes[i]);
      batch[i]->wake.NotifyOne();
    }
    if (!queue_.empty()) queue_.front()->wake.NotifyOne();
  }

  const CommitFn commit_;
  Mutex mu_;
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);  // waiting callers, in arrival order
  std::function<void(size_t)> queueHook_ GUARDED_BY(mu_);
};

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_GROUP_COMMIT_H_
