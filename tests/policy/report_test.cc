// The compliance report generator: the period checks, the figures, the top
// violations, the per-policy figures and their scope, the trend buckets and
// store failures, over an in-memory audit store; then once through the
// audit store on SQLite and PostgreSQL.

#include "policy/report.h"

#include <gtest/gtest.h>

#include <mutex>

#include "kit/result_testing.h"
#include "policy/policy.h"
#include "state/store_fixture.h"

namespace qmhub::policy {
namespace {

using qmhub::testing::errText;

const Time kSince = Time::Date(2024, 5, 1, 0, 0, 0);

// Goes through the regular constructor function, then overwrites the timestamp, so a test can put
// an entry exactly on the edge of a period or bucket.
audit::AuditEntry entry(Time at, bool allowed, std::string policy = "p1",
                        audit::Severity severity = audit::kSeverityMedium,
                        std::string resource_type = "host") {
  auto e = audit::NewAuditEntry(std::move(policy), "name", audit::kPolicyTypeCEL,
                                std::move(resource_type), allowed, qmhub::Duration{0}, {},
                                audit::kEnforcementModeEnforce, severity, "alice",
                                "policy.evaluate", {});
  EXPECT_TRUE(e) << errText(e);
  e->Timestamp = at;
  return *e;
}

// Entries in memory, summarised with the store's filters; the nth Summarize
// call (counted from 1) can be made to fail.
class FakeAuditStore : public audit::AuditStore {
 public:
  void Add(audit::AuditEntry e) { entries_.push_back(std::move(e)); }
  void FailSummarizeCall(int n) { fail_on_ = n; }
  int SummarizeCalls() const { return calls_; }

  Result<audit::AuditSummary> Summarize(const Context&, const audit::AuditQuery& q) override {
    std::lock_guard lock(mu_);
    // The count goes up before the query is validated, so a failing or rejected call uses up a
    // number as well. With fail_on_ at its initial 0 nothing fails, since the first call is
    // already number 1.
    if (++calls_ == fail_on_) return Unexpected(Error("disk on fire"));
    if (auto st = q.Validate(); !st) return Unexpected(st.error());
    audit::AuditSummary s;
    for (const auto& e : entries_) {
      if (!matches(e, q)) continue;
      ++s.TotalEvaluations;
      if (e.Allowed) {
        ++s.AllowedCount;
        continue;
      }
      ++s.DeniedCount;
      // Both maps are created by the first denial, so a period without denials leaves them unset
      // instead of empty. EmptyPeriod expects the same of the report's severity figures.
      if (!s.ViolationsByPolicy) s.ViolationsByPolicy.emplace();
      if (!s.ViolationsBySeverity) s.ViolationsBySeverity.emplace();
      ++(*s.ViolationsByPolicy)[e.PolicyID];
      ++(*s.ViolationsBySeverity)[e.Severity];
    }
    return s;
  }
  // Pages by identifier: collects every match after the cursor, sorts, then cuts to the limit.
  // Entries are held in the order they were added, so cutting before sorting could skip some for
  // good.
  Result<audit::AuditPage> Query(const Context&, const audit::AuditQuery& q) override {
    if (auto st = q.Validate(); !st) return Unexpected(st.error());
    audit::AuditPage page;
    for (const auto& e : entries_) {
      // The cursor is the last identifier of the previous page and is itself excluded, so no entry
      // is returned twice.
      if (matches(e, q) && (q.Cursor.empty() || e.ID > q.Cursor)) page.Entries.push_back(e);
    }
    std::sort(page.Entries.begin(), page.Entries.end(),
              [](const auto& a, const auto& b) { return a.ID < b.ID; });
    // A zero or negative limit falls back to 100 entries.
    const size_t limit = q.Limit > 0 ? static_cast<size_t>(q.Limit) : 100;
    // A page that is exactly full gets a cursor even when nothing follows. With 100 matches and a
    // limit of 100, the second page is empty and has no cursor, which ends the walk.
    if (page.Entries.size() >= limit) {
      page.Entries.resize(limit);
      page.NextCursor = page.Entries.back().ID;
    }
    return page;
  }

