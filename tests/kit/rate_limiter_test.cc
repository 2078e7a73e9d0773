/*
 * Checks RateLimiter against a clock that the tests move by hand, so token counts and delays can
 * be compared with exact numbers. The fixture's FakeClock supplies the time and, for the waiting
 * tests, a sleeper that advances the same clock instead of blocking. The tests cover immediate
 * requests, changes of the settings, waits and reservations; one wait uses the real clock and the
 * default sleeper to show that a cancel interrupts it.
 */
#include "kit/rate_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

namespace qmhub {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// A clock that moves only when told, and a sleeper that moves it.
class FakeClock {
 public:
  Clock::time_point Now() {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // The function keeps a pointer to this clock, so the clock must outlive each limiter made with
  // it; the same holds for Sleeper.
  RateLimiter::NowFunc Func() {
    return [this] { return Now(); };
  }
  // Notes the requested time, moves the clock by it and reports whether the context has ended. To
  // the limiter the wait has passed in full, while the test loses no time.
  RateLimiter::SleepFunc Sleeper() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) {
      slept_.push_back(d);
      Advance(d);
      return ctx.Done();
    };
  }
  std::vector<std::chrono::nanoseconds> slept_;

 private:
  std::mutex mu_;
  // Starting well past the epoch keeps a reading from ever equalling a default time_point.
  Clock::time_point now_ = Clock::time_point() + 1000h;
};

class RateLimiterTest : public ::testing::Test {
 protected:
  FakeClock clock_;
};

// Steps of AllowN against the fake clock, per limiter setting.
TEST_F(RateLimiterTest, AllowNFollowsTheBucket) {
  struct Step {
    std::chrono::milliseconds advance;
    int n;
    bool want;
  };
  struct Case {
    const char* name;
    double rate;
    int burst;
    std::vector<Step> steps;
  };
  // In "refills at the rate", 4 per second is one token each 250ms: the first 125ms give half a
  // token and a refusal, which takes nothing, so the next 125ms complete it. The 500ms at the end
  // give two.
  const Case cases[] = {
      {"starts full, then empty",
       10,
       3,
       {{0ms, 1, true}, {0ms, 1, true}, {0ms, 1, true}, {0ms, 1, false}}},
      {"refills at the rate",
       4,
       3,
       {{0ms, 3, true}, {125ms, 1, false}, {125ms, 1, true}, {0ms, 1, false}, {500ms, 2, true}}},
      {"refill stops at the burst", 10, 3, {{0ms, 3, true}, {10s, 3, true}, {0ms, 1, false}}},
      {"n over the burst never passes and takes nothing", 10, 3, {{0ms, 4, false}, {0ms, 3, true}}},
      {"zero and negative n always pass",
       10,
       0,
       {{0ms, 0, true}, {0ms, -1, true}, {0ms, 1, false}}},
      {"rate zero allows the burst only",
       0,
       2,
       {{0ms, 1, true}, {0ms, 1, true}, {1000s, 1, false}}},
      {"infinite rate allows everything",
       RateLimiter::kInfRate,
       0,
       {{0ms, 1, true}, {0ms, 1000000, true}}},
      {"fractional rate", 0.5, 1, {{0ms, 1, true}, {1s, 1, false}, {1s, 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock runs on from case to case, but each limiter is new and starts with a full bucket
    // at the time it finds.
    RateLimiter lim(c.rate, c.burst, clock_.Func());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      clock_.Advance(c.steps[i].advance);
      EXPECT_EQ(lim.AllowN(c.steps[i].n), c.steps[i].want) << "step " << i;
    }
  }
}

TEST_F(RateLimiterTest, TokensReportAndSettersKeepAccruedTokens) {
  RateLimiter lim(2, 4, clock_.Func());
  EXPECT_DOUBLE_EQ(lim.Tokens(), 4);
  ASSERT_TRUE(lim.AllowN(4));
  clock_.Advance(1s);
  EXPECT_DOUBLE_EQ(lim.Tokens(), 2);

  lim.SetRate(0);  // the 2 tokens accrued at the old rate stay
  clock_.Advance(10s);
  // At rate zero the 10 seconds add nothing, and the two tokens from before stay.
  EXPECT_DOUBLE_EQ(lim.Tokens(), 2);
  lim.SetRate(4);
  clock_.Advance(250ms);
  // 250ms at 4 per second add one token to the two, so time is counted at the new rate only from
  // the change on.
  EXPECT_DOUBLE_EQ(lim.Tokens(), 3);

  lim.SetBurst(1);
  EXPECT_DOUBLE_EQ(lim.Tokens(), 1) << "a smaller burst caps the tokens at once";
  EXPECT_FALSE(lim.AllowN(2));
  lim.SetBurst(5);
  EXPECT_DOUBLE_EQ(lim.Tokens(), 1) << "a larger burst fills by refill only";
  EXPECT_EQ(lim.Burst(), 5);
  EXPECT_DOUBLE_EQ(lim.Rate(), 4);

  lim.SetRate(RateLimiter::kInfRate);
  EXPECT_TRUE(std::isinf(lim.Tokens()));
}

TEST_F(RateLimiterTest, WaitTakesTokensOrSleepsForThem) {
  RateLimiter lim(2, 2, clock_.Func(), clock_.Sleeper());
  ASSERT_TRUE(lim.WaitN(Context::Background(), 2).has_value());
  EXPECT_TRUE(clock_.slept_.empty()) << "tokens were there: no sleep";
  ASSERT_TRUE(lim.Wait(Context::Background()).has_value());
  ASSERT_EQ(clock_.slept_.size(), 1u);
  EXPECT_EQ(clock_.slept_[0], 500ms) << "one token at 2 per second";
  // The sleeper moved the clock by 500ms, which refilled just the token that the wait took. The
  // tolerance allows for rounding.
  EXPECT_NEAR(lim.Tokens(), 0, 1e-9);
}

TEST_F(RateLimiterTest, WaitRefusals) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), 1h);

  struct Case {
    const char* name;
    double rate;
    int burst;
    int drain;  // tokens taken first
    int n;
    const Context* ctx;
    const Sentinel* want;
  };
  const Context bg = Context::Background();
  const Case cases[] = {
      {"cancelled context", 1, 1, 0, 1, &cancelled, &kErrCanceled},
      {"n over the burst", 1, 1, 0, 2, &bg, &kErrRateBurstExceeded},
      {"rate zero and empty", 0, 1, 1, 1, &bg, &kErrRateZero},
      // 1 token per 2 hours, needed within the hour.
      {"wait past the deadline", 1.0 / 7200, 1, 1, 1, &short_ctx, &kErrRateWouldExceedDeadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.slept_.clear();
    RateLimiter lim(c.rate, c.burst, clock_.Func(), clock_.Sleeper());
    // With a drain of 0 this passes and takes nothing, so those cases keep a full bucket.
    ASSERT_TRUE(lim.AllowN(c.drain));
    double before = lim.Tokens();
    Status st = lim.WaitN(*c.ctx, c.n);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st, *c.want)) << st.error().message();
    EXPECT_DOUBLE_EQ(lim.Tokens(), before) << "a refused wait takes nothing";
    EXPECT_TRUE(clock_.slept_.empty());
  }
}

