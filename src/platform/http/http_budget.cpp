#include "platform/http/http_budget.h"

#include <algorithm>
#include <utility>

namespace kavo::http::detail {

bool MemoryBudget::tryAdd(size_t bytes, size_t own) {
  size_t current = used_.load();
  while (current <= own || (current <= limit_ && bytes <= limit_ - current)) {
    if (used_.compare_exchange_weak(current, current + bytes)) return true;
  }
  return false;
}

bool MemoryBudget::tryAlone(size_t bytes, size_t own) {
  size_t current = used_.load();
  while (current <= own) {
    if (used_.compare_exchange_weak(current, current + bytes)) return true;
  }
  return false;
}

MemoryBudget::Ticket MemoryBudget::Charge(size_t bytes, size_t own, Resume& resume) {
  if (bytes == 0) return 0;
  // Nobody waits: no one can be overtaken, so no lock is needed. The only
  // holder may overtake: those waiting would wait for it anyway.
  if (waiting_.load() == 0 ? tryAdd(bytes, own) : tryAlone(bytes, own)) return 0;
  std::deque<Resume> ready;
  Ticket ticket;
  {
    MutexLock lock(mu_);
    if (waiters_.empty() ? tryAdd(bytes, own) : tryAlone(bytes, own)) return 0;
    ticket = nextTicket_++;
    waiters_.push_back({ticket, bytes, own, std::move(resume)});
    parkedOwn_ += own;
    waiting_.store(waiters_.size());
    // A release between the check above and the count being published saw
    // nobody waiting; look again now that it is.
    ready = wakeLocked();
  }
  for (Resume& next : ready) next();
  return ticket;
}

bool MemoryBudget::Cancel(Ticket ticket) {
  Resume dropped;
  {
    MutexLock lock(mu_);
    bool found = false;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->ticket != ticket) continue;
      dropped = std::move(it->resume);
      parkedOwn_ -= it->own;
      waiters_.erase(it);
      found = true;
      break;
    }
    waiting_.store(waiters_.size());
    if (!found) return false;
  }
  // The one who left may have held up smaller charges behind it.
  wake();
  return true;
}

void MemoryBudget::Force(size_t bytes) { used_.fetch_add(bytes); }

void MemoryBudget::Release(size_t bytes) {
  if (bytes == 0) return;
  used_.fetch_sub(bytes);
  if (waiting_.load() > 0) wake();
}

void MemoryBudget::wake() {
  std::deque<Resume> ready;
  {
    MutexLock lock(mu_);
    ready = wakeLocked();
  }
  for (Resume& next : ready) next();
}

std::deque<MemoryBudget::Resume> MemoryBudget::wakeLocked() {
  std::deque<Resume> ready;
  while (!waiters_.empty()) {
    auto granted = waiters_.begin();
    if (!tryAdd(granted->bytes, granted->own)) {
      // Every byte charged belongs to a parked connection, so no release
      // will come: the one that holds the most goes on past the limit, or
      // the budget would be stuck for good.
      if (used_.load() > parkedOwn_) break;
      granted = std::max_element(waiters_.begin(), waiters_.end(),
                                 [](const Waiter& a, const Waiter& b) { return a.own < b.own; });
      used_.fetch_add(granted->bytes);
    }
    parkedOwn_ -= granted->own;
    ready.push_back(std::move(granted->resume));
    waiters_.erase(granted);
  }
  waiting_.store(waiters_.size());
  return ready;
}

void MemoryBudget::DropWaiters() {
  std::deque<Waiter> dropped;
  {
    MutexLock lock(mu_);
    dropped.swap(waiters_);
    parkedOwn_ = 0;
    waiting_.store(0);
  }
}

}  // namespace kavo::http::detail
