#include "core/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace portwarden::core {
namespace {

// Sleeps while *word == expected, until woken or `deadline` (absolute, monotonic;
// null: none) passes. False only when the deadline passed.
bool FutexWait(std::atomic<uint32_t>* word, uint32_t expected, const std::chrono::steady_clock::time_point* deadline) {
  timespec ts{};
  const timespec* at = nullptr;
  if (deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
    at = &ts;
  }
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the steady clock's.
  const long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG,
                           expected, at, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r == -1 && errno == ETIMEDOUT);
}

void FutexWake(std::atomic<uint32_t>* word, int n) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, n, nullptr, nullptr, 0);
}

}  // namespace

void WaitWhileEqual(std::atomic<uint32_t>& word, uint32_t expected) { FutexWait(&word, expected, nullptr); }

void WakeAll(std::atomic<uint32_t>& word) { FutexWake(&word, INT_MAX); }

void Mutex::LockSlow() {
  // A short spin first: holders keep it for a few instructions.
  for (int i = 0; i < 100; ++i) {
    uint32_t free = 0;
    if (state_.load(std::memory_order_relaxed) == 0 &&
        state_.compare_exchange_weak(free, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  LockContended();
}

void Mutex::LockContended() {
  // Marked 2 (waiters) from here on: whoever unlocks wakes one.
  while (state_.exchange(2, std::memory_order_acquire) != 0) FutexWait(&state_, 2, nullptr);
}

void Mutex::WakeOne() { FutexWake(&state_, 1); }

bool CondVar::WaitSteady(Mutex& mu, const std::chrono::steady_clock::time_point* deadline) {
  const uint32_t seq = seq_.load(std::memory_order_relaxed);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  mu.unlock();
  bool woken = FutexWait(&seq_, seq, deadline);
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  mu.LockContended();
  if (!woken) {
    // The deadline passed, unless a notification came just before it.
    woken = seq_.load(std::memory_order_relaxed) != seq;
  }
  return woken;
}

void CondVar::Notify(int n) {
  // Either this load sees the waiter counted, or the waiter's futex sees the new
  // sequence (all three sequentially consistent, the kernel's read after the count).
  seq_.fetch_add(1, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  FutexWake(&seq_, n < 0 ? INT_MAX : n);
}

}  // namespace portwarden::core
