#pragma once
// A lock for very short critical sections that are almost never contended (one
// writer task, rare readers): taking it is one atomic exchange, with no call into
// the C library. Waiters spin briefly, then yield. Not fair, not recursive. A holder
// must not log, look up configuration, take another lock or walk a whole table:
// anything longer belongs under a Mutex.

#include <atomic>
#include <thread>

#include "core/thread_annotations.h"

namespace portwarden::core {

class CAPABILITY("mutex") SpinLock {
 public:
  void lock() ACQUIRE() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  bool try_lock() TRY_ACQUIRE(true) { return !held_.exchange(true, std::memory_order_acquire); }
  void unlock() RELEASE() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace portwarden::core
