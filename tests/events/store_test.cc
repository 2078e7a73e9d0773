// The event store bridge over the state store, on SQLite and PostgreSQL.

#include "events/store.h"

#include <gtest/gtest.h>

#include <set>

#include "kit/result_testing.h"
#include "state/store_fixture.h"

namespace qmhub::events {
namespace {

// Base time for the events: event(i) lies i seconds after it. The error texts for Since and Until
// below spell out this same moment, so changing it means changing them.
const Time kT0 = Time::Date(2024, 5, 1, 10, 0, 0);

using qmhub::testing::errText;

// Runs each test once per SQL dialect. The base class supplies the state store, and events_ is a
// bridge over it, so tests can change rows through SQL and then read them back as events.
class EventStoreTest : public state::testing::DialectStoreTest {
 protected:
  void SetUp() override {
    DialectStoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from there. Without this check the
    // code below would go on to use a store that may not be set up.
    if (IsSkipped() || HasFatalFailure()) return;
    auto s = NewSQLEventStore(&store());
    ASSERT_TRUE(s) << errText(s);
    events_ = std::move(*s);
  }
  EventStore& events() { return *events_; }

  // The index sets only the time. The paging test also relies on events created later having
  // greater IDs, since it compares the order of pages by ID.
  static Event event(int i, std::string type = "agent.connect", Severity sev = kSeverityInfo) {
    auto e = NewEvent(type, "test");
    EXPECT_TRUE(e) << errText(e);
    e->Time = kT0 + i * kSecond;
    e->Severity = sev;
    return *e;
  }
  std::vector<Event> seed(int n) {
    std::vector<Event> out;
    for (int i = 0; i < n; ++i) out.push_back(event(i));
    EXPECT_TRUE(events().StoreBatch(ctx(), out));
    return out;
  }
  // Returns the first page only and does not follow the cursor, so it suits queries whose matches
  // fit on one page.
  std::vector<std::string> ids(const EventQuery& q) {
    auto page = events().Query(ctx(), q);
    EXPECT_TRUE(page) << errText(page);
    std::vector<std::string> out;
    if (page) {
      for (const auto& e : page->Events) out.push_back(e.ID);
    }
    return out;
  }

