#pragma once
// The listener's bounded event queue: a fixed-capacity ring (Vyukov's bounded queue)
// whose producers never lock: TryPush to a full queue fails at once, PushWait waits
// for room (up to a limit, or until stopped). One consumer takes events in order and
// can sleep until an event or a wake-up arrives.  Events must be trivially copyable.
//
// The consumer waits in two steps: it spins a little (a few pauses, then a few
// yields), which at tens of thousands of events a second catches most next events,
// and only then sleeps in the kernel. A producer makes the wake-up system call only
// for a consumer in that second step: one that spins sees the event by itself.
//
// Why the consumer never sleeps through a push (a lost wake-up): the hand-off is
// Dekker's pattern over four sequentially consistent operations. A producer claims
// its slot (P: the compare-and-swap on enqueue_), publishes the value, then reads
// sleeping_ (L). The consumer sets sleeping_ to kAsleep (W), then reads enqueue_ (C).
// All four are memory_order_seq_cst, so they fall in one total order S consistent with
// each thread's program order. If C precedes P in S, then W < C < P < L and L reads
// kAsleep: the producer wakes the consumer. Otherwise C follows P and sees the claim:
// the consumer does not sleep (when the value is claimed but not yet published, it
// finds nothing to pop and waits again, seeing the claim again until the value is
// there). L may find sleeping_ already set back to kAwake by another producer's
// exchange after W: that producer wakes the consumer (its exchange read kAsleep), and
// the consumer, once awake, drains the queue and looks again (W, C) before it sleeps. The wake-up itself cannot be
// missed either: the consumer reads its ticket (T) before W, and the producer's increment of signal_ (F) comes after L,
// so T < W < L < F in S and the wait on the stale ticket returns at once. The ticket is also taken before the
// consumer's own last checks (its stop flag): Wake() touches nothing else the consumer could see, so a Wake() after the
// ticket ends the wait the same way. Relaxed orders here are not enough: the store-then-load on each side may be
// reordered (arm64 does), and both threads could then read the old values.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "core/mutex.h"

namespace portwarden::conntrack {

// Points inside the queue's operations where tests can hold one thread to show an
// interleaving; the default does nothing and costs nothing.
struct NoQueueHooks {
  static void PositionRead() {}  // a producer has read its position, not yet the consumer's
};

template <class T, class Hooks = NoQueueHooks>
class BoundedQueue {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {
    size_t ring = 1;
    while (ring < capacity_) ring <<= 1;
    mask_ = ring - 1;
    cells_ = std::make_unique<Cell[]>(ring);
    for (size_t i = 0; i < ring; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  size_t capacity() const { return capacity_; }
  // Events queued now (approximate while producers and the consumer are running).
  size_t size() const {
    size_t tail = enqueue_.load(std::memory_order_relaxed);
    size_t head = dequeue_.load(std::memory_order_relaxed);
    return tail >= head ? tail - head : 0;
  }

  // Events ever pushed / taken (positions in the stream of events).
  uint64_t pushed() const { return enqueue_.load(std::memory_order_acquire); }
  uint64_t popped() const { return dequeue_.load(std::memory_order_acquire); }

  // False when the queue holds `capacity` events.
  bool TryPush(const T& v) {
    size_t pos = enqueue_.load(std::memory_order_relaxed);
    for (;;) {
      Hooks::PositionRead();
      // Signed: with several producers `pos` may be stale and behind the consumer by
      // now, which is no sign of a full queue (the cell's sequence below sends the
      // producer back for a fresh position).
      if (static_cast<intptr_t>(pos - dequeue_.load(std::memory_order_acquire)) >= static_cast<intptr_t>(capacity_)) {
        const size_t now = enqueue_.load(std::memory_order_relaxed);
        if (now == pos) return false;
        pos = now;
        continue;
      }
      Cell& c = cells_[pos & mask_];
      size_t seq = c.seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (diff == 0) {
        // seq_cst on success (P above); x86 pays nothing more for it.
        if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
          c.value = v;
          c.seq.store(pos + 1, std::memory_order_release);
          // L. The first producer to see the consumer asleep marks it awake and wakes
          // it: the others of a burst, pushed before it runs again, make no system
          // call of their own (they did, one each, while it was being scheduled).
          if (sleeping_.load(std::memory_order_seq_cst) == kAsleep &&
              sleeping_.exchange(kAwake, std::memory_order_seq_cst) == kAsleep) {
            Wake();
          }
          return true;
        }
      } else if (diff < 0) {
        return false;  // the ring is full
      } else {
        pos = enqueue_.load(std::memory_order_relaxed);
      }
    }
  }

  // Pushes `v`, waiting for room while the queue is full: false when `stop` was
  // requested or `limit` passed first. The wait polls (a short spin, then sleeps of
  // 50 us), so the consumer's path stays free of any producer hand-shake.
  bool PushWait(const T& v, const std::stop_token& stop,
                std::chrono::nanoseconds limit = std::chrono::nanoseconds::max()) {
    if (TryPush(v)) return true;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0;; ++round) {
      if (stop.stop_requested()) return false;
      if (round > 16) {
        if (std::chrono::steady_clock::now() - start >= limit) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (TryPush(v)) return true;
    }
  }

  bool TryPop(T& out) {
    size_t pos = dequeue_.load(std::memory_order_relaxed);
    Cell& c = cells_[pos & mask_];
    size_t seq = c.seq.load(std::memory_order_acquire);
    if (static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1) < 0) return false;
    out = c.value;
    c.seq.store(pos + mask_ + 1, std::memory_order_release);
    dequeue_.store(pos + 1, std::memory_order_release);
    return true;
  }

  // The consumer's wake-up ticket. Taken before the consumer's last look at what
  // it waits for (its stop flag, an empty queue): a Wake() after it is never slept
  // through, however late the consumer then calls WaitForEvent.
  uint32_t Ticket() const { return signal_.load(std::memory_order_seq_cst); }

  // The consumer sleeps until something is pushed or Wake() is called after `ticket`
  // was taken; returns at once when an event is already there.
  void WaitForEvent(uint32_t ticket) {
    for (int i = 0; i < 64; ++i) {
      if (size() > 0 || signal_.load(std::memory_order_relaxed) != ticket) return;
    }
    for (int i = 0; i < kSpins; ++i) {
      if (size() > 0 || signal_.load(std::memory_order_relaxed) != ticket) return;
      if (i < kPauses) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
    sleeping_.store(kAsleep, std::memory_order_seq_cst);                                         // W
    if (enqueue_.load(std::memory_order_seq_cst) == dequeue_.load(std::memory_order_relaxed)) {  // C
      core::WaitWhileEqual(signal_, ticket);
    }
    sleeping_.store(kAwake, std::memory_order_seq_cst);
  }

  // Ends a WaitForEvent whose ticket came before this call (used to stop the
  // consumer, or to make it look at a flag it checks after taking its ticket).
  void Wake() {
    signal_.fetch_add(1, std::memory_order_seq_cst);
    core::WakeAll(signal_);
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    T value;
  };
  size_t capacity_;
  size_t mask_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> enqueue_{0};
  alignas(64) std::atomic<size_t> dequeue_{0};
  alignas(64) std::atomic<uint32_t> signal_{0};
  // How long the consumer spins before it sleeps: pauses, then yields (as the
  // standard library's own atomic wait does).
  static constexpr int kPauses = 12;
  static constexpr int kSpins = 16;
  static constexpr uint32_t kAwake = 0, kAsleep = 1;
  std::atomic<uint32_t> sleeping_{kAwake};
};

}  // namespace portwarden::conntrack
