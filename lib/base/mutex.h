// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// the attributes Clang's thread-safety analysis checks.
//
// A class declares `base::Mutex mu_;`, marks what it guards with
// GUARDED_BY(mu_) and locks with `base::MutexLock l(&mu_);`. A CondVar is
// bound to one Mutex for its lifetime and is waited on with that mutex
// held. None of these is copyable or movable; all are safe to use from any
// thread in the ways their annotations allow.
#ifndef VELTO_LIB_BASE_MUTEX_H_
#define VELTO_LIB_BASE_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "lib/base/thread_annotations.h"

namespace base {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see that
  // (a callback invoked under the lock). Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Every wait must be called with the bound mutex held (the analysis cannot
  // name it through this object, so the rule is not annotated). Releases the
  // mutex while waiting, holds it again on return. Wakeups may be spurious:
  // wait in a loop over the condition.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_->mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // As Wait, for at most `timeout`; false when the time ran out.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }
  // As Wait, until `deadline`; false when it passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> l(mu_->mu_, std::adopt_lock);
    bool signalled = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return signalled;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace base

#endif  // VELTO_LIB_BASE_MUTEX_H_