 private:
  std::unique_ptr<EventStore> events_;
};

TEST_P(EventStoreTest, EventsComeBackAsStored) {
  Event e = event(0, "state.apply.done", kSeverityError);
  e.CorrelationID = "c-1";
  e.Tags = Tags{{"env", "prod"}};
  // Mixes a fraction, a nested map and a list holding a null, so the comparison below fails if a
  // value changes kind or a null is dropped on the way through the database.
  e.Data = Data{{"n", 2.5}, {"nested", Dynamic::Map{{"l", Dynamic::List{1.0, "x", nullptr}}}}};
  e.Subject = "qmhub.c.events.state.apply.done";
  ASSERT_TRUE(events().Store(ctx(), e));
  auto got = events().Get(ctx(), e.ID);
  ASSERT_TRUE(got) << errText(got);
  EXPECT_EQ(got->Data, e.Data);
  EXPECT_EQ(got->Severity, kSeverityError);
  EXPECT_EQ(got->Tags, e.Tags);
  EXPECT_EQ(got->Subject, e.Subject);

  Event plain = event(1);
  ASSERT_TRUE(events().Store(ctx(), plain));
  auto p = events().Get(ctx(), plain.ID);
  ASSERT_TRUE(p);
  // Data that was never set must come back as absent, not as an empty map.
  EXPECT_FALSE(p->Data.has_value());

  // A stored severity that no longer parses reads as 0.
  exec("UPDATE events SET severity = 'loud' WHERE id = ?", {plain.ID});
  EXPECT_EQ(events().Get(ctx(), plain.ID)->Severity, kSeverityUnknown);

  // Errors from the state store keep their identity through the bridge, so callers can test for
  // the state sentinels. Deleting an event a second time is reported as not found, not as success.
  EXPECT_TRUE(Is(events().Store(ctx(), plain), state::kErrDuplicateRecord));
  EXPECT_TRUE(Is(events().Get(ctx(), "nope").error(), state::kErrNotFound));
  ASSERT_TRUE(events().Delete(ctx(), plain.ID));
  EXPECT_TRUE(Is(events().Delete(ctx(), plain.ID), state::kErrNotFound));
  EXPECT_TRUE(events().Close());
}

TEST_P(EventStoreTest, BatchesAreValidatedFirstAndAllOrNone) {
  std::vector<Event> batch = {event(0), event(1), event(2)};
  batch[2].Source.clear();
  // The number in brackets is the zero-based position of the bad event in the batch.
  EXPECT_EQ(errText(events().StoreBatch(ctx(), batch)),
            "events: StoreBatch [2]: events: invalid event: source is required");
  batch[2] = event(2);
  // Storing the middle event first makes the next batch collide partway: batch[0] is new, batch[1]
  // is a duplicate.
  ASSERT_TRUE(events().Store(ctx(), batch[1]));
  EXPECT_TRUE(Is(events().StoreBatch(ctx(), batch), state::kErrDuplicateRecord));
  // The single row is the event stored on its own. Neither the invalid batch nor the colliding one
  // left anything behind, not even the new batch[0].
  EXPECT_EQ(cell("SELECT COUNT(*) FROM events").int_value(), 1);
  EXPECT_TRUE(events().StoreBatch(ctx(), {}));
}

TEST_P(EventStoreTest, QueriesPageAndFilter) {
  auto all = seed(150);
  EventQuery q;
  auto page = events().Query(ctx(), q);
  ASSERT_TRUE(page);
  // No limit was set, so this is the default page size. The cursor is the ID of the last event
  // returned, and the next page starts after it.
  EXPECT_EQ(page->Events.size(), 100u);
  EXPECT_EQ(page->NextCursor, all[99].ID);

  // Exactly a page's worth remaining: a cursor, then an empty page.
  q.Limit = 50;
  q.Cursor = all[99].ID;
  auto p2 = events().Query(ctx(), q);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->Events.size(), 50u);
  EXPECT_EQ(p2->NextCursor, all[149].ID);
  q.Cursor = p2->NextCursor;
  auto p3 = events().Query(ctx(), q);
  ASSERT_TRUE(p3);
  EXPECT_TRUE(p3->Events.empty());
  EXPECT_EQ(p3->NextCursor, "");

  EventQuery desc;
  desc.Descending = true;
  // 150 events in pages of 60 come as 60, 60 and 30, so three rounds should do. The guard of five
  // ends the loop if the cursor never becomes empty.
  desc.Limit = 60;
  std::set<std::string> seen;
  std::string last;
  for (int guard = 0; guard < 5; ++guard) {
    auto pg = events().Query(ctx(), desc);
    ASSERT_TRUE(pg);
    for (const auto& e : pg->Events) {
      // last is kept from one page to the next, so the IDs must also fall across page borders, not
      // just within a page.
      if (!last.empty()) {
        EXPECT_LT(e.ID, last);
      }
      last = e.ID;
      EXPECT_TRUE(seen.insert(e.ID).second);
    }
    if (pg->NextCursor.empty()) break;
    desc.Cursor = pg->NextCursor;
  }
  EXPECT_EQ(seen.size(), 150u);

