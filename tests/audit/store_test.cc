// The audit store bridge over the state store, on SQLite and PostgreSQL:
// mapping both ways, batches, paging, filters, summaries, retention, and the
// page walk of IterateAll.

#include "audit/store.h"

#include <gtest/gtest.h>

#include <set>

#include "kit/result_testing.h"
#include "state/store_fixture.h"

namespace qmhub::audit {
namespace {

const Time kT0 = Time::Date(2024, 5, 1, 10, 0, 0);

using qmhub::testing::errText;

class AuditStoreTest : public state::testing::DialectStoreTest {
 protected:
  void SetUp() override {
    DialectStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = NewSQLAuditStore(&store());
    ASSERT_TRUE(s) << errText(s);
    audit_ = std::move(*s);
  }

  AuditStore& audit() { return *audit_; }

  // A valid entry; its timestamp is kT0 plus i seconds so that time
  // filters have something to bite on.
  static AuditEntry entry(int i, Severity severity = kSeverityLow, bool allowed = true,
                          std::string policy = "p-1") {
    // The id comes from the constructor and therefore follows the order of calls, not the value of
    // i. Tests that expect results in id order must create their entries in that order.
    auto e =
        NewAuditEntry(std::move(policy), "policy", kPolicyTypeCEL, "file", allowed, kMillisecond,
                      {}, kEnforcementModeEnforce, severity, "alice", "state.apply", {});
    EXPECT_TRUE(e) << errText(e);
    // The creation time is replaced with a predictable one. The id keeps its own time, so the id
    // and the timestamp are independent of each other.
    e->Timestamp = kT0 + i * kSecond;
    return *e;
  }

  // n stored entries, in id order.
  std::vector<AuditEntry> seed(int n) {
    // Entry i gets timestamp kT0 plus i seconds and the ids rise with i, so a time range selects a
    // prefix or slice of the vector and pages come back in its order.
    std::vector<AuditEntry> out;
    for (int i = 0; i < n; ++i) out.push_back(entry(i));
    auto st = audit().StoreBatch(ctx(), out);
    EXPECT_TRUE(st) << errText(st);
    return out;
  }

  // This reads a single page and ignores the cursor, so entries past the query's limit are not in
  // the result.
  std::vector<std::string> ids(const AuditQuery& q) {
    auto page = audit().Query(ctx(), q);
    EXPECT_TRUE(page) << errText(page);
    std::vector<std::string> out;
    if (page) {
      for (const auto& e : page->Entries) out.push_back(e.ID);
    }
    return out;
  }

  // Counting with plain SQL goes around the audit store, so a wrong filter there cannot hide a row
  // that was written.
  int64_t rows() { return cell("SELECT COUNT(*) FROM audit_entries").int_value(); }

 private:
  std::unique_ptr<AuditStore> audit_;
};

TEST_P(AuditStoreTest, EntriesComeBackAsStored) {
  AuditEntry e = entry(0, kSeverityCritical, false);
  e.PolicyType = kPolicyTypeBuiltin;
  // The last digits would be lost if the duration were stored in microseconds or milliseconds, and
  // the comparison below would then fail.
  e.Duration = 1234567 * kNanosecond;
  e.Violations = {{"r1", "uid 0 <root>", kSeverityCritical, "/uid", "1000", "0", "pick one"},
                  {"r2", "second", kSeverityLow, "", "", "", ""}};
  e.Metadata = {{"module", "user"}, {"declaration", "alice"}};
  // A quarter of a millisecond shows that timestamps keep precision finer than a millisecond.
  e.Timestamp = kT0 + 250 * kMicrosecond;
  // The message after << is evaluated only when the check fails, so a passing run stores the entry
  // once. After a failure the text comes from a second attempt.
  ASSERT_TRUE(audit().Store(ctx(), e)) << errText(audit().Store(ctx(), e));
  auto got = audit().Get(ctx(), e.ID);
  ASSERT_TRUE(got) << errText(got);
  EXPECT_EQ(*got, e);

  // Names are what the table holds, so other readers of it see them.
  auto stored =
      sql("SELECT severity, enforcement_mode, policy_type FROM audit_entries WHERE id = ?", {e.ID});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0].bytes(), "critical");
  EXPECT_EQ(stored[0][1].bytes(), "enforce");
  EXPECT_EQ(stored[0][2].bytes(), "builtin");

