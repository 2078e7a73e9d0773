/*
 * Checks SQLiteStore against real database files: how subscriptions and deliveries are written,
 * ordered, updated, cleaned up and read back. Each fixture test starts on a new file with store_
 * already open, and builds its records with sub() and delivery(). Details such as seq and file
 * modes are read past the store, through a separate SQLite connection or the file system. Tests
 * that need an old or damaged file close the store first, write the file with plain SQL, and open
 * it again.
 */
#include "webhook/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "kit/proc_testing.h"
#include "kit/result_testing.h"

namespace qmhub::webhook {
namespace {

using qmhub::testing::errText;
using qmhub::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewSQLiteStore(path());
    ASSERT_TRUE(s) << errText(s);
    store_ = std::move(*s);
  }
  std::string path() const { return dir_ / "webhooks.db"; }

  // The nanoseconds in CreatedAt are there to catch a store that rounds times. Secret, Events and
  // Headers stay empty, so a test can see how missing values come back.
  static Subscription sub(const std::string& id) {
    Subscription s;
    s.ID = id;
    s.Name = "hook " + id;
    s.URL = "https://hooks.test/" + id;
    s.Enabled = true;
    s.MaxRetries = 3;
    s.TimeoutSec = 5;
    s.CreatedAt = Time::Date(2026, 12, 15, 10, 0, 0, 123456789);
    s.UpdatedAt = s.CreatedAt;
    return s;
  }
  // The event id is derived from the delivery id, so two deliveries clash on an event only when a
  // test sets EventID itself.
  static DeliveryRecord delivery(const std::string& id, const std::string& sub_id) {
    DeliveryRecord d;
    d.ID = id;
    d.SubscriptionID = sub_id;
    d.EventType = "webhook.test";
    d.EventID = "ev-" + id;
    d.Status = kDeliveryPending;
    d.DeliveredAt = Time::Date(2026, 12, 15, 11, 0, 0, 500000000);
    return d;
  }
  // seq of every row of a table, by id.
  std::map<std::string, int64_t> seqs(const std::string& table) {
    // A connection of its own, opened read-only beside store_; it sees what the store has
    // committed, including pages still in the WAL. If the statement cannot be prepared, stepping
    // it gives no row and the map stays empty.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::map<std::string, int64_t> out;
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT id, seq FROM " + table;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  TempDir dir_;
  std::unique_ptr<SQLiteStore> store_;
  Context ctx_;
};

TEST_F(StoreTest, SchemaAndPrivateFileModes) {
  ASSERT_TRUE(store_->CreateSubscription(ctx_, sub("a")));  // the WAL files exist after a write
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  std::vector<std::string> names;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name", -1, &st,
                     nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) {
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  // A superset, because sqlite_master also lists the indexes SQLite makes itself for keys, and one
  // more index should not break the test.
  EXPECT_THAT(names,
              ::testing::IsSupersetOf({"table deliveries", "table subscriptions",
                                       "table delivery_payloads", "index idx_deliveries_sub",
                                       "index idx_deliveries_event",
                                       "index idx_subscriptions_seq"}));
  // The two side files are looked at while store_ is open, since SQLite normally removes them when
  // the last connection closes. The mask keeps the permission bits, and 0600 lets the owner alone
  // read and write.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat s {};
    ASSERT_EQ(::stat((path() + suffix).c_str(), &s), 0) << suffix;
    EXPECT_EQ(s.st_mode & 0777, 0600u) << suffix;
  }
  // Opening again keeps the rows and the schema.
  ASSERT_TRUE(store_->Close());
  auto again = NewSQLiteStore(path());
  ASSERT_TRUE(again) << errText(again);
  auto got = (*again)->GetSubscription(ctx_, "a");
  ASSERT_TRUE(got && got->has_value());
}

TEST_F(StoreTest, OpenFailures) {
  // SQLite creates a missing file but not a missing directory, so this open has to fail.
  auto missing_dir = NewSQLiteStore(dir_ / "nope/webhooks.db");
  ASSERT_FALSE(missing_dir);
  EXPECT_THAT(missing_dir.error().message(), HasSubstr("outbound: open sqlite: "));
}

