// Audit entries: the operations of this family, one implementation over the
// store's dialect serving both databases. Entries are written once and never
// changed; their ids are time-ordered UUIDs made by the caller, so lists
// order and page by id and the count rule of retention keeps the greatest
// ids. Retention can spare the severities at and above a minimum.

#include <fmt/format.h>

#include <array>

#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

// Writes, lists, counts, summarises and prunes audit entries, with one column list shared by the
// inserts and the selects. New entries are validated and turned into bound values by auditValues;
// rows come back through scanAuditEntry, which expects the same order. Listing, counting and
// summarising share appendAuditConditions, so the same filter picks the same entries, except that
// counts and summaries drop the paging fields first. Retention builds its own conditions and
// deletes in up to two steps.
constexpr std::string_view kAuditColumns =
    "\n    id, timestamp, policy_id, policy_name, policy_type,\n    resource_type, allowed, "
    "duration_ns, violations,\n    enforcement_mode, severity, \"user\", action, metadata\n";
// Must equal the number of names in kAuditColumns and of values in auditValues, because the
// inserts size their placeholder groups by it.
constexpr int kAuditColumnCount = 14;

// Ends after VALUES so that one or many groups of placeholders can follow: CreateAuditEntry adds
// one, and the batch hands this head to insertRows.
const std::string kAuditInsertHead =
    fmt::format("INSERT INTO audit_entries ({}) VALUES ", kAuditColumns);
const std::string kAuditSelect = fmt::format("SELECT{}FROM audit_entries", kAuditColumns);

// Built at start-up from kAuditSelect, which must stay defined above it: globals in one source
// file are initialised in the order of their definitions.
const DialectSQL kGetAudit(kAuditSelect + " WHERE id = ?");
const DialectSQL kDeleteAudit("DELETE FROM audit_entries WHERE id = ?");

// Retention's order of severities, lowest first.
constexpr std::array<std::string_view, 4> kRetentionSeverities = {"low", "medium", "high",
                                                                  "critical"};

// Reports the first missing field only. Policy, resource, user and violations may be empty; the
// null check comes first because the others dereference the pointer.
Status validateAuditEntryForCreate(const AuditEntryStoreRecord* e) {
  auto fail = [](std::string_view what) {
    return Unexpected(Error("state: CreateAuditEntry: " + std::string(what)));
  };
  if (e == nullptr) return fail("nil record");
  if (e->ID.empty()) return fail("ID is required");
  if (e->Timestamp.IsZero()) return fail("Timestamp is required");
  if (e->Action.empty()) return fail("Action is required");
  if (e->Severity.empty()) return fail("Severity is required");
  if (e->EnforcementMode.empty()) return fail("EnforcementMode is required");
  return Ok();
}

// The fourteen column values of an entry; the metadata failure is the
// encoder's, for the caller to wrap. Absent and empty metadata are both {}.
Result<dbutil::Args> auditValues(const AuditEntryStoreRecord& e) {
  auto metadata = encodeMetadata(e.Metadata);
  if (!metadata) return Unexpected(metadata.error());
  // The order is that of kAuditColumns. Empty violations are stored as the text [], so an entry
  // written with an empty string reads back as [].
  return dbutil::Args{
      e.ID,
      timeArg(e.Timestamp),
      e.PolicyID,
      e.PolicyName,
      e.PolicyType,
      e.ResourceType,
      e.Allowed,
      e.DurationNS,
      e.Violations.empty() ? std::string("[]") : e.Violations,
      e.EnforcementMode,
      e.Severity,
      e.User,
      e.Action,
      std::move(*metadata),
  };
}

