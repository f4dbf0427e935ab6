/*
 * Gates attempts through three states. Callers ask AllowRequest first, then report the outcome
 * with RecordSuccess or RecordFailure. No timer runs: an open breaker turns half-open only when
 * AllowRequest is called after the wait.
 */
#include "conntrack/circuit_breaker.h"
#include "core/mutex.h"

namespace portwarden::conntrack {

std::string_view CircuitStateString(CircuitState s) {
  switch (s) {
    case CircuitState::kClosed:
      return "closed";
    case CircuitState::kOpen:
      return "open";
    case CircuitState::kHalfOpen:
      return "half-open";
  }
  return "unknown";
}

CircuitBreaker::CircuitBreaker(CircuitBreakerConfig cfg, const core::Clock* clock)
    : failure_threshold_(cfg.failure_threshold > 0 ? cfg.failure_threshold : 5),
      success_threshold_(cfg.success_threshold > 0 ? cfg.success_threshold : 2),
      open_duration_(cfg.open_duration.count() > 0 ? cfg.open_duration : std::chrono::seconds(30)),
      clock_(clock ? clock : &core::SystemClock()) {}

bool CircuitBreaker::AllowRequest() {
  core::LockGuard lock(mu_);
  switch (state_) {
    case CircuitState::kClosed:
    case CircuitState::kHalfOpen:
      return true;
    case CircuitState::kOpen:
      // The comparison is strict, so an attempt at exactly open_duration is still refused.
      if (clock_->Monotonic() - last_failure_ > open_duration_) {
        state_ = CircuitState::kHalfOpen;
        success_count_ = 0;
        return true;
      }
      return false;
  }
  return false;
}

void CircuitBreaker::RecordSuccess() {
  core::LockGuard lock(mu_);
  // A single success clears the count, so only unbroken runs of failures open the breaker.
  failure_count_ = 0;
  if (state_ == CircuitState::kHalfOpen && ++success_count_ >= success_threshold_) {
    state_ = CircuitState::kClosed;
    success_count_ = 0;
  }
}

void CircuitBreaker::RecordFailure() {
  core::LockGuard lock(mu_);
  ++failure_count_;
  // A failure reported while already open restarts the wait.
  last_failure_ = clock_->Monotonic();
  success_count_ = 0;
  // Opening does not clear the count: with a threshold of 5, a first trial that fails makes it 6
  // and reopens at once.
  if (failure_count_ >= failure_threshold_) state_ = CircuitState::kOpen;
}

CircuitState CircuitBreaker::State() const {
  core::LockGuard lock(mu_);
  return state_;
}

void CircuitBreaker::Reset() {
  core::LockGuard lock(mu_);
  state_ = CircuitState::kClosed;
  failure_count_ = 0;
  success_count_ = 0;
}

core::Duration CircuitBreaker::WaitDuration() const {
  core::LockGuard lock(mu_);
  if (state_ != CircuitState::kOpen) return core::Duration(0);
  // With 30 s open and the last failure 12 s ago, 18 s are left.
  auto left = open_duration_ - (clock_->Monotonic() - last_failure_);
  return left.count() > 0 ? std::chrono::duration_cast<core::Duration>(left) : core::Duration(0);
}

}  // namespace portwarden::conntrack
