#ifndef KAVO_PLATFORM_BASE_THREAD_POOL_H_
#define KAVO_PLATFORM_BASE_THREAD_POOL_H_

#include <deque>
#include <functional>
#include <memory>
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
// An idle thread sleeps on a condition variable of its own; none spins, so
// idle threads take no processor time from the ones that work. A new task
// goes straight to the thread that fell idle last, which is woken alone and
// finds the task in its own slot: the thread most likely still warm in its
// processor's caches serves it, and it never races the other sleepers for
// the queue's lock. A task is queued only while no thread is idle, and a
// thread sleeps only while the queue is empty, so a task that blocks never
// keeps queued ones waiting while a thread sleeps.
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
  using Task = std::move_only_function<void()>;

  void loop(size_t me) EXCLUDES(mu_);
  void run(Task& task);
  void release(Task& task);

  const Options options_;
  Mutex mu_;
  std::deque<Task> tasks_ GUARDED_BY(mu_);       // non-empty only while idle_ is empty
  std::vector<size_t> idle_ GUARDED_BY(mu_);     // sleeping threads, the latest to sleep last
  std::vector<Task> handed_ GUARDED_BY(mu_);     // per thread: a task given it while it slept
  std::vector<std::unique_ptr<CondVar>> wakes_;  // per thread; set by the constructor
  bool stopping_ GUARDED_BY(mu_) = false;
  bool dropPending_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // set by the constructor, cleared by Stop
  bool stopped_ = false;              // touched only by the owner's thread
};

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_THREAD_POOL_H_