Result<AuditEntryStoreRecord> scanAuditEntry(const Dialect& d, const dbutil::Row& row) {
  AuditEntryStoreRecord r;
  std::string ts, metadata;
  // Violations is handed back as the stored text, without being parsed; only the timestamp and the
  // metadata are decoded below.
  auto st = row.Scan(&r.ID, &ts, &r.PolicyID, &r.PolicyName, &r.PolicyType, &r.ResourceType,
                     &r.Allowed, &r.DurationNS, &r.Violations, &r.EnforcementMode, &r.Severity,
                     &r.User, &r.Action, &metadata);
  if (!st) return Unexpected(st.error());
  auto t = parseTime(d, ts);
  if (!t) return Unexpected(Errorf("state: scan audit_entries timestamp: {}", t.error()));
  r.Timestamp = *t;
  auto m = decodeMetadataColumn(d, metadata);
  if (!m) return Unexpected(Errorf("state: scan audit_entries metadata: {}", m.error()));
  r.Metadata = std::move(*m);
  return r;
}

// Binds each value and returns the placeholders as a list, so two values give two placeholders
// with one separator. No values give an empty text, and PostgreSQL rejects IN (), so both callers
// test for an empty list first.
std::string placeholderList(ListQuery& q, const std::vector<std::string>& values) {
  std::string_view sep = q.dialect().is_sqlite() ? "," : ", ";
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += sep;
    out += q.Arg(v);
  }
  return out;
}

// Each field that is set adds one condition, and an empty field does not restrict the result. Arg
// is called in the order the conditions are added, which keeps bound values in step with their
// placeholders.
void appendAuditConditions(ListQuery& q, const AuditEntryFilter& f) {
  if (!f.PolicyID.empty()) q.Where("policy_id = " + q.Arg(f.PolicyID));
  // The column name is quoted because user is a reserved word in PostgreSQL.
  if (!f.User.empty()) q.Where("\"user\" = " + q.Arg(f.User));
  if (!f.ResourceType.empty()) q.Where("resource_type = " + q.Arg(f.ResourceType));
  if (!f.Action.empty()) q.Where("action = " + q.Arg(f.Action));
  if (!f.Severities.empty()) q.Where("severity IN (" + placeholderList(q, f.Severities) + ")");
  // The test is for presence, not for the value: unset means both outcomes, while a set false
  // selects the denied entries.
  if (f.Allowed) q.Where("allowed = " + q.Arg(*f.Allowed));
  // Since is inclusive and Until exclusive, so adjoining windows do not share an entry. One
  // stamped 11:00 falls in the window from 11:00 to 12:00 and not in the one from 10:00 to 11:00.
  if (!f.Since.IsZero()) q.Where(timeCondition(q, "timestamp", ">=", f.Since));
  if (!f.Until.IsZero()) q.Where(timeCondition(q, "timestamp", "<", f.Until));
  if (!f.Cursor.empty()) {
    // The cursor is the last id already seen and is itself excluded. With ids a, b, c, d and
    // cursor b, ascending order continues with c and d, descending order with a.
    q.Where(std::string("id ") + (f.Descending ? "<" : ">") + " " + q.Arg(f.Cursor));
  }
}

// The filter without its paging fields, for counting and summarising.
AuditEntryFilter withoutPaging(const AuditEntryFilter& filter) {
  // Works on a copy, leaving the caller's filter as it was. Without clearing the cursor, a total
  // would cover only the entries after the current page.
  AuditEntryFilter f = filter;
  f.Cursor.clear();
  f.Limit = 0;
  f.Descending = false;
  return f;
}

// SQLite's bound of a time column in time order: the texts are compared
// without their "Z" (see timeCondition), and the "Z" is put back to read
// the result. A text written with an offset comes back as it was.
Result<Time> parseRangeBound(const Dialect& d, const std::optional<std::string>& text) {
  // MIN and MAX over no rows are NULL, which becomes the zero Time.
  if (!text) return Time{};
  if (d.is_postgres()) return parseTime(d, *text);
  // The text is tried as it stands first, which suits one ending in an offset, and only then with
  // the Z restored. If both fail, the first error is returned, the one about the text as it was
  // read.
  auto t = tsParseRequired(*text);
  if (t) return t;
  auto z = tsParseRequired(*text + "Z");
  if (z) return z;
  return t;
}

