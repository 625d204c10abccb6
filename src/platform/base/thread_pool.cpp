#include "platform/base/thread_pool.h"

#include <algorithm>
#include <utility>

#include "platform/base/log.h"

namespace kavo {

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  const size_t count = options_.threads > 0 ? static_cast<size_t>(options_.threads) : 1;
  {
    MutexLock lock(mu_);
    handed_.resize(count);
    idle_.reserve(count);
  }
  wakes_.reserve(count);
  for (size_t i = 0; i < count; ++i) wakes_.push_back(std::make_unique<CondVar>());
  threads_.reserve(count);
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this, i] { loop(i); });
}

ThreadPool::~ThreadPool() { Stop(Pending::kRun); }

bool ThreadPool::Post(Task task) {
  CondVar* wake = nullptr;
  {
    MutexLock lock(mu_);
    if (stopping_) return false;
    if (idle_.empty()) {
      tasks_.push_back(std::move(task));
    } else {
      const size_t thread = idle_.back();
      idle_.pop_back();
      handed_[thread] = std::move(task);
      wake = wakes_[thread].get();
    }
  }
  // Outside the lock, so that the woken thread does not wake into a held
  // lock; the condition variables live as long as the pool.
  if (wake != nullptr) wake->NotifyOne();
  return true;
}

void ThreadPool::Stop(Pending pending) {
  if (stopped_) return;
  stopped_ = true;
  std::deque<Task> dropped;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    dropPending_ = pending == Pending::kDrop;
    // Destroyed outside the lock: a task's captures may post or log.
    if (dropPending_) dropped.swap(tasks_);
  }
  for (auto& wake : wakes_) wake->NotifyAll();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void ThreadPool::loop(size_t me) {
  while (true) {
    Task task;
    bool drop = false;
    {
      MutexLock lock(mu_);
      if (tasks_.empty() && !stopping_) {
        idle_.push_back(me);
        while (!handed_[me] && !stopping_) wakes_[me]->Wait(mu_);
        // Woken by Stop: no longer idle, so that nothing is handed to it.
        if (!handed_[me]) std::erase(idle_, me);
      }
      if (handed_[me]) {
        task = std::exchange(handed_[me], nullptr);
      } else if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else {
        return;  // stopping, and nothing is left to run
      }
      drop = stopping_ && dropPending_;
    }
    if (drop) {
      release(task);  // handed over before Stop, never started
      return;
    }
    run(task);
  }
}

void ThreadPool::run(Task& task) {
  try {
    task();
  } catch (...) {
    log::CaughtException(options_.name);
  }
  release(task);
}

void ThreadPool::release(Task& task) {
  try {
    // The task's captures die here, still inside a guard: a destructor may
    // throw too.
    task = nullptr;
  } catch (...) {
    log::CaughtException(options_.name);
  }
}

}  // namespace kavo
