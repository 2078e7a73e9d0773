// Events, run on both dialects.

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>

#include <functional>
#include <map>

#include "state/columns.h"
#include "state/schema.h"
#include "state/record_fixture.h"

namespace qmhub::state {
namespace {

using testing::RecordStoreTest;

// Checks how the store saves, lists, counts, prunes and marks events, with the same test bodies
// run on SQLite and PostgreSQL. A test builds a valid record with event(), changes the fields it
// cares about, stores it with add() or create(), and reads it back through the store. Helpers that
// run raw SQL go round the store's own methods, so they can confirm what really lies in the table.
// Where the dialects differ, postgres() picks the expected value. The expected lists and totals
// assume an events table that starts empty.
class EventTest : public RecordStoreTest {
 protected:
  // Sets just the five fields that CreateEvent insists on. Unless a test passes a time, events
  // share kT0, so their order in a listing then rests on the ID alone.
  static EventStoreRecord event(const std::string& id, const std::string& type = "agent.connect",
                                Time t = kT0) {
    EventStoreRecord e;
    e.ID = id;
    e.Type = type;
    e.Source = "hub";
    e.Time = t;
    e.Severity = "info";
    return e;
  }
  // Takes a pointer and hands back the status, so that tests can pass null and examine failures;
  // add() is for records that must be accepted.
  Status create(const EventStoreRecord* e) { return store().CreateEvent(ctx(), e); }
  void add(const EventStoreRecord& e) { ok(create(&e), e.ID); }
  std::vector<std::string> list(const EventFilter& f) { return ids(store().ListEvents(ctx(), f)); }
  // Counts with plain SQL rather than CountEvents, which keeps the check independent of the method
  // that FiltersAndCounts tests.
  int64_t count() { return cell("SELECT COUNT(*) FROM events").int_value(); }
};

TEST_P(EventTest, CreateValidatesAndReportsDuplicates) {
  struct Case {
    void (*edit)(EventStoreRecord&);
    std::string want;
  };
  // The first row clears both ID and Type and expects the ID message, which fixes the order of
  // those two checks. The other rows clear one field each.
  const Case cases[] = {
      {[](EventStoreRecord& e) { e.ID = "", e.Type = ""; }, "state: CreateEvent: ID is required"},
      {[](EventStoreRecord& e) { e.Type = ""; }, "state: CreateEvent: Type is required"},
      {[](EventStoreRecord& e) { e.Source = ""; }, "state: CreateEvent: Source is required"},
      {[](EventStoreRecord& e) { e.Time = Time{}; }, "state: CreateEvent: Time is required"},
      {[](EventStoreRecord& e) { e.Severity = ""; }, "state: CreateEvent: Severity is required"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case keeps one edit from leaking into the next. The id can repeat
    // because a refused record is never stored, which is also why "e1" is still free after the
    // loop.
    EventStoreRecord e = event("e1");
    c.edit(e);
    fails(create(&e), c.want);
  }
  fails(create(nullptr), "state: CreateEvent: nil record");

  add(event("e1"));
  EventStoreRecord again = event("e1");
  failsDuplicate(create(&again), "state: CreateEvent: state: duplicate record");
}

TEST_P(EventTest, BatchIsStoredWholeOrNotAtAll) {
  // An empty batch is a success, not an error.
  ASSERT_TRUE(store().CreateEventsBatch(ctx(), {}));

  EventStoreRecord a = event("b1"), b = event("b2"), c = event("b3");
  b.Source = "";
  // The number in brackets is the zero-based place of the bad record: b is second, so [1]. The
  // rest of the text is what CreateEvent reports for the same fault.
  fails(store().CreateEventsBatch(ctx(), {&a, &b, &c}),
        "state: CreateEventsBatch [1]: state: CreateEvent: Source is required");
  fails(store().CreateEventsBatch(ctx(), {&a, nullptr}),
        "state: CreateEventsBatch [1]: state: CreateEvent: nil record");
  // Record a was valid and stood before the bad one in both calls, yet it must not have been
  // stored.
  EXPECT_EQ(count(), 0);

  // A repeated id in the middle: the rows before it are rolled back.
  add(event("old"));
  b = event("old");
  // The SQLite message names the row that clashed, while the PostgreSQL message covers the batch
  // as a whole. Callers can't count on an index for duplicates.
  failsDuplicate(store().CreateEventsBatch(ctx(), {&a, &b, &c}),
                 postgres() ? "state: CreateEventsBatch: state: duplicate record"
                            : "state: CreateEventsBatch [1]: state: duplicate record");
  EXPECT_EQ(count(), 1);

  // b needs a new id, but a and c go in again unchanged. That works only if the failed batches
  // left neither of them behind. Tags on the middle record alone show that its columns stay with
  // its own row.
  b = event("b2");
  b.Tags = StringMap{{"k", "v"}};
  ASSERT_TRUE(store().CreateEventsBatch(ctx(), {&a, &b, &c}));
  EXPECT_EQ(list({}), (std::vector<std::string>{"b1", "b2", "b3", "old"}));
  auto got = store().GetEvent(ctx(), "b2");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Tags, b.Tags);
}

TEST_P(EventTest, PostgresBatchLimitIsOneStatement) {
  if (!postgres()) GTEST_SKIP() << "a SQLite batch has no parameter limit";
  // Ids are padded to five digits, and the prefix keeps the two batches apart, so the second one
  // can't fail merely as a duplicate of the first.
  auto batch = [](int n, const std::string& prefix) {
    std::vector<EventStoreRecord> recs;
    recs.reserve(n);
    for (int i = 0; i < n; ++i) recs.push_back(event(fmt::format("{}{:05}", prefix, i)));
    return recs;
  };
  // The result points into recs, so that vector must outlive the store call and must not grow
  // meanwhile. This is why both batches are held in named variables.
  auto pointers = [](const std::vector<EventStoreRecord>& recs) {
    std::vector<const EventStoreRecord*> out;
    for (const auto& r : recs) out.push_back(&r);
    return out;
  };
  // PostgreSQL accepts at most 65535 parameters in a statement. The boundary tested here matches
  // nine parameters a row: 7281 rows make 65529 and fit, while 7282 rows make 65538 and don't.
  // Adding a bound column to the batch insert would lower the limit and both numbers here.
  auto fits = batch(7281, "a");
  auto st = store().CreateEventsBatch(ctx(), pointers(fits));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(count(), 7281);
  auto too_many = batch(7282, "b");
  st = store().CreateEventsBatch(ctx(), pointers(too_many));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("state: CreateEventsBatch: "))
      << st.error().message();
  // The oversized batch is refused whole; it is not split into several statements with some of its
  // rows kept.
  EXPECT_EQ(count(), 7281);
}

TEST_P(EventTest, ColumnsRoundTrip) {
  // 1234567 ns is 1234.567 microseconds, chosen so that rounding and cutting off differ:
  // PostgreSQL must give 1235, not 1234.
  EventStoreRecord full = event("full", "agent.connect", kT0 + std::chrono::nanoseconds(1234567));
  full.CorrelationID = "corr-1";
  full.Tags = StringMap{{"zone", "eu"}, {"a", "<b>"}};
  // Each value is itself JSON text: a number, a quoted string and a nested object. All three must
  // come back as the same kind of value, not as strings wrapped once more.
  full.Data = JSONObject{{"n", "5"}, {"s", "\"x\""}, {"o", "{\"k\":[1,true]}"}};
  full.Subject = "events.agent.connect";
  // Replaces the "info" set by event(), so the check below shows that the given value was stored.
  full.Severity = "warn";
  add(full);
  auto got = store().GetEvent(ctx(), "full");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Type, "agent.connect");
  EXPECT_EQ(got->Source, "hub");
  EXPECT_EQ(got->Severity, "warn");
  EXPECT_EQ(got->CorrelationID, "corr-1");
  EXPECT_EQ(got->Subject, "events.agent.connect");
  EXPECT_EQ(got->Tags, full.Tags);
  EXPECT_EQ(got->Data, full.Data);
  // PostgreSQL rounds to the microsecond, SQLite keeps the nanoseconds of its text.
  EXPECT_EQ(got->Time, postgres() ? kT0 + std::chrono::microseconds(1235)
                                  : kT0 + std::chrono::nanoseconds(1234567));

