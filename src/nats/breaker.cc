/*
 * Gates calls by their recent results. Callers ask Allow first, then report through OnSuccess or
 * OnFailure. Enough failures open the circuit, which refuses calls for OpenDuration; then a
 * limited number of trials decides whether it closes or opens again. One mutex guards the state
 * and counters.
 */
#include "nats/breaker.h"

namespace qmhub::nats {

CircuitBreaker::CircuitBreaker(config::CircuitBreakerConfig cfg, BreakerClock clock)
    : cfg_(std::move(cfg)), clock_(clock ? std::move(clock) : BreakerClock(&Time::Now)) {}

// The caller must hold mu_.
void CircuitBreaker::openLocked() {
  state_ = kCircuitOpen;
  opened_at_ = clock_();
  failures_ = 0;
  half_open_attempts_ = 0;
  half_open_successes_ = 0;
}

void CircuitBreaker::closeLocked() {
  state_ = kCircuitClosed;
  failures_ = 0;
  half_open_attempts_ = 0;
  half_open_successes_ = 0;
  opened_at_ = Time();
}

bool CircuitBreaker::Allow() {
  std::lock_guard lk(mu_);
  if (state_ == kCircuitClosed) return true;
  if (state_ == kCircuitOpen) {
    // No timer runs: the first Allow after the wait moves to half-open and takes the first trial
    // itself.
    if (clock_().Sub(opened_at_) < cfg_.OpenDuration) return false;
    state_ = kCircuitHalfOpen;
    half_open_attempts_ = 0;
    half_open_successes_ = 0;
  }
  if (state_ == kCircuitHalfOpen) {
    if (half_open_attempts_ < cfg_.HalfOpenMaxAttempts) {
      ++half_open_attempts_;
      return true;
    }
    return false;
  }
  return false;
}

void CircuitBreaker::OnFailure() {
  std::lock_guard lk(mu_);
  if (state_ == kCircuitClosed) {
    if (++failures_ >= cfg_.FailureThreshold) openLocked();
  } else if (state_ == kCircuitHalfOpen) {
    openLocked();
  }
}

void CircuitBreaker::OnSuccess() {
  std::lock_guard lk(mu_);
  if (state_ == kCircuitClosed) {
    // Only consecutive failures count: with a threshold of 3, two failures, a success and another
    // failure leave the count at 1.
    failures_ = 0;
  } else if (state_ == kCircuitHalfOpen) {
    if (++half_open_successes_ >= cfg_.SuccessThreshold) closeLocked();
  }
}

std::string CircuitBreaker::Status() const {
  std::lock_guard lk(mu_);
  return state_;
}

std::unique_ptr<Breaker> NewBreaker(const config::CircuitBreakerConfig& cfg, BreakerClock clock) {
  if (!cfg.Enabled) return std::make_unique<NoopBreaker>();
  return std::make_unique<CircuitBreaker>(cfg, std::move(clock));
}

}  // namespace qmhub::nats
