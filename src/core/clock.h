#pragma once
// The daemon's one way of reading time and waiting, injectable so that
// time-dependent logic (rate windows, idle clean-up, breaker waits, reconnect
// back-off) can be tested exactly and instantly: wall time for what is recorded,
// monotonic time for intervals, and a wait that a scripted clock turns into a step.

#include <atomic>

#include "core/context.h"
#include "core/timefmt.h"

namespace portwarden::core {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time.
  virtual Time Now() const = 0;
  // Monotonic time, for intervals.
  virtual SteadyClock::time_point Monotonic() const { return SteadyClock::now(); }
  // Waits `d` or until `ctx` ends; true when `ctx` ended first.
  virtual bool Sleep(const Context& ctx, Duration d) const { return ctx.WaitFor(d); }
};

// The process's real clock.
const Clock& SystemClock();

// A clock that moves only when told to, or by the length of each Sleep (which
// returns at once, by at least a nanosecond so time always moves on). Its monotonic
// time starts at 1000 hours and moves with every Advance and Sleep; Set moves only
// the wall time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time{} + std::chrono::hours(24 * 365 * 50))
      : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(Time::duration(now_.load(std::memory_order_relaxed))); }
  SteadyClock::time_point Monotonic() const override {
    return SteadyClock::time_point(SteadyClock::duration(mono_.load(std::memory_order_relaxed)));
  }
  bool Sleep(const Context& ctx, Duration d) const override {
    Move(d.count() > 0 ? d : Duration(1));
    return ctx.Done();
  }
  void Advance(Duration d) { Move(d); }
  void Set(Time t) { now_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  // Sleeping is reading the clock as far as callers are concerned, hence const.
  void Move(Duration d) const {
    now_.fetch_add(std::chrono::duration_cast<Time::duration>(d).count(), std::memory_order_relaxed);
    mono_.fetch_add(std::chrono::duration_cast<SteadyClock::duration>(d).count(), std::memory_order_relaxed);
  }
  mutable std::atomic<Time::rep> now_;
  mutable std::atomic<SteadyClock::rep> mono_{
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::hours(1000)).count()};
};

}  // namespace portwarden::core