  // No violations are stored as "[]" and read back as none.
  AuditEntry plain = entry(1);
  ASSERT_TRUE(audit().Store(ctx(), plain));
  EXPECT_EQ(cell("SELECT violations FROM audit_entries WHERE id = ?", {plain.ID}).bytes(), "[]");
  auto back = audit().Get(ctx(), plain.ID);
  ASSERT_TRUE(back) << errText(back);
  EXPECT_TRUE(back->Violations.empty());
  EXPECT_EQ(*back, plain);

  auto missing = audit().Get(ctx(), "0190f3b2-0000-7000-8000-000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), state::kErrNotFound)) << errText(missing);

  ASSERT_TRUE(audit().Delete(ctx(), plain.ID));
  // Deleting an id that is already gone is an error, not a silent success.
  EXPECT_TRUE(Is(audit().Delete(ctx(), plain.ID), state::kErrNotFound));
  EXPECT_TRUE(audit().Close());
}

TEST_P(AuditStoreTest, WritesRefuseBadEntriesAndKeepBatchesWhole) {
  // Validation comes before the state store, unchanged.
  AuditEntry no_ts = entry(0);
  no_ts.Timestamp = Time{};
  EXPECT_EQ(errText(audit().Store(ctx(), no_ts)),
            "audit: invalid audit entry: timestamp is required");

  // The severity inside a violation is caught when the list is turned into JSON, not by the
  // entry's own validation, hence the "marshal violations" prefix.
  AuditEntry bad_violation = entry(0);
  bad_violation.Violations = {{"r", "m", 7, "", "", "", ""}};
  EXPECT_EQ(errText(audit().Store(ctx(), bad_violation)),
            "audit: marshal violations: audit: invalid audit entry: severity 7 out of range");

  std::vector<AuditEntry> batch = {entry(0), entry(1), entry(2)};
  // The bad entry sits at index 1, and the number in brackets is that zero-based position in the
  // batch.
  batch[1].Action.clear();
  EXPECT_EQ(errText(audit().StoreBatch(ctx(), batch)),
            "audit: StoreBatch [1]: audit: invalid audit entry: action is required");
  batch[1] = entry(1);
  batch[2].Violations = {{"r", "m", 9, "", "", "", ""}};
  EXPECT_EQ(errText(audit().StoreBatch(ctx(), batch)),
            "audit: StoreBatch [2]: audit: invalid audit entry: severity 9 out of range");
  // In both failed batches the first entry was good, yet nothing was written: one bad entry keeps
  // the whole batch out.
  EXPECT_EQ(rows(), 0);

  // A repeated id fails the whole batch in the state store.
  batch[2] = entry(2);
  // The middle entry is stored beforehand, so the batch collides partway through. The count stays
  // at 1, which shows that the good entry ahead of the duplicate was not kept.
  ASSERT_TRUE(audit().Store(ctx(), batch[1]));
  auto dup = audit().StoreBatch(ctx(), batch);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), state::kErrDuplicateRecord)) << errText(dup);
  EXPECT_EQ(rows(), 1);
  auto again = audit().Store(ctx(), batch[1]);
  EXPECT_TRUE(Is(again, state::kErrDuplicateRecord)) << errText(again);

  // An empty batch is accepted and changes nothing.
  EXPECT_TRUE(audit().StoreBatch(ctx(), {}));
  // With the duplicate removed, two entries remain; added to the one already stored, they give the
  // three rows counted below.
  batch.erase(batch.begin() + 1);
  ASSERT_TRUE(audit().StoreBatch(ctx(), batch)) << errText(audit().StoreBatch(ctx(), batch));
  EXPECT_EQ(rows(), 3);
}

