// Events: the operations of this family, one implementation over the
// store's dialect serving both databases. Event ids are time-ordered UUIDs
// made by the callers, so ordering by id is ordering by creation: lists page
// by an id cursor and the count rule of retention keeps the greatest ids.

#include <fmt/format.h>

#include <algorithm>

#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

constexpr std::string_view kEventSelect =
    "SELECT id, type, source, time, severity, correlation_id, tags, data, subject, published, "
    "node_id FROM events";
// A batch: its events are stored published, and belong to no member.
constexpr std::string_view kEventInsertHead =
    "INSERT INTO events (id, type, source, time, severity, correlation_id, tags, data, subject) "
    "VALUES ";
constexpr int kEventColumns = 9;
// One event, with the member that stored it and whether it is on the bus.
constexpr std::string_view kEventInsertOne =
    "INSERT INTO events (id, type, source, time, severity, correlation_id, tags, data, subject, "
    "node_id, published) VALUES ";
// Ids marked published in one statement.
constexpr size_t kMarksPerStatement = 500;

const DialectSQL kGetEvent(std::string(kEventSelect) + " WHERE id = ?");
const DialectSQL kDeleteEvent("DELETE FROM events WHERE id = ?");

Status validateEventForCreate(const EventStoreRecord* e) {
  auto fail = [](std::string_view what) {
    return Unexpected(Error("state: CreateEvent: " + std::string(what)));
  };
  if (e == nullptr) return fail("nil record");
  if (e->ID.empty()) return fail("ID is required");
  if (e->Type.empty()) return fail("Type is required");
  if (e->Source.empty()) return fail("Source is required");
  if (e->Time.IsZero()) return fail("Time is required");
  if (e->Severity.empty()) return fail("Severity is required");
  return Ok();
}

// The nine column values of an event. Absent and empty mappings are both
// written as {} in either dialect. prefix begins the encoding failures
// ("state: CreateEvent", "state: CreateEventsBatch [3]").
Result<dbutil::Args> eventValues(const EventStoreRecord& e, std::string_view prefix) {
  auto tags = encodeMetadata(e.Tags);
  if (!tags) return Unexpected(Errorf("{} tags: {}", prefix, tags.error()));
  Result<std::string> data = std::string("{}");
  if (e.Data && !e.Data->empty()) data = marshalJSONValuesColumn(e.Data);
  if (!data) return Unexpected(Errorf("{} data: {}", prefix, data.error()));
  return dbutil::Args{
      e.ID,       e.Type,          e.Source,         timeArg(e.Time),
      e.Severity, e.CorrelationID, std::move(*tags), std::move(*data),
      e.Subject,
  };
}

Result<EventStoreRecord> scanEvent(const Dialect& d, const dbutil::Row& row) {
  EventStoreRecord r;
  std::string time, tags, data;
  auto st = row.Scan(&r.ID, &r.Type, &r.Source, &time, &r.Severity, &r.CorrelationID, &tags, &data,
                     &r.Subject, &r.Published, &r.NodeID);
  if (!st) return Unexpected(st.error());
  auto t = parseTime(d, time);
  if (!t) return Unexpected(Errorf("state: scan event time: {}", t.error()));
  r.Time = *t;
  auto tg = decodeMetadataColumn(d, tags);
  if (!tg) return Unexpected(Errorf("state: scan event tags: {}", tg.error()));
  r.Tags = std::move(*tg);
  if (!data.empty() && data != "{}") {
    if (auto s = unmarshalJSONValuesColumn(data, &r.Data); !s) {
      return Unexpected(Errorf("state: scan event data: {}", s.error()));
    }
  }
  return r;
}

// A JSON path naming exactly one member of the top-level object, or
// nullopt when the key cannot be written in one. The key goes between
// double quotes, so ".", "[" and "*" inside it are plain characters; SQLite
// has no escape for a double quote inside a quoted label, and a backslash
// is left out too so that no version's escape rules can change the key.
std::optional<std::string> memberPath(std::string_view key) {
  if (key.find_first_of("\"\\") != std::string_view::npos) return std::nullopt;
  return fmt::format("$.\"{}\"", key);
}

// One tag pair: the event's tags hold key with exactly value. The key is
// always a bound argument and names one flat member, whatever its text.
std::string tagCondition(ListQuery& q, const std::string& key, const std::string& value) {
  if (q.dialect().is_postgres()) {
    std::string k = q.Arg(key);
    return fmt::format("tags->>{} = {}", k, q.Arg(value));
  }
  if (auto path = memberPath(key)) {
    std::string p = q.Arg(std::move(*path));
    return fmt::format("json_extract(tags, {}) = {}", p, q.Arg(value));
  }
  std::string k = q.Arg(key);
  return fmt::format(
      "EXISTS (SELECT 1 FROM json_each(events.tags) AS t WHERE t.key = {} AND t.value = {})", k,
      q.Arg(value));
}

