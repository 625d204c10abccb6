#ifndef KAVO_PLATFORM_BASE_THREAD_POOL_H_
#define KAVO_PLATFORM_BASE_THREAD_POOL_H_

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/base/thread_annotations.h"

namespace kavo {

// A fixed set of threads that run posted tasks from one queue.
//
// Tasks start in the order they were posted (oldest first); with one thread
// they also finish in that order, with more they overlap. A task that throws
// is caught, its exception logged with the pool's name, and the thread goes
// on with the next task.
//
// An idle thread sleeps on the queue's condition variable and a new task
// wakes one sleeper; none spins, so idle threads take no processor time from
// the ones that work. A thread that takes a task and leaves more behind wakes
// another, so a task that blocks never keeps queued ones waiting while a
// thread sleeps.
//
// Safe for concurrent use: mu_ guards the queue and the stop flag and is
// never held while a task runs. Post may be called from a task; Stop and the
// destructor may not (they join the threads).
class ThreadPool {
 public:
  struct Options {
    std::string name = "pool";  // names the pool in the log line of a task that threw
    int threads = 1;            // at least one thread is started
  };

  // What Stop does with tasks posted but not yet started.
  enum class Pending { kRun, kDrop };

  explicit ThreadPool(Options options);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool();  // Stop(Pending::kRun) unless stopped before

  // Queues `task`. False, and the task is destroyed unrun, once Stop began.
  bool Post(std::move_only_function<void()> task) EXCLUDES(mu_);

  // Refuses new tasks, lets running ones finish, runs or drops the queued
  // ones as `pending` says, and joins the threads. Later calls do nothing.
  void Stop(Pending pending) EXCLUDES(mu_);

  int Threads() const { return static_cast<int>(threads_.size()); }

 private:
  void loop() EXCLUDES(mu_);
  void run(std::move_only_function<void()>& task);

  const Options options_;
  Mutex mu_;
  CondVar cv_;
  std::deque<std::move_only_function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool dropPending_ GUARDED_BY(mu_) = false;
  int sleepers_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;  // set by the constructor, cleared by Stop
  bool stopped_ = false;              // touched only by the owner's thread
};

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_THREAD_POOL_H_