TEST_F(StoreTest, SubscriptionsRoundTripInCreationOrder) {
  Subscription full = sub("full");
  full.Secret = "s3cret";
  full.Events = {"state.*", "agent.joined"};
  full.Headers = {{"X-Team", "ops"}, {"Authorization", "Bearer t"}};
  full.Enabled = false;
  ASSERT_TRUE(store_->CreateSubscription(ctx_, full));
  ASSERT_TRUE(store_->CreateSubscription(ctx_, sub("bare")));

  auto got = store_->GetSubscription(ctx_, "full");
  ASSERT_TRUE(got && got->has_value()) << errText(got);
  EXPECT_EQ(**got, full);
  auto bare = store_->GetSubscription(ctx_, "bare");
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_TRUE((*bare)->Events.empty());
  EXPECT_TRUE((*bare)->Headers.empty());
  EXPECT_EQ((*bare)->CreatedAt, sub("bare").CreatedAt);

  // An unknown id is not an error: the result succeeds and holds an empty optional. Callers have
  // to test both levels.
  auto none = store_->GetSubscription(ctx_, "ghost");
  ASSERT_TRUE(none) << errText(none);
  EXPECT_FALSE(none->has_value());

  // seq 1, 2, then 3 after deleting the first.
  ASSERT_TRUE(store_->DeleteSubscription(ctx_, "full"));
  ASSERT_TRUE(store_->CreateSubscription(ctx_, sub("third")));
  // The next seq must not be the number of rows plus one: after the delete one row is left, and
  // that would give 2 again, which bare already has.
  EXPECT_EQ(seqs("subscriptions"), (std::map<std::string, int64_t>{{"bare", 2}, {"third", 3}}));
  auto list = store_->ListSubscriptions(ctx_);
  ASSERT_TRUE(list) << errText(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "bare");
  EXPECT_EQ((*list)[1].ID, "third");
}

TEST_F(StoreTest, SubscriptionWriteErrors) {
  ASSERT_TRUE(store_->CreateSubscription(ctx_, sub("a")));
  Subscription other = sub("a");
  other.Name = "changed";
  // Creating is not an upsert: a second subscription with the same id is refused, and the name
  // read back shows that the first one was not overwritten.
  auto dup = store_->CreateSubscription(ctx_, other);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("outbound: create \"a\": "));
  EXPECT_EQ((*store_->GetSubscription(ctx_, "a"))->Name, "hook a");

  auto empty = store_->CreateSubscription(ctx_, Subscription{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "outbound: create: nil subscription or empty id");
  auto empty_upd = store_->UpdateSubscription(ctx_, Subscription{});
  ASSERT_FALSE(empty_upd);
  EXPECT_EQ(empty_upd.error().message(), "outbound: update: nil subscription or empty id");

  // For these two calls, unlike GetSubscription, a missing row is an error; it is tested with Is
  // and not by its text.
  auto upd = store_->UpdateSubscription(ctx_, sub("ghost"));
  auto del = store_->DeleteSubscription(ctx_, "ghost");
  EXPECT_TRUE(Is(upd, kErrSubscriptionNotFound)) << errText(upd);
  EXPECT_TRUE(Is(del, kErrSubscriptionNotFound)) << errText(del);
}

TEST_F(StoreTest, UpdateKeepsOrderAndCreationTime) {
  ASSERT_TRUE(store_->CreateSubscription(ctx_, sub("a")));
  ASSERT_TRUE(store_->CreateSubscription(ctx_, sub("b")));
  Subscription a = sub("a");
  a.Name = "renamed";
  a.Events = {"x.y"};
  a.CreatedAt = Time::Date(2030, 1, 1);  // not written by an update
  a.UpdatedAt = Time::Date(2026, 12, 16, 8, 30);
  ASSERT_TRUE(store_->UpdateSubscription(ctx_, a));
  auto got = store_->GetSubscription(ctx_, "a");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Name, "renamed");
  EXPECT_THAT((*got)->Events, ElementsAre("x.y"));
  EXPECT_EQ((*got)->CreatedAt, sub("a").CreatedAt);
  EXPECT_EQ((*got)->UpdatedAt, a.UpdatedAt);
  // The update leaves seq alone, so a stays ahead of b; replacing the row with a newly numbered
  // one would move it to the end.
  EXPECT_EQ(seqs("subscriptions")["a"], 1);
}