TEST_P(AuditStoreTest, PagesFollowTheCursorRule) {
  auto all = seed(250);
  struct Case {
    int64_t limit;
    int total;
    std::vector<size_t> sizes;  // the pages read until the cursor is empty
  };
  // Limit 0 means the default page size of 100. A page that comes back full carries a cursor even
  // when nothing follows, so 200 entries at 100 per page take a third, empty read. A short page
  // ends the walk: 120 at 50 gives 50, 50 and 20.
  const Case cases[] = {
      {0, 250, {100, 100, 50}},
      {100, 200, {100, 100, 0}},
      {50, 120, {50, 50, 20}},
  };
  for (const auto& c : cases) {
    // Only the first c.total entries match, by time.
    AuditQuery q;
    q.Limit = c.limit;
    // Entry i is stamped kT0 plus i seconds and Until is exclusive, so exactly the entries 0 to
    // total - 1 match.
    q.Until = kT0 + c.total * kSecond;
    std::vector<size_t> sizes;
    std::vector<std::string> seen;
    // The cap keeps a cursor that never moves forward from looping forever.
    for (int guard = 0; guard < 10; ++guard) {
      auto page = audit().Query(ctx(), q);
      ASSERT_TRUE(page) << errText(page);
      sizes.push_back(page->Entries.size());
      for (const auto& e : page->Entries) seen.push_back(e.ID);
      if (page->NextCursor.empty()) break;
      // The cursor is the id of the last entry on the page, and the next page starts after it.
      // That entry is not repeated, as the exact count and order of the ids below confirm.
      EXPECT_EQ(page->NextCursor, page->Entries.back().ID);
      q.Cursor = page->NextCursor;
    }
    EXPECT_EQ(sizes, c.sizes) << "limit " << c.limit << " total " << c.total;
    ASSERT_EQ(seen.size(), static_cast<size_t>(c.total));
    for (int i = 0; i < c.total; ++i) EXPECT_EQ(seen[i], all[i].ID);
  }

  // Newest first, without overlap between pages.
  AuditQuery desc;
  desc.Descending = true;
  desc.Limit = 100;
  auto first = ids(desc);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front(), all.back().ID);
  // In descending order the same cursor means "older than this id", so the next page has to start
  // strictly below it.
  desc.Cursor = first.back();
  auto second = ids(desc);
  ASSERT_EQ(second.size(), 100u);
  EXPECT_LT(second.front(), first.back());
  // A set drops repeats, so 200 distinct ids from two pages of 100 rule out any overlap.
  std::set<std::string> both(first.begin(), first.end());
  both.insert(second.begin(), second.end());
  EXPECT_EQ(both.size(), 200u);

  // Counting ignores paging.
  AuditQuery counted;
  // A cursor at the eleventh entry and a limit of 5 would both shrink a page, but the count still
  // covers all 250 entries.
  counted.Cursor = all[10].ID;
  counted.Limit = 5;
  EXPECT_EQ(audit().Count(ctx(), counted).value_or(-1), 250);
}

