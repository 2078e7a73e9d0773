#pragma once

// RateLimiter: a token bucket. Tokens refill at Rate() per second up to
// Burst(); the bucket starts full. Each event takes one token (or n).
//
//  - Rate kInfRate allows every event and never takes tokens.
//  - Rate 0 never refills: the tokens left from the start (Burst) are all
//    there is, until the rate is raised.
//  - Burst 0 with a finite rate allows nothing but n == 0.
//
// Reservations (Reserve, Wait) may take the bucket below zero: the deficit
// is the time later events wait. The clock is injectable for tests; the
// sleeper that Wait uses is too (it defaults to waiting on the context).
// Safe for concurrent use.

#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <utility>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub {

inline const Sentinel kErrRateBurstExceeded{"rate: n exceeds the limiter's burst"};
inline const Sentinel kErrRateWouldExceedDeadline{"rate: wait would exceed the context deadline"};
inline const Sentinel kErrRateZero{"rate: not enough tokens and the rate is zero"};

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;
  // Sleeps for d or until ctx is done; true when ctx ended the sleep.
  using SleepFunc = std::function<bool(const Context& ctx, std::chrono::nanoseconds d)>;

  static constexpr double kInfRate = std::numeric_limits<double>::infinity();

  // rate in events per second (negative is taken as 0); burst (negative is
  // taken as 0). now and sleep default to the steady clock and
  // Context::WaitFor.
  RateLimiter(double rate, int burst, NowFunc now = nullptr, SleepFunc sleep = nullptr);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  bool Allow() { return AllowN(1); }
  // Takes n tokens if they are there now; false (taking nothing) otherwise.
  bool AllowN(int n);

  // A claim on tokens that may lie in the future.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    // A moved-from reservation has nothing left to give back.
    Reservation(Reservation&& o) noexcept { *this = std::move(o); }
    Reservation& operator=(Reservation&& o) noexcept {
      lim_ = o.lim_;
      ok_ = o.ok_;
      tokens_ = o.tokens_;
      act_at_ = o.act_at_;
      rate_ = o.rate_;
      o.tokens_ = 0;
      return *this;
    }
    // False when the claim can never be met (n over the burst, rate 0);
    // nothing was taken then.
    bool OK() const { return ok_; }
    // How long to wait, from now, before acting (0 when it may act now).
    std::chrono::nanoseconds Delay() const;
    std::chrono::nanoseconds DelayFrom(Clock::time_point now) const;
    // Gives back what later claims have not come to depend on; a reservation
    // whose time has come gives back nothing. Effective once.
    void Cancel();

   private:
    friend class RateLimiter;
    RateLimiter* lim_ = nullptr;
    bool ok_ = false;
    int tokens_ = 0;
    Clock::time_point act_at_{};
    double rate_ = 0;  // the rate the claim was made at
  };

  // The limiter must outlive its reservations.
  Reservation Reserve() { return ReserveN(1); }
  Reservation ReserveN(int n);

  Status Wait(const Context& ctx) { return WaitN(ctx, 1); }
  // Waits until n tokens are there (taking them) or ctx ends. Fails at once,
  // taking nothing, with kErrRateBurstExceeded when n is over the burst,
  // kErrRateZero when the rate is 0 and the tokens do not suffice,
  // kErrRateWouldExceedDeadline when the wait would outlast ctx's deadline,
  // and ctx's error when ctx is done (before or during the wait).
  Status WaitN(const Context& ctx, int n);

  // Tokens available now (negative while reservations are outstanding;
  // infinite at kInfRate).
  double Tokens() const;
  double Rate() const;
  int Burst() const;
  // Both keep the tokens accrued so far at the old settings.
  void SetRate(double rate);
  void SetBurst(int burst);

 private:
  // Tokens at time now, without changing the state.
  double tokensAt(Clock::time_point now) const;
  void advance(Clock::time_point now);
  // Claims n tokens at now unless the wait would exceed max_wait; on refusal
  // *why names the reason.
  Reservation reserveLocked(Clock::time_point now, int n, std::chrono::nanoseconds max_wait,
                            const Sentinel** why);
  void cancel(Reservation& r);

  const NowFunc now_;
  const SleepFunc sleep_;
  mutable std::mutex mu_;
  double rate_;
  int burst_;
  double tokens_;
  Clock::time_point last_;      // tokens_ is as of last_
  Clock::time_point last_act_;  // act time of the latest reservation
};

}  // namespace qmhub