TEST_F(StoreTest, SaveDeliveryUpsertsKeepingFirstSeq) {
  // Takes seq 1 first, so d1 starts at 2 and a save that renumbered the row would not go unseen.
  ASSERT_TRUE(store_->SaveDelivery(ctx_, delivery("other", "s0")));
  DeliveryRecord d = delivery("d1", "s1");
  ASSERT_TRUE(store_->SaveDelivery(ctx_, d));
  d.Status = kDeliveryRetrying;
  d.Attempt = 1;
  d.StatusCode = 500;
  d.Error = "dispatcher: http 500: boom";
  ASSERT_TRUE(store_->SaveDelivery(ctx_, d));
  d.Status = kDeliverySuccess;
  d.Attempt = 2;
  d.StatusCode = 204;
  // An empty error has to overwrite the stored one: after a success the text of the failed attempt
  // must be gone.
  d.Error.clear();
  d.DeliveredAt = Time::Date(2026, 12, 15, 11, 0, 3);
  ASSERT_TRUE(store_->SaveDelivery(ctx_, d));

  EXPECT_EQ(seqs("deliveries"), (std::map<std::string, int64_t>{{"other", 1}, {"d1", 2}}));
  auto got = store_->GetDelivery(ctx_, "d1");
  ASSERT_TRUE(got && got->has_value()) << errText(got);
  EXPECT_EQ(**got, d);
  auto none = store_->GetDelivery(ctx_, "ghost");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto bad = store_->SaveDelivery(ctx_, DeliveryRecord{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "outbound: save delivery: nil record or empty id");
}

TEST_F(StoreTest, CreateDeliveryKeepsTheBodyUntilTheDeliveryEnds) {
  DeliveryRecord d = delivery("d1", "s1");
  // The value is true when a row was written and false when the subscription already has a
  // delivery for that event; both are successes.
  auto created = store_->CreateDelivery(ctx_, d, R"({"id":"ev-d1"})");
  ASSERT_TRUE(created) << errText(created);
  EXPECT_TRUE(*created);
  // The same event for the same subscription again: nothing is written.
  DeliveryRecord again = delivery("d2", "s1");
  again.EventID = d.EventID;
  created = store_->CreateDelivery(ctx_, again, "other");
  ASSERT_TRUE(created) << errText(created);
  EXPECT_FALSE(*created);
  // Another subscription's row for that event is its own.
  DeliveryRecord other = delivery("d3", "s2");
  other.EventID = d.EventID;
  created = store_->CreateDelivery(ctx_, other, "x");
  ASSERT_TRUE(created && *created) << errText(created);
  // The refused d2 left no row and used up no number: d3 gets seq 2.
  EXPECT_EQ(seqs("deliveries"), (std::map<std::string, int64_t>{{"d1", 1}, {"d3", 2}}));

  auto unfinished = store_->ListUnfinishedDeliveries(ctx_);
  ASSERT_TRUE(unfinished) << errText(unfinished);
  ASSERT_EQ(unfinished->size(), 2u);
  EXPECT_EQ((*unfinished)[0], d);

  // The body stays through "retrying" and goes with a final status.
  const struct {
    DeliveryStatus status;
    bool body_kept;
  } steps[] = {{kDeliveryRetrying, true}, {kDeliveryPending, true}, {kDeliveryFailed, false}};
  // The steps build on one another: failed has to come last, since it removes the body and nothing
  // here writes it again. Going back from retrying to pending keeps the body, because both are
  // unfinished.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status.value);
    d.Status = step.status;
    ASSERT_TRUE(store_->SaveDelivery(ctx_, d));
    auto body = store_->GetDeliveryPayload(ctx_, "d1");
    ASSERT_TRUE(body) << errText(body);
    EXPECT_EQ(body->has_value(), step.body_kept);
    if (step.body_kept) {
      EXPECT_EQ(**body, R"({"id":"ev-d1"})");
    }
  }
  other.Status = kDeliverySuccess;
  ASSERT_TRUE(store_->SaveDelivery(ctx_, other));
  unfinished = store_->ListUnfinishedDeliveries(ctx_);
  ASSERT_TRUE(unfinished);
  EXPECT_TRUE(unfinished->empty());
  // A final row written at creation (an oversize event) stores no body, and
  // is also written once per event.
  DeliveryRecord big = delivery("big", "");
  big.Status = kDeliveryFailed;
  ASSERT_TRUE(store_->CreateDelivery(ctx_, big, "huge"));
  auto body = store_->GetDeliveryPayload(ctx_, "big");
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->has_value());
  // Only the row id differs; the event id ev-big and the empty subscription id are the same, and
  // that pair decides whether a row is written.
  big.ID = "big-again";
  created = store_->CreateDelivery(ctx_, big, "huge");
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);

  EXPECT_EQ(errText(store_->CreateDelivery(ctx_, DeliveryRecord{}, "")),
            "outbound: create delivery: nil record or empty id");
  // Closing the store makes the queries fail: the errors must come back as results that name the
  // operation, not as empty lists.
  ASSERT_TRUE(store_->Close());
  EXPECT_THAT(errText(store_->ListUnfinishedDeliveries(ctx_)),
              HasSubstr("outbound: list unfinished deliveries: "));
  EXPECT_THAT(errText(store_->GetDeliveryPayload(ctx_, "d1")),
              HasSubstr("outbound: get delivery payload \"d1\": "));
}