TEST_P(AuditStoreTest, QueriesValidateAndFilter) {
  struct Bad {
    AuditQuery q;
    std::string want;
  };
  AuditQuery neg;
  neg.Limit = -1;
  AuditQuery same;
  // Equal bounds are refused as well: with Since inclusive and Until exclusive such a range could
  // match nothing. The half second shows that the message prints fractions.
  same.Since = same.Until = Time::Date(2026, 12, 15, 5, 30, 0, 500000000);
  AuditQuery reversed;
  reversed.Since = kT0 + kSecond;
  reversed.Until = kT0;
  const Bad bad[] = {
      {neg, "audit: invalid audit entry: Limit must be non-negative, got -1"},
      {same,
       "audit: invalid audit entry: Since (2026-12-15 05:30:00.5 +0000 UTC) must be before Until "
       "(2026-12-15 05:30:00.5 +0000 UTC)"},
      {reversed,
       "audit: invalid audit entry: Since (2024-05-01 10:00:01 +0000 UTC) must be before Until "
       "(2024-05-01 10:00:00 +0000 UTC)"},
  };
  // All three calls refuse the same query with the same text, with no method name in front of it.
  for (const auto& b : bad) {
    EXPECT_EQ(errText(audit().Query(ctx(), b.q)), b.want);
    EXPECT_EQ(errText(audit().Count(ctx(), b.q)), b.want);
    EXPECT_EQ(errText(audit().Summarize(ctx(), b.q)), b.want);
    EXPECT_TRUE(Is(audit().Query(ctx(), b.q).error(), kErrInvalidAuditEntry));
  }

  // The table below refers to these entries by index. They are created in order, so ascending
  // indexes also match the id order in which results come back.
  std::vector<AuditEntry> es = {
      entry(0, kSeverityLow, true, "p-1"),   entry(1, kSeverityMedium, false, "p-1"),
      entry(2, kSeverityHigh, false, "p-2"), entry(3, kSeverityCritical, true, "p-2"),
      entry(4, kSeverityHigh, true, "p-3"),
  };
  // Only the last entry differs in user, action and resource type, so a filter on any one of those
  // fields separates it from the rest.
  es[4].User = "bob";
  es[4].Action = "command.exec";
  es[4].ResourceType = "agent";
  ASSERT_TRUE(audit().StoreBatch(ctx(), es));

  struct Case {
    std::string name;
    AuditQuery q;
    std::vector<int> want;
  };
  // Each case starts from a default query and sets only the fields it names, leaving the others
  // without a condition.
  auto with = [](auto edit) {
    AuditQuery q;
    edit(q);
    return q;
  };
  // Allowed has three states: unset places no condition, while false and true each select one
  // side. A minimum severity outside the table is ignored rather than refused.
  const Case cases[] = {
      {"none", {}, {0, 1, 2, 3, 4}},
      {"min severity high", with([](AuditQuery& q) { q.MinSeverity = kSeverityHigh; }), {2, 3, 4}},
      {"min severity critical",
       with([](AuditQuery& q) { q.MinSeverity = kSeverityCritical; }),
       {3}},
      {"min severity 7 places no condition",
       with([](AuditQuery& q) { q.MinSeverity = 7; }),
       {0, 1, 2, 3, 4}},
      {"policy", with([](AuditQuery& q) { q.PolicyID = "p-2"; }), {2, 3}},
      {"denied", with([](AuditQuery& q) { q.Allowed = false; }), {1, 2}},
      {"allowed", with([](AuditQuery& q) { q.Allowed = true; }), {0, 3, 4}},
      {"user", with([](AuditQuery& q) { q.User = "bob"; }), {4}},
      {"action", with([](AuditQuery& q) { q.Action = "state.apply"; }), {0, 1, 2, 3}},
      {"resource type", with([](AuditQuery& q) { q.ResourceType = "agent"; }), {4}},
      {"since inclusive, until exclusive",
       with([](AuditQuery& q) {
         // Entry 1 lies exactly on Since and is included; entry 3 lies exactly on Until and is
         // left out.
         q.Since = kT0 + kSecond;
         q.Until = kT0 + 3 * kSecond;
       }),
       {1, 2}},
      {"only since", with([](AuditQuery& q) { q.Since = kT0 + 3 * kSecond; }), {3, 4}},
      {"only until", with([](AuditQuery& q) { q.Until = kT0 + kSecond; }), {0}},
      {"combined",
       with([](AuditQuery& q) {
         // The conditions are joined with "and": entries 1 and 2 are severe enough but denied, and
         // entry 0 is allowed but only low, which leaves 3 and 4.
         q.MinSeverity = kSeverityMedium;
         q.Allowed = true;
       }),
       {3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (int i : c.want) want.push_back(es[i].ID);
    EXPECT_EQ(ids(c.q), want) << c.name;
    // Count has to agree with the query for every filter, so a condition added to only one of the
    // two shows up here.
    EXPECT_EQ(audit().Count(ctx(), c.q).value_or(-1), static_cast<int64_t>(want.size())) << c.name;
  }
}

TEST_P(AuditStoreTest, SummariesCountDecisionsAndDeniedViolations) {
  std::vector<AuditEntry> es = {
      entry(0, kSeverityLow, true, "p-1"),      entry(1, kSeverityMedium, false, "p-1"),
      entry(2, kSeverityHigh, false, "p-2"),    entry(3, kSeverityHigh, false, "p-2"),
      entry(4, kSeverityCritical, true, "p-2"),
  };
  ASSERT_TRUE(audit().StoreBatch(ctx(), es));

  auto s = audit().Summarize(ctx(), AuditQuery{});
  ASSERT_TRUE(s) << errText(s);
  EXPECT_EQ(s->TotalEvaluations, 5);
  EXPECT_EQ(s->AllowedCount, 2);
  EXPECT_EQ(s->DeniedCount, 3);
  // The maps count denied entries, not items in the violation lists, which are empty for all of
  // these entries. p-2 has three entries, but one is allowed, so it counts 2.
  EXPECT_EQ(s->ViolationsByPolicy, (std::map<std::string, int64_t>{{"p-1", 1}, {"p-2", 2}}));
  EXPECT_EQ(s->ViolationsBySeverity,
            (std::map<Severity, int64_t>{{kSeverityMedium, 1}, {kSeverityHigh, 2}}));
  // The range runs from the earliest to the latest matching entry, allowed ones included; no
  // bounds were given in the query.
  EXPECT_EQ(s->Range.Start, es[0].Timestamp);
  EXPECT_EQ(s->Range.End, es[4].Timestamp);

  // The query's filters apply.
  AuditQuery p2;
  p2.PolicyID = "p-2";
  auto f = audit().Summarize(ctx(), p2);
  ASSERT_TRUE(f) << errText(f);
  EXPECT_EQ(f->TotalEvaluations, 3);
  EXPECT_EQ(f->DeniedCount, 2);
  EXPECT_EQ(f->Range.Start, es[2].Timestamp);

  // Nothing denied: the maps stay absent; nothing matching: all zero.
  AuditQuery allowed;
  allowed.Allowed = true;
  auto a = audit().Summarize(ctx(), allowed);
  ASSERT_TRUE(a) << errText(a);
  EXPECT_EQ(a->TotalEvaluations, 2);
  EXPECT_FALSE(a->ViolationsBySeverity.has_value());
  EXPECT_FALSE(a->ViolationsByPolicy.has_value());
  AuditQuery nobody;
  nobody.User = "nobody";
  auto n = audit().Summarize(ctx(), nobody);
  ASSERT_TRUE(n) << errText(n);
  EXPECT_EQ(n->TotalEvaluations, 0);
  // With no matches there is no first entry, so the start of the range stays the zero Time.
  EXPECT_TRUE(n->Range.Start.IsZero());
}

TEST_P(AuditStoreTest, UnknownStoredNamesReadAsZeroButFailSummaries) {
  // The entry is denied, so its severity is among those a summary tallies. That is what makes the
  // summary below run into the unknown name.
  AuditEntry e = entry(0, kSeverityHigh, false);
  ASSERT_TRUE(audit().Store(ctx(), e));
  // The names are changed with SQL because the audit store refuses to write values outside its
  // tables.
  exec(
      "UPDATE audit_entries SET severity = 'severe', enforcement_mode = 'strict', "
      "policy_type = 'wasm' WHERE id = ?",
      {e.ID});

  auto got = audit().Get(ctx(), e.ID);
  ASSERT_TRUE(got) << errText(got);
  // Single reads tolerate names they do not know and return the zero value, so the row can still
  // be fetched and listed. Code that uses the result cannot assume it would pass Validate.
  EXPECT_EQ(got->Severity, kSeverityUnknown);
  EXPECT_EQ(got->EnforcementMode, kEnforcementModeUnknown);
  EXPECT_TRUE(got->PolicyType.empty());
  EXPECT_EQ(ids(AuditQuery{}), std::vector<std::string>{e.ID});

  auto s = audit().Summarize(ctx(), AuditQuery{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "audit: Summarize: unknown severity \"severe\" in result: audit: invalid audit entry: "
            "unknown severity \"severe\"");
  EXPECT_TRUE(Is(s.error(), kErrInvalidAuditEntry));

  // Stored violations that do not decode fail the read, naming the entry.
  exec("UPDATE audit_entries SET violations = '{\"rule\":1}' WHERE id = ?", {e.ID});
  EXPECT_EQ(errText(audit().Get(ctx(), e.ID)),
            "audit: unmarshal violations for entry " + e.ID +
                ": json: cannot unmarshal object into a list of violations");
  // One entry that cannot be decoded fails the whole query, not just its own row. Query puts its
  // own name in front of the message, while Get returns it without one.
  EXPECT_EQ(errText(audit().Query(ctx(), AuditQuery{})),
            "audit: Query: audit: unmarshal violations for entry " + e.ID +
                ": json: cannot unmarshal object into a list of violations");
}

TEST_P(AuditStoreTest, RetentionSparesTheMinimumSeverityInBothSteps) {
  // Old entries of every severity, then recent ones.
  const Time now = Time::Now();
  std::vector<AuditEntry> es;
  const Severity sevs[] = {kSeverityLow, kSeverityMedium, kSeverityHigh, kSeverityCritical};
  for (int i = 0; i < 4; ++i) {
    // The ids rise across both loops, so the last entry, a recent critical one, is the newest by
    // id as well as by time.
    es.push_back(entry(i, sevs[i]));
    es.back().Timestamp = now - 48 * kHour;
  }
  for (int i = 0; i < 4; ++i) {
    es.push_back(entry(i, sevs[i]));
    es.back().Timestamp = now - kMinute;
  }
  ASSERT_TRUE(audit().StoreBatch(ctx(), es));

  // Nothing to do without an age or a count.
  RetentionPolicy idle;
  // A minimum severity and an interval alone select nothing for deletion.
  idle.MinSeverity = kSeverityHigh;
  idle.RetentionInterval = kHour;
  auto r0 = audit().ApplyRetention(ctx(), idle);
  EXPECT_TRUE(r0.ok()) << r0.Err.message();
  EXPECT_EQ(r0.Count, 0);

  RetentionPolicy by_age;
  // The cutoff is 24 hours ago, so only the four entries from 48 hours ago qualify. High and
  // critical are spared, which leaves two to delete.
  by_age.MaxAge = 24 * kHour;
  by_age.MinSeverity = kSeverityHigh;
  auto r1 = audit().ApplyRetention(ctx(), by_age);
  EXPECT_TRUE(r1.ok()) << r1.Err.message();
  EXPECT_EQ(r1.Count, 2);  // the old low and medium ones

  RetentionPolicy by_count;
  // Six entries remain, and the newest one is kept by the count. Of the other five, three are high
  // or critical and are spared, so two go. Four entries then remain although MaxCount is 1: the
  // minimum severity wins over the count.
  by_count.MaxCount = 1;
  by_count.MinSeverity = kSeverityHigh;
  auto r2 = audit().ApplyRetention(ctx(), by_count);
  EXPECT_TRUE(r2.ok()) << r2.Err.message();
  EXPECT_EQ(r2.Count, 2);  // the recent low and medium ones; the newest is critical

  AuditQuery q;
  std::vector<std::string> want = {es[2].ID, es[3].ID, es[6].ID, es[7].ID};
  EXPECT_EQ(ids(q), want);

  // With no minimum every severity goes.
  RetentionPolicy all_by_count;
  all_by_count.MaxCount = 1;
  // Four entries are left and one may stay. With no severity spared, the three older ones are
  // deleted.
  auto r3 = audit().ApplyRetention(ctx(), all_by_count);
  EXPECT_EQ(r3.Count, 3);
  EXPECT_EQ(ids(q), std::vector<std::string>{es[7].ID});
}

TEST_P(AuditStoreTest, IterateAllWalksPagesAndStops) {
  auto all = seed(25);
  AuditQuery q;
  // 25 entries at 10 per page make pages of 10, 10 and 5. The counts and page limits below rest on
  // these numbers.
  q.Limit = 10;

  std::vector<std::string> seen;
  auto st = IterateAll(ctx(), &audit(), q, [&](const AuditEntry& e) {
    seen.push_back(e.ID);
    return Ok();
  });
  ASSERT_TRUE(st) << errText(st);
  ASSERT_EQ(seen.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(seen[i], all[i].ID);

  // The visitor's first error ends the walk, unchanged.
  static const Sentinel kStop{"visitor: stop"};
  // The error is raised at index 12, the third entry of the second page, so the visitor runs 13
  // times. The comparison by the sentinel's address shows that the visitor's error is handed back
  // as it was.
  int visits = 0;
  auto stopped = IterateAll(ctx(), &audit(), q, [&](const AuditEntry& e) -> Status {
    ++visits;
    if (e.ID == all[12].ID) return Unexpected(Error(kStop));
    return Ok();
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().sentinel(), &kStop);
  EXPECT_EQ(visits, 13);

  // A context cancelled during a page stops the walk before the next one.
  auto [cctx, cancel] = WithCancel(ctx());
  visits = 0;
  // The init-capture gives the lambda an ordinary reference to cancel, because C++17 does not let
  // a lambda capture a structured binding directly.
  auto cancelled = IterateAll(cctx, &audit(), q, [&, &cancel = cancel](const AuditEntry&) {
    if (++visits == 3) cancel();
    return Ok();
  });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().sentinel(), &kErrCanceled) << errText(cancelled);
  // The context is cancelled at the third visit, but the page already read is delivered in full,
  // giving 10 visits. A visitor that must stop at once has to return an error.
  EXPECT_EQ(visits, 10);

  // Three pages against a bound of two.
  auto bounded = IterateAll(
      ctx(), &audit(), q, [](const AuditEntry&) { return Ok(); }, IterateOptions{2});
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().sentinel(), &kErrIterateMaxPages);
  EXPECT_EQ(bounded.error().message(), "audit: IterateAll exceeded MaxPages");
  // A bound equal to the number of pages is enough: the third page is short, so the walk ends
  // without asking for a fourth.
  EXPECT_TRUE(IterateAll(
      ctx(), &audit(), q, [](const AuditEntry&) { return Ok(); }, IterateOptions{3}));

  // Errors of the arguments and of a page.
  EXPECT_EQ(errText(IterateAll(ctx(), nullptr, q, [](const AuditEntry&) { return Ok(); })),
            "audit: IterateAll: store is required");
  EXPECT_EQ(errText(IterateAll(ctx(), &audit(), q, nullptr)), "audit: IterateAll: fn is required");
  AuditQuery bad = q;
  // An error from reading a page is wrapped with the page number, counted from zero, unlike a
  // visitor's error, which is passed on unwrapped.
  bad.Limit = -3;
  EXPECT_EQ(errText(IterateAll(ctx(), &audit(), bad, [](const AuditEntry&) { return Ok(); })),
            "audit: IterateAll page 0: audit: invalid audit entry: Limit must be non-negative, "
            "got -3");
}

// The TEST_P bodies above are only patterns; they run once the suite is instantiated with its
// parameters.
QMHUB_STORE_DIALECTS(AuditStoreTest);

// This is a plain TEST because the null store is refused before any database is needed.
TEST(AuditStoreBridgeTest, NeedsAStateStore) {
  auto s = NewSQLAuditStore(nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "audit: NewSQLAuditStore: state store is required");
}

}  // namespace
}  // namespace qmhub::audit
