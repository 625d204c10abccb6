#ifndef KAVO_PLATFORM_HTTP_HTTP_BUDGET_H_
#define KAVO_PLATFORM_HTTP_HTTP_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace kavo::http::detail {

// The bytes that connections hold beyond their free allowance (read
// buffers, parsed fields, bodies, answers), all together, against one
// limit. The server's part of ServerOptions::maxBytesInFlight.
//
// A charge is granted at once when it fits (the total stays within the
// limit) and nobody waits; otherwise the caller is parked, first in first
// out, and resumed once the charge fits. A charge also fits when its owner
// is the only one holding anything (it may overtake the waiters, who would
// wait for it anyway), so that one request or answer larger than the whole
// limit is still served, alone. When everything charged is held by parked
// owners, none of whom can go on, the one holding the most is granted past
// the limit: charges that grow step by step could otherwise wait for each
// other for ever. Forced charges (answers that exist
// already) are counted at once and may pass the limit.
//
// Safe for concurrent use. The count is one atomic, so charging and
// releasing take no lock while nobody waits; mu_ guards the waiters and is
// never held while one is resumed.
class MemoryBudget {
 public:
  // Called once, from the thread whose release made room, after the bytes
  // have been charged on the waiter's behalf.
  using Resume = std::move_only_function<void()>;
  // Names a parked charge for Cancel; never 0.
  using Ticket = uint64_t;

  explicit MemoryBudget(size_t limit) : limit_(limit) {}

  // 0 when `bytes` are charged now; otherwise `resume` is taken and kept, and
  // the returned ticket names it. `own` is what the caller holds already.
  Ticket Charge(size_t bytes, size_t own, Resume& resume) EXCLUDES(mu_);
  // Takes back a parked charge: true when it was still waiting (its resume is
  // destroyed unrun and nothing is charged); false when it has been granted
  // (its resume runs or has run).
  bool Cancel(Ticket ticket) EXCLUDES(mu_);
  void Force(size_t bytes);
  void Release(size_t bytes) EXCLUDES(mu_);

  size_t Used() const { return used_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }
  size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // Destroys every parked resume unrun, for Stop once no loop runs.
  void DropWaiters() EXCLUDES(mu_);

 private:
  struct Waiter {
    Ticket ticket;
    size_t bytes;
    size_t own;
    Resume resume;
  };

  // Adds `bytes` when they fit beside `own`; false otherwise.
  bool tryAdd(size_t bytes, size_t own);
  // Adds `bytes` when `own` is all that is charged.
  bool tryAlone(size_t bytes, size_t own);
  // Grants the waiters at the head that now fit; their resumes are moved out
  // to be run without mu_.
  std::deque<Resume> wakeLocked() REQUIRES(mu_);
  void wake() EXCLUDES(mu_);

  const size_t limit_;
  std::atomic<size_t> used_{0};
  // waiters_.size(), read without mu_ by the fast paths. Sequentially
  // consistent with used_: a release that reads 0 here happened before the
  // parked charge looked at used_, so no wake-up is lost.
  std::atomic<size_t> waiting_{0};
  Mutex mu_;
  std::deque<Waiter> waiters_ GUARDED_BY(mu_);
  size_t parkedOwn_ GUARDED_BY(mu_) = 0;  // what the waiters hold already
  Ticket nextTicket_ GUARDED_BY(mu_) = 1;
};

}  // namespace kavo::http::detail

#endif  // KAVO_PLATFORM_HTTP_HTTP_BUDGET_H_