TEST_F(StoreTest, ListDeliveriesOldestFirst) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(store_->SaveDelivery(ctx_, delivery("s1-" + std::to_string(i), "s1")));
    // Another subscription's row goes between s1-3 and s1-4, so the list over all shows insertion
    // order and not grouping by subscription.
    if (i == 3) {
      ASSERT_TRUE(store_->SaveDelivery(ctx_, delivery("s2-1", "s2")));
    }
  }
  DeliveryRecord oversize = delivery("big", "");
  oversize.Status = kDeliveryFailed;
  oversize.Error = "payload too large";
  ASSERT_TRUE(store_->SaveDelivery(ctx_, oversize));

  auto ids = [](const std::vector<DeliveryRecord>& v) {
    std::vector<std::string> out;
    for (const auto& d : v) out.push_back(d.ID);
    return out;
  };
  // The limit counts from the oldest end: 2 gives s1-1 and s1-2, not the latest two. A limit of 0
  // means no limit.
  auto two = store_->ListDeliveries(ctx_, "s1", 2);
  ASSERT_TRUE(two) << errText(two);
  EXPECT_THAT(ids(*two), ElementsAre("s1-1", "s1-2"));
  auto all_s1 = store_->ListDeliveries(ctx_, "s1", 0);
  ASSERT_TRUE(all_s1);
  EXPECT_EQ(all_s1->size(), 5u);
  // An empty subscription id is no filter: it lists the rows of all subscriptions, not just big,
  // whose own subscription id is empty.
  auto every = store_->ListDeliveries(ctx_, "", 0);
  ASSERT_TRUE(every);
  EXPECT_THAT(ids(*every), ElementsAre("s1-1", "s1-2", "s1-3", "s2-1", "s1-4", "s1-5", "big"));
}

// The unfinished rows are dated 2025, older than each ended one, so a delete that went by age
// alone would take them first. The cutoff of 2026-06-01 falls between the old and the new ended
// rows.
TEST_F(StoreTest, DeleteOldDeliveriesTakesOnlyEndedOnesOldestFirst) {
  const struct {
    const char* id;
    DeliveryStatus status;
    Time at;
    bool deleted;
  } rows[] = {
      {"old-success", kDeliverySuccess, Time::Date(2026, 1, 1), true},
      {"old-failed", kDeliveryFailed, Time::Date(2026, 1, 2), true},
      {"old-pending", kDeliveryPending, Time::Date(2025, 1, 1), false},
      {"old-retrying", kDeliveryRetrying, Time::Date(2025, 1, 1), false},
      {"new-success", kDeliverySuccess, Time::Date(2026, 7, 1), false},
      {"new-failed", kDeliveryFailed, Time::Date(2026, 7, 1), false},
  };
  for (const auto& r : rows) {
    DeliveryRecord d = delivery(r.id, "s1");
    d.Status = r.status;
    d.DeliveredAt = r.at;
    ASSERT_TRUE(store_->SaveDelivery(ctx_, d));
  }
  // A batch of one takes the oldest ended row.
  auto n = store_->DeleteOldDeliveries(ctx_, Time::Date(2026, 6, 1), 1);
  ASSERT_TRUE(n) << errText(n);
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(store_->GetDelivery(ctx_, "old-success")->has_value());
  EXPECT_TRUE(store_->GetDelivery(ctx_, "old-failed")->has_value());
  // With 0 as the batch size the remaining old row still goes, so 0 does not mean that nothing is
  // deleted.
  n = store_->DeleteOldDeliveries(ctx_, Time::Date(2026, 6, 1), 0);
  ASSERT_TRUE(n) << errText(n);
  EXPECT_EQ(*n, 1);
  for (const auto& r : rows) {
    EXPECT_EQ(!store_->GetDelivery(ctx_, r.id)->has_value(), r.deleted) << r.id;
  }
}

