// Audit entries, run on both dialects.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include "state/columns.h"
#include "state/record_fixture.h"

namespace qmhub::state {
namespace {

using testing::RecordStoreTest;

class AuditTest : public RecordStoreTest {
 protected:
  static AuditEntryStoreRecord entry(const std::string& id, Time ts = kT0) {
    AuditEntryStoreRecord e;
    e.ID = id;
    e.Timestamp = ts;
    e.PolicyID = "p1";
    e.Action = "exec";
    e.Severity = "low";
    e.EnforcementMode = "enforce";
    e.Allowed = true;
    return e;
  }
  Status create(const AuditEntryStoreRecord* e) { return store().CreateAuditEntry(ctx(), e); }
  void add(const AuditEntryStoreRecord& e) { ok(create(&e), e.ID); }
  std::vector<std::string> list(const AuditEntryFilter& f) {
    return ids(store().ListAuditEntries(ctx(), f));
  }
  int64_t count() { return cell("SELECT COUNT(*) FROM audit_entries").int_value(); }
  int64_t retain(const AuditRetentionPolicy& p) {
    auto r = store().ApplyAuditRetention(ctx(), p);
    EXPECT_TRUE(r.ok()) << r.Err.message();
    return r.Count;
  }
};

TEST_P(AuditTest, CreateValidatesAndBatchesAreAllOrNone) {
  struct Case {
    void (*edit)(AuditEntryStoreRecord&);
    std::string want;
  };
  const Case cases[] = {
      {[](AuditEntryStoreRecord& e) { e.ID = "", e.Action = ""; },
       "state: CreateAuditEntry: ID is required"},
      {[](AuditEntryStoreRecord& e) { e.Timestamp = Time{}; },
       "state: CreateAuditEntry: Timestamp is required"},
      {[](AuditEntryStoreRecord& e) { e.Action = ""; },
       "state: CreateAuditEntry: Action is required"},
      {[](AuditEntryStoreRecord& e) { e.Severity = ""; },
       "state: CreateAuditEntry: Severity is required"},
      {[](AuditEntryStoreRecord& e) { e.EnforcementMode = ""; },
       "state: CreateAuditEntry: EnforcementMode is required"},
  };
  for (const auto& c : cases) {
    AuditEntryStoreRecord e = entry("a1");
    c.edit(e);
    fails(create(&e), c.want);
  }

  ASSERT_TRUE(store().CreateAuditEntriesBatch(ctx(), {}));
  AuditEntryStoreRecord a = entry("a1"), b = entry("a2"), c = entry("a3");
  c.Action = "";
  fails(store().CreateAuditEntriesBatch(ctx(), {&a, &b, &c}),
        "state: CreateAuditEntriesBatch [2]: state: CreateAuditEntry: Action is required");
  EXPECT_EQ(count(), 0);

  add(entry("old"));
  ASSERT_TRUE(create(&b));
  AuditEntryStoreRecord again = entry("old");
  failsDuplicate(create(&again), "state: CreateAuditEntry: state: duplicate record");

  c = entry("a3");
  failsDuplicate(store().CreateAuditEntriesBatch(ctx(), {&a, &again, &c}),
                 postgres() ? "state: CreateAuditEntriesBatch: state: duplicate record"
                            : "state: CreateAuditEntriesBatch [1]: state: duplicate record");
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(store().CreateAuditEntriesBatch(ctx(), {&a, &c}));
  EXPECT_EQ(list({}), (std::vector<std::string>{"a1", "a2", "a3", "old"}));
}

TEST_P(AuditTest, PostgresBatchLimit) {
  if (!postgres()) GTEST_SKIP() << "a SQLite batch has no parameter limit";
  auto batch = [](int n, const std::string& prefix) {
    std::vector<AuditEntryStoreRecord> recs;
    for (int i = 0; i < n; ++i) recs.push_back(entry(fmt::format("{}{:05}", prefix, i)));
    return recs;
  };
  auto pointers = [](const std::vector<AuditEntryStoreRecord>& recs) {
    std::vector<const AuditEntryStoreRecord*> out;
    for (const auto& r : recs) out.push_back(&r);
    return out;
  };
  auto fits = batch(4681, "a");
  auto st = store().CreateAuditEntriesBatch(ctx(), pointers(fits));
  ASSERT_TRUE(st) << st.error().message();
  auto too_many = batch(4682, "b");
  st = store().CreateAuditEntriesBatch(ctx(), pointers(too_many));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("state: CreateAuditEntriesBatch: "));
  EXPECT_EQ(count(), 4681);
}

TEST_P(AuditTest, ColumnsRoundTrip) {
  AuditEntryStoreRecord full = entry("full", at(250));
  full.PolicyName = "no-root";
  full.PolicyType = "rego";
  full.ResourceType = "command";
  full.Allowed = false;
  full.DurationNS = 1234567;
  full.Violations = R"([{"rule":"r1"}])";
  full.Severity = "high";
  full.User = "alice";
  full.Metadata = StringMap{{"ip", "10.0.0.1"}};
  add(full);
  auto got = store().GetAuditEntry(ctx(), "full");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Timestamp, at(250));
  EXPECT_EQ(got->PolicyID, "p1");
  EXPECT_EQ(got->PolicyName, "no-root");
  EXPECT_EQ(got->PolicyType, "rego");
  EXPECT_EQ(got->ResourceType, "command");
  EXPECT_FALSE(got->Allowed);
  EXPECT_EQ(got->DurationNS, 1234567);
  // PostgreSQL renders its stored JSON in its own spacing.
  EXPECT_EQ(got->Violations, postgres() ? R"([{"rule": "r1"}])" : R"([{"rule":"r1"}])");
  EXPECT_EQ(got->EnforcementMode, "enforce");
  EXPECT_EQ(got->Severity, "high");
  EXPECT_EQ(got->User, "alice");
  EXPECT_EQ(got->Action, "exec");
  EXPECT_EQ(got->Metadata, full.Metadata);

