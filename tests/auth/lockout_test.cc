// The failed-authentication lockout under a clock the test moves.

#include "auth/lockout.h"

#include <gtest/gtest.h>

#include "auth_testing.h"

namespace qmhub::auth {
namespace {

using std::chrono::seconds;
using testing::FakeClock;

constexpr std::string_view kClient = "ip:192.0.2.7";

void failTimes(RateLimiter& rl, int n, std::string_view client = kClient) {
  for (int i = 0; i < n; ++i) rl.RecordFailure(client);
}

// How long the client stays locked, found by probing around the expected
// end: refused one nanosecond before it, allowed at it.
void expectLockedFor(RateLimiter& rl, FakeClock& clock, Duration lock, const std::string& what) {
  const Time start = clock.Now();
  ASSERT_FALSE(rl.Allow(kClient).has_value()) << what << ": not locked";
  clock.Set(start + lock - std::chrono::nanoseconds(1));
  Status before = rl.Allow(kClient);
  ASSERT_FALSE(before.has_value()) << what << ": lock shorter than expected";
  EXPECT_EQ(before.error().message(), "auth: rate limited");
  EXPECT_TRUE(Is(before.error(), kErrRateLimited));
  clock.Set(start + lock);
  EXPECT_TRUE(rl.Allow(kClient).has_value()) << what << ": lock longer than expected";
}

TEST(Lockout, DoublingSequenceUpToTheCap) {
  FakeClock clock;
  RateLimiter rl(DefaultRateLimitConfig(), clock.AsClock());
  const int64_t want_seconds[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 900, 900, 900};
  for (size_t i = 0; i < std::size(want_seconds); ++i) {
    failTimes(rl, 4);
    ASSERT_TRUE(rl.Allow(kClient).has_value()) << "four failures already lock";
    failTimes(rl, 1);
    expectLockedFor(rl, clock, seconds(want_seconds[i]), "lockout " + std::to_string(i + 1));
  }
}

TEST(Lockout, SuccessResetsTheLevel) {
  FakeClock clock;
  RateLimiter rl(DefaultRateLimitConfig(), clock.AsClock());
  failTimes(rl, 5);
  expectLockedFor(rl, clock, seconds(1), "first");
  failTimes(rl, 5);
  expectLockedFor(rl, clock, seconds(2), "second");
  rl.RecordSuccess(kClient);
  failTimes(rl, 5);
  expectLockedFor(rl, clock, seconds(1), "after success");

  // A success also forgets failures that have not locked yet.
  failTimes(rl, 4);
  rl.RecordSuccess(kClient);
  failTimes(rl, 4);
  EXPECT_TRUE(rl.Allow(kClient).has_value());
}

TEST(Lockout, WindowExcludesItsStart) {
  struct Case {
    std::string name;
    Duration fifth_after_first;
    bool locks;
  };
  const Case cases[] = {
      {"inside the window", seconds(59), true},
      {"one nanosecond inside", seconds(60) - std::chrono::nanoseconds(1), true},
      {"exactly at the edge", seconds(60), false},
      {"61 s after the first", seconds(61), false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    RateLimiter rl(DefaultRateLimitConfig(), clock.AsClock());
    const Time first = clock.Now();
    rl.RecordFailure(kClient);
    clock.Advance(seconds(2));
    failTimes(rl, 3);
    clock.Set(first + c.fifth_after_first);
    rl.RecordFailure(kClient);
    EXPECT_EQ(!rl.Allow(kClient).has_value(), c.locks) << c.name;
    if (!c.locks) {
      // Four remain in the window; one more locks.
      rl.RecordFailure(kClient);
      EXPECT_FALSE(rl.Allow(kClient).has_value()) << c.name;
    }
  }
}

TEST(Lockout, ClientsAreSeparate) {
  FakeClock clock;
  RateLimiter rl(DefaultRateLimitConfig(), clock.AsClock());
  failTimes(rl, 5, "ip:192.0.2.1");
  EXPECT_FALSE(rl.Allow("ip:192.0.2.1").has_value());
  EXPECT_TRUE(rl.Allow("ip:192.0.2.2").has_value());
  EXPECT_TRUE(rl.Allow("unknown").has_value());
}

TEST(Lockout, ForgetsIdleClientsButKeepsLockoutHistory) {
  FakeClock clock;
  RateLimiter rl(DefaultRateLimitConfig(), clock.AsClock());
  failTimes(rl, 5);  // locked once: the next lockout lasts 2 s
  for (int i = 0; i < 3000; ++i) rl.RecordFailure("ip:10.0." + std::to_string(i));
  ASSERT_GT(rl.TrackedClients(), 3000u);

  // Past the window the one-failure clients carry nothing a fresh entry
  // would not, and a sweep drops them; the client with a lockout history
  // keeps it.
  clock.Advance(seconds(120));
  for (int i = 0; i < 3000; ++i) rl.RecordFailure("ip:10.1." + std::to_string(i));
  EXPECT_LT(rl.TrackedClients(), 4000u);
  failTimes(rl, 5);
  expectLockedFor(rl, clock, seconds(2), "after the sweep");
}

}  // namespace
}  // namespace qmhub::auth