  // Count ignores the page size.
  EventQuery counted;
  counted.Limit = 3;
  EXPECT_EQ(events().Count(ctx(), counted).value_or(-1), 150);
}

TEST_P(EventStoreTest, FiltersAndValidation) {
  std::vector<Event> es = {
      event(0, "agent.connect", kSeverityDebug), event(1, "agent.error", kSeverityWarn),
      event(2, "state.drift", kSeverityError), event(3, "state.apply.fail", kSeverityCritical)};
  es[1].Tags = Tags{{"env", "prod"}, {"zone", "a"}};
  es[2].CorrelationID = "c-9";
  ASSERT_TRUE(events().StoreBatch(ctx(), es));
  // Builds a query from an edit function, so that each table row can show only the fields it
  // changes.
  auto with = [](auto edit) {
    EventQuery q;
    edit(q);
    return q;
  };
  struct Case {
    std::string name;
    EventQuery q;
    // Indexes into es, in the order the results must come back.
    std::vector<int> want;
  };
  // A minimum severity of 7 filters nothing, so even the debug event is returned. The time window
  // includes Since and excludes Until: from one second up to three seconds after kT0 it matches
  // events 1 and 2, but not 3.
  const Case cases[] = {
      {"min severity warn", with([](EventQuery& q) { q.MinSeverity = kSeverityWarn; }), {1, 2, 3}},
      {"min severity 7", with([](EventQuery& q) { q.MinSeverity = 7; }), {0, 1, 2, 3}},
      {"type", with([](EventQuery& q) { q.Type = "agent.error"; }), {1}},
      {"category", with([](EventQuery& q) { q.Category = "state"; }), {2, 3}},
      {"tag",
       with([](EventQuery& q) {
         q.Tags = {{"env", "prod"}};
       }),
       {1}},
      {"correlation", with([](EventQuery& q) { q.CorrelationID = "c-9"; }), {2}},
      {"time window",
       with([](EventQuery& q) {
         q.Since = kT0 + kSecond;
         q.Until = kT0 + 3 * kSecond;
       }),
       {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (int i : c.want) want.push_back(es[i].ID);
    EXPECT_EQ(ids(c.q), want) << c.name;
  }
  // Gives the names from the minimum upwards; 0 gives an empty list.
  EXPECT_EQ(SeverityList(3), (std::vector<std::string>{"warn", "error", "critical"}));
  EXPECT_TRUE(SeverityList(0).empty());

  struct Bad {
    EventQuery q;
    std::string want;
  };
  // Since equal to Until is refused too, because the window between them would be empty.
  const Bad bad[] = {
      {with([](EventQuery& q) {
         q.Type = "agent.x";
         q.Category = "agent";
       }),
       "events: invalid filter: Type and Category are mutually exclusive"},
      {with([](EventQuery& q) { q.Limit = -2; }),
       "events: invalid filter: Limit must be non-negative, got -2"},
      {with([](EventQuery& q) { q.Since = q.Until = kT0; }),
       "events: invalid filter: Since (2024-05-01 10:00:00 +0000 UTC) must be before Until "
       "(2024-05-01 10:00:00 +0000 UTC)"},
  };
  // Query and Count must refuse the same filters with the same text, so both are checked for each
  // row.
  for (const auto& b : bad) {
    EXPECT_EQ(errText(events().Query(ctx(), b.q)), b.want);
    EXPECT_EQ(errText(events().Count(ctx(), b.q)), b.want);
    EXPECT_TRUE(Is(events().Query(ctx(), b.q).error(), kErrInvalidFilter));
  }
}

TEST_P(EventStoreTest, RetentionPassesCountAndError) {
  const Time now = Time::Now();
  std::vector<Event> es;
  for (int i = 0; i < 3; ++i) {
    es.push_back(event(i));
    // 48 hours is twice the MaxAge used below, so these three are due for deletion and the event
    // dated now is not.
    es.back().Time = now - 48 * kHour;
  }
  es.push_back(event(3));
  es.back().Time = now;
  ASSERT_TRUE(events().StoreBatch(ctx(), es));
  // No policies means nothing is deleted, and the old events are still there for the next pass to
  // count.
  EXPECT_EQ(events().ApplyRetention(ctx(), {}).Count, 0);
  RetentionPolicy p;
  p.MaxAge = 24 * kHour;
  auto r = events().ApplyRetention(ctx(), {p});
  EXPECT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Count, 3);
}

// A TEST_P suite does not run until it is instantiated; this line does that for the dialects.
QMHUB_STORE_DIALECTS(EventStoreTest);

}  // namespace
}  // namespace qmhub::events