void appendEventConditions(ListQuery& q, const EventFilter& f) {
  if (!f.Type.empty()) q.Where("type = " + q.Arg(f.Type));
  if (!f.TypePrefix.empty()) q.Where("type LIKE " + q.Arg(f.TypePrefix + "%"));
  if (!f.Source.empty()) q.Where("source = " + q.Arg(f.Source));
  if (!f.Severities.empty()) {
    std::string_view sep = q.dialect().is_sqlite() ? "," : ", ";
    std::string in;
    for (const auto& s : f.Severities) {
      if (!in.empty()) in += sep;
      in += q.Arg(s);
    }
    q.Where("severity IN (" + in + ")");
  }
  if (!f.CorrelationID.empty()) q.Where("correlation_id = " + q.Arg(f.CorrelationID));
  if (!f.Since.IsZero()) q.Where(timeCondition(q, "time", ">=", f.Since));
  if (!f.Until.IsZero()) q.Where(timeCondition(q, "time", "<", f.Until));
  for (const auto& [k, v] : f.Tags) q.Where(tagCondition(q, k, v));
  if (!f.Cursor.empty())
    q.Where(std::string("id ") + (f.Descending ? "<" : ">") + " " + q.Arg(f.Cursor));
}

}  // namespace

PartialCount SQLStore::ApplyEventsRetention(const Context& ctx,
                                            const std::vector<EventsRetentionPolicy>& policies) {
  PartialCount out;
  if (policies.empty()) return out;
  const Dialect& d = dialect();
  const Time now = Time::Now();
  for (const auto& p : policies) {
    if (p.MaxAge > Duration::zero()) {
      ListQuery q(d);
      q.Where(timeCondition(q, "time", "<", now - p.MaxAge));
      if (!p.Type.empty()) q.Where("type = " + q.Arg(p.Type));
      auto n = db().Exec(ctx, "DELETE FROM events" + q.WhereClause(), q.args());
      if (!n) {
        out.Err = Errorf("state: ApplyEventsRetention max-age: {}", n.error());
        return out;
      }
      out.Count += *n;
    }
    if (p.MaxCount > 0) {
      std::string sql;
      dbutil::Args args;
      if (p.Type.empty()) {
        sql = d.Rebind(
            "DELETE FROM events WHERE id NOT IN (SELECT id FROM events ORDER BY id "
            "DESC LIMIT ?)");
        args = {p.MaxCount};
      } else if (d.is_sqlite()) {
        sql =
            "DELETE FROM events WHERE id NOT IN (SELECT id FROM events WHERE type = ? ORDER BY "
            "id DESC LIMIT ?) AND type = ?";
        args = {p.Type, p.MaxCount, p.Type};
      } else {
        sql =
            "DELETE FROM events WHERE id NOT IN (SELECT id FROM events WHERE type = $1 ORDER "
            "BY id DESC LIMIT $2) AND type = $1";
        args = {p.Type, p.MaxCount};
      }
      auto n = db().Exec(ctx, sql, args);
      if (!n) {
        out.Err = Errorf("state: ApplyEventsRetention max-count: {}", n.error());
        return out;
      }
      out.Count += *n;
    }
  }
  return out;
}

Result<int64_t> SQLStore::CountEvents(const Context& ctx, const EventFilter& filter) {
  EventFilter f = filter;
  f.Cursor.clear();
  f.Descending = false;
  ListQuery q(dialect());
  appendEventConditions(q, f);
  auto rows = db().Query(ctx, "SELECT COUNT(*) FROM events" + q.WhereClause(), q.args());
  if (!rows) return Unexpected(Errorf("state: CountEvents: {}", rows.error()));
  int64_t n = 0;
  if (rows->empty()) return Unexpected(Errorf("state: CountEvents: {}", dbutil::kErrNoRows));
  if (auto st = (*rows)[0].Scan(&n); !st) {
    return Unexpected(Errorf("state: CountEvents: {}", st.error()));
  }
  return n;
}

Status SQLStore::CreateEvent(const Context& ctx, const EventStoreRecord* event) {
  if (auto st = validateEventForCreate(event); !st) return st;
  auto args = eventValues(*event, "state: CreateEvent");
  if (!args) return Unexpected(args.error());
  args->push_back(event->NodeID);
  args->push_back(event->Published);
  const Dialect& d = dialect();
  std::string sql = std::string(kEventInsertOne) + "(" + d.Placeholders(1, kEventColumns + 2) + ")";
  auto n = db().Exec(ctx, sql, *args);
  if (!n) {
    if (isDuplicateKeyError(n.error())) {
      return Unexpected(Errorf("state: CreateEvent: {}", kErrDuplicateRecord));
    }
    return Unexpected(Errorf("state: CreateEvent: {}", n.error()));
  }
  return Ok();
}

Status SQLStore::CreateEventsBatch(const Context& ctx,
                                   const std::vector<const EventStoreRecord*>& events) {
  if (events.empty()) return Ok();
  for (size_t i = 0; i < events.size(); ++i) {
    if (auto st = validateEventForCreate(events[i]); !st) {
      return Unexpected(Errorf("state: CreateEventsBatch [{}]: {}", i, st.error()));
    }
  }
  return insertRows(ctx, db(), dialect(), "CreateEventsBatch", kEventInsertHead, kEventColumns,
                    events.size(), [&events](size_t i) {
                      return eventValues(*events[i],
                                         fmt::format("state: CreateEventsBatch [{}]", i));
                    });
}