// The result stays unset when the query gives no rows, so callers can tell no groups from a map.
// GROUP BY yields each key once, so the assignment does not overwrite a count.
Result<std::optional<std::map<std::string, int64_t>>> scanGroupCounts(const Context& ctx,
                                                                      dbutil::Querier& db,
                                                                      std::string_view sql,
                                                                      const dbutil::Args& args) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return Unexpected(rows.error());
  std::optional<std::map<std::string, int64_t>> out;
  for (const auto& row : *rows) {
    std::string key;
    int64_t n = 0;
    if (auto st = row.Scan(&key, &n); !st) return Unexpected(st.error());
    if (!out) out.emplace();
    (*out)[key] = n;
  }
  return out;
}

}  // namespace

// A limit of zero or less switches its rule off. The age rule runs first, and Count adds up both
// deletions; if the count rule then fails, Count still tells how many the age rule removed, next
// to Err.
PartialCount SQLStore::ApplyAuditRetention(const Context& ctx, const AuditRetentionPolicy& policy) {
  PartialCount out;
  if (policy.MaxAge <= Duration::zero() && policy.MaxCount <= 0) return out;
  std::vector<std::string> spared;
  for (size_t i = 0; i < kRetentionSeverities.size(); ++i) {
    if (kRetentionSeverities[i] == policy.MinSeverity) {
      // Takes the matching severity and all above it: high is at index 2 and gives high and
      // critical. An empty or unknown minimum matches nothing, so no entry is spared.
      spared.assign(kRetentionSeverities.begin() + static_cast<std::ptrdiff_t>(i),
                    kRetentionSeverities.end());
      break;
    }
  }
  const Dialect& d = dialect();
  const Time now = Time::Now();
  auto spare = [&spared](ListQuery& q) {
    // The placeholders belong to the query passed in, so each deletion has to bind the spared
    // severities anew.
    if (!spared.empty()) q.Where("severity NOT IN (" + placeholderList(q, spared) + ")");
  };
  if (policy.MaxAge > Duration::zero()) {
    ListQuery q(d);
    // Strictly older than the cutoff: an entry exactly MaxAge old is kept.
    q.Where(timeCondition(q, "timestamp", "<", now - policy.MaxAge));
    spare(q);
    auto n = db().Exec(ctx, "DELETE FROM audit_entries" + q.WhereClause(), q.args());
    if (!n) {
      out.Err = Errorf("state: ApplyAuditRetention max-age: {}", n.error());
      return out;
    }
    out.Count += *n;
  }
  if (policy.MaxCount > 0) {
    ListQuery q(d);
    // The newest MaxCount ids are picked across all severities, and sparing comes on top. With ids
    // 1 to 5, a limit of 2 and only id 1 spared, ids 2 and 3 go and three rows remain. MaxCount is
    // bound before spare adds its values, as it also comes first in the text.
    q.Where(
        fmt::format("id NOT IN (\n            SELECT id FROM audit_entries ORDER BY id DESC "
                    "LIMIT {}\n        )",
                    q.Arg(policy.MaxCount)));
    spare(q);
    auto n = db().Exec(ctx, "DELETE FROM audit_entries" + q.WhereClause(), q.args());
    if (!n) {
      out.Err = Errorf("state: ApplyAuditRetention max-count: {}", n.error());
      return out;
    }
    out.Count += *n;
  }
  return out;
}

Result<int64_t> SQLStore::CountAuditEntries(const Context& ctx, const AuditEntryFilter& filter) {
  ListQuery q(dialect());
  appendAuditConditions(q, withoutPaging(filter));
  auto rows = db().Query(ctx, "SELECT COUNT(*) FROM audit_entries" + q.WhereClause(), q.args());
  if (!rows) return Unexpected(Errorf("state: CountAuditEntries: {}", rows.error()));
  // COUNT without GROUP BY yields one row even when nothing matches; this guards the index below.
  if (rows->empty()) {
    return Unexpected(Errorf("state: CountAuditEntries: {}", dbutil::kErrNoRows));
  }
  int64_t n = 0;
  if (auto st = (*rows)[0].Scan(&n); !st) {
    return Unexpected(Errorf("state: CountAuditEntries: {}", st.error()));
  }
  return n;
}

