#ifndef KAVO_PLATFORM_BASE_MUTEX_H_
#define KAVO_PLATFORM_BASE_MUTEX_H_

// Mutexes and scoped locks that clang's thread-safety analysis understands.
// They wrap the standard ones one to one; the only thing they add is the
// attributes, so that "guarded by mu_" is checked by the compiler instead of
// being a comment.
//
//   mutable SharedMutex mu_;
//   std::map<std::string, uint64_t> balances_ GUARDED_BY(mu_);
//   Status applyTransfer(const Transaction& tx) REQUIRES(mu_);
//
//   ReaderLock lock(mu_);   // shared
//   WriterLock lock(mu_);   // exclusive
//   MutexLock lock(writeMu_);

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/base/thread_annotations.h"

namespace kavo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock where it cannot see it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // BasicLockable, so that std::condition_variable_any can wait on it.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex the caller holds. Wait releases the
// mutex while it sleeps and holds it again when it returns, so to the
// analysis the caller holds it throughout. It waits on the Mutex's own
// std::mutex: std::condition_variable_any would add a lock of its own,
// which a woken thread and its notifier then contend for.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.held);
  }
  template <class Predicate>
  void Wait(Mutex& mu, Predicate ready) REQUIRES(mu) {
    while (!ready()) Wait(mu);
  }
  // False when `deadline` passed before a notification.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.held, deadline) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  // The caller's hold on the mutex, lent to the wait and handed back held.
  struct Adopted {
    explicit Adopted(Mutex& mu) : held(mu.mu_, std::adopt_lock) {}
    ~Adopted() { held.release(); }
    std::unique_lock<std::mutex> held;
  };

  std::condition_variable cv_;
};

}  // namespace kavo

#endif  // KAVO_PLATFORM_BASE_MUTEX_H_
