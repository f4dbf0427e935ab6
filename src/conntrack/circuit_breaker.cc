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
    : failureThreshold_(cfg.FailureThreshold > 0 ? cfg.FailureThreshold : 5),
      successThreshold_(cfg.SuccessThreshold > 0 ? cfg.SuccessThreshold : 2),
      openDuration_(cfg.OpenDuration.count() > 0 ? cfg.OpenDuration : std::chrono::seconds(30)),
      clock_(clock ? clock : &core::SystemClock()) {}

bool CircuitBreaker::AllowRequest() {
  core::LockGuard lock(mu_);
  switch (state_) {
    case CircuitState::kClosed:
    case CircuitState::kHalfOpen:
      return true;
    case CircuitState::kOpen:
      if (clock_->Monotonic() - lastFailure_ > openDuration_) {
        state_ = CircuitState::kHalfOpen;
        successCount_ = 0;
        return true;
      }
      return false;
  }
  return false;
}

void CircuitBreaker::RecordSuccess() {
  core::LockGuard lock(mu_);
  failureCount_ = 0;
  if (state_ == CircuitState::kHalfOpen && ++successCount_ >= successThreshold_) {
    state_ = CircuitState::kClosed;
    successCount_ = 0;
  }
}

void CircuitBreaker::RecordFailure() {
  core::LockGuard lock(mu_);
  ++failureCount_;
  lastFailure_ = clock_->Monotonic();
  successCount_ = 0;
  if (failureCount_ >= failureThreshold_) state_ = CircuitState::kOpen;
}

CircuitState CircuitBreaker::State() const {
  core::LockGuard lock(mu_);
  return state_;
}

void CircuitBreaker::Reset() {
  core::LockGuard lock(mu_);
  state_ = CircuitState::kClosed;
  failureCount_ = 0;
  successCount_ = 0;
}

core::Duration CircuitBreaker::WaitDuration() const {
  core::LockGuard lock(mu_);
  if (state_ != CircuitState::kOpen) return core::Duration(0);
  auto left = openDuration_ - (clock_->Monotonic() - lastFailure_);
  return left.count() > 0 ? std::chrono::duration_cast<core::Duration>(left) : core::Duration(0);
}

}  // namespace portwarden::conntrack