  state::PartialCount ApplyRetention(const Context&, const audit::RetentionPolicy&) override {
    return {};
  }
  Status Close() override { return Ok(); }
  // Like its neighbours, a fixed answer that only completes the interface; the entries are not
  // consulted.
  Result<int64_t> Count(const Context&, const audit::AuditQuery&) override { return 0; }
  Status Delete(const Context&, std::string_view) override { return Ok(); }
  Result<audit::AuditEntry> Get(const Context&, std::string_view) override {
    return Unexpected(Error("not here"));
  }
  Status Store(const Context&, const audit::AuditEntry& e) override {
    Add(e);
    return Ok();
  }
  Status StoreBatch(const Context&, const std::vector<audit::AuditEntry>& es) override {
    for (const auto& e : es) Add(e);
    return Ok();
  }

 private:
  // An empty text or zero time in the query means no filter on that field. The period is half
  // open, so neighbouring buckets never count one entry twice. Other fields of the query are not
  // looked at here.
  static bool matches(const audit::AuditEntry& e, const audit::AuditQuery& q) {
    if (!q.PolicyID.empty() && e.PolicyID != q.PolicyID) return false;
    if (!q.ResourceType.empty() && e.ResourceType != q.ResourceType) return false;
    if (!q.Since.IsZero() && e.Timestamp < q.Since) return false;
    if (!q.Until.IsZero() && !(e.Timestamp < q.Until)) return false;
    return true;
  }

  std::mutex mu_;
  std::vector<audit::AuditEntry> entries_;
  int calls_ = 0;
  int fail_on_ = 0;
};

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() : store_(std::make_shared<FakeAuditStore>()), mapping_(NewControlMapping()) {}

  // Built on first use and then kept. A test that replaces store_ must reset gen_ as well, or the
  // generator goes on using the store it was built with.
  ReportGenerator& gen() {
    if (!gen_) {
      auto g = NewReportGenerator(store_, mapping_);
      EXPECT_TRUE(g) << errText(g);
      gen_ = std::move(*g);
    }
    return *gen_;
  }
  Result<ComplianceReport> generate(ReportQuery q) { return gen().Generate(Context(), q); }
  // A period of n hours from kSince. The default interval of zero asks for no trend.
  static ReportQuery hours(int n, qmhub::Duration interval = qmhub::Duration{0}) {
    ReportQuery q;
    q.Since = kSince;
    q.Until = kSince + n * kHour;
    q.BucketInterval = interval;
    return q;
  }

  std::shared_ptr<FakeAuditStore> store_;
  // Shared with the generator, so a control registered after the generator was built still shows
  // up in its next report.
  std::shared_ptr<ControlMapping> mapping_;
  std::unique_ptr<ReportGenerator> gen_;
};

TEST_F(ReportTest, PeriodChecks) {
  // The audit store is required, while the control mapping may be null, as the last check of this
  // group shows.
  auto none = NewReportGenerator(nullptr, mapping_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrEngineMisconfigured));
  EXPECT_EQ(errText(none),
            "policy: engine misconfigured: report generator needs an audit store");
  EXPECT_TRUE(NewReportGenerator(store_, nullptr));

  struct Row {
    const char* name;
    Time since, until;
    std::string want;
  };
  // The last row leaves Until open. The open end becomes the current time, which lies before a
  // Since one day ahead, so the period is reversed after all.
  const Row rows[] = {
      {"equal", kSince, kSince, "policy: invalid policy: ReportQuery.Since must be before Until"},
      {"reversed", kSince + kHour, kSince,
       "policy: invalid policy: ReportQuery.Since must be before Until"},
      {"zero since", Time(), kSince, "policy: invalid policy: ReportQuery.Since is required"},
      {"future since, open until", Time::Now() + 24 * kHour, Time(),
       "policy: invalid policy: ReportQuery.Since must be before Until"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReportQuery q;
    q.Since = row.since;
    q.Until = row.until;
    auto r = generate(q);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrInvalidPolicy));
    EXPECT_EQ(errText(r), row.want);
  }
  // Bad periods are turned down before the store is asked anything.
  EXPECT_EQ(store_->SummarizeCalls(), 0);

  // A zero Until is the current time.
  ReportQuery open;
  open.Since = kSince;
  // The clock is read before and after the call, so the end of the period can be pinned between
  // two readings without knowing it exactly.
  const Time before = Time::Now();
  auto r = generate(open);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->Period.Start, kSince);
  EXPECT_GE(r->Period.End, before);
  EXPECT_LE(r->Period.End, Time::Now());
}