  AuditEntryStoreRecord bare = entry("bare");
  bare.Metadata = StringMap{};
  add(bare);
  got = store().GetAuditEntry(ctx(), "bare");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Violations, "[]");
  EXPECT_EQ(got->Metadata, std::nullopt);
  EXPECT_TRUE(got->Allowed);

  auto missing = store().GetAuditEntry(ctx(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().sentinel(), &kErrNotFound);
  ASSERT_TRUE(store().DeleteAuditEntry(ctx(), "bare"));
  auto st = store().DeleteAuditEntry(ctx(), "bare");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sentinel(), &kErrNotFound);
}

TEST_P(AuditTest, CursorPagingAndFilters) {
  AuditEntryStoreRecord a = entry("A", at(0));
  AuditEntryStoreRecord b = entry("B", at(500));
  b.Severity = "high";
  b.Allowed = false;
  b.User = "bob";
  AuditEntryStoreRecord c = entry("C", at(1000));
  c.Severity = "critical";
  c.PolicyID = "p2";
  c.ResourceType = "file";
  c.Action = "write";
  AuditEntryStoreRecord d = entry("D", at(1500));
  d.Severity = "critical";
  d.Allowed = false;
  for (const auto& e : {a, b, c, d}) add(e);

  struct Case {
    const char* name;
    AuditEntryFilter filter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"first page", {.Limit = 2}, {"A", "B"}},
      {"next page", {.Cursor = "B", .Limit = 2}, {"C", "D"}},
      {"newest first after B", {.Cursor = "B", .Descending = true}, {"A"}},
      {"policy", {.PolicyID = "p2"}, {"C"}},
      {"user", {.User = "bob"}, {"B"}},
      {"resource type", {.ResourceType = "file"}, {"C"}},
      {"action", {.Action = "write"}, {"C"}},
      {"denied high or critical",
       {.Severities = {"high", "critical"}, .Allowed = false},
       {"B", "D"}},
      {"allowed", {.Allowed = true}, {"A", "C"}},
      {"since inclusive, until exclusive", {.Since = at(500), .Until = at(1500)}, {"B", "C"}},
      {"until within a second", {.Until = at(600)}, {"A", "B"}},
      {"nothing", {.User = "nobody"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list(c.filter), c.want) << c.name;
    auto n = store().CountAuditEntries(ctx(), c.filter);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    bool paged = !c.filter.Cursor.empty() || c.filter.Limit > 0;
    EXPECT_EQ(*n, paged ? 4 : static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_P(AuditTest, Summary) {
  auto summarize = [&](const AuditEntryFilter& f) {
    auto s = store().SummarizeAuditEntries(ctx(), f);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : AuditEntrySummaryRecord{};
  };
  auto none = summarize({});
  EXPECT_EQ(none.TotalEvaluations, 0);
  EXPECT_EQ(none.ViolationsByPolicy, std::nullopt);
  EXPECT_TRUE(none.RangeStart.IsZero());
  EXPECT_TRUE(none.RangeEnd.IsZero());

  // The range is in time order even inside one second.
  AuditEntryStoreRecord ok = entry("e1", at(1000));
  ok.PolicyID = "p2";
  AuditEntryStoreRecord high = entry("e2", at(1500));
  high.Allowed = false;
  high.Severity = "high";
  AuditEntryStoreRecord low = entry("e3", at(1250));
  low.Allowed = false;
  low.Severity = "low";
  add(ok);
  auto allowed_only = summarize({});
  EXPECT_EQ(allowed_only.TotalEvaluations, 1);
  EXPECT_EQ(allowed_only.AllowedCount, 1);
  EXPECT_EQ(allowed_only.ViolationsByPolicy, std::nullopt);
  EXPECT_EQ(allowed_only.ViolationsBySeverity, std::nullopt);
  add(high);
  add(low);

  auto s = summarize({.Cursor = "e9", .Limit = 1});
  EXPECT_EQ(s.TotalEvaluations, 3);
  EXPECT_EQ(s.AllowedCount, 1);
  EXPECT_EQ(s.DeniedCount, 2);
  EXPECT_EQ(s.ViolationsByPolicy, (std::map<std::string, int64_t>{{"p1", 2}}));
  EXPECT_EQ(s.ViolationsBySeverity, (std::map<std::string, int64_t>{{"high", 1}, {"low", 1}}));
  EXPECT_EQ(s.RangeStart, at(1000));
  EXPECT_EQ(s.RangeEnd, at(1500));

  auto filtered = summarize({.Severities = {"high"}});
  EXPECT_EQ(filtered.TotalEvaluations, 1);
  EXPECT_EQ(filtered.DeniedCount, 1);
  EXPECT_EQ(filtered.ViolationsBySeverity, (std::map<std::string, int64_t>{{"high", 1}}));
  EXPECT_EQ(filtered.RangeStart, at(1500));
}

TEST_P(AuditTest, RetentionSparesSeveritiesAtAndAboveTheMinimum) {
  EXPECT_EQ(retain({}), 0);

  const Time now = Time::Now();
  const char* severities[] = {"low", "medium", "high", "critical"};
  auto fill_old = [&] {
    exec("DELETE FROM audit_entries");
    for (int i = 0; i < 4; ++i) {
      AuditEntryStoreRecord e = entry(fmt::format("old{}", i), now - 48 * 60 * kMinute);
      e.Severity = severities[i];
      add(e);
    }
    add(entry("z-new", now));
  };
  struct Case {
    const char* min_severity;
    int64_t deleted;
  };
  const Case cases[] = {{"high", 2}, {"critical", 3}, {"low", 0},
                        {"HIGH", 4}, {"", 4},         {"bogus", 4}};
  for (const auto& c : cases) {
    fill_old();
    EXPECT_EQ(retain({.MaxAge = 24 * 60 * kMinute, .MinSeverity = c.min_severity}), c.deleted)
        << "by age, " << c.min_severity;
    fill_old();
    EXPECT_EQ(retain({.MaxCount = 1, .MinSeverity = c.min_severity}), c.deleted)
        << "by count, " << c.min_severity;
  }

  // 15 entries, a window of the 10 newest, "critical" spared.
  for (bool oldest_critical : {true, false}) {
    exec("DELETE FROM audit_entries");
    for (int i = 0; i < 15; ++i) {
      AuditEntryStoreRecord e = entry(fmt::format("e{:02}", i));
      bool critical = oldest_critical ? i < 5 : i >= 10;
      e.Severity = critical ? "critical" : "medium";
      add(e);
    }
    int64_t n = retain({.MaxCount = 10, .MinSeverity = "critical"});
    EXPECT_EQ(n, oldest_critical ? 0 : 5);
    if (!oldest_critical) {
      EXPECT_EQ(list({.Limit = 1}), std::vector<std::string>{"e05"});
    }
  }

  // Both rules: the age step first, then the count over the rest.
  exec("DELETE FROM audit_entries");
  add(entry("x1", now - 48 * 60 * kMinute));
  add(entry("x2", now));
  add(entry("x3", now));
  add(entry("x4", now));
  EXPECT_EQ(retain({.MaxAge = 60 * kMinute, .MaxCount = 2}), 2);
  EXPECT_EQ(list({}), (std::vector<std::string>{"x3", "x4"}));
}

QMHUB_STORE_DIALECTS(AuditTest);

}  // namespace
}  // namespace qmhub::state
