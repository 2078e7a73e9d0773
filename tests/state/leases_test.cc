// Secret leases, run on both dialects.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "state/columns.h"
#include "state/record_fixture.h"

namespace qmhub::state {
namespace {

using testing::RecordStoreTest;

// Checks the store's lease calls on both dialects, and looks at the secret_leases columns by SQL
// where a plain read would hide how a value is kept. Each test starts from the complete record
// that lease() builds, alters the fields under test, writes it through create() or add() and reads
// it back with GetLease or ListLeases. Times are offsets from the fixed kT0, so orders and cutoffs
// do not depend on the wall clock. Where the dialects store or match differently, postgres() picks
// the expected value.
class LeaseTest : public RecordStoreTest {
 protected:
  // The record passes CreateLease's required-field checks as it stands, so a test that blanks one
  // field sees only that field's refusal. The default expiry is 60,000 ms, one minute, after kT0.
  static LeaseStoreRecord lease(const std::string& id, Time expires = at(60'000)) {
    LeaseStoreRecord l;
    l.ID = id;
    l.Backend = "vault";
    l.SecretPath = "database/creds/" + id;
    l.IssuedAt = kT0;
    l.ExpiresAt = expires;
    l.State = "active";
    l.Strategy = "eager";
    return l;
  }
  Status create(const LeaseStoreRecord* l) { return store().CreateLease(ctx(), l); }
  // The ASSERT inside ok() returns from ok() alone: a failed write marks the test as failed, but
  // the caller runs on.
  void add(const LeaseStoreRecord& l) { ok(create(&l), l.ID); }
  std::vector<std::string> list(const LeaseFilter& f) { return ids(store().ListLeases(ctx(), f)); }
};

TEST_P(LeaseTest, CreateValidatesInOrder) {
  struct Case {
    void (*edit)(LeaseStoreRecord&);
    std::string want;
  };
  // The Backend row blanks State as well, and still expects the Backend message; that row is what
  // pins the order of the checks.
  const Case cases[] = {
      {[](LeaseStoreRecord& l) { l.ID = ""; }, "state: CreateLease: ID is required"},
      {[](LeaseStoreRecord& l) { l.Backend = "", l.State = ""; },
       "state: CreateLease: Backend is required"},
      {[](LeaseStoreRecord& l) { l.SecretPath = ""; },
       "state: CreateLease: SecretPath is required"},
      {[](LeaseStoreRecord& l) { l.IssuedAt = Time{}; },
       "state: CreateLease: IssuedAt is required"},
      {[](LeaseStoreRecord& l) { l.ExpiresAt = Time{}; },
       "state: CreateLease: ExpiresAt is required"},
      {[](LeaseStoreRecord& l) { l.State = ""; }, "state: CreateLease: State is required"},
      {[](LeaseStoreRecord& l) { l.Strategy = ""; }, "state: CreateLease: Strategy is required"},
  };
  for (const auto& c : cases) {
    LeaseStoreRecord l = lease("l1");
    c.edit(l);
    fails(create(&l), c.want);
  }
  fails(create(nullptr), "state: CreateLease: nil record");

  // Leases map a repeated ID to kErrDuplicateRecord, which the store does not do for agents,
  // commands or API keys.
  add(lease("l1"));
  LeaseStoreRecord again = lease("l1");
  failsDuplicate(create(&again), "state: CreateLease: state: duplicate record");
}

TEST_P(LeaseTest, ColumnsRoundTripAndUpdate) {
  add(lease("bare"));
  EXPECT_TRUE(isNull("SELECT last_renewed_at FROM secret_leases WHERE id = ?", {"bare"}));
  EXPECT_TRUE(isNull("SELECT revoked_at FROM secret_leases WHERE id = ?", {"bare"}));
  // Unset Metadata is stored as JSON null on PostgreSQL and as an empty object on SQLite, yet both
  // must read back as nullopt below.
  EXPECT_EQ(cell(postgres() ? "SELECT metadata::text FROM secret_leases WHERE id = ?"
                            : "SELECT metadata FROM secret_leases WHERE id = ?",
                 {"bare"}),
            dbutil::Value(postgres() ? "null" : "{}"));
  auto got = store().GetLease(ctx(), "bare");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->LastRenewedAt.IsZero());
  EXPECT_TRUE(got->RevokedAt.IsZero());
  EXPECT_EQ(got->Metadata, std::nullopt);
  EXPECT_FALSE(got->Renewable);

