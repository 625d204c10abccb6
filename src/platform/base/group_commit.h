#ifndef KAVO_PLATFORM_BASE_GROUP_COMMIT_H_
#define KAVO_PLATFORM_BASE_GROUP_COMMIT_H_

// Turns the changes of many concurrent callers into batches, so that one
// write and one fsync serve every change that arrived while the previous
// write ran.
//
// Each caller of Submit queues its change and waits. The caller at the head
// of the queue becomes the committer: it takes every queued change (up to
// kMaxBatch), runs the commit function on them without holding the queue's
// lock, wakes the next head, which commits whatever queued up meanwhile, and
// then hands each waiter of its batch its outcome. So commits never overlap,
// they run in arrival order, and no thread other than the callers themselves
// is needed. The next commit starts before the batch's answers are handed
// out, and a waiter sleeps on a lock of its own: a batch's waiters do not
// line up on the queue's lock in front of the next committer.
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
    Waiter me(std::move(change));
    bool head;
    {
      MutexLock lock(mu_);
      queue_.push_back(&me);
      if (queueHook_) queueHook_(queue_.size());
      head = queue_.size() == 1;
    }
    if (!head) {
      MutexLock lock(me.mu);
      while (me.turn == Turn::kQueued) me.wake.Wait(me.mu);
      if (me.turn == Turn::kAnswered) return std::move(*me.outcome);
    }
    return commitHead();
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
  enum class Turn { kQueued, kCommit, kAnswered };

  // A caller's place in the queue. Its own lock guards what the committers
  // tell it, so that handing out a batch's answers touches no shared lock.
  struct Waiter {
    explicit Waiter(Change c) : change(std::move(c)) {}
    Change change;  // moved out by the committer of its batch, under mu_
    Mutex mu;
    CondVar wake;
    Turn turn GUARDED_BY(mu) = Turn::kQueued;
    std::optional<Outcome> outcome GUARDED_BY(mu);
  };

  // Called by the head of the queue; commits it and everything behind it, up
  // to kMaxBatch, and returns the head's own outcome (the batch's first).
  Outcome commitHead() EXCLUDES(mu_) {
    std::vector<Waiter*> batch;
    std::vector<Change> changes;
    {
      // Others may queue while the commit runs; they stay behind this batch
      // because only the head commits and the head stays queued until then.
      MutexLock lock(mu_);
      const size_t n = std::min(queue_.size(), kMaxBatch);
      batch.assign(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      changes.reserve(n);
      for (Waiter* w : batch) changes.push_back(std::move(w->change));
    }

    std::vector<Outcome> outcomes = commit_(changes);

    Waiter* next = nullptr;
    {
      MutexLock lock(mu_);
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(batch.size()));
      if (!queue_.empty()) next = queue_.front();
    }
    // The next batch first: its changes wait on the disk, these only on
    // being woken.
    if (next != nullptr) tell(*next, Turn::kCommit, std::nullopt);
    for (size_t i = 1; i < batch.size(); ++i) {
      tell(*batch[i], Turn::kAnswered, std::move(outcomes[i]));
    }
    return std::move(outcomes[0]);
  }

  // Wakes `w` with its turn. The waiter returns only once it holds w.mu
  // again, so `w` outlives this call.
  static void tell(Waiter& w, Turn turn, std::optional<Outcome> outcome) {
    MutexLock lock(w.mu);
    w.turn = turn;
    w.outcome = std::move(outcome);
    w.wake.NotifyOne();
  }

  const CommitFn commit_;
  Mutex mu_;
  std::deque<Waiter*> queue_ GUARDED_BY(mu_);  // waiting callers, in arrival order
  std::function<void(size_t)> queueHook_ GUARDED_BY(mu_);
};

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_GROUP_COMMIT_H_
