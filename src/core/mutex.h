#pragma once
// Mutexes and guards the thread-safety analysis understands (thread_annotations.h),
// as thin as the standard ones they wrap, and a role for state confined to one
// thread.
//
// Mutex, SharedMutex and SpinLock (spin_lock.h) are capabilities; LockGuard holds one
// exclusively for a scope, UniqueLock too but may let go and take it again, and
// SharedLock holds a SharedMutex shared. CondVar waits on a Mutex held by the caller.
// The standard condition_variable_any (stop-token waits) takes a Mutex directly.
//
// ThreadRole names a thread's job ("the HTTP I/O thread"): members only that thread
// touches are GUARDED_BY the role, and code on that thread says so with
// AssertOnThisThread, which the analysis takes as holding the role and debug builds
// check against the thread the role was bound to.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/thread_annotations.h"

namespace portwarden::core {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For the analysis where a lock is known to be held but not visibly so.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

template <class M>
class SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() RELEASE() { mu_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mu_;
};

template <class M>
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  void Unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  M& mu_;
  bool held_ = true;
};

class SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex the caller holds. Predicates are written as loops
// around Wait in the caller, where the analysis can see the lock is held.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // False when `deadline` passed.
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) REQUIRES(mu) {
    const auto now = std::chrono::steady_clock::now();
    if (d >= std::chrono::steady_clock::time_point::max() - now) {
      Wait(mu);
      return true;
    }
    return WaitUntil(mu, now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class CAPABILITY("role") ThreadRole {
 public:
  // Binds the role to the calling thread (the thread that will run it).
  void Bind() { owner_ = std::this_thread::get_id(); }
  void AssertOnThisThread() const ASSERT_CAPABILITY(this) {
    assert(owner_ == std::thread::id() || owner_ == std::this_thread::get_id());
  }

 private:
  std::thread::id owner_;
};

}  // namespace portwarden::core
