#pragma once
// The wall clock, injectable so that time-dependent logic (rate windows, idle
// clean-up, breaker waits) can be tested exactly and instantly.

#include <atomic>

#include "core/timefmt.h"

namespace portwarden::core {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The process's real clock.
const Clock& SystemClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{} + std::chrono::hours(24 * 365 * 50))
      : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(now_.load(std::memory_order_relaxed))); }
  void Advance(Time::duration d) { now_.fetch_add(d.count(), std::memory_order_relaxed); }
  void Set(Time t) { now_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  std::atomic<Time::rep> now_;
};

}  // namespace portwarden::core