  // The fields set here get values that differ from the stored ones, and the four times differ
  // from each other (1 to 4 ms), so a column left out of the UPDATE or swapped with another shows
  // up.
  LeaseStoreRecord l = *got;
  l.Backend = "file";
  l.SecretPath = "kv/app";
  l.IssuedAt = at(1);
  l.ExpiresAt = at(2);
  l.Duration = std::chrono::hours(1);
  l.Renewable = true;
  l.MaxTTL = std::chrono::hours(24);
  l.State = "renewing";
  l.Strategy = "on_demand";
  l.IssuedFor = "svc-a";
  l.LastRenewedAt = at(3);
  l.RenewCount = 2;
  l.RevokedAt = at(4);
  l.Metadata = StringMap{{"role", "ro"}};
  ASSERT_TRUE(store().UpdateLease(ctx(), &l));
  // SQLite has no boolean type, so the flag is kept there as the integer 1.
  if (!postgres()) {
    EXPECT_EQ(cell("SELECT renewable FROM secret_leases WHERE id = ?", {"bare"}), dbutil::Value(1));
  }
  // Durations are stored in nanoseconds: one hour is 3,600,000,000,000, too large for 32 bits, so
  // the first factor is int64_t to make the whole product 64-bit.
  EXPECT_EQ(cell("SELECT duration_ns FROM secret_leases WHERE id = ?", {"bare"}),
            dbutil::Value(int64_t{3600} * 1000 * 1000 * 1000));
  got = store().GetLease(ctx(), "bare");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Backend, "file");
  EXPECT_EQ(got->SecretPath, "kv/app");
  EXPECT_EQ(got->IssuedAt, at(1));
  EXPECT_EQ(got->ExpiresAt, at(2));
  EXPECT_EQ(got->Duration, std::chrono::hours(1));
  EXPECT_TRUE(got->Renewable);
  EXPECT_EQ(got->MaxTTL, std::chrono::hours(24));
  EXPECT_EQ(got->State, "renewing");
  EXPECT_EQ(got->Strategy, "on_demand");
  EXPECT_EQ(got->IssuedFor, "svc-a");
  EXPECT_EQ(got->LastRenewedAt, at(3));
  EXPECT_EQ(got->RenewCount, 2);
  EXPECT_EQ(got->RevokedAt, at(4));
  EXPECT_EQ(got->Metadata, l.Metadata);

  LeaseStoreRecord no_id = l;
  no_id.ID = "";
  // The braced list below needs one element type, so the null is given the record pointer type
  // first.
  const LeaseStoreRecord* none = nullptr;
  for (const LeaseStoreRecord* p : {none, static_cast<const LeaseStoreRecord*>(&no_id)}) {
    auto st = store().UpdateLease(ctx(), p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "state: UpdateLease: ID is required");
  }
  LeaseStoreRecord missing = lease("missing");
  for (Status st : {store().UpdateLease(ctx(), &missing), store().DeleteLease(ctx(), "missing"),
                    Status(Unexpected(store().GetLease(ctx(), "missing").error()))}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().sentinel(), &kErrNotFound);
  }
  ASSERT_TRUE(store().DeleteLease(ctx(), "bare"));
}