Status SQLStore::DeleteEvent(const Context& ctx, std::string_view id) {
  return execOne(ctx, db(), "DeleteEvent", kDeleteEvent.For(dialect()), {id});
}

Result<EventStoreRecord> SQLStore::GetEvent(const Context& ctx, std::string_view id) {
  const Dialect& d = dialect();
  return queryOne(ctx, db(), kGetEvent.For(d), {id},
                  [&d](const dbutil::Row& row) { return scanEvent(d, row); });
}

Result<std::vector<EventStoreRecord>> SQLStore::ListEvents(const Context& ctx,
                                                           const EventFilter& filter) {
  const Dialect& d = dialect();
  ListQuery q(d);
  appendEventConditions(q, filter);
  std::string sql = std::string(kEventSelect) + q.WhereClause() + " ORDER BY id " +
                    (filter.Descending ? "DESC" : "ASC");
  if (filter.Limit > 0) sql += fmt::format(" LIMIT {}", filter.Limit);
  return queryList(ctx, db(), "ListEvents", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanEvent(d, row); });
}

Result<std::vector<EventCount>> SQLStore::CountEventsByTypeAndSeverity(const Context& ctx,
                                                                         Time since, Time until) {
  const Dialect& d = dialect();
  std::string sql;
  dbutil::Args args;
  if (since.IsZero() && until.IsZero()) {
    // The counts kept with the writes (one row per type and severity on
    // SQLite, a few slots of each on PostgreSQL).
    sql =
        "SELECT type, severity, CAST(SUM(n) AS BIGINT) FROM event_counts "
        "GROUP BY type, severity HAVING SUM(n) > 0";
  } else {
    ListQuery q(d);
    if (!since.IsZero()) q.Where(timeCondition(q, "time", ">=", since));
    if (!until.IsZero()) q.Where(timeCondition(q, "time", "<", until));
    sql = "SELECT type, severity, COUNT(*) FROM events" + q.WhereClause() +
          " GROUP BY type, severity";
    args = q.args();
  }
  auto rows = db().Query(ctx, sql, args);
  if (!rows) return Unexpected(Errorf("state: CountEventsByTypeAndSeverity: {}", rows.error()));
  std::vector<EventCount> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    EventCount c;
    if (auto st = row.Scan(&c.Type, &c.Severity, &c.Count); !st) {
      return Unexpected(Errorf("state: CountEventsByTypeAndSeverity: {}", st.error()));
    }
    out.push_back(std::move(c));
  }
  return out;
}

Status SQLStore::MarkEventsPublished(const Context& ctx, const std::vector<std::string>& ids) {
  const Dialect& d = dialect();
  for (size_t at = 0; at < ids.size(); at += kMarksPerStatement) {
    const size_t n = std::min(kMarksPerStatement, ids.size() - at);
    dbutil::Args args(ids.begin() + static_cast<std::ptrdiff_t>(at),
                      ids.begin() + static_cast<std::ptrdiff_t>(at + n));
    std::string sql =
        fmt::format("UPDATE events SET published = {} WHERE id IN ({}) AND NOT published",
                    d.BoolLiteral(true), d.Placeholders(1, static_cast<int>(n)));
    Status st;
    if (d.is_postgres()) {
      // Committed without waiting for the log to reach the disk.
      st = db().InTx(ctx, [&](dbutil::Querier& q) -> Status {
        if (auto r = q.Exec(ctx, "SET LOCAL synchronous_commit TO OFF"); !r) {
          return Unexpected(r.error());
        }
        if (auto r = q.Exec(ctx, sql, args); !r) return Unexpected(r.error());
        return Ok();
      });
    } else {
      // Joins the next group commit; the flush after it is the writers'.
      dbutil::DeferredFlush later(dbutil::DeferredFlush::Mode::kBackground);
      auto r = db().Exec(later.Bind(ctx), sql, args);
      if (!r) st = Unexpected(r.error());
    }
    if (!st) return Unexpected(Errorf("state: MarkEventsPublished: {}", st.error()));
  }
  return Ok();
}

Result<std::vector<EventStoreRecord>> SQLStore::ListUnpublishedEvents(const Context& ctx,
                                                                      std::string_view after,
                                                                      int64_t limit,
                                                                      std::string_view node) {
  const Dialect& d = dialect();
  ListQuery q(d);
  // Read in id order through the primary key: this runs at start and after
  // failed publishes only.
  q.Where("published = " + d.BoolLiteral(false));
  // Members sharing the database each publish their own; what was stored
  // without a member is anyone's.
  if (!node.empty()) q.Where("node_id IN (" + q.Arg(std::string(node)) + ", '')");
  if (!after.empty()) q.Where("id > " + q.Arg(std::string(after)));
  std::string sql = std::string(kEventSelect) + q.WhereClause() + " ORDER BY id ASC";
  if (limit > 0) sql += fmt::format(" LIMIT {}", limit);
  return queryList(ctx, db(), "ListUnpublishedEvents", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanEvent(d, row); });
}

}  // namespace qmhub::state