TEST_F(ReportTest, TrendBuckets) {
  struct Row {
    const char* name;
    ReportQuery q;
    size_t points;
    Time last_start, last_end;
  };
  ReportQuery year;
  year.Since = kSince;
  year.Until = Time::Date(2025, 5, 1);
  year.BucketInterval = kHour;
  // Ten hours by three start at 0, 3, 6 and 9, and the last bucket is cut short at hour 10. The
  // year holds 365 * 24 = 8760 hours but yields 366 points, the last ending at hour 366: the trend
  // stops at that many buckets and leaves the rest of the period uncovered. A zero or negative
  // interval gives no trend and no error.
  const Row rows[] = {
      {"10h by 3h", hours(10, 3 * kHour), 4, kSince + 9 * kHour, kSince + 10 * kHour},
      {"even split", hours(6, 2 * kHour), 3, kSince + 4 * kHour, kSince + 6 * kHour},
      {"one year by 1h", year, 366, kSince + 365 * kHour, kSince + 366 * kHour},
      {"negative interval", hours(10, -kHour), 0, Time(), Time()},
      {"no interval", hours(10), 0, Time(), Time()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = generate(row.q);
    ASSERT_TRUE(r) << errText(r);
    ASSERT_EQ(r->Trend.size(), row.points);
    // front() and back() must not be called on an empty trend.
    if (row.points == 0) continue;
    EXPECT_EQ(r->Trend.front().Start, kSince);
    EXPECT_EQ(r->Trend.back().Start, row.last_start);
    EXPECT_EQ(r->Trend.back().End, row.last_end);
    for (size_t i = 1; i < r->Trend.size(); ++i) {
      // Each bucket starts where the previous one ended, so there are no gaps or overlaps.
      EXPECT_EQ(r->Trend[i].Start, r->Trend[i - 1].End);
    }
  }
}

TEST_F(ReportTest, EmptyPeriod) {
  auto r = generate(hours(4, kHour));
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->TotalEvaluations, 0);
  EXPECT_EQ(r->CompliantEvaluations, 0);
  EXPECT_EQ(r->NonCompliantEvaluations, 0);
  // With no evaluations the rate is 0, not the NaN that 0 / 0 would give.
  EXPECT_EQ(r->ComplianceRate, 0.0);
  EXPECT_TRUE(r->PolicyStats.empty());
  EXPECT_TRUE(r->TopViolations.empty());
  EXPECT_FALSE(r->ViolationsBySeverity.has_value());
  // Empty buckets are still listed, so the trend covers the period without holes.
  ASSERT_EQ(r->Trend.size(), 4u);
  for (const auto& p : r->Trend) {
    EXPECT_EQ(p.TotalEvaluations, 0);
    EXPECT_EQ(p.ComplianceRate, 0.0);
  }
}

