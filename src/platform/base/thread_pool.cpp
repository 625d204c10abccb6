#include "platform/base/thread_pool.h"

#include <utility>

#include "platform/base/log.h"

namespace kavo {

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
    wake = sleepers_ > 0;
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
  }
  cv_.NotifyAll();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void ThreadPool::loop() {
  while (true) {
    std::move_only_function<void()> task;
    bool wake_another = false;
    {
      MutexLock lock(mu_);
      ++sleepers_;
      while (!stopping_ && tasks_.empty()) cv_.Wait(mu_);
      --sleepers_;
      if (tasks_.empty() || (stopping_ && dropPending_)) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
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

}  // namespace kavo
