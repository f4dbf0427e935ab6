#pragma once
// Counts consecutive failures of connection attempts; after failure_threshold of them
// it refuses attempts for open_duration (measured from the last failure on the
// monotonic clock), then lets attempts through on trial until success_threshold
// succeed. Every operation takes the breaker's lock.

#include <string_view>

#include "core/clock.h"
#include "core/mutex.h"

namespace portwarden::conntrack {

enum class CircuitState : int { kClosed = 0, kOpen = 1, kHalfOpen = 2 };
std::string_view CircuitStateString(CircuitState s);

struct CircuitBreakerConfig {
  int failure_threshold = 5;
  int success_threshold = 2;
  core::Duration open_duration = std::chrono::seconds(30);
};

class CircuitBreaker {
 public:
  // Non-positive settings take the defaults 5, 2 and 30 s. Time is the clock's
  // monotonic time (null: the system clock); the clock must outlive the breaker.
  explicit CircuitBreaker(CircuitBreakerConfig cfg = {}, const core::Clock* clock = nullptr);

  bool AllowRequest();
  void RecordSuccess();
  void RecordFailure();
  CircuitState State() const;
  void Reset();
  // Time left in the open state; 0 when not open, never negative.
  core::Duration WaitDuration() const;

 private:
  mutable core::Mutex mu_;
  CircuitState state_ PW_GUARDED_BY(mu_) = CircuitState::kClosed;
  int failure_count_ PW_GUARDED_BY(mu_) = 0;
  int success_count_ PW_GUARDED_BY(mu_) = 0;
  int failure_threshold_;
  int success_threshold_;
  core::Duration open_duration_;
  core::SteadyClock::time_point last_failure_ PW_GUARDED_BY(mu_){};
  const core::Clock* clock_;
};

}  // namespace portwarden::conntrack