Status SQLStore::CreateAuditEntriesBatch(const Context& ctx,
                                         const std::vector<const AuditEntryStoreRecord*>& entries) {
  if (entries.empty()) return Ok();
  // The whole batch is checked before the first insert, so an invalid entry means no row is
  // written. If the second of three lacks an Action, the error names [1].
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto st = validateAuditEntryForCreate(entries[i]); !st) {
      return Unexpected(Errorf("state: CreateAuditEntriesBatch [{}]: {}", i, st.error()));
    }
  }
  return insertRows(ctx, db(), dialect(), "CreateAuditEntriesBatch", kAuditInsertHead,
                    kAuditColumnCount, entries.size(),
                    [&entries](size_t i) -> Result<dbutil::Args> {
                      // Metadata is encoded only when insertRows asks for the row, so an encoding
                      // error appears here, after validation has passed, and is given the entry's
                      // index.
                      auto args = auditValues(*entries[i]);
                      if (!args) {
                        return Unexpected(Errorf("state: CreateAuditEntriesBatch [{}] metadata: {}",
                                                 i, args.error()));
                      }
                      return args;
                    });
}

Status SQLStore::CreateAuditEntry(const Context& ctx, const AuditEntryStoreRecord* entry) {
  if (auto st = validateAuditEntryForCreate(entry); !st) return st;
  auto args = auditValues(*entry);
  if (!args) return Unexpected(Errorf("state: CreateAuditEntry metadata: {}", args.error()));
  std::string sql = kAuditInsertHead + "(" + dialect().Placeholders(1, kAuditColumnCount) + ")";
  auto n = dbutil::WriterFor(ctx, db()).Exec(ctx, sql, *args);
  if (!n) {
    // A repeated id is reported as kErrDuplicateRecord in place of the driver's own message, the
    // same for both databases.
    if (isDuplicateKeyError(n.error())) {
      return Unexpected(Errorf("state: CreateAuditEntry: {}", kErrDuplicateRecord));
    }
    return Unexpected(Errorf("state: CreateAuditEntry: {}", n.error()));
  }
  return Ok();
}

Status SQLStore::DeleteAuditEntry(const Context& ctx, std::string_view id) {
  return execOne(ctx, db(), "DeleteAuditEntry", kDeleteAudit.For(dialect()), {id});
}

Result<AuditEntryStoreRecord> SQLStore::GetAuditEntry(const Context& ctx, std::string_view id) {
  const Dialect& d = dialect();
  return queryOne(ctx, db(), kGetAudit.For(d), {id},
                  [&d](const dbutil::Row& row) { return scanAuditEntry(d, row); });
}

Result<std::vector<AuditEntryStoreRecord>> SQLStore::ListAuditEntries(
    const Context& ctx, const AuditEntryFilter& filter) {
  const Dialect& d = dialect();
  ListQuery q(d);
  appendAuditConditions(q, filter);
  // The direction must agree with the cursor comparison in appendAuditConditions, or pages would
  // repeat or skip entries. To get the next page, pass the last id as Cursor with the same
  // Descending.
  std::string sql =
      kAuditSelect + q.WhereClause() + " ORDER BY id " + (filter.Descending ? "DESC" : "ASC");
  // Zero or a negative limit returns everything that matches. The limit is a number, so it is
  // written into the text directly.
  if (filter.Limit > 0) sql += fmt::format(" LIMIT {}", filter.Limit);
  return queryList(ctx, db(), "ListAuditEntries", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanAuditEntry(d, row); });
}

