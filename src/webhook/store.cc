/*
 * Keeps webhook subscriptions, their deliveries and the bodies of unfinished deliveries in SQLite,
 * turning structs into bound arguments on the way in and rows back into structs on the way out. A
 * delivery is created with its body, saved again as its status changes, loses the body once it has
 * ended, and is later removed by the retention. Each operation takes mu_ shared and then checks
 * db_, which Close empties under the exclusive lock, so late calls get an error instead of a dead
 * handle. Writes that must agree with each other go through one InTx transaction.
 */
#include "webhook/store.h"

#include "kit/files.h"
#include "kit/json.h"
#include "kit/json_value.h"
#include "kit/text.h"

namespace qmhub::webhook {

namespace {

// Runs on each open, hence IF NOT EXISTS throughout. seq carries the creation order, since ids
// need not sort by age. Bodies have a table of their own, so listing deliveries never reads them.
// No foreign keys tie the tables together: the statements below keep rows and bodies in step. The
// column defaults do not come into play for rows written here, because the inserts name every
// column.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS subscriptions (
  id           TEXT PRIMARY KEY,
  seq          INTEGER NOT NULL,
  name         TEXT NOT NULL,
  url          TEXT NOT NULL,
  secret       TEXT NOT NULL DEFAULT '',
  events_json  TEXT NOT NULL DEFAULT '[]',
  enabled      INTEGER NOT NULL DEFAULT 1,
  headers_json TEXT NOT NULL DEFAULT '{}',
  max_retries  INTEGER NOT NULL DEFAULT 3,
  timeout_sec  INTEGER NOT NULL DEFAULT 10,
  created_at   TEXT NOT NULL,
  updated_at   TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_subscriptions_seq ON subscriptions (seq);
CREATE TABLE IF NOT EXISTS deliveries (
  id              TEXT PRIMARY KEY,
  seq             INTEGER NOT NULL,
  subscription_id TEXT NOT NULL,
  event_type      TEXT NOT NULL,
  event_id        TEXT NOT NULL,
  status          TEXT NOT NULL,
  status_code     INTEGER NOT NULL DEFAULT 0,
  attempt         INTEGER NOT NULL DEFAULT 0,
  error           TEXT NOT NULL DEFAULT '',
  delivered_at    TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_deliveries_sub ON deliveries (subscription_id, seq);
CREATE INDEX IF NOT EXISTS idx_deliveries_event ON deliveries (subscription_id, event_id);
CREATE INDEX IF NOT EXISTS idx_deliveries_unfinished ON deliveries (seq)
  WHERE status IN ('pending', 'retrying');
CREATE INDEX IF NOT EXISTS idx_deliveries_seq ON deliveries (seq);
CREATE INDEX IF NOT EXISTS idx_deliveries_ended ON deliveries (delivered_at)
  WHERE status IN ('success', 'failed');
CREATE TABLE IF NOT EXISTS delivery_payloads (
  delivery_id TEXT PRIMARY KEY,
  body        BLOB NOT NULL
);
)sql";

// A new row takes the next seq: 1 in an empty table, where MAX gives NULL and COALESCE turns it
// into 0, or 8 when the highest is 7. On a known id the update list leaves seq out, so a delivery
// saved after each attempt keeps its first place in the log.
constexpr std::string_view kUpsertDelivery =
    "INSERT INTO deliveries (id, seq, subscription_id, event_type, event_id, status, "
    "status_code, attempt, error, delivered_at) VALUES (?, (SELECT COALESCE(MAX(seq), 0) + 1 "
    "FROM deliveries), ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
    "subscription_id = excluded.subscription_id, event_type = excluded.event_type, "
    "event_id = excluded.event_id, status = excluded.status, "
    "status_code = excluded.status_code, attempt = excluded.attempt, error = excluded.error, "
    "delivered_at = excluded.delivered_at";

// Asks whether this subscription already has a row for the event, whatever its status.
// idx_deliveries_event serves it but is not unique, so this query alone keeps duplicates out.
constexpr std::string_view kSeenDelivery =
    "SELECT 1 FROM deliveries WHERE subscription_id = ? AND event_id = ? LIMIT 1";
// A plain insert, not an upsert: a second body for the same delivery id breaks the primary key and
// fails the whole transaction around it.
constexpr std::string_view kInsertPayload =
    "INSERT INTO delivery_payloads (delivery_id, body) VALUES (?, ?)";
// Deleting nothing is no error here, so a delivery that never had a body, or is saved as ended
// twice, passes through unharmed.
constexpr std::string_view kDropPayload = "DELETE FROM delivery_payloads WHERE delivery_id = ?";
constexpr std::string_view kGetPayload = "SELECT body FROM delivery_payloads WHERE delivery_id = ?";
// The oldest ended rows before a time, at most a number of them (-1: all);
// served by the index of the ended rows by time.
constexpr std::string_view kDeleteEnded =
    "DELETE FROM deliveries WHERE id IN (SELECT id FROM deliveries WHERE status IN "
    "('success', 'failed') AND delivered_at < ? ORDER BY delivered_at LIMIT ?)";

// The order is a contract with decodeSubscription, which reads these ten columns by position. Add
// or move a column in both places together.
constexpr std::string_view kSubscriptionColumns =
    "name, url, secret, events_json, enabled, headers_json, max_retries, timeout_sec, "
    "created_at, updated_at";
// Read by position in decodeDelivery, so the order must stay the same in both. The id is left out
// because lists select it in front and single reads already know it.
constexpr std::string_view kDeliveryColumns =
    "subscription_id, event_type, event_id, status, status_code, attempt, error, delivered_at";

// Stored times and the retention's cut-off both go through this function, because SQLite compares
// them as text and both sides need the same format.
std::string timeText(const Time& t) { return FormatRFC3339Nano(t); }

// Builds one of four statements. The placeholders come in a fixed order, subscription first and
// limit second, and ListDeliveries must bind its arguments the same way. As the sort is ascending,
// a limit keeps the oldest rows: of five deliveries, a limit of 2 gives the first two created.
std::string listDeliveriesSQL(bool of_subscription, bool limited) {
  std::string sql = fmt::format("SELECT id, {} FROM deliveries", kDeliveryColumns);
  if (of_subscription) sql += " WHERE subscription_id = ?";
  sql += " ORDER BY seq ASC";
  if (limited) sql += " LIMIT ?";
  return sql;
}

// Nine values in the order of the placeholders of kUpsertDelivery; seq has none, as the statement
// works it out itself. The status goes in as its bare text, without a check against the known
// ones.
dbutil::Args deliveryArgs(const DeliveryRecord& rec) {
  return {rec.ID,          rec.SubscriptionID, rec.EventType,
          rec.EventID,     rec.Status.value,   rec.StatusCode,
          rec.Attempt,     rec.Error,          timeText(rec.DeliveredAt)};
}

// The two subscription fields that are stored as JSON text, ready to be bound.
struct encoded {
  std::string events;
  std::string headers;
};

// Called before the lock is taken and before any SQL runs, so a value that cannot be written as
// JSON leaves the database untouched. One writer serves both fields in turn, which relies on
// Finish leaving it ready for the next value.
Result<encoded> encode(const Subscription& sub) {
  encoded out;
  JsonWriter w;
  w.StringArray(sub.Events);
  auto events = w.Finish();
  if (!events) return Unexpected(Errorf("outbound: marshal events: {}", events.error()));
  out.events = std::move(*events);
  w.StringMap(sub.Headers);
  auto headers = w.Finish();
  if (!headers) return Unexpected(Errorf("outbound: marshal headers: {}", headers.error()));
  out.headers = std::move(*headers);
  return out;
}

// Strict about the shape: one element that is not a string, as in ["a", 1], fails the whole list
// rather than being dropped. A JSON null counts as an empty list.
Result<std::vector<std::string>> decodeEvents(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Unexpected(Errorf("outbound: unmarshal events: {}", j.error()));
  if (j->is_null()) return std::vector<std::string>{};
  if (!j->is_array()) {
    return Unexpected(Error("outbound: unmarshal events: not a list of strings"));
  }
  std::vector<std::string> out;
  for (const auto& item : *j) {
    if (!item.is_string()) {
      return Unexpected(Error("outbound: unmarshal events: not a list of strings"));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Follows the rules of decodeEvents: null gives no headers, and a value that is not a string, as
// in {"a": 1}, fails the whole object.
Result<std::map<std::string, std::string>> decodeHeaders(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Unexpected(Errorf("outbound: unmarshal headers: {}", j.error()));
  if (j->is_null()) return std::map<std::string, std::string>{};
  if (!j->is_object()) {
    return Unexpected(Error("outbound: unmarshal headers: not an object of strings"));
  }
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : j->items()) {
    if (!value.is_string()) {
      return Unexpected(Error("outbound: unmarshal headers: not an object of strings"));
    }
    out[key] = value.get<std::string>();
  }
  return out;
}

// Column i of the row into out.
template <class T>
Status scan(const dbutil::Row& row, size_t i, T* out) {
  return dbutil::ScanValue(row.values()[i], i, row.column_name(i), out);
}

// A stored time column's text into out.
Status parseTime(const std::string& text, std::string_view column, Time* out) {
  // The output is written only after the text has parsed, so on an error it keeps its old value.
  auto t = ParseRFC3339Nano(text);
  if (!t) return Unexpected(Errorf("outbound: parse {}: {}", column, t.error()));
  *out = *t;
  return Ok();
}

// Decodes the columns of kSubscriptionColumns, from `first` on, into sub.
Status decodeSubscription(const dbutil::Row& row, size_t first, Subscription* sub) {
  std::string events, headers, created, updated;
  int64_t enabled = 0;
  size_t i = first;
  // The braced list is built in full before the loop starts, so all ten columns are scanned, left
  // to right, and the first failure is then returned. By that point sub may be partly filled;
  // callers drop it on an error.
  for (auto st :
       {scan(row, i, &sub->Name), scan(row, i + 1, &sub->URL), scan(row, i + 2, &sub->Secret),
        scan(row, i + 3, &events), scan(row, i + 4, &enabled), scan(row, i + 5, &headers),
        scan(row, i + 6, &sub->MaxRetries), scan(row, i + 7, &sub->TimeoutSec),
        scan(row, i + 8, &created), scan(row, i + 9, &updated)}) {
    if (!st) return st;
  }
  auto ev = decodeEvents(events);
  if (!ev) return Unexpected(ev.error());
  sub->Events = std::move(*ev);
  auto hd = decodeHeaders(headers);
  if (!hd) return Unexpected(hd.error());
  sub->Headers = std::move(*hd);
  // SQLite has no boolean type, so the flag is stored as 0 or 1; any other non-zero number also
  // reads as enabled.
  sub->Enabled = enabled != 0;
  if (auto st = parseTime(created, "created_at", &sub->CreatedAt); !st) return st;
  return parseTime(updated, "updated_at", &sub->UpdatedAt);
}

// Decodes the columns of kDeliveryColumns, from `first` on, into rec.
Status decodeDelivery(const dbutil::Row& row, size_t first, DeliveryRecord* rec) {
  std::string delivered;
  size_t i = first;
  // As in decodeSubscription, every column is scanned before the first status is looked at. The
  // status text is taken as stored, even if DeliveryStatus::Valid would refuse it.
  for (auto st : {scan(row, i, &rec->SubscriptionID), scan(row, i + 1, &rec->EventType),
                  scan(row, i + 2, &rec->EventID), scan(row, i + 3, &rec->Status.value),
                  scan(row, i + 4, &rec->StatusCode), scan(row, i + 5, &rec->Attempt),
                  scan(row, i + 6, &rec->Error), scan(row, i + 7, &delivered)}) {
    if (!st) return st;
  }
  return parseTime(delivered, "delivered_at", &rec->DeliveredAt);
}

// Rows of "id, <columns>": the id from the first column, the rest through
// decode.
template <class T>
Result<std::vector<T>> decodeRows(const dbutil::Rows& rows,
                                  Status (*decode)(const dbutil::Row&, size_t, T*)) {
  // One row that cannot be decoded fails the whole list; no shortened list is handed out. The
  // decoder starts at column 1 because column 0 holds the id.
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    T item;
    if (auto st = scan(row, 0, &item.ID); !st) return Unexpected(st.error());
    if (auto st = decode(row, 1, &item); !st) return Unexpected(st.error());
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// The fallback for stores without a batch write: each row succeeds or fails by itself, and a
// failure does not stop the rows after it. It calls CreateDelivery, so a store that builds
// CreateDelivery on CreateDeliveries, as SQLiteStore does, must override this one or the two would
// call each other forever.
std::vector<Result<bool>> SubscriptionStore::CreateDeliveries(const Context& ctx,
                                                              const std::vector<NewDelivery>& rows) {
  std::vector<Result<bool>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(CreateDelivery(ctx, row.rec, row.body));
  return out;
}

Status SubscriptionStore::SaveDeliveries(const Context& ctx,
                                         const std::vector<DeliveryRecord>& recs) {
  Status first;
  for (const auto& rec : recs) {
    // The test on first keeps the earliest error; later ones are dropped, yet their rows are still
    // tried.
    if (auto st = SaveDelivery(ctx, rec); !st && first) first = st;
  }
  return first;
}

// Decides whether a stored body is kept or dropped. The SQL above and below spells the same status
// words out as literals, so a new status has to be added there too. An unknown text counts as not
// ended: its body stays, and neither the retention nor the list of unfinished deliveries picks the
// row up.
bool DeliveryStatus::Final() const {
  return *this == kDeliverySuccess || *this == kDeliveryFailed;
}

bool DeliveryStatus::Valid() const {
  return *this == kDeliveryPending || *this == kDeliverySuccess || *this == kDeliveryFailed ||
         *this == kDeliveryRetrying;
}

Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(std::string_view path,
                                                    const std::vector<dbutil::Option>& options) {
  // The file holds the signing secrets: the opener keeps it the owner's.
  auto db = dbutil::OpenSQLite(path, options);
  if (!db) return Unexpected(Errorf("outbound: open sqlite: {}", db.error()));
  // Also lays the indexes of newer versions over an existing file.
  if (auto st = (*db)->Exec(Context::Background(), kSchema); !st) {
    (void)(*db)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("outbound: apply schema: {}", st.error()));
  }
  // Concurrent writers (deliveries ending, events accepted) share commits:
  // one WAL sync for all of them, each still durable when its call returns.
  (*db)->EnableGroupedCommits();
  // From here the store owns the handle and closes it at the latest in its destructor.
  return std::make_unique<SQLiteStore>(std::move(*db));
}

SQLiteStore::SQLiteStore(std::unique_ptr<dbutil::SQLiteDB> db) : db_(std::move(db)) {}

// The lock must come in unlocked, built with std::defer_lock, since trying a lock that is already
// held throws. A mutex cannot be woken by a context, so the wait is cut into slices of 10 ms with
// a look at ctx after each failed one. A context that has already ended still gets the lock when
// it is free, and a cancelled wait may last one slice longer.
bool SQLiteStore::lockUntil(const Context& ctx, std::shared_lock<std::shared_timed_mutex>& lock) {
  while (!lock.try_lock_for(std::chrono::milliseconds(10))) {
    if (ctx.Done()) return false;
  }
  return true;
}

SQLiteStore::~SQLiteStore() { (void)Close(); }  // a destructor has nobody to tell

Status SQLiteStore::Close() {
  // The exclusive lock waits for running operations to finish and holds off new ones. Those find
  // db_ empty afterwards and answer kErrClosed.
  std::unique_lock lock(mu_);
  if (!db_) return Ok();
  auto st = db_->Close();
  // Dropped even when closing failed, so the error is reported once and a further call, such as
  // the destructor's, returns Ok.
  db_.reset();
  return st;
}

Status SQLiteStore::CreateSubscription(const Context& ctx, const Subscription& sub) {
  if (sub.ID.empty()) {
    return Unexpected(Error("outbound: create: nil subscription or empty id"));
  }
  auto enc = encode(sub);
  if (!enc) return Unexpected(enc.error());
  std::shared_lock lock(mu_);
  if (!db_) return Unexpected(Errorf("outbound: create {}: {}", Quote(sub.ID), dbutil::kErrClosed));
  // A plain insert, so an id that is already stored fails on the primary key instead of
  // overwriting the subscription. The new seq is computed inside the statement, which leaves no
  // gap between reading the maximum and using it.
  auto r = db_->Exec(
      ctx,
      "INSERT INTO subscriptions (id, seq, name, url, secret, events_json, enabled, "
      "headers_json, max_retries, timeout_sec, created_at, updated_at) VALUES (?, "
      "(SELECT COALESCE(MAX(seq), 0) + 1 FROM subscriptions), ?, ?, ?, ?, ?, ?, ?, "
      "?, ?, ?)",
      {sub.ID, sub.Name, sub.URL, sub.Secret, enc->events, sub.Enabled ? 1 : 0, enc->headers,
       sub.MaxRetries, sub.TimeoutSec, timeText(sub.CreatedAt), timeText(sub.UpdatedAt)});
  if (!r) return Unexpected(Errorf("outbound: create {}: {}", Quote(sub.ID), r.error()));
  return Ok();
}

Result<std::optional<Subscription>> SQLiteStore::GetSubscription(const Context& ctx,
                                                                 std::string_view id) {
  std::shared_lock lock(mu_);
  if (!db_) return Unexpected(Error(dbutil::kErrClosed));
  auto rows = db_->Query(
      ctx, fmt::format("SELECT {} FROM subscriptions WHERE id = ?", kSubscriptionColumns),
      {std::string(id)});
  if (!rows) return Unexpected(rows.error());
  // An unknown id is an empty optional, not an error, so callers must check both layers of the
  // result.
  if (rows->empty()) return std::optional<Subscription>{};
  Subscription sub;
  sub.ID = std::string(id);
  if (auto st = decodeSubscription((*rows)[0], 0, &sub); !st) return Unexpected(st.error());
  return std::optional<Subscription>(std::move(sub));
}

Result<std::vector<Subscription>> SQLiteStore::ListSubscriptions(const Context& ctx) {
  std::shared_lock lock(mu_);
  if (!db_) return Unexpected(Errorf("outbound: list subscriptions: {}", dbutil::kErrClosed));
  auto rows = db_->Query(
      ctx, fmt::format("SELECT id, {} FROM subscriptions ORDER BY seq ASC", kSubscriptionColumns));
  if (!rows) return Unexpected(Errorf("outbound: list subscriptions: {}", rows.error()));
  return decodeRows<Subscription>(*rows, decodeSubscription);
}

Status SQLiteStore::UpdateSubscription(const Context& ctx, const Subscription& sub) {
  if (sub.ID.empty()) {
    return Unexpected(Error("outbound: update: nil subscription or empty id"));
  }
  auto enc = encode(sub);
  if (!enc) return Unexpected(enc.error());
  std::shared_lock lock(mu_);
  if (!db_) return Unexpected(Errorf("outbound: update {}: {}", Quote(sub.ID), dbutil::kErrClosed));
  // created_at and seq are not in the list: a changed subscription keeps its age and its place,
  // whatever sub.CreatedAt holds.
  auto n = db_->Exec(ctx,
                     "UPDATE subscriptions SET name = ?, url = ?, secret = ?, events_json = ?, "
                     "enabled = ?, headers_json = ?, max_retries = ?, timeout_sec = ?, "
                     "updated_at = ? WHERE id = ?",
                     {sub.Name, sub.URL, sub.Secret, enc->events, sub.Enabled ? 1 : 0, enc->headers,
                      sub.MaxRetries, sub.TimeoutSec, timeText(sub.UpdatedAt), sub.ID});
  if (!n) return Unexpected(Errorf("outbound: update {}: {}", Quote(sub.ID), n.error()));
  // SQLite counts the rows matched, not those whose values differ, so writing identical values
  // still gives 1 and 0 means that the id is not stored.
  if (*n == 0) return Unexpected(Error(kErrSubscriptionNotFound));
  return Ok();
}

Status SQLiteStore::DeleteSubscription(const Context& ctx, std::string_view id) {
  std::shared_lock lock(mu_);
  if (!db_) return Unexpected(Errorf("outbound: delete {}: {}", Quote(id), dbutil::kErrClosed));
  // Only the subscription's own row goes. Its deliveries and their bodies stay, and unfinished
  // ones still appear in ListUnfinishedDeliveries.
  auto n = db_->Exec(ctx, "DELETE FROM subscriptions WHERE id = ?", {std::string(id)});
  if (!n) return Unexpected(Errorf("outbound: delete {}: {}", Quote(id), n.error()));
  if (*n == 0) return Unexpected(Error(kErrSubscriptionNotFound));
  return Ok();
}

Status SQLiteStore::SaveDelivery(const Context& ctx, const DeliveryRecord& rec) {
  if (rec.ID.empty()) {
    return Unexpected(Error("outbound: save delivery: nil record or empty id"));
  }
  std::shared_lock lock(mu_);
  if (!db_) {
    return Unexpected(Errorf("outbound: save delivery {}: {}", Quote(rec.ID), dbutil::kErrClosed));
  }
  Status st;
  // While the delivery goes on, the single upsert is enough and the body stays for the next
  // attempt.
  if (!rec.Status.Final()) {
    auto r = db_->Exec(ctx, kUpsertDelivery, deliveryArgs(rec));
    if (!r) st = Unexpected(r.error());
  } else {
    // The final status and the removal of the body must land together. If only the first were
    // stored, the body would be left behind for good, because the retention deletes from
    // deliveries alone.
    st = db_->InTx(ctx, [&](dbutil::Querier& q) -> Status {
      if (auto r = q.Exec(ctx, kUpsertDelivery, deliveryArgs(rec)); !r) {
        return Unexpected(r.error());
      }
      if (auto r = q.Exec(ctx, kDropPayload, {rec.ID}); !r) {
        return Unexpected(r.error());
      }
      return Ok();
    });
  }
  if (!st) return Unexpected(Errorf("outbound: save delivery {}: {}", Quote(rec.ID), st.error()));
  return Ok();
}

Status SQLiteStore::SaveDeliveries(const Context& ctx, const std::vector<DeliveryRecord>& recs) {
  // All ids are checked before anything is written, so one bad record refuses the batch without
  // opening a transaction.
  for (const auto& rec : recs) {
    if (rec.ID.empty()) {
      return Unexpected(Error("outbound: save delivery: nil record or empty id"));
    }
  }
  if (recs.empty()) return Ok();
  std::shared_lock lock(mu_);
  if (!db_) {
    return Unexpected(
        Errorf("outbound: save delivery {}: {}", Quote(recs.front().ID), dbutil::kErrClosed));
  }
  // Follows the loop so that the error can name the record at hand. It starts with the first id to
  // have a name even if the transaction fails before the loop runs.
  std::string failed = recs.front().ID;
  auto st = db_->InTx(ctx, [&](dbutil::Querier& q) -> Status {
    for (const auto& rec : recs) {
      failed = rec.ID;
      if (auto r = q.Exec(ctx, kUpsertDelivery, deliveryArgs(rec)); !r) {
        return Unexpected(r.error());
      }
      if (rec.Status.Final()) {
        if (auto r = q.Exec(ctx, kDropPayload, {rec.ID}); !r) return Unexpected(r.error());
      }
    }
    return Ok();
  });
  if (!st) return Unexpected(Errorf("outbound: save delivery {}: {}", Quote(failed), st.error()));
  return Ok();
}

Result<bool> SQLiteStore::CreateDelivery(const Context& ctx, const DeliveryRecord& rec,
                                         std::string_view body) {
  // A batch of one, so that both entry points share the same duplicate check and transaction. One
  // row in gives one result out, which makes front() valid.
  return CreateDeliveries(ctx, {NewDelivery{rec, body}}).front();
}

std::vector<Result<bool>> SQLiteStore::CreateDeliveries(const Context& ctx,
                                                        const std::vector<NewDelivery>& rows) {
  // Gives every row the same error, since the batch is stored as a whole or not at all.
  auto all = [&](Error err) { return std::vector<Result<bool>>(rows.size(), Unexpected(err)); };
  for (const auto& row : rows) {
    if (row.rec.ID.empty()) return all(Error("outbound: create delivery: nil record or empty id"));
  }
  std::vector<bool> created(rows.size(), false);
  // Must come before the call to front() below, which needs at least one row.
  if (rows.empty()) return {};
  const std::string& first = rows.front().rec.ID;
  std::shared_lock<std::shared_timed_mutex> lock(mu_, std::defer_lock);
  // Accepting an event should not hang past its context, so the lock is awaited through lockUntil
  // rather than taken outright as in the other operations.
  if (!lockUntil(ctx, lock)) {
    return all(Errorf("outbound: create delivery {}: {}", Quote(first), ctx.Err()));
  }
  if (!db_) return all(Errorf("outbound: create delivery {}: {}", Quote(first), dbutil::kErrClosed));
  // One transaction for the rows of many events: one commit, one sync.
  std::string failed = first;
  auto st = db_->InTx(ctx, [&](dbutil::Querier& q) -> Status {
    for (size_t i = 0; i < rows.size(); ++i) {
      const DeliveryRecord& rec = rows[i].rec;
      failed = rec.ID;
      // Cleared again at the start of each row, so the flags stay right even if the transaction
      // body is run more than once.
      created[i] = false;
      // The check sits in the same transaction as the insert and so also sees rows written earlier
      // in this batch. For the pairs (s1, e1), (s1, e1), (s2, e1) on an empty table the results
      // are true, false, true.
      auto seen = q.Query(ctx, kSeenDelivery, {rec.SubscriptionID, rec.EventID});
      if (!seen) return Unexpected(seen.error());
      if (!seen->empty()) continue;
      if (auto r = q.Exec(ctx, kUpsertDelivery, deliveryArgs(rec)); !r) {
        return Unexpected(r.error());
      }
      // A row that is created already ended will not be sent, so it gets no body. That also keeps
      // the rule that only unfinished deliveries have one.
      if (!rec.Status.Final()) {
        auto r = q.Exec(ctx, kInsertPayload, {rec.ID, dbutil::Value::Blob(std::string(rows[i].body))});
        if (!r) return Unexpected(r.error());
      }
      created[i] = true;
    }
    return Ok();
  });
  // The rollback undid the earlier rows as well, so flags already set to true are ignored and the
  // error goes to all of them.
  if (!st) return all(Errorf("outbound: create delivery {}: {}", Quote(failed), st.error()));
  return std::vector<Result<bool>>(created.begin(), created.end());
}

Result<std::optional<std::string>> SQLiteStore::GetDeliveryPayload(const Context& ctx,
                                                                   std::string_view id) {
  std::shared_lock lock(mu_);
  if (!db_) {
    return Unexpected(Errorf("outbound: get delivery payload {}: {}", Quote(id), dbutil::kErrClosed));
  }
  auto rows = db_->Query(ctx, kGetPayload, {std::string(id)});
  if (!rows) {
    return Unexpected(Errorf("outbound: get delivery payload {}: {}", Quote(id), rows.error()));
  }
  // No row means that the delivery has ended, was stored without a body or is unknown; the three
  // cannot be told apart here.
  if (rows->empty()) return std::optional<std::string>{};
  std::string body;
  if (auto st = scan((*rows)[0], 0, &body); !st) {
    return Unexpected(Errorf("outbound: get delivery payload {}: {}", Quote(id), st.error()));
  }
  return std::optional<std::string>(std::move(body));
}

Result<std::vector<DeliveryRecord>> SQLiteStore::ListUnfinishedDeliveries(const Context& ctx) {
  std::shared_lock lock(mu_);
  if (!db_) {
    return Unexpected(Errorf("outbound: list unfinished deliveries: {}", dbutil::kErrClosed));
  }
  // The statuses are literals that match the condition of idx_deliveries_unfinished, which lets
  // SQLite use that partial index and read only unfinished rows, already in seq order.
  auto rows = db_->Query(ctx, fmt::format("SELECT id, {} FROM deliveries WHERE status IN "
                                          "('pending', 'retrying') ORDER BY seq ASC",
                                          kDeliveryColumns));
  if (!rows) return Unexpected(Errorf("outbound: list unfinished deliveries: {}", rows.error()));
  return decodeRows<DeliveryRecord>(*rows, decodeDelivery);
}

Result<std::optional<DeliveryRecord>> SQLiteStore::GetDelivery(const Context& ctx,
                                                               std::string_view id) {
  std::shared_lock lock(mu_);
  if (!db_) return Unexpected(Error(dbutil::kErrClosed));
  auto rows =
      db_->Query(ctx, fmt::format("SELECT {} FROM deliveries WHERE id = ?", kDeliveryColumns),
                 {std::string(id)});
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return std::optional<DeliveryRecord>{};
  DeliveryRecord rec;
  rec.ID = std::string(id);
  if (auto st = decodeDelivery((*rows)[0], 0, &rec); !st) return Unexpected(st.error());
  return std::optional<DeliveryRecord>(std::move(rec));
}

Result<std::vector<DeliveryRecord>> SQLiteStore::ListDeliveries(const Context& ctx,
                                                                std::string_view subscription_id,
                                                                int64_t limit) {
  std::shared_lock lock(mu_);
  if (!db_) return Unexpected(Errorf("outbound: list deliveries: {}", dbutil::kErrClosed));
  const std::string sql = listDeliveriesSQL(!subscription_id.empty(), limit > 0);
  dbutil::Args args;
  // Added under the same conditions and in the same order as the placeholders in
  // listDeliveriesSQL.
  if (!subscription_id.empty()) args.emplace_back(std::string(subscription_id));
  if (limit > 0) args.emplace_back(limit);
  auto rows = db_->Query(ctx, sql, args);
  if (!rows) return Unexpected(Errorf("outbound: list deliveries: {}", rows.error()));
  return decodeRows<DeliveryRecord>(*rows, decodeDelivery);
}

Result<int64_t> SQLiteStore::DeleteOldDeliveries(const Context& ctx, Time before, int64_t limit) {
  std::shared_lock lock(mu_);
  if (!db_) return Unexpected(Errorf("outbound: delete old deliveries: {}", dbutil::kErrClosed));
  // A batch costs the rows it deletes, not the size of the table. Rows
  // still pending or retrying are never touched, however old.
  int64_t deleted = 0;
  auto st = db_->InTx(ctx, [&](dbutil::Querier& q) -> Status {
    // With 250 ended rows before the cut-off and a limit of 100, successive calls return 100, 100,
    // 50 and then 0, so a count below the limit tells the caller that nothing older is left.
    // Bodies need no clean-up here, as they went when the deliveries ended.
    auto n = q.Exec(ctx, kDeleteEnded, {timeText(before), limit > 0 ? limit : int64_t{-1}});
    if (!n) return Unexpected(n.error());
    deleted = *n;
    return Ok();
  });
  if (!st) return Unexpected(Errorf("outbound: delete old deliveries: {}", st.error()));
  return deleted;
}

// Built from the very constants and the function that the store uses, so a changed statement
// reaches the plan tests by itself. The log query is given in its form with both a subscription
// and a limit.
std::vector<std::string> DeliveryPathStatements() {
  return {std::string(kSeenDelivery),   std::string(kUpsertDelivery),
          std::string(kInsertPayload),  std::string(kDropPayload),
          std::string(kGetPayload),     std::string(kDeleteEnded),
          listDeliveriesSQL(true, true)};
}

}  // namespace qmhub::webhook