TEST_P(LeaseTest, ListFiltersAndOrder) {
  LeaseStoreRecord a = lease("a", at(1000));
  a.SecretPath = "database/creds/app";
  LeaseStoreRecord b = lease("b", at(3000));
  // The capital D tells the dialects apart: SQLite's LIKE ignores ASCII letter case by default, so
  // "database/" finds this path there but not on PostgreSQL.
  b.SecretPath = "Database/creds/web";
  b.Backend = "file";
  b.IssuedAt = at(1000);
  LeaseStoreRecord c = lease("c", at(2000));
  // There is no slash, so "database/" misses this path, while the wildcard in "database_" matches
  // the X.
  c.SecretPath = "databaseXcreds";
  c.State = "expired";
  c.IssuedAt = at(-5000);
  LeaseStoreRecord r = lease("r", at(4000));
  // State stays "active", so it is the non-zero RevokedAt alone that hides this lease from the
  // default listing.
  r.RevokedAt = at(10);
  for (const auto& l : {a, b, c, r}) add(l);

  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    LeaseFilter filter;
    Ids want;
  };
  const Case cases[] = {
      {"default: unrevoked, expiry newest first", {}, {"b", "c", "a"}},
      {"desc flag ignored without a column", {.SortDesc = false}, {"b", "c", "a"}},
      {"with revoked", {.IncludeRevoked = true}, {"r", "b", "c", "a"}},
      {"backend", {.Backend = "file"}, {"b"}},
      {"state", {.State = "expired"}, {"c"}},
      {"prefix, letter case by dialect",
       {.PathPrefix = "database/"},
       postgres() ? Ids{"a"} : Ids{"b", "a"}},
      {"prefix underscore is a wildcard",
       {.PathPrefix = "database_", .SortColumn = "id"},
       postgres() ? Ids{"a", "c"} : Ids{"a", "b", "c"}},
      {"issued ascending", {.SortColumn = "issued_at"}, {"c", "a", "b"}},
      {"id descending", {.SortColumn = "id", .SortDesc = true}, {"c", "b", "a"}},
      {"offset without limit", {.Offset = 1, .SortColumn = "id"}, {"b", "c"}},
      {"limit", {.Limit = 1, .SortColumn = "id"}, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.filter), c.want) << c.name;

  auto bad = store().ListLeases(ctx(), {.SortColumn = "renew_count"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "state: sort column \"renew_count\" not allowed; allowed: [id backend secret_path "
            "state strategy issued_at expires_at last_renewed_at]");
}

TEST_P(LeaseTest, DeleteExpiredKeepsActiveLeases) {
  const Time t = at(10'000);
  struct Case {
    const char* id;
    const char* state;
    Time expires;
    bool deleted;
  };
  // With the cutoff at 10,000 ms the bound is inclusive: 5000, 9000 and 10,000 go, 11,000 stays.
  // An "active" lease stays even though it expired at 1000, which leaves three deletions.
  const Case cases[] = {
      {"expired", "expired", at(5000), true},
      {"revoked", "revoked", at(9000), true},
      {"renewing-at-t", "renewing", t, true},
      {"active-expired", "active", at(1000), false},
      {"expired-later", "expired", at(11'000), false},
  };
  for (const auto& c : cases) {
    LeaseStoreRecord l = lease(c.id, c.expires);
    l.State = c.state;
    add(l);
  }
  auto n = store().DeleteExpiredLeases(ctx(), t);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 3);
  for (const auto& c : cases) {
    EXPECT_EQ(store().GetLease(ctx(), c.id).has_value(), !c.deleted) << c.id;
  }

  // An expiry inside the second of the given time, before it, has passed.
  LeaseStoreRecord l = lease("pending", t - 500 * kMillisecond);
  l.State = "pending";
  add(l);
  n = store().DeleteExpiredLeases(ctx(), t);
  ASSERT_TRUE(n.has_value());
  // Only "pending" is counted: the earlier three are already gone, and the two survivors still do
  // not qualify.
  EXPECT_EQ(*n, 1);
}

QMHUB_STORE_DIALECTS(LeaseTest);

}  // namespace
}  // namespace qmhub::state