Result<AuditEntrySummaryRecord> SQLStore::SummarizeAuditEntries(const Context& ctx,
                                                                const AuditEntryFilter& filter) {
  const Dialect& d = dialect();
  ListQuery q(d);
  appendAuditConditions(q, withoutPaging(filter));
  // Kept because three statements reuse it with the same arguments.
  const std::string where = q.WhereClause();

  // SQLite orders its time texts as instants when they are compared
  // without the "Z"; the bounds are read back with it.
  std::string totals =
      d.is_sqlite()
          ? "SELECT\n        COUNT(*),\n        COALESCE(SUM(CASE WHEN allowed = 1 THEN 1 ELSE 0 "
            "END), 0),\n        COALESCE(SUM(CASE WHEN allowed = 0 THEN 1 ELSE 0 END), 0),\n"
            "        MIN(rtrim(timestamp, 'Z')),\n        MAX(rtrim(timestamp, 'Z'))\n    FROM "
            "audit_entries"
          : "SELECT\n        COUNT(*),\n        COALESCE(SUM(CASE WHEN allowed THEN 1 ELSE 0 "
            "END), 0),\n        COALESCE(SUM(CASE WHEN NOT allowed THEN 1 ELSE 0 END), 0),\n"
            "        MIN(timestamp),\n        MAX(timestamp)\n    FROM audit_entries";
  // The trim matters because a dot sorts before Z: 10:00:00.5Z would come before 10:00:00Z,
  // although it is later. Without the Z the shorter text is a prefix of the longer one and sorts
  // first, as it should.
  auto rows = db().Query(ctx, totals + where, q.args());
  if (!rows) return Unexpected(Errorf("state: SummarizeAuditEntries totals: {}", rows.error()));
  if (rows->empty()) {
    return Unexpected(Errorf("state: SummarizeAuditEntries totals: {}", dbutil::kErrNoRows));
  }
  AuditEntrySummaryRecord s;
  // Optional because both bounds are NULL when no entry matches.
  std::optional<std::string> min_ts, max_ts;
  if (auto st =
          (*rows)[0].Scan(&s.TotalEvaluations, &s.AllowedCount, &s.DeniedCount, &min_ts, &max_ts);
      !st) {
    return Unexpected(Errorf("state: SummarizeAuditEntries totals: {}", st.error()));
  }
  auto lo = parseRangeBound(d, min_ts);
  if (!lo) return Unexpected(Errorf("state: SummarizeAuditEntries min ts: {}", lo.error()));
  auto hi = parseRangeBound(d, max_ts);
  if (!hi) return Unexpected(Errorf("state: SummarizeAuditEntries max ts: {}", hi.error()));
  s.RangeStart = *lo;
  s.RangeEnd = *hi;
  // With nothing to summarise, an empty record is returned and the two grouping queries are not
  // run.
  if (s.TotalEvaluations == 0) return AuditEntrySummaryRecord{};

  std::string_view denied = d.is_sqlite() ? "allowed = 0" : "NOT allowed";
  // With a filter the condition is joined on by AND, and without one it starts its own WHERE. It
  // is fixed text that binds nothing, so q.args() still fits the placeholders.
  std::string denied_where =
      where.empty() ? fmt::format(" WHERE {}", denied) : fmt::format("{} AND {}", where, denied);
  // Both groupings count denied entries only, so allowed entries of a policy do not show up in its
  // number.
  auto by_policy = scanGroupCounts(
      ctx, db(),
      "SELECT policy_id, COUNT(*) FROM audit_entries" + denied_where + " GROUP BY policy_id",
      q.args());
  if (!by_policy) {
    return Unexpected(Errorf("state: SummarizeAuditEntries by policy: {}", by_policy.error()));
  }
  auto by_severity = scanGroupCounts(
      ctx, db(),
      "SELECT severity, COUNT(*) FROM audit_entries" + denied_where + " GROUP BY severity",
      q.args());
  if (!by_severity) {
    return Unexpected(Errorf("state: SummarizeAuditEntries by severity: {}", by_severity.error()));
  }
  // Either map stays unset when no entry was denied.
  s.ViolationsByPolicy = std::move(*by_policy);
  s.ViolationsBySeverity = std::move(*by_severity);
  return s;
}

}  // namespace qmhub::state
