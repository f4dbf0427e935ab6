#pragma once
// Mutexes and guards the thread-safety analysis understands (thread_annotations.h),
// and roles for state confined to one caller or one thread.
//
// Mutex and SharedMutex are capabilities; LockGuard holds one exclusively for a
// scope, UniqueLock too but may let go and take it again, and SharedLock holds a
// SharedMutex shared. CondVar waits on a Mutex held by the caller.
// The standard condition_variable_any (stop-token waits) takes a Mutex directly.
//
// ThreadRole names a thread's job ("the HTTP I/O thread"): members only that thread
// touches are PW_GUARDED_BY the role, and code on that thread says so with
// AssertOnThisThread, which the analysis takes as holding the role and debug builds
// check against the thread the role was bound to.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <shared_mutex>
#include <thread>

#include "core/thread_annotations.h"

namespace portwarden::core {

// Sleeps while `word` holds `expected` (until a WakeAll on it, or spuriously): one
// futex call.
void WaitWhileEqual(std::atomic<uint32_t>& word, uint32_t expected);
// Wakes every thread sleeping on `word`.
void WakeAll(std::atomic<uint32_t>& word);

// std::mutex with the annotations the analysis reads. (A futex word of our own
// measured no faster on the event path, and is code the project would have to keep
// right against the kernel and the memory model.) Not recursive.
class PW_CAPABILITY("mutex") Mutex {
 public:
  void lock() PW_ACQUIRE() { mu_.lock(); }
  void unlock() PW_RELEASE() { mu_.unlock(); }
  bool try_lock() PW_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For the analysis where a lock is known to be held but not visibly so.
  void AssertHeld() const PW_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class PW_CAPABILITY("mutex") SharedMutex {
 public:
  void lock() PW_ACQUIRE() { mu_.lock(); }
  void unlock() PW_RELEASE() { mu_.unlock(); }
  void lock_shared() PW_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() PW_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

template <class M>
class PW_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& mu) PW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~LockGuard() PW_RELEASE() { mu_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& mu_;
};

template <class M>
class PW_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& mu) PW_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~UniqueLock() PW_RELEASE() {
    if (held_) mu_.unlock();
  }
  void Unlock() PW_RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  void Lock() PW_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

 private:
  M& mu_;
  bool held_ = true;
};

class PW_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(SharedMutex& mu) PW_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~SharedLock() PW_RELEASE() { mu_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A condition variable over a Mutex the caller holds (std::condition_variable).
// Wake-ups may be spurious: predicates are written as loops around Wait in the
// caller, where the analysis can see the lock is held.
class CondVar {
 public:
  void Wait(Mutex& mu) PW_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when `deadline` passed (at once for one already past, however far).
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) PW_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> d) PW_REQUIRES(mu) {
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

// A role held by one caller at a time, on whichever thread (a task that may be
// started again on another thread after a fault): members only that caller touches
// are PW_GUARDED_BY the role, and each entry point holds it for its scope with a
// RoleScope. Debug builds check that no two callers hold it at once; release builds
// pay nothing for it.
class PW_CAPABILITY("role") SerialRole {
 public:
  void Enter() PW_ACQUIRE() {
#ifndef NDEBUG
    const bool busy = busy_.exchange(true, std::memory_order_acquire);
    assert(!busy && "a serial role entered by two callers at once");
    (void)busy;
#endif
  }
  void Leave() PW_RELEASE() {
#ifndef NDEBUG
    busy_.store(false, std::memory_order_release);
#endif
  }
  // For code that runs inside a holder's scope where the analysis cannot see it (a
  // callback of the holder's).
  void AssertHeld() const PW_ASSERT_CAPABILITY(this) {}

 private:
#ifndef NDEBUG
  std::atomic<bool> busy_{false};
#endif
};

class PW_SCOPED_CAPABILITY RoleScope {
 public:
  explicit RoleScope(SerialRole& role) PW_ACQUIRE(role) : role_(role) { role_.Enter(); }
  ~RoleScope() PW_RELEASE() { role_.Leave(); }
  RoleScope(const RoleScope&) = delete;
  RoleScope& operator=(const RoleScope&) = delete;

 private:
  SerialRole& role_;
};

class PW_CAPABILITY("role") ThreadRole {
 public:
  // Binds the role to the calling thread (the thread that will run it).
  void Bind() { owner_ = std::this_thread::get_id(); }
  void AssertOnThisThread() const PW_ASSERT_CAPABILITY(this) {
    assert(owner_ == std::thread::id() || owner_ == std::this_thread::get_id());
  }

 private:
  std::thread::id owner_;
};

}  // namespace portwarden::core
