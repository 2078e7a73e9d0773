#pragma once

// Per-endpoint circuit breakers of the external connection manager. A
// breaker is told the outcome of every operation against its endpoint and
// is read for health and snapshots.
//
//   closed --(failurethreshold consecutive failures)--> open
//   open --(openduration passed, on Allow)--> half-open
//   half-open --(successthreshold successes)--> closed
//   half-open --(any failure)--> open

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/nats.h"
#include "kit/time.h"

namespace qmhub::nats {

inline constexpr std::string_view kCircuitClosed = "closed";
inline constexpr std::string_view kCircuitOpen = "open";
inline constexpr std::string_view kCircuitHalfOpen = "half-open";

using BreakerClock = std::function<Time()>;

class Breaker {
 public:
  virtual ~Breaker() = default;
  virtual bool Allow() = 0;
  virtual void OnFailure() = 0;
  virtual void OnSuccess() = 0;
  virtual std::string Status() const = 0;
};

// A breaker that never opens.
class NoopBreaker final : public Breaker {
 public:
  bool Allow() override { return true; }
  void OnFailure() override {}
  void OnSuccess() override {}
  std::string Status() const override { return std::string(kCircuitClosed); }
};

class CircuitBreaker final : public Breaker {
 public:
  // A null clock means the system clock.
  CircuitBreaker(config::CircuitBreakerConfig cfg, BreakerClock clock);

  bool Allow() override;
  void OnFailure() override;
  void OnSuccess() override;
  std::string Status() const override;

 private:
  void openLocked();
  void closeLocked();

  const config::CircuitBreakerConfig cfg_;
  const BreakerClock clock_;
  mutable std::mutex mu_;
  std::string state_{kCircuitClosed};
  int64_t failures_ = 0;
  int64_t half_open_attempts_ = 0;
  int64_t half_open_successes_ = 0;
  Time opened_at_;
};

// A CircuitBreaker when cfg.Enabled, else a NoopBreaker.
std::unique_ptr<Breaker> NewBreaker(const config::CircuitBreakerConfig& cfg, BreakerClock clock);

}  // namespace qmhub::nats