  EventStoreRecord empty = event("empty");
  empty.Tags = StringMap{};
  empty.Data = JSONObject{};
  add(empty);
  add(event("absent"));
  // An empty mapping and one never set are both stored as {} and both read back as nullopt, so the
  // difference between them is lost on storing.
  for (const char* id : {"empty", "absent"}) {
    EXPECT_EQ(cell("SELECT tags FROM events WHERE id = ?", {id}), dbutil::Value("{}")) << id;
    EXPECT_EQ(cell("SELECT data FROM events WHERE id = ?", {id}), dbutil::Value("{}")) << id;
    auto e = store().GetEvent(ctx(), id);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->Tags, std::nullopt) << id;
    EXPECT_EQ(e->Data, std::nullopt) << id;
  }

  auto missing = store().GetEvent(ctx(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().sentinel(), &kErrNotFound);
  // The first delete succeeds and the second reports kErrNotFound, so a caller who repeats a
  // delete must expect that error.
  ASSERT_TRUE(store().DeleteEvent(ctx(), "empty"));
  auto st = store().DeleteEvent(ctx(), "empty");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sentinel(), &kErrNotFound);
}

TEST_P(EventTest, FiltersAndCounts) {
  // The four types differ in letter case and in the character after "agent", and the tags overlap
  // in part, so each filter below separates the events in its own way.
  EventStoreRecord e1 = event("e1", "agent.connect", at(0));
  e1.Tags = StringMap{{"zone", "eu"}, {"tier", "web"}};
  e1.CorrelationID = "c1";
  EventStoreRecord e2 = event("e2", "Agent.Disconnect", at(500));
  e2.Tags = StringMap{{"zone", "eu"}};
  e2.Severity = "error";
  EventStoreRecord e3 = event("e3", "agentXlost", at(1000));
  e3.Source = "agent-7";
  e3.Severity = "critical";
  EventStoreRecord e4 = event("e4", "system.rebooted", at(1500));
  e4.Tags = StringMap{{"zone", "us"}, {"tier", "web"}};
  for (const auto& e : {e1, e2, e3, e4}) add(e);

  struct Case {
    const char* name;
    EventFilter filter;
    std::vector<std::string> want;
  };
  using Ids = std::vector<std::string>;
  // The prefix match ignores letter case on SQLite, so "agent." also finds "Agent.Disconnect"
  // there. PostgreSQL finds "agent.connect" alone.
  const Ids case_folded = postgres() ? Ids{"e1"} : Ids{"e1", "e2"};
  // The underscore stands for any one character, so "agent_" matches both "agent." and "agentX".
  // SQLite again adds e2 because it ignores case.
  const Ids one_char = postgres() ? Ids{"e1", "e3"} : Ids{"e1", "e2", "e3"};
  // The bounds can be read off the times: Since at(500) keeps e2, which lies exactly on it, while
  // Until at(1000) drops e3. The cursor leaves out the event it names, so "e2" continues with e3.
  // With two tags, e2 fails for lack of a tier and e4 for its zone, which leaves e1.
  const Case cases[] = {
      {"type", {.Type = "agent.connect"}, {"e1"}},
      {"prefix, letter case by dialect", {.TypePrefix = "agent."}, case_folded},
      {"prefix underscore is a wildcard", {.TypePrefix = "agent_"}, one_char},
      {"source", {.Source = "agent-7"}, {"e3"}},
      {"severities", {.Severities = {"error", "critical"}}, {"e2", "e3"}},
      {"correlation", {.CorrelationID = "c1"}, {"e1"}},
      {"since inclusive", {.Since = at(500)}, {"e2", "e3", "e4"}},
      {"until exclusive", {.Until = at(1000)}, {"e1", "e2"}},
      // Inside one second the fractional time sorts before the whole one.
      {"until within a second", {.Until = at(600)}, {"e1", "e2"}},
      {"one tag", {.Tags = {{"zone", "eu"}}}, {"e1", "e2"}},
      {"all tags must match", {.Tags = {{"zone", "eu"}, {"tier", "web"}}}, {"e1"}},
      {"missing tag key", {.Tags = {{"rack", "1"}}}, {}},
      {"cursor ascending", {.Cursor = "e2"}, {"e3", "e4"}},
      {"cursor descending", {.Cursor = "e3", .Descending = true}, {"e2", "e1"}},
      {"limit", {.Limit = 2}, {"e1", "e2"}},
      {"limit descending", {.Limit = 2, .Descending = true}, {"e4", "e3"}},
      {"nothing", {.Type = "none"}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list(c.filter), c.want) << c.name;
    // Counting ignores the cursor, the order and the limit.
    EventFilter f = c.filter;
    // The paged cases set no other filter field, so their count is all four events. A new case
    // that joins a cursor or limit with, say, a type would need its own expected count.
    bool paged = !f.Cursor.empty() || f.Limit > 0;
    auto n = store().CountEvents(ctx(), f);
    ASSERT_TRUE(n.has_value()) << c.name << ": " << n.error().message();
    if (paged) {
      EXPECT_EQ(*n, 4) << c.name;
    } else {
      EXPECT_EQ(*n, static_cast<int64_t>(c.want.size())) << c.name;
    }
  }
}