TEST_F(ReportTest, FiguresOfAPeriod) {
  // Edges: at Since counts, at Until does not.
  store_->Add(entry(kSince, true, "p1"));
  store_->Add(entry(kSince + 10 * kHour, false, "p1", audit::kSeverityCritical));
  // One nanosecond before Since is already outside.
  store_->Add(entry(kSince - kNanosecond, false, "p1"));
  store_->Add(entry(kSince + kHour, false, "p1", audit::kSeverityHigh));
  store_->Add(entry(kSince + kHour, true, "p2"));  // only allowed: no figures
  store_->Add(entry(kSince + 2 * kHour, false, "", audit::kSeverityLow));
  store_->Add(entry(kSince + 2 * kHour, false, "", audit::kSeverityLow));
  store_->Add(entry(kSince + 9 * kHour, false, "p3", audit::kSeverityHigh));

  auto r = generate(hours(10, 3 * kHour));
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->Period.Start, kSince);
  EXPECT_EQ(r->Period.End, kSince + 10 * kHour);
  // Eight entries were added; the one at Until and the one just before Since drop out. Of the six
  // left, the first p1 entry and the p2 entry are allowed.
  EXPECT_EQ(r->TotalEvaluations, 6);
  EXPECT_EQ(r->CompliantEvaluations, 2);
  EXPECT_EQ(r->NonCompliantEvaluations, 4);
  EXPECT_DOUBLE_EQ(r->ComplianceRate, 2.0 / 6.0);
  // Denials without a policy are counted under the empty identifier. p1 and p3 tie at one each and
  // are ordered by identifier.
  EXPECT_EQ(r->TopViolations,
            (std::vector<ViolationCount>{{"", 2}, {"p1", 1}, {"p3", 1}}));
  // Each row gives evaluations, allowed, denied and rate. p1 has one allowed and one denied, hence
  // 0.5. The empty identifier gets no row although it leads the violations, and p2 gets none
  // because it was never denied.
  EXPECT_EQ(r->PolicyStats, (std::vector<PolicyStat>{{"p1", 2, 1, 1, 0.5}, {"p3", 1, 0, 1, 0}}));
  ASSERT_TRUE(r->ViolationsBySeverity.has_value());
  // Critical is absent because its only entry lies at Until.
  EXPECT_EQ(*r->ViolationsBySeverity,
            (std::map<audit::Severity, int64_t>{{audit::kSeverityLow, 2},
                                                {audit::kSeverityHigh, 2}}));
  ASSERT_EQ(r->Trend.size(), 4u);
  // Hours 0 to 3 hold the entries at 0, 1, 1, 2 and 2. Two of the five are allowed, so the rate is
  // 0.4.
  EXPECT_EQ(r->Trend[0], (TrendPoint{kSince, kSince + 3 * kHour, 5, 2, 3, 0.4}));
  // The shortened last bucket runs from hour 9 to 10 and holds only the p3 denial.
  EXPECT_EQ(r->Trend[3], (TrendPoint{kSince + 9 * kHour, kSince + 10 * kHour, 1, 0, 1, 0}));
  EXPECT_EQ(r->Trend[1].TotalEvaluations, 0);

  // Scoped to a framework: the empty mapping gives no policy figures, the
  // rest as before.
  ReportQuery soc2 = hours(10);
  soc2.Framework = kFrameworkSOC2;
  auto scoped = generate(soc2);
  ASSERT_TRUE(scoped) << errText(scoped);
  EXPECT_TRUE(scoped->PolicyStats.empty());
  EXPECT_EQ(scoped->TotalEvaluations, 6);
  EXPECT_EQ(scoped->TopViolations.size(), 3u);
  EXPECT_TRUE(scoped->ViolationsBySeverity.has_value());

  // With controls: the framework's policies, denied or not.
  ComplianceControl c;
  c.ID = "cc1";
  c.Framework = kFrameworkSOC2;
  c.Title = "t";
  c.Severity = audit::kSeverityHigh;
  // p2 has one allowed entry in the period and p9 has none.
  c.PolicyIDs = {"p2", "p9"};
  ASSERT_TRUE(mapping_->RegisterControl(c));
  auto mapped = generate(soc2);
  ASSERT_TRUE(mapped) << errText(mapped);
  // The rows now follow the controls: p1 and p3 disappear despite their denials, p2 appears with a
  // rate of 1, and p9 gets a row of zeros.
  EXPECT_EQ(mapped->PolicyStats,
            (std::vector<PolicyStat>{{"p2", 1, 1, 0, 1.0}, {"p9", 0, 0, 0, 0}}));
}

