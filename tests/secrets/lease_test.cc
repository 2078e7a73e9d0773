/*
 * Checks the lease rules that need neither a store nor a running manager: when a lease is expired
 * or due, how states and strategies are parsed, how leases are written as JSON, and how the
 * in-memory directory keeps its entries. The timing functions take the current time as an
 * argument, so the tests pass kT0 or an offset from it and use no clock. The tests share no
 * mutable state and can run in any order.
 */
#include "secrets/lease.h"

#include <gtest/gtest.h>

#include "secrets/errors.h"

namespace qmhub::secrets {
namespace {

const Time kT0 = Time::Date(2026, 3, 1, 12, 0, 0);

// IssuedAt and State stay unset, since the timing checks below do not need them.
LeaseInfo leaseExpiringAt(Time expires, Duration d, bool renewable = true) {
  return LeaseInfo{.ID = "l", .ExpiresAt = expires, .Duration = d, .Renewable = renewable};
}

TEST(ShouldRenewTest, ThresholdsMeasuredBackFromExpiry) {
  struct Case {
    const char* name;
    RenewStrategy strategy;
    Duration length;
    Duration left;
    bool due;
  };
  // Eager is due with half the term left and lazy with a tenth, the boundary included. Each pair
  // of rows sits one second apart around that point. A zero duration has no fraction to measure,
  // so it is not due.
  const Case cases[] = {
      {"eager 30s left of 60s", RenewStrategy::kEager, 60 * kSecond, 30 * kSecond, true},
      {"eager 31s left of 60s", RenewStrategy::kEager, 60 * kSecond, 31 * kSecond, false},
      {"lazy 10s left of 100s", RenewStrategy::kLazy, 100 * kSecond, 10 * kSecond, true},
      {"lazy 11s left of 100s", RenewStrategy::kLazy, 100 * kSecond, 11 * kSecond, false},
      {"on_demand", RenewStrategy::kOnDemand, 100 * kSecond, 1 * kSecond, false},
      {"unknown strategy", RenewStrategy::kUnknown, 100 * kSecond, 1 * kSecond, false},
      {"zero duration", RenewStrategy::kEager, Duration(0), 1 * kSecond, false},
  };
  for (const auto& c : cases) {
    // IssuedAt plays no part: the term counts back from ExpiresAt.
    LeaseInfo info = leaseExpiringAt(kT0 + c.left, c.length);
    // An issue time this far back would make any rule that counted from it see a different term.
    info.IssuedAt = kT0 - 1000 * kHour;
    EXPECT_EQ(ShouldRenew(info, kT0, c.strategy), c.due) << c.name;
  }
  // One second of a minute is left, yet a lease that cannot be renewed is not due.
  EXPECT_FALSE(ShouldRenew(leaseExpiringAt(kT0 + kSecond, kMinute, false), kT0,
                           RenewStrategy::kEager));
  // A zero expiry means that none is known, so there is nothing to count back from.
  EXPECT_FALSE(ShouldRenew(leaseExpiringAt(Time(), kMinute), kT0, RenewStrategy::kEager));
}

TEST(ShouldRenewTest, AtAndPastExpiry) {
  LeaseInfo info = leaseExpiringAt(kT0, kMinute);
  // The expiry instant still belongs to the lease: nothing remains, but it is not expired and can
  // be renewed. One nanosecond later it is expired and no longer due.
  EXPECT_FALSE(Expired(info, kT0));
  EXPECT_EQ(TimeRemaining(info, kT0), Duration(0));
  EXPECT_TRUE(ShouldRenew(info, kT0, RenewStrategy::kEager));
  EXPECT_TRUE(ShouldRenew(info, kT0, RenewStrategy::kLazy));
  Time later = kT0 + kNanosecond;
  EXPECT_TRUE(Expired(info, later));
  // Held at zero; the plain difference would be below minus one hour.
  EXPECT_EQ(TimeRemaining(info, later + kHour), Duration(0));
  EXPECT_FALSE(ShouldRenew(info, later, RenewStrategy::kEager));
  EXPECT_FALSE(Expired(leaseExpiringAt(Time(), kMinute), later));
  EXPECT_EQ(TimeRemaining(leaseExpiringAt(kT0 + kSecond, kMinute), kT0), kSecond);
}

TEST(ParseTest, StatesAndStrategies) {
  // Parsing trims blanks and ignores case.
  EXPECT_EQ(*ParseLeaseState(" Active "), LeaseState::kActive);
  EXPECT_EQ(*ParseRenewStrategy(" On-Demand "), RenewStrategy::kOnDemand);
  EXPECT_EQ(*ParseRenewStrategy("ondemand"), RenewStrategy::kOnDemand);
  EXPECT_EQ(*ParseRenewStrategy("LAZY"), RenewStrategy::kLazy);
  auto bad = ParseRenewStrategy("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "secrets: invalid backend: unknown renew strategy \"\"");
  EXPECT_TRUE(Is(bad.error(), kErrInvalidBackend));
  EXPECT_EQ(ParseLeaseState("gone").error().message(),
            "secrets: invalid backend: unknown lease state \"gone\"");
  // The Read functions turn empty text into kUnknown, where the Parse functions return an error.
  EXPECT_EQ(*ReadRenewStrategy(""), RenewStrategy::kUnknown);
  EXPECT_EQ(*ReadLeaseState(""), LeaseState::kUnknown);
  EXPECT_FALSE(ParseLeaseState("unknown"));
  // A value outside the enum falls back to "unknown", and its threshold to 0.
  EXPECT_EQ(String(static_cast<LeaseState>(9)), "unknown");
  EXPECT_EQ(String(RenewStrategy::kOnDemand), "on_demand");
  EXPECT_EQ(Threshold(static_cast<RenewStrategy>(7)), 0);
}

TEST(LeaseJSONTest, WritesAndReadsBack) {
  LeaseInfo zero;
  std::string text = ToJSON(zero);
  // Max TTL, renew count and metadata are left out when unset, while zero times are written in
  // full.
  EXPECT_EQ(text,
            R"({"id":"","secret_path":"","backend":"","issued_at":"0001-01-01T00:00:00Z",)"
            R"("expires_at":"0001-01-01T00:00:00Z","duration":0,"renewable":false,)"
            R"("state":"unknown","last_renewed_at":"0001-01-01T00:00:00Z"})");
  EXPECT_FALSE(ParseLeaseInfoJSON(text));  // "unknown" is not a state name

  Lease l{.Info = LeaseInfo{.ID = "l1",
                            .SecretPath = "db/creds",
                            .Backend = "vault",
                            .IssuedAt = kT0,
                            .ExpiresAt = kT0 + kHour,
                            .Duration = kHour,
                            .Renewable = true,
                            .MaxTTL = 2 * kHour,
                            .State = LeaseState::kActive,
                            .RenewCount = 2,
                            .Metadata = StringMap{{"k", "v"}}},
          .IssuedFor = "agent-1",
          .RevokedAt = kT0 + kMinute};
  text = ToJSON(l);
  // Two hours in nanoseconds; the member appears now that it is set.
  EXPECT_NE(text.find(R"("max_ttl":7200000000000,"state":"active")"), std::string::npos) << text;
  // The lease's own members follow those of its info in the same flat object, and the closing
  // brace shows that they come last.
  EXPECT_NE(text.find(R"("issued_for":"agent-1","revoked_at":"2026-03-01T12:01:00Z"})"),
            std::string::npos)
      << text;
  auto back = ParseLeaseJSON(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, l);
}

TEST(InMemoryLeaseDirectoryTest, RecordLookupForget) {
  InMemoryLeaseDirectory d;
  d.Record("l1", {.Backend = "a", .Path = "p"});
  d.Record("l1", {.Backend = "b", .Path = "q", .Strategy = RenewStrategy::kEager});
  d.Record("l2", {.Backend = "a"});
  EXPECT_EQ(d.Len(), 2u);
  auto r = d.Lookup("l1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Backend, "b");
  EXPECT_EQ(r->Strategy, RenewStrategy::kEager);
  d.Forget("l1");
  // Forgetting an unknown id changes nothing, so "l2" is still counted below.
  d.Forget("nope");
  EXPECT_FALSE(d.Lookup("l1"));
  EXPECT_EQ(d.Len(), 1u);
}

}  // namespace
}  // namespace qmhub::secrets