// The statements of a delivery over a deliveries table of 300,000 rows laid
// out by an earlier version (without the indexes added since): each is
// served by an index once the store has opened the file, none scans the
// table, and the next row still gets the next seq.
TEST_F(StoreTest, DeliveryPathStatementsUseIndexesOverALargeTable) {
  ASSERT_TRUE(store_->Close());
  sqlite3* db = nullptr;
  const std::string old_path = dir_ / "old.db";
  ASSERT_EQ(sqlite3_open(old_path.c_str(), &db), SQLITE_OK);
  // Each generated row has seq equal to i and belongs to one of s0 to s9; row 100, for example, is
  // d100 of s0, failed, with the event ev-100. All rows have ended, 3,000 as failed and the others
  // as success, so the index over pending and retrying rows starts out empty.
  ASSERT_EQ(sqlite3_exec(db, R"sql(
    CREATE TABLE deliveries (
      id TEXT PRIMARY KEY, seq INTEGER NOT NULL, subscription_id TEXT NOT NULL,
      event_type TEXT NOT NULL, event_id TEXT NOT NULL, status TEXT NOT NULL,
      status_code INTEGER NOT NULL DEFAULT 0, attempt INTEGER NOT NULL DEFAULT 0,
      error TEXT NOT NULL DEFAULT '', delivered_at TEXT NOT NULL);
    CREATE INDEX idx_deliveries_sub ON deliveries (subscription_id, seq);
    CREATE INDEX idx_deliveries_event ON deliveries (subscription_id, event_id);
    CREATE INDEX idx_deliveries_unfinished ON deliveries (seq)
      WHERE status IN ('pending', 'retrying');
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000)
    INSERT INTO deliveries (id, seq, subscription_id, event_type, event_id, status, attempt,
                            delivered_at)
    SELECT 'd' || i, i, 's' || (i % 10), 'agent.connect', 'ev-' || i,
           CASE WHEN i % 100 = 0 THEN 'failed' ELSE 'success' END, 1,
           '2026-12-' || printf('%02d', 1 + i % 28) || 'T10:00:00Z' FROM n;
  )sql",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  // Opening has to add what the old layout lacks: the file has neither a subscriptions nor a
  // delivery_payloads table, nor the newer indexes.
  auto opened = NewSQLiteStore(old_path);
  ASSERT_TRUE(opened) << errText(opened);
  DeliveryRecord next = delivery("next", "s1");
  auto created = (*opened)->CreateDelivery(ctx_, next, "{}");
  ASSERT_TRUE(created && *created) << errText(created);
  ASSERT_TRUE((*opened)->Close());

  ASSERT_EQ(sqlite3_open_v2(old_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT seq FROM deliveries WHERE id = 'next'", -1, &st, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The largest seq in the file was 300,000, so the new row gets the one after it.
  EXPECT_EQ(sqlite3_column_int64(st, 0), 300001);
  sqlite3_finalize(st);
  for (const std::string& sql : DeliveryPathStatements()) {
    SCOPED_TRACE(sql);
    // EXPLAIN QUERY PLAN describes the statement without running it, so its parameters need no
    // values.
    ASSERT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::string> plan;
    while (sqlite3_step(st) == SQLITE_ROW) {
      plan.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    }
    sqlite3_finalize(st);
    for (const auto& step : plan) {
      // A table is only ever searched through an index, never scanned, and
      // no result is sorted apart.
      EXPECT_THAT(step, ::testing::Not(::testing::StartsWith("SCAN "))) << step;
      EXPECT_THAT(step, ::testing::Not(HasSubstr("TEMP B-TREE"))) << step;
    }
  }
  sqlite3_close(db);
}

TEST_F(StoreTest, BadStoredColumnsAreReported) {
  ASSERT_TRUE(store_->CreateSubscription(ctx_, sub("a")));
  ASSERT_TRUE(store_->SaveDelivery(ctx_, delivery("d", "a")));
  ASSERT_TRUE(store_->Close());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  // A single { is not complete JSON and yesterday is not a time, so reading either column has to
  // fail.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE subscriptions SET events_json = '{' ;"
                         "UPDATE deliveries SET delivered_at = 'yesterday'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Opening still succeeds; the damage shows only when a row is read.
  auto s = NewSQLiteStore(path());
  ASSERT_TRUE(s);
  auto got = (*s)->GetSubscription(ctx_, "a");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("outbound: unmarshal events: "));
  // One bad row fails the whole list rather than being left out of it.
  auto list = (*s)->ListSubscriptions(ctx_);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), HasSubstr("outbound: unmarshal events: "));
  auto d = (*s)->GetDelivery(ctx_, "d");
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().message(), HasSubstr("outbound: parse delivered_at: "));
}

// A DeliveryStatus can hold any string, so Valid has to tell the four known values from the rest,
// the empty string included.
TEST(DeliveryStatusTest, Valid) {
  for (const auto& s : {kDeliveryPending, kDeliverySuccess, kDeliveryFailed, kDeliveryRetrying}) {
    EXPECT_TRUE(s.Valid()) << s.value;
  }
  EXPECT_FALSE(DeliveryStatus{"done"}.Valid());
  EXPECT_FALSE(DeliveryStatus{""}.Valid());
}

}  // namespace
}  // namespace qmhub::webhook