TEST_F(ReportTest, TopViolations) {
  // Denials: e 5, d 4, b 3, a 3, c 1.
  const std::pair<const char*, int> counts[] = {{"a", 3}, {"b", 3}, {"c", 1}, {"d", 4}, {"e", 5}};
  for (const auto& [id, n] : counts) {
    // One entry a minute, at most five per policy, so all of them fall inside the one-hour period.
    for (int i = 0; i < n; ++i) store_->Add(entry(kSince + i * kMinute, false, id));
  }
  ReportQuery q = hours(1);
  q.TopN = 3;
  auto r = generate(q);
  ASSERT_TRUE(r) << errText(r);
  // The cut falls between a and b, which both have three denials. The tie is settled by
  // identifier, so a stays and b only enters with a limit of 4.
  EXPECT_EQ(r->TopViolations, (std::vector<ViolationCount>{{"e", 5}, {"d", 4}, {"a", 3}}));
  q.TopN = 4;
  EXPECT_EQ(generate(q)->TopViolations.back(), (ViolationCount{"b", 3}));

  // Eight more policies bring the denied ones to 13, more than the default limit.
  for (int i = 0; i < 8; ++i) store_->Add(entry(kSince, false, "z" + std::to_string(i)));
  // Zero and negative limits both mean the default of ten.
  for (int64_t n : {0, -1}) {
    q.TopN = n;
    auto all = generate(q);
    ASSERT_TRUE(all) << errText(all);
    EXPECT_EQ(all->TopViolations.size(), 10u);
    // The limit applies to the top violations only; all 13 denied policies keep their figures.
    EXPECT_EQ(all->PolicyStats.size(), 13u);
  }
}

