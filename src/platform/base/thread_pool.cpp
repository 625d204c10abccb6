#include "platform/base/thread_pool.h"

#include <utility>

#include "platform/base/log.h"

namespace kavo {
namespace {

constexpr int kSpins = 4000;  // a few tens of microseconds

}  // namespace

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  int count = options_.threads > 0 ? options_.threads : 1;
  threads_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
}

ThreadPool::~ThreadPool() { Stop(Pending::kRun); }

bool ThreadPool::Post(std::move_only_function<void()> task) {
  bool wake;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    queued_.store(tasks_.size(), std::memory_order_release);
    wake = sleepers_ > 0 && spinners_.load(std::memory_order_acquire) == 0;
  }
  if (wake) cv_.NotifyOne();
  return true;
}

void ThreadPool::Stop(Pending pending) {
  if (stopped_) return;
  stopped_ = true;
  std::deque<std::move_only_function<void()>> dropped;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    dropPending_ = pending == Pending::kDrop;
    // Destroyed outside the lock: a task's captures may post or log.
    if (dropPending_) dropped.swap(tasks_);
    queued_.store(tasks_.size(), std::memory_order_release);
  }
  cv_.NotifyAll();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void ThreadPool::loop() {
  while (true) {
    std::move_only_function<void()> task;
    bool wake_another = false;
    if (options_.spin && queued_.load(std::memory_order_acquire) == 0) spin();
    {
      MutexLock lock(mu_);
      ++sleepers_;
      while (!stopping_ && tasks_.empty()) cv_.Wait(mu_);
      --sleepers_;
      if (tasks_.empty() || (stopping_ && dropPending_)) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_release);
      wake_another = !tasks_.empty() && sleepers_ > 0;
    }
    if (wake_another) cv_.NotifyOne();
    run(task);
  }
}

void ThreadPool::run(std::move_only_function<void()>& task) {
  try {
    task();
  } catch (...) {
    log::CaughtException(options_.name);
  }
  try {
    // The task's captures die here, still inside the guard: a destructor may
    // throw too.
    task = nullptr;
  } catch (...) {
    log::CaughtException(options_.name);
  }
}

void ThreadPool::spin() {
  // One spinner is enough to catch the next task; more would only take
  // processor time from other threads.
  int none = 0;
  if (!spinners_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return;
  for (int i = 0; i < kSpins && queued_.load(std::memory_order_acquire) == 0; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  spinners_.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kavo