TEST_F(RateLimiterTest, WaitEndedByTheContextGivesTheTokensBack) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // This sleeper does not move the clock, so nothing refills during the wait: without the return
  // of the token the balance would be -1, not 0.
  RateLimiter lim(1, 1, clock_.Func(), [&](const Context& c, std::chrono::nanoseconds) {
    cancel();  // the context ends while the wait is under way
    return c.Done();
  });
  ASSERT_TRUE(lim.Allow());
  EXPECT_DOUBLE_EQ(lim.Tokens(), 0);
  Status st = lim.Wait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrCanceled));
  EXPECT_DOUBLE_EQ(lim.Tokens(), 0) << "the reserved token was returned";
}

TEST_F(RateLimiterTest, WaitWithRealSleepHonoursCancel) {
  // Default sleeper: blocks on the context, so a cancel ends it.
  RateLimiter lim(1.0 / 3600, 1);  // one token an hour
  ASSERT_TRUE(lim.Allow());
  // The token is an hour away and the deadline two, so the wait is not refused at the start but
  // really sleeps, until the cancel after 20ms.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 2h);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  Status st = lim.Wait(ctx);
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st, kErrCanceled));
}

TEST_F(RateLimiterTest, ReservationsQueueAndCancelRestores) {
  RateLimiter lim(1, 1, clock_.Func());
  auto r1 = lim.Reserve();
  ASSERT_TRUE(r1.OK());
  EXPECT_EQ(r1.Delay(), 0ns);
  auto r2 = lim.Reserve();
  auto r3 = lim.Reserve();
  EXPECT_EQ(r2.Delay(), 1s);
  EXPECT_EQ(r3.Delay(), 2s);
  // Reservations may drive the balance below zero, and the delay is the debt divided by the rate:
  // -1 gives 1s and -2 gives 2s.
  EXPECT_DOUBLE_EQ(lim.Tokens(), -2);

  r3.Cancel();  // the latest claim: all of it comes back
  EXPECT_DOUBLE_EQ(lim.Tokens(), -1);
  r3.Cancel();  // once only
  EXPECT_DOUBLE_EQ(lim.Tokens(), -1);

  auto r4 = lim.Reserve();
  // Cancelling r3 freed its slot, so r4 takes the balance from -1 to -2 again and gets the same
  // delay.
  EXPECT_EQ(r4.Delay(), 2s);
  r2.Cancel();  // r4 was timed on top of r2: nothing comes back
  EXPECT_DOUBLE_EQ(lim.Tokens(), -2);

  clock_.Advance(5s);
  r4.Cancel();  // its time has come: the token counts as used
  // Five seconds would lift -2 to 3, but the burst caps it at 1.
  EXPECT_DOUBLE_EQ(lim.Tokens(), 1);

  EXPECT_FALSE(lim.ReserveN(2).OK()) << "over the burst";
  RateLimiter zero(0, 0, clock_.Func());
  EXPECT_FALSE(zero.Reserve().OK());
}

}  // namespace
}  // namespace qmhub