TEST_F(ReportTest, StoreFailures) {
  struct Row {
    const char* name;
    int fail_call;  // 1: overall, 2..3: policies p1, p2, then buckets
    std::string want;
  };
  // The numbers follow the order of the store calls: 1 is the overall summary, 2 and 3 are p1 and
  // p2, and 4, 5 and 6 are the buckets at hours 0, 3 and 6. Call 6 therefore fails for the bucket
  // starting at 06:00. Changing that order in the generator means renumbering these rows.
  const Row rows[] = {
      {"overall", 1, "compliance: summarize: disk on fire"},
      {"second policy", 3, "compliance: summarize policy \"p2\": disk on fire"},
      {"third bucket", 6, "compliance: trend bucket 2024-05-01T06:00:00Z: disk on fire"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh store per row starts the call count at zero again and drops the entries of the row
    // before.
    store_ = std::make_shared<FakeAuditStore>();
    store_->Add(entry(kSince, false, "p1"));
    store_->Add(entry(kSince, false, "p2"));
    // The generator still holds the previous row's store, so it has to be rebuilt.
    gen_.reset();
    store_->FailSummarizeCall(row.fail_call);
    auto r = generate(hours(10, 3 * kHour));
    ASSERT_FALSE(r);
    EXPECT_EQ(errText(r), row.want);
  }
}

TEST_F(ReportTest, ResourceAuditTrail) {
  std::vector<std::string> hosts;
  // Every fifth entry is a file, which leaves 200 hosts out of 250. Either number is above the
  // fake store's default page of 100, so a trail that stopped after a default page would be too
  // short.
  for (int i = 0; i < 250; ++i) {
    auto e = entry(kSince + i * kSecond, i % 2 == 0, "p1", audit::kSeverityLow,
                   i % 5 == 0 ? "file" : "host");
    if (i % 5 != 0) hosts.push_back(e.ID);
    store_->Add(std::move(e));
  }
  store_->Add(entry(kSince + kHour, true, "p1", audit::kSeverityLow, "host"));  // at Until

  ReportQuery q = hours(1);
  auto trail = gen().ResourceAuditTrail(Context(), "host", q);
  ASSERT_TRUE(trail) << errText(trail);
  std::vector<std::string> ids;
  for (const auto& e : *trail) ids.push_back(e.ID);
  // The expected list is in order of creation while the fake store sorts by identifier, so this
  // comparison also needs identifiers that grow as entries are created.
  EXPECT_EQ(ids, hosts);
  // An empty resource type sets no filter, so files and hosts both come back. The entry at Until
  // does not.
  auto any = gen().ResourceAuditTrail(Context(), "", q);
  ASSERT_TRUE(any) << errText(any);
  EXPECT_EQ(any->size(), 250u);
  EXPECT_TRUE(gen().ResourceAuditTrail(Context(), "nothing", q)->empty());

  q.Since = Time();
  EXPECT_EQ(errText(gen().ResourceAuditTrail(Context(), "host", q)),
            "policy: invalid policy: ReportQuery.Since is required");
  q.Since = kSince + kHour;
  q.Until = kSince;
  // Unlike in Generate, a reversed period surfaces here as an audit error, with the resource type
  // named in the prefix.
  auto reversed = gen().ResourceAuditTrail(Context(), "host", q);
  ASSERT_FALSE(reversed);
  EXPECT_TRUE(Is(reversed.error(), audit::kErrInvalidAuditEntry));
  EXPECT_TRUE(errText(reversed).starts_with("compliance: resource trail \"host\": "))
      << errText(reversed);
}

// Through the audit store of the state store, per dialect.
class ReportStoreTest : public state::testing::DialectStoreTest {};

TEST_P(ReportStoreTest, GenerateOverTheAuditStore) {
  auto bridge = audit::NewSQLAuditStore(&store());
  ASSERT_TRUE(bridge) << errText(bridge);
  // The generator takes shared ownership of its store, and the test goes on using the same one to
  // write entries.
  std::shared_ptr<audit::AuditStore> audit_store = std::move(*bridge);
  // Four of the five fall inside the period: one allowed and three denied, each denial with its
  // own severity.
  std::vector<audit::AuditEntry> entries = {
      entry(kSince, true, "p1"),
      entry(kSince + kHour, false, "p1", audit::kSeverityHigh),
      entry(kSince + 4 * kHour, false, "p2", audit::kSeverityCritical, "file"),
      entry(kSince + 5 * kHour, false, "", audit::kSeverityLow),
      entry(kSince + 6 * kHour, true, "p2"),  // at Until
  };
  ASSERT_TRUE(audit_store->StoreBatch(ctx(), entries));
  auto gen = NewReportGenerator(audit_store, NewControlMapping());
  ASSERT_TRUE(gen) << errText(gen);

  ReportQuery q;
  q.Since = kSince;
  q.Until = kSince + 6 * kHour;
  // Six hours by four gives one full bucket and a second one of two hours.
  q.BucketInterval = 4 * kHour;
  auto r = (*gen)->Generate(ctx(), q);
  ASSERT_TRUE(r) << errText(r);
  EXPECT_EQ(r->TotalEvaluations, 4);
  EXPECT_EQ(r->NonCompliantEvaluations, 3);
  EXPECT_DOUBLE_EQ(r->ComplianceRate, 0.25);
  EXPECT_EQ(r->TopViolations,
            (std::vector<ViolationCount>{{"", 1}, {"p1", 1}, {"p2", 1}}));
  // p2 has one evaluation, not two, because its allowed entry lies at Until. The denial without a
  // policy again gets no row.
  EXPECT_EQ(r->PolicyStats, (std::vector<PolicyStat>{{"p1", 2, 1, 1, 0.5}, {"p2", 1, 0, 1, 0}}));
  EXPECT_EQ(*r->ViolationsBySeverity,
            (std::map<audit::Severity, int64_t>{{audit::kSeverityLow, 1},
                                                {audit::kSeverityHigh, 1},
                                                {audit::kSeverityCritical, 1}}));
  // The entry at hour 4 sits on the border and counts in the second bucket only, which therefore
  // holds the denials of hours 4 and 5.
  EXPECT_EQ(r->Trend, (std::vector<TrendPoint>{{kSince, kSince + 4 * kHour, 2, 1, 1, 0.5},
                                               {kSince + 4 * kHour, kSince + 6 * kHour, 2, 0, 2,
                                                0}}));

  auto trail = (*gen)->ResourceAuditTrail(ctx(), "host", q);
  ASSERT_TRUE(trail) << errText(trail);
  // Entries 0, 1 and 3 are hosts within the period. Entry 2 is a file, and entry 4 is a host but
  // lies at Until.
  ASSERT_EQ(trail->size(), 3u);
  EXPECT_EQ((*trail)[0].ID, entries[0].ID);
  EXPECT_EQ((*trail)[2].ID, entries[3].ID);
}

// A TEST_P runs only for the parameters it is instantiated with; this supplies the dialects.
QMHUB_STORE_DIALECTS(ReportStoreTest);

}  // namespace
}  // namespace qmhub::policy