TEST_P(EventTest, CursorPagesOverThreeEvents) {
  // All three events carry the same time, so paging has to tell them apart by id without skipping
  // or repeating one.
  for (const char* id : {"A", "B", "C"}) add(event(id));
  struct Case {
    const char* name;
    EventFilter filter;
    std::vector<std::string> want;
  };
  // The last id of one page is the cursor of the next, in the same direction: A, B and then C
  // going up; C, B and then A going down. A cursor on the last event gives an empty page, not an
  // error.
  const Case cases[] = {
      {"first page", {.Limit = 2}, {"A", "B"}},
      {"next page", {.Cursor = "B", .Limit = 2}, {"C"}},
      {"after the last", {.Cursor = "C", .Limit = 2}, {}},
      {"first page newest first", {.Limit = 2, .Descending = true}, {"C", "B"}},
      {"next page newest first", {.Cursor = "B", .Limit = 2, .Descending = true}, {"A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(list(c.filter), c.want) << c.name;
}

// Tag keys are data, never JSON path syntax: each names its own flat member.
TEST_P(EventTest, TagKeysWithPathCharactersMatchThemselves) {
  // These keys would mean something else if read as a path: "a.b" as a member inside "a", "k[0]"
  // as an array element, "*" as any member. The quote, the backslash and the empty key test how a
  // key is quoted.
  const std::vector<std::string> keys = {"a.b",         "a", "k[0]", "q\"uote",
                                         "back\\slash", "",  "$",    "*"};
  for (size_t i = 0; i < keys.size(); ++i) {
    EventStoreRecord e = event(fmt::format("t{}", i));
    // The second tag gives each event the value "x" under another key. A search for keys[i] with
    // "x" must then find nothing; if "*" acted as a wildcard, it would find all eight events.
    e.Tags = StringMap{{keys[i], "v"}, {"other", "x"}};
    add(e);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(list({.Tags = {{keys[i], "v"}}}), std::vector<std::string>{fmt::format("t{}", i)})
        << keys[i];
    EXPECT_EQ(list({.Tags = {{keys[i], "x"}}}), std::vector<std::string>{}) << keys[i];
  }
  EXPECT_EQ(list({.Tags = {{"a.b", "v"}, {"other", "x"}}}), std::vector<std::string>{"t0"});
}

TEST_P(EventTest, RetentionByCountAgeAndType) {
  // Returns the number of events removed. A failure is recorded without stopping the test, and the
  // count is returned even then.
  auto retain = [&](const std::vector<EventsRetentionPolicy>& p) {
    auto r = store().ApplyEventsRetention(ctx(), p);
    EXPECT_TRUE(r.ok()) << r.Err.message();
    return r.Count;
  };
  EXPECT_EQ(retain({}), 0);

  // Eight events of mixed types; the ids give their order.
  for (int i = 1; i <= 8; ++i) {
    add(event(fmt::format("e{}", i), i % 2 == 0 ? "agent.connect" : "system.rebooted"));
  }
  // A zero age or count switches that rule off; it doesn't mean "keep none". All eight events must
  // survive this call.
  EXPECT_EQ(retain({{.Type = "", .MaxAge = Duration::zero(), .MaxCount = 0}}), 0);
  // An empty type covers events of every type together: eight less the three kept makes five
  // removed, and the oldest go first.
  EXPECT_EQ(retain({{.Type = "", .MaxCount = 3}}), 5);
  EXPECT_EQ(list({}), (std::vector<std::string>{"e6", "e7", "e8"}));

  // A rule for one type leaves the other types alone.
  exec("DELETE FROM events");
  for (int i = 1; i <= 8; ++i) {
    add(event(fmt::format("e{}", i), i % 2 == 0 ? "agent.connect" : "system.rebooted"));
  }
  // The even ids e2, e4, e6 and e8 have this type. Keeping one removes three and leaves e8, while
  // the four odd ids stay.
  EXPECT_EQ(retain({{.Type = "agent.connect", .MaxCount = 1}}), 3);
  EXPECT_EQ(list({}), (std::vector<std::string>{"e1", "e3", "e5", "e7", "e8"}));

  // Both rules: the age first, then the count over what is left.
  exec("DELETE FROM events");
  // Ages are measured against the real clock, so these events are dated from now rather than from
  // the fixed kT0.
  const Time now = Time::Now();
  add(event("f1", "agent.connect", now - 3 * kMinute * 60));
  add(event("f2", "agent.connect", now - 2 * kMinute * 60));
  add(event("f3", "agent.connect", now - kMinute));
  add(event("f4", "agent.connect", now - kMinute));
  add(event("f5", "agent.connect", now - kMinute));
  add(event("f6", "system.rebooted", now - 5 * kMinute * 60));
  // The age rule removes f1 and f2, which are three and two hours old. Of f3, f4 and f5 two may
  // stay; their times are equal, so the lowest id, f3, goes, which makes three in all. f6 is five
  // hours old but has another type, so it stays.
  EXPECT_EQ(retain({{.Type = "agent.connect", .MaxAge = 60 * kMinute, .MaxCount = 2}}), 3);
  EXPECT_EQ(list({}), (std::vector<std::string>{"f4", "f5", "f6"}));
}

// The counts by type and severity, as the events table itself gives them.
std::map<std::string, int64_t> countsOf(const Result<std::vector<EventCount>>& r) {
  std::map<std::string, int64_t> out;
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (r) {
    for (const auto& c : *r) {
      // Rows with a zero count are left out, because the GROUP BY query this is compared with has
      // no row for a pair without events.
      if (c.Count != 0) out[c.Type + "/" + c.Severity] += c.Count;
    }
  }
  return out;
}

TEST_P(EventTest, CountsByTypeAndSeverityFollowEveryWriteAndDelete) {
  // Counts the stored rows afresh with SQL, as the yardstick for the counts the store reports.
  auto truth = [&] {
    std::map<std::string, int64_t> out;
    for (const auto& row : sql("SELECT type, severity, COUNT(*) FROM events GROUP BY type, "
                               "severity")) {
      out[row[0].bytes() + "/" + row[1].bytes()] = row[2].int_value();
    }
    return out;
  };
  auto counted = [&] { return countsOf(store().CountEventsByTypeAndSeverity(ctx(), {}, {})); };
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Time now = Time::Now();
  // The steps build on each other and must keep their order: e1 has to exist before its duplicate
  // is refused and its severity changed, and e2 before it is deleted. The raw UPDATE and DELETE
  // show that the counts follow changes made without the store's methods too.
  const std::vector<Step> steps = {
      {"empty", [] {}},
      {"single inserts",
       [&] {
         for (int i = 1; i <= 6; ++i) {
           auto e = event(fmt::format("e{}", i), i % 2 ? "agent.connect" : "system.rebooted",
                          now - i * kMinute);
           if (i % 3 == 0) e.Severity = "error";
           add(e);
         }
       }},
      {"a batch",
       [&] {
         auto a = event("b1", "agent.connect"), b = event("b2", "command.failed");
         ok(store().CreateEventsBatch(ctx(), {&a, &b}), "batch");
       }},
      {"a refused duplicate",
       [&] {
         auto dup = event("e1");
         EXPECT_FALSE(create(&dup).has_value());
       }},
      {"one delete", [&] { ok(store().DeleteEvent(ctx(), "e2"), "delete"); }},
      {"a changed severity", [&] { exec("UPDATE events SET severity = 'warning' WHERE id = 'e1'"); }},
      {"retention",
       [&] {
         // Four events have this type by now: e1, e3, e5 and b1. Keeping one removes three, so the
         // counts have deletions to follow.
         auto r = store().ApplyEventsRetention(ctx(), {{.Type = "agent.connect", .MaxCount = 1}});
         EXPECT_TRUE(r.ok()) << r.Err.message();
         EXPECT_GT(r.Count, 0);
       }},
      {"everything deleted", [&] { exec("DELETE FROM events"); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.run();
    // Comparing after every step, under a trace with its name, ties a wrong count to the write
    // that caused it.
    EXPECT_EQ(counted(), truth());
  }

  // A time range counts only the events inside it.
  add(event("r1", "agent.connect", at(0)));
  add(event("r2", "agent.connect", at(10)));
  add(event("r3", "system.rebooted", at(20)));
  // The start belongs to the range and the end does not: r2 at at(10) is counted, r3 at at(20) is
  // not.
  EXPECT_EQ(countsOf(store().CountEventsByTypeAndSeverity(ctx(), at(10), at(20))),
            (std::map<std::string, int64_t>{{"agent.connect/info", 1}}));
  // A zero end time leaves the range open, so r2 and r3 both count, and r1 falls before the start.
  EXPECT_EQ(countsOf(store().CountEventsByTypeAndSeverity(ctx(), at(5), {})),
            (std::map<std::string, int64_t>{{"agent.connect/info", 1},
                                            {"system.rebooted/info", 1}}));
}

TEST_P(EventTest, CountsOfAnOlderDatabaseStartFromItsStoredEvents) {
  add(event("o1", "agent.connect"));
  add(event("o2", "agent.connect"));
  add(event("o3", "system.rebooted"));
  // A database made before the counts existed.
  if (dialect().is_sqlite()) {
    // The triggers go before the table they maintain.
    for (const char* stmt :
         {"DROP TRIGGER event_counts_insert", "DROP TRIGGER event_counts_delete",
          "DROP TRIGGER event_counts_update", "DROP TABLE event_counts"}) {
      exec(stmt);
    }
  } else {
    // PostgreSQL refuses to drop a function while a trigger still uses it, so the trigger has to
    // go first.
    for (const char* stmt : {"DROP TRIGGER event_counts_change ON events",
                             "DROP FUNCTION event_counts_apply()", "DROP TABLE event_counts"}) {
      exec(stmt);
    }
  }
  ok(migrateAddEventCounts(ctx(), db(), dialect().name()), "migrate");
  // A second run must neither fail nor add the stored events again: agent.connect has to stay at
  // 2, not become 4.
  ok(migrateAddEventCounts(ctx(), db(), dialect().name()), "migrate again");
  EXPECT_EQ(countsOf(store().CountEventsByTypeAndSeverity(ctx(), {}, {})),
            (std::map<std::string, int64_t>{{"agent.connect/info", 2},
                                            {"system.rebooted/info", 1}}));
}

TEST_P(EventTest, UnpublishedEventsAreListedInOrderUntilMarked) {
  // Stored one by one with their mark, and as a batch (published).
  struct Stored {
    const char* id;
    bool published;
  };
  // The insertion order differs from the id order, so a listing in the order of storing would be
  // noticed.
  const Stored stored[] = {{"u3", false}, {"p1", true}, {"u1", false},
                           {"u2", false}, {"p2", true}, {"u4", false}};
  for (const auto& s : stored) {
    EventStoreRecord e = event(s.id);
    e.Published = s.published;
    add(e);
  }
  EventStoreRecord b1 = event("b1"), b2 = event("b2");
  // Both ask to be unpublished, but a batch stores its events as published whatever the field
  // says, so neither appears in the listings below.
  b1.Published = b2.Published = false;
  ok(store().CreateEventsBatch(ctx(), {&b1, &b2}), "batch");

  // Lists the ids that come after the given one, which is itself left out. A limit of 0 means no
  // limit, and the empty last argument selects no particular member.
  auto unpublished = [&](std::string_view after, int64_t limit) {
    return ids(store().ListUnpublishedEvents(ctx(), after, limit, ""));
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(unpublished("", 0), (V{"u1", "u2", "u3", "u4"}));
  EXPECT_EQ(unpublished("", 2), (V{"u1", "u2"}));
  EXPECT_EQ(unpublished("u2", 2), (V{"u3", "u4"}));
  EXPECT_EQ(unpublished("u4", 2), V{});
  for (const auto& s : stored) {
    auto got = store().GetEvent(ctx(), s.id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Published, s.published) << s.id;
  }
  EXPECT_TRUE(store().GetEvent(ctx(), "b1")->Published) << "a batch is stored published";

  // Marks of ids not stored, or already marked, change nothing else.
  ok(store().MarkEventsPublished(ctx(), {}), "no marks");
  // The list mixes an unpublished id, one already published, one not stored and a repeat. The call
  // must succeed, and just u3 leaves the listing.
  ok(store().MarkEventsPublished(ctx(), {"u3", "p1", "missing", "u3"}), "marks");
  EXPECT_EQ(unpublished("", 0), (V{"u1", "u2", "u4"}));
  EXPECT_TRUE(store().GetEvent(ctx(), "u3")->Published);

  // More marks than one statement takes.
  V many;
  for (int i = 0; i < 1200; ++i) many.push_back(fmt::format("m{:04}", i));
  for (const auto& id : many) {
    EventStoreRecord e = event(id);
    e.Published = false;
    add(e);
  }
  // The 1200 new events join u1, u2 and u4, which are still unmarked.
  EXPECT_EQ(unpublished("", 0).size(), 1203u);
  // Appended last, u1 falls at the very end of the list, so it stays unpublished if the tail of a
  // long list is dropped.
  many.push_back("u1");
  ok(store().MarkEventsPublished(ctx(), many), "many marks");
  EXPECT_EQ(unpublished("", 0), (V{"u2", "u4"}));
  // Six single events, two from the batch and 1200 more: marking neither adds nor removes rows.
  EXPECT_EQ(count(), 1208);
}

TEST_P(EventTest, EventsOfAnOlderDatabaseReadAsPublished) {
  // A database made before the mark existed.
  exec("ALTER TABLE events DROP COLUMN published");
  // Plain SQL is needed here because the table lacks a column at this point. The columns left out
  // of the statement take their defaults.
  exec(
      "INSERT INTO events (id, type, source, time, severity) VALUES "
      "('o1', 'agent.connect', 'hub', '2024-05-01T10:00:00Z', 'info')");
  ok(migrateAddEventPublished(ctx(), db(), dialect().name()), "migrate");
  ok(migrateAddEventPublished(ctx(), db(), dialect().name()), "migrate again");
  auto old = store().GetEvent(ctx(), "o1");
  ASSERT_TRUE(old) << old.error().message();
  // Without this, the first listing after the migration would return every event the database
  // already held.
  EXPECT_TRUE(old->Published);
  EventStoreRecord fresh = event("n1");
  // The migrated column must still accept false for new events; a column that read as published
  // for every row would leave the listing empty.
  fresh.Published = false;
  add(fresh);
  EXPECT_EQ(ids(store().ListUnpublishedEvents(ctx(), "", 0, "")), std::vector<std::string>{"n1"});
}

// Members of a cluster sharing the database: each lists the unpublished
// events it stored itself, and those stored without a member (by a server
// without clustering, or before the member was recorded); a server without
// a member lists them all. Each event keeps the member that stored it; a
// batch, stored published, records none.
TEST_P(EventTest, UnpublishedEventsAreListedForTheMemberThatStoredThem) {
  struct Stored {
    const char* id;
    const char* node;
    bool published;
  };
  // a2 belongs to member-a but is published, so it must stay out of that member's list, while n1,
  // stored without a member, belongs in every list.
  const Stored stored[] = {{"a1", "member-a", false}, {"b1", "member-b", false},
                           {"n1", "", false},         {"a2", "member-a", true},
                           {"b2", "member-b", false}, {"a3", "member-a", false}};
  for (const auto& s : stored) {
    EventStoreRecord e = event(s.id);
    e.NodeID = s.node;
    e.Published = s.published;
    add(e);
  }
  EventStoreRecord c1 = event("c1");
  c1.NodeID = "member-c";
  ok(store().CreateEventsBatch(ctx(), {&c1}), "batch");
  for (const auto& s : stored) {
    auto got = store().GetEvent(ctx(), s.id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->NodeID, s.node) << s.id;
  }
  // The batch dropped the member given in c1. As the event is published too, member-c has nothing
  // of its own to list.
  EXPECT_EQ(store().GetEvent(ctx(), "c1")->NodeID, "");

  using V = std::vector<std::string>;
  struct Case {
    const char* node;
    const char* after;
    int64_t limit;
    V want;
  };
  // For member-a the list is its own a1 and a3 plus n1; starting after a1 with a limit of 1 leaves
  // a3. An empty member gives all five unpublished events.
  const Case cases[] = {
      {"member-a", "", 0, {"a1", "a3", "n1"}},
      {"member-a", "a1", 1, {"a3"}},
      {"member-b", "", 0, {"b1", "b2", "n1"}},
      {"member-c", "", 0, {"n1"}},
      {"", "", 0, {"a1", "a3", "b1", "b2", "n1"}},
      // A text that would end the quoted member is only a value.
      {"member-a') OR ('1' = '1", "", 0, {"n1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(store().ListUnpublishedEvents(ctx(), c.after, c.limit, c.node)), c.want)
        << "node " << c.node << " after " << c.after;
  }
}

TEST_P(EventTest, EventsOfAnOlderDatabaseBelongToNoMember) {
  // A database made before the member was recorded.
  exec("ALTER TABLE events DROP COLUMN node_id");
  // The row is stored unpublished, so that the listing at the end can show it. The flag is written
  // as FALSE or 0 because the statement goes to the database as it stands and PostgreSQL takes no
  // integer for a boolean.
  exec(
      "INSERT INTO events (id, type, source, time, severity, published) VALUES "
      "('o1', 'agent.connect', 'hub', '2024-05-01T10:00:00Z', 'info', " +
      std::string(postgres() ? "FALSE" : "0") + ")");
  ok(migrateAddEventNode(ctx(), db(), dialect().name()), "migrate");
  ok(migrateAddEventNode(ctx(), db(), dialect().name()), "migrate again");
  auto old = store().GetEvent(ctx(), "o1");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->NodeID, "");
  // An event without a member is offered to each member that asks, so events still waiting at the
  // migration aren't stranded.
  EXPECT_EQ(ids(store().ListUnpublishedEvents(ctx(), "", 0, "member-a")),
            std::vector<std::string>{"o1"});
}

// TEST_P bodies run only through an instantiation such as this one.
QMHUB_STORE_DIALECTS(EventTest);

}  // namespace
}  // namespace qmhub::state
