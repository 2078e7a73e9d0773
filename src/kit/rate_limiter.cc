/*
 * Keeps a token balance with the time it was last settled, and works out the refill from elapsed
 * time when a call needs it, so no timer runs. Claims that may wait go through reserveLocked,
 * which can push the balance below zero and turns the deficit into an act time. WaitN sleeps until
 * then and, if its context ends first, hands the claim to cancel. The private helpers other than
 * cancel expect mu_ to be held already. The injected clock is called under that lock, so it must
 * not call back into the limiter.
 */
#include "kit/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace qmhub {

namespace {

using Clock = RateLimiter::Clock;
using std::chrono::nanoseconds;

constexpr nanoseconds kForever = nanoseconds::max();

// NaN needs its own test because NaN < 0 is false; infinity passes through.
double sanitizeRate(double rate) {
  if (std::isnan(rate) || rate < 0) return 0;
  return rate;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The time it takes to accrue `tokens` at `rate` (> 0), rounded up to the
// nanosecond so that acting at the end of it finds the tokens there.
nanoseconds durationFor(double tokens, double rate) {
  // One token at rate 3 gives 333333334 ns, not 333333333.
  double ns = std::ceil(tokens / rate * 1e9);
  // The negated test also catches NaN, and it keeps out-of-range values from the cast below, which
  // would be undefined for them.
  if (!(ns < static_cast<double>(kForever.count()))) return kForever;
  return nanoseconds(static_cast<nanoseconds::rep>(ns));
}

}  // namespace

// Members initialise in declaration order, so now_ must stay declared before last_, which calls
// it.
RateLimiter::RateLimiter(double rate, int burst, NowFunc now, SleepFunc sleep)
    : now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
      sleep_(sleep ? std::move(sleep)
                   : SleepFunc([](const Context& ctx, nanoseconds d) { return ctx.WaitFor(d); })),
      rate_(sanitizeRate(rate)),
      burst_(std::max(burst, 0)),
      tokens_(burst_),
      last_(now_()),
      last_act_(last_) {}

double RateLimiter::tokensAt(Clock::time_point now) const {
  if (std::isinf(rate_)) return std::numeric_limits<double>::infinity();
  if (now <= last_ || rate_ == 0) return tokens_;
  double t = tokens_ + seconds(now - last_) * rate_;
  return std::min(t, static_cast<double>(burst_));
}

void RateLimiter::advance(Clock::time_point now) {
  // A clock that steps back refills nothing until it has caught up again.
  if (now <= last_) return;
  // At an infinite rate the balance stays finite and only last_ moves, so that time earns no
  // refill once a finite rate is set.
  if (!std::isinf(rate_)) tokens_ = tokensAt(now);
  last_ = now;
}

bool RateLimiter::AllowN(int n) {
  if (n <= 0) return true;
  std::lock_guard lock(mu_);
  if (std::isinf(rate_)) return true;
  if (n > burst_) return false;
  Clock::time_point now = now_();
  advance(now);
  if (tokens_ < n) return false;
  tokens_ -= n;
  last_act_ = std::max(last_act_, now);
  return true;
}

// With a balance of 1 at rate 10, n = 4 leaves -3 and waits 300 ms. A refusal leaves the claim
// untaken, though the refill may already be settled.
RateLimiter::Reservation RateLimiter::reserveLocked(Clock::time_point now, int n,
                                                    nanoseconds max_wait, const Sentinel** why) {
  Reservation r;
  r.lim_ = this;
  r.rate_ = rate_;
  r.act_at_ = now;
  if (std::isinf(rate_) || n <= 0) {
    r.ok_ = true;  // nothing is taken
    return r;
  }
  if (n > burst_) {
    *why = &kErrRateBurstExceeded;
    return r;
  }
  advance(now);
  double left = tokens_ - n;
  nanoseconds wait{0};
  if (left < 0) {
    if (rate_ == 0) {
      *why = &kErrRateZero;
      return r;
    }
    wait = durationFor(-left, rate_);
  }
  if (wait > max_wait) {
    *why = &kErrRateWouldExceedDeadline;
    return r;
  }
  tokens_ = left;
  r.ok_ = true;
  r.tokens_ = n;
  // Saturates, since adding kForever to now could overflow the time point.
  r.act_at_ = wait >= Clock::time_point::max() - now ? Clock::time_point::max() : now + wait;
  last_act_ = std::max(last_act_, r.act_at_);
  return r;
}

RateLimiter::Reservation RateLimiter::ReserveN(int n) {
  std::lock_guard lock(mu_);
  const Sentinel* why = nullptr;
  return reserveLocked(now_(), n, kForever, &why);
}

Status RateLimiter::WaitN(const Context& ctx, int n) {
  Reservation r;
  nanoseconds delay{0};
  {
    std::lock_guard lock(mu_);
    if (!std::isinf(rate_) && n > burst_) return Unexpected(kErrRateBurstExceeded);
    if (ctx.Done()) return Unexpected(ctx.Err());
    nanoseconds max_wait = kForever;
    // A deadline already passed becomes a zero wait, which still admits a claim the balance
    // covers.
    if (auto rem = ctx.Remaining()) max_wait = std::max(*rem, nanoseconds::zero());
    Clock::time_point now = now_();
    const Sentinel* why = nullptr;
    r = reserveLocked(now, n, max_wait, &why);
    if (!r.ok_) return Unexpected(why ? Error(*why) : Error(kErrRateBurstExceeded));
    delay = r.DelayFrom(now);
  }
  if (delay <= nanoseconds::zero()) return Ok();
  // The lock is released by now: others can proceed, and cancel can take mu_ itself.
  if (sleep_(ctx, delay)) {
    r.Cancel();
    Error err = ctx.Err();
    return Unexpected(err.empty() ? Error(kErrCanceled) : err);
  }
  return Ok();
}

void RateLimiter::cancel(Reservation& r) {
  std::lock_guard lock(mu_);
  int n = r.tokens_;
  // Cleared before the checks, so a second cancel does nothing even if this one restores nothing.
  r.tokens_ = 0;
  if (!r.ok_ || n == 0 || std::isinf(rate_) || r.rate_ <= 0) return;
  Clock::time_point now = now_();
  if (r.act_at_ <= now) return;  // its time has come: the tokens count as used
  // Claims made after this one were timed on top of its deficit; the refill
  // between this act time and the latest one is theirs.
  double taken_later = std::max(0.0, r.rate_ * seconds(last_act_ - r.act_at_));
  // At rate 10, cancelling 5 tokens due at 0.5 s when the latest act time is 0.7 s restores 5 - 2
  // = 3.
  double restore = n - taken_later;
  if (restore <= 0) return;
  advance(now);
  tokens_ = std::min(tokens_ + restore, static_cast<double>(burst_));
  if (r.act_at_ == last_act_) {
    // This was the latest claim: the latest act time goes back to where it
    // was before it.
    last_act_ = std::max(now, r.act_at_ - durationFor(n, r.rate_));
  }
}

nanoseconds RateLimiter::Reservation::DelayFrom(Clock::time_point now) const {
  // A refused claim reports the longest delay, never zero.
  if (!ok_) return kForever;
  if (act_at_ <= now) return nanoseconds::zero();
  return std::chrono::duration_cast<nanoseconds>(act_at_ - now);
}

nanoseconds RateLimiter::Reservation::Delay() const {
  if (!ok_ || lim_ == nullptr) return ok_ ? nanoseconds::zero() : kForever;
  return DelayFrom(lim_->now_());
}

void RateLimiter::Reservation::Cancel() {
  if (lim_ != nullptr && tokens_ != 0) lim_->cancel(*this);
}

double RateLimiter::Tokens() const {
  std::lock_guard lock(mu_);
  return tokensAt(now_());
}

double RateLimiter::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

int RateLimiter::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

void RateLimiter::SetRate(double rate) {
  std::lock_guard lock(mu_);
  // Settles elapsed time at the old rate first: 2 s at rate 1 earns at most 2 tokens, even if the
  // new rate is 100.
  advance(now_());
  rate_ = sanitizeRate(rate);
}

void RateLimiter::SetBurst(int burst) {
  std::lock_guard lock(mu_);
  advance(now_());
  burst_ = std::max(burst, 0);
  // Lowering the burst drops any surplus; raising it adds no tokens by itself.
  tokens_ = std::min(tokens_, static_cast<double>(burst_));
}

}  // namespace qmhub
