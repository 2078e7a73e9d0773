/*
 * Builds the store's schema for SQLite and PostgreSQL from tables and indexes described once as
 * data, and brings older databases up to it. applySchema is the way in: it renders the
 * descriptions through the Dialect, executes them one by one, then runs the migrations in a fixed
 * order. CREATE TABLE IF NOT EXISTS leaves an existing table as it is, which is why later columns
 * also need a migration. Each step either looks for what it would add or uses IF NOT EXISTS, so
 * the sequence can be repeated on the same database. No transaction spans the whole: after a
 * failure the finished steps stay, and the next run continues from them.
 */
#include "state/schema.h"

#include <fmt/format.h>

#include "kit/text.h"

namespace qmhub::state {

namespace {

using K = ColumnKind;

// These name the kind of default rather than its SQL text, because false and the JSON values are
// written differently per dialect. defaultText turns them into text.
enum class Default { kNone, kEmptyText, kZero, kOne, kFalse, kJSONObject, kJSONArray };

// The tables fill this struct by position, so {"id", K::kText, false, Default::kNone, true} sets
// primary_key through its fifth value. A new field belongs at the end with a default, or the
// existing rows would shift their meaning.
struct ColumnDef {
  const char* name;
  ColumnKind kind;
  bool not_null = false;
  Default def = Default::kNone;
  // For a key of one column. A key over several columns goes into TableDef::primary_key; setting
  // both would put two PRIMARY KEY clauses into one table, which the databases reject.
  bool primary_key = false;
  bool unique = false;
  const char* references = nullptr;  // "agents(id)", with its action if any
};

// Columns are written in the order given here. A table without a table-level key leaves
// primary_key null, and tableStatement then ends after the last column.
struct TableDef {
  const char* name;
  std::vector<ColumnDef> columns;
  const char* primary_key = nullptr;  // table-level key, "a, b"
};

struct IndexDef {
  const char* name;
  const char* table;
  // Copied into the statement as it stands, so it may hold several columns, a direction such as
  // "time DESC", or a name that already carries its quotes.
  const char* columns;
};

// Stands for the not_null value in the rows below, where a bare true would be hard to read.
constexpr bool kNN = true;

// Order matters: PostgreSQL refuses a reference to a table that does not exist yet, so agents
// precedes commands, batch_jobs precedes batch_agent_results and state_runs precedes
// state_run_results. A column added to a table already in use needs a migration as well, since
// this list reaches new databases only. The published and node_id columns of events and the table
// event_counts are not listed; the migrations make them on new databases too.
const std::vector<TableDef>& tables() {
  static const std::vector<TableDef> defs = {
      {"agents",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"hostname", K::kText, kNN},
           {"os", K::kText, kNN},
           {"architecture", K::kText, kNN},
           {"ip_addresses", K::kJSON, kNN},
           {"platform_version", K::kText},
           {"agent_version", K::kText},
           {"labels", K::kJSON, kNN},
           {"status", K::kText, kNN},
           {"registered_at", K::kTime, kNN},
           {"last_heartbeat_at", K::kTime},
           {"metrics", K::kJSON},
           {"cert_chain_pem", K::kText},
           {"cert_fingerprint", K::kText},
           {"cert_not_after", K::kTime},
           {"spiffe_id", K::kText},
       }},
      {"commands",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"agent_id", K::kText, kNN, Default::kNone, false, false, "agents(id)"},
           {"command", K::kText, kNN},
           {"args", K::kJSON, kNN},
           {"env", K::kJSON, kNN},
           {"working_dir", K::kText},
           {"user", K::kText},
           {"principal", K::kText},
           {"timeout_seconds", K::kInt32, kNN, Default::kZero},
           {"status", K::kText, kNN},
           {"exit_code", K::kInt32},
           {"stdout", K::kText},
           {"stderr", K::kText},
           {"started_at", K::kTime},
           {"completed_at", K::kTime},
           {"node_id", K::kText, kNN, Default::kEmptyText},
       }},
      {"batch_jobs",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"target", K::kJSON, kNN},
           {"command", K::kText, kNN},
           {"args", K::kJSON, kNN},
           {"status", K::kText, kNN},
           {"concurrency", K::kInt32, kNN, Default::kZero},
           {"total_agents", K::kInt32, kNN, Default::kZero},
           {"completed_agents", K::kInt32, kNN, Default::kZero},
           {"successful_agents", K::kInt32, kNN, Default::kZero},
           {"failed_agents", K::kInt32, kNN, Default::kZero},
           {"created_at", K::kTime, kNN},
           {"started_at", K::kTime},
           {"completed_at", K::kTime},
           {"node_id", K::kText, kNN, Default::kEmptyText},
           {"agent_ids", K::kJSON},
       }},
      {"batch_agent_results",
       {
           {"batch_job_id", K::kText, kNN, Default::kNone, false, false, "batch_jobs(id)"},
           {"agent_id", K::kText, kNN, Default::kNone, false, false, "agents(id)"},
           {"success", K::kBool, kNN},
           {"exit_code", K::kInt32},
           {"error", K::kText},
           {"stdout", K::kBytes},
           {"stderr", K::kBytes},
           {"stdout_truncated", K::kBool, kNN, Default::kFalse},
           {"stderr_truncated", K::kBool, kNN, Default::kFalse},
           {"started_at", K::kTime},
           {"completed_at", K::kTime},
       },
       "batch_job_id, agent_id"},
      {"apikeys",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"name", K::kText, kNN},
           {"key_hash", K::kText, kNN, Default::kNone, false, true},
           {"role", K::kText, kNN},
           {"created_at", K::kTime, kNN},
           {"expires_at", K::kTime},
           {"last_used", K::kTime},
       }},
      {"state_runs",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"mode", K::kText, kNN},
           {"source", K::kText, kNN},
           {"cluster_id", K::kText, kNN, Default::kEmptyText},
           {"agent_id", K::kText, kNN, Default::kEmptyText},
           {"started_at", K::kTime, kNN},
           {"ended_at", K::kTime},
           {"status", K::kText, kNN},
           {"error_message", K::kText, kNN, Default::kEmptyText},
           {"total_count", K::kInt32, kNN, Default::kZero},
           {"changed_count", K::kInt32, kNN, Default::kZero},
           {"unchanged_count", K::kInt32, kNN, Default::kZero},
           {"failed_count", K::kInt32, kNN, Default::kZero},
           {"skipped_count", K::kInt32, kNN, Default::kZero},
           {"drifted_count", K::kInt32, kNN, Default::kZero},
           {"declarations_json", K::kJSON, kNN, Default::kJSONArray},
           {"node_id", K::kText, kNN, Default::kEmptyText},
       }},
      {"state_run_results",
       {
           {"run_id", K::kText, kNN, Default::kNone, false, false,
            "state_runs(id) ON DELETE CASCADE"},
           {"decl_id", K::kText, kNN},
           {"module", K::kText, kNN},
           {"outcome", K::kText, kNN},
           {"check_matches", K::kBool},
           {"check_diff", K::kText, kNN, Default::kEmptyText},
           {"apply_changed", K::kBool},
           {"apply_diff", K::kText, kNN, Default::kEmptyText},
           {"apply_comment", K::kText, kNN, Default::kEmptyText},
           {"test_result", K::kBool},
           {"error_message", K::kText, kNN, Default::kEmptyText},
           {"started_at", K::kTime, kNN},
           {"duration_ms", K::kInt64, kNN, Default::kZero},
       },
       "run_id, decl_id"},
      {"join_tokens",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"hash", K::kBytes, kNN},
           {"salt", K::kBytes, kNN},
           {"prefix", K::kText, kNN, Default::kNone, false, true},
           {"agent_id", K::kText, kNN, Default::kEmptyText},
           {"ttl_ns", K::kInt64, kNN, Default::kZero},
           {"created_at", K::kTime, kNN},
           {"expires_at", K::kTime, kNN},
           {"used_at", K::kTime},
           {"max_uses", K::kInt32, kNN, Default::kOne},
           {"used_count", K::kInt32, kNN, Default::kZero},
           {"metadata", K::kJSON, kNN, Default::kJSONObject},
       }},
      {"secret_leases",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"backend", K::kText, kNN},
           {"secret_path", K::kText, kNN},
           {"issued_at", K::kTime, kNN},
           {"expires_at", K::kTime, kNN},
           {"duration_ns", K::kInt64, kNN, Default::kZero},
           {"renewable", K::kBool, kNN, Default::kFalse},
           {"max_ttl_ns", K::kInt64, kNN, Default::kZero},
           {"state", K::kText, kNN},
           {"strategy", K::kText, kNN},
           {"issued_for", K::kText, kNN, Default::kEmptyText},
           {"last_renewed_at", K::kTime},
           {"renew_count", K::kInt32, kNN, Default::kZero},
           {"revoked_at", K::kTime},
           {"metadata", K::kJSON, kNN, Default::kJSONObject},
       }},
      {"events",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"type", K::kText, kNN},
           {"source", K::kText, kNN},
           {"time", K::kTime, kNN},
           {"severity", K::kText, kNN},
           {"correlation_id", K::kText, kNN, Default::kEmptyText},
           {"tags", K::kJSON, kNN, Default::kJSONObject},
           {"data", K::kJSON, kNN, Default::kJSONObject},
           {"subject", K::kText, kNN, Default::kEmptyText},
       }},
      {"audit_entries",
       {
           {"id", K::kText, false, Default::kNone, true},
           {"timestamp", K::kTime, kNN},
           {"policy_id", K::kText, kNN, Default::kEmptyText},
           {"policy_name", K::kText, kNN, Default::kEmptyText},
           {"policy_type", K::kText, kNN, Default::kEmptyText},
           {"resource_type", K::kText, kNN, Default::kEmptyText},
           {"allowed", K::kBool, kNN, Default::kFalse},
           {"duration_ns", K::kInt64, kNN, Default::kZero},
           {"violations", K::kJSON, kNN, Default::kJSONArray},
           {"enforcement_mode", K::kText, kNN},
           {"severity", K::kText, kNN},
           {"user", K::kText, kNN, Default::kEmptyText},
           {"action", K::kText, kNN},
           {"metadata", K::kJSON, kNN, Default::kJSONObject},
       }},
  };
  return defs;
}

// These statements run before the migrations, so an index here may use only columns that older
// tables already have. An index on a migrated column such as node_id would fail on an older
// database before the column could be added, and has to be created after its migration.
const std::vector<IndexDef>& indexes() {
  static const std::vector<IndexDef> defs = {
      {"agents_status_idx", "agents", "status"},
      {"agents_last_heartbeat_at_idx", "agents", "last_heartbeat_at"},
      {"commands_status_idx", "commands", "status"},
      {"commands_agent_id_idx", "commands", "agent_id"},
      {"commands_started_at_idx", "commands", "started_at"},
      {"batch_jobs_status_idx", "batch_jobs", "status"},
      {"batch_jobs_created_at_idx", "batch_jobs", "created_at"},
      {"batch_agent_results_agent_id_idx", "batch_agent_results", "agent_id"},
      {"apikeys_role_idx", "apikeys", "role"},
      {"state_runs_started_at_idx", "state_runs", "started_at"},
      {"state_runs_agent_id_idx", "state_runs", "agent_id, started_at"},
      {"state_runs_status_idx", "state_runs", "status"},
      {"join_tokens_agent_id_idx", "join_tokens", "agent_id"},
      {"join_tokens_expires_at_idx", "join_tokens", "expires_at"},
      {"secret_leases_expires_at_idx", "secret_leases", "expires_at"},
      {"secret_leases_backend_idx", "secret_leases", "backend"},
      {"secret_leases_state_idx", "secret_leases", "state"},
      {"events_type_idx", "events", "type"},
      {"events_source_idx", "events", "source"},
      {"events_time_idx", "events", "time DESC"},
      {"events_severity_idx", "events", "severity"},
      {"events_correlation_id_idx", "events", "correlation_id"},
      {"audit_entries_policy_id_idx", "audit_entries", "policy_id"},
      {"audit_entries_user_idx", "audit_entries", "\"user\""},
      {"audit_entries_resource_type_idx", "audit_entries", "resource_type"},
      {"audit_entries_timestamp_idx", "audit_entries", "timestamp DESC"},
      {"audit_entries_severity_idx", "audit_entries", "severity"},
      {"audit_entries_allowed_idx", "audit_entries", "allowed"},
  };
  return defs;
}

// Columns added to tables made without them, in the order they are added.
struct AddedColumn {
  const char* name;
  ColumnKind kind;
};
// None of these has a default or NOT NULL, so agents stored earlier read NULL in them. The same
// four close the agents table in tables(), and name and kind must agree in both places, or new and
// migrated databases would differ.
const AddedColumn kAgentCertColumns[] = {
    {"cert_chain_pem", K::kText},
    {"cert_fingerprint", K::kText},
    {"cert_not_after", K::kTime},
    {"spiffe_id", K::kText},
};

// Table definitions pass through here. Index definitions do not, which is why
// audit_entries_user_idx writes the quotes itself.
std::string columnName(std::string_view name) {
  // "user" is a reserved word in PostgreSQL and always written quoted.
  if (name == "user") return "\"user\"";
  return std::string(name);
}

// tableStatement skips the DEFAULT clause for kNone, so the empty text is not written into a
// statement. The constants '', 0 and 1 are the same in both dialects; the others are asked of the
// Dialect.
std::string defaultText(const Dialect& d, Default def) {
  switch (def) {
    case Default::kNone:
      return "";
    case Default::kEmptyText:
      return "''";
    case Default::kZero:
      return "0";
    case Default::kOne:
      return "1";
    case Default::kFalse:
      return d.BoolLiteral(false);
    case Default::kJSONObject:
      return d.JSONLiteral("{}");
    case Default::kJSONArray:
      return d.JSONLiteral("[]");
  }
  // Each enumerator returns above, so only a value outside the enumeration would get here.
  return "";
}

// Writes one line per column: name, type, then the constraints that are set. For node_id of
// commands that is the quoted-if-needed name, the text type, NOT NULL and DEFAULT ''. The
// table-level key, where there is one, comes last.
std::string tableStatement(const Dialect& d, const TableDef& t) {
  std::string out = fmt::format("CREATE TABLE IF NOT EXISTS {} (\n", t.name);
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& c = t.columns[i];
    std::string line = fmt::format("    {} {}", columnName(c.name), d.ColumnType(c.kind));
    if (c.primary_key) line += " PRIMARY KEY";
    if (c.not_null) line += " NOT NULL";
    if (c.def != Default::kNone) line += " DEFAULT " + defaultText(d, c.def);
    if (c.unique) line += " UNIQUE";
    if (c.references != nullptr) line += fmt::format(" REFERENCES {}", c.references);
    // The final column drops its comma only if no key line follows. In batch_agent_results the
    // eleventh and last column, completed_at, keeps its comma because PRIMARY KEY (batch_job_id,
    // agent_id) comes after it.
    bool last = i + 1 == t.columns.size() && t.primary_key == nullptr;
    out += line + (last ? "\n" : ",\n");
  }
  if (t.primary_key != nullptr) out += fmt::format("    PRIMARY KEY ({})\n", t.primary_key);
  out += ")";
  return out;
}

// For example CREATE INDEX IF NOT EXISTS events_time_idx ON events(time DESC). The database
// compares the name alone, so changing the columns under an old name has no effect where that
// index exists; a changed index needs a new name or a migration.
std::string indexStatement(const IndexDef& ix) {
  return fmt::format("CREATE INDEX IF NOT EXISTS {} ON {}({})", ix.name, ix.table, ix.columns);
}

}  // namespace

// Tables come before indexes because an index needs its table. Each string holds a single
// statement without a closing semicolon, ready for its own Exec.
std::vector<std::string> schemaStatements(const Dialect& dialect) {
  std::vector<std::string> out;
  for (const auto& t : tables()) out.push_back(tableStatement(dialect, t));
  for (const auto& ix : indexes()) out.push_back(indexStatement(ix));
  return out;
}

// Built from tables() on first use and kept for the life of the program, so the reference stays
// valid. The order is that of creation. event_counts is missing from it because a migration makes
// that table.
const std::vector<std::string>& schemaTableNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& t : tables()) v.emplace_back(t.name);
    return v;
  }();
  return names;
}

// Derived from indexes() in the same way, so a new index appears here without a second list to
// maintain.
const std::vector<std::string>& schemaIndexNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& ix : indexes()) v.emplace_back(ix.name);
    return v;
  }();
  return names;
}

// Gives applySchema a short name for a statement in its errors: the first line that is not blank,
// cut before its first parenthesis. The create statement for agents becomes "CREATE TABLE IF NOT
// EXISTS agents", and an index statement keeps its name and table but loses the column list.
std::string schemaStmtSummary(std::string_view stmt) {
  auto trim = [](std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    // A blank line has no first character to start from, and substr with npos as its start would
    // throw.
    if (b == std::string_view::npos) return std::string_view();
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
  };
  size_t pos = 0;
  // pos may equal the size when the text ends in a newline. find and substr accept that position
  // and yield npos and an empty line, so the loop then leaves through the break.
  while (pos <= stmt.size()) {
    size_t nl = stmt.find('\n', pos);
    std::string_view line =
        stmt.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view t = trim(line);
    if (!t.empty()) {
      size_t paren = t.find('(');
      // A line that begins with a parenthesis is returned whole, since cutting it at position 0
      // would leave nothing to show.
      if (paren != std::string_view::npos && paren > 0)
        return std::string(trim(t.substr(0, paren)));
      return std::string(t);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return "<empty>";
}

Result<std::set<std::string>> sqliteColumns(const Context& ctx, dbutil::DB& db,
                                            std::string_view table) {
  auto rows = db.Query(ctx, fmt::format("PRAGMA table_info({})", table));
  if (!rows) return Unexpected(Errorf("pragma table_info: {}", rows.error()));
  std::set<std::string> names;
  for (const auto& row : *rows) {
    // Scan takes the six columns of table_info by position, though just the name is kept. The
    // default is optional because it is NULL for a column declared without one.
    int64_t cid = 0, notnull = 0, pk = 0;
    std::string name, type;
    std::optional<std::string> dflt;
    auto st = row.Scan(&cid, &name, &type, &notnull, &dflt, &pk);
    if (!st) return Unexpected(Errorf("scan table_info: {}", st.error()));
    names.insert(std::move(name));
  }
  return names;
}

// SQLite has no ADD COLUMN IF NOT EXISTS, so the existing columns are read first, while PostgreSQL
// does both in one statement. Names other than "sqlite" take the PostgreSQL form. The column has
// no default, so commands stored earlier read NULL.
Status migrateAddCommandsPrincipal(const Context& ctx, dbutil::DB& db, std::string_view dialect) {
  if (dialect == "sqlite") {
    auto rows = db.Query(ctx, "PRAGMA table_info(commands)");
    if (!rows) return Unexpected(Errorf("pragma table_info: {}", rows.error()));
    for (const auto& row : *rows) {
      int64_t cid = 0, notnull = 0, pk = 0;
      std::string name, type;
      std::optional<std::string> dflt;
      auto st = row.Scan(&cid, &name, &type, &notnull, &dflt, &pk);
      if (!st) return Unexpected(Errorf("scan table_info: {}", st.error()));
      // On a new database the table was just made with this column, so the migration ends here
      // without a change.
      if (name == "principal") return Ok();
    }
    auto r = db.Exec(ctx, "ALTER TABLE commands ADD COLUMN principal TEXT");
    if (!r) return Unexpected(r.error());
    return Ok();
  }
  auto r = db.Exec(ctx, "ALTER TABLE commands ADD COLUMN IF NOT EXISTS principal TEXT");
  if (!r) return Unexpected(r.error());
  return Ok();
}

namespace {

// Adds column (its definition after the name) to table where it is missing.
Status addColumnIfMissing(const Context& ctx, dbutil::DB& db, std::string_view dialect,
                          std::string_view table, std::string_view column,
                          std::string_view definition) {
  // Table, column and definition are placed in the SQL unquoted, so they have to be fixed text
  // from this code and not a reserved word such as user. Running it again changes nothing in
  // either branch.
  if (dialect == "sqlite") {
    auto present = sqliteColumns(ctx, db, table);
    if (!present) return Unexpected(present.error());
    // SQLite would fail on a second ADD COLUMN of the same name, and applySchema would then fail
    // on a database that is already up to date.
    if (present->contains(std::string(column))) return Ok();
    auto r =
        db.Exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
    if (!r) return Unexpected(r.error());
    return Ok();
  }
  auto r = db.Exec(
      ctx, fmt::format("ALTER TABLE {} ADD COLUMN IF NOT EXISTS {} {}", table, column, definition));
  if (!r) return Unexpected(r.error());
  return Ok();
}

// Records stored before their table knew its node belong to no node ("").
constexpr std::string_view kNodeColumn = "TEXT NOT NULL DEFAULT ''";

}  // namespace

// The empty default in kNodeColumn is needed for the ALTER itself: SQLite refuses to add a NOT
// NULL column without a non-null default, and PostgreSQL refuses it when the table has rows.
Status migrateAddStateRunNode(const Context& ctx, dbutil::DB& db, std::string_view dialect) {
  return addColumnIfMissing(ctx, db, dialect, "state_runs", "node_id", kNodeColumn);
}

Status migrateAddWorkNodes(const Context& ctx, dbutil::DB& db, std::string_view dialect) {
  if (auto st = addColumnIfMissing(ctx, db, dialect, "commands", "node_id", kNodeColumn); !st) {
    return Unexpected(Errorf("commands.node_id: {}", st.error()));
  }
  if (auto st = addColumnIfMissing(ctx, db, dialect, "batch_jobs", "node_id", kNodeColumn); !st) {
    return Unexpected(Errorf("batch_jobs.node_id: {}", st.error()));
  }
  // NULL for the batches stored before: their agents were not kept.
  const Dialect* d = Dialect::ByName(dialect);
  if (d == nullptr) return Unexpected(Errorf("unknown dialect {}", Quote(dialect)));
  // The type name depends on the dialect. It is used without NOT NULL or a default, so that NULL
  // stays distinct from an empty JSON list.
  const std::string json_type(d->ColumnType(ColumnKind::kJSON));
  if (auto st = addColumnIfMissing(ctx, db, dialect, "batch_jobs", "agent_ids", json_type); !st) {
    return Unexpected(Errorf("batch_jobs.agent_ids: {}", st.error()));
  }
  return Ok();
}

// On SQLite one read of the columns serves the whole loop. If an earlier run stopped after
// cert_fingerprint, the first two are skipped and cert_not_after and spiffe_id are added.
Status migrateAddAgentCertColumns(const Context& ctx, dbutil::DB& db, std::string_view dialect) {
  if (dialect == "sqlite") {
    auto present = sqliteColumns(ctx, db, "agents");
    if (!present) return Unexpected(present.error());
    const Dialect& d = Dialect::SQLite();
    for (const auto& c : kAgentCertColumns) {
      if (present->contains(c.name)) continue;
      auto r = db.Exec(
          ctx, fmt::format("ALTER TABLE agents ADD COLUMN {} {}", c.name, d.ColumnType(c.kind)));
      if (!r) return Unexpected(Errorf("add column {}: {}", c.name, r.error()));
    }
    return Ok();
  }
  // PostgreSQL checks for the column within the ALTER itself, so no column list is read first.
  const Dialect& d = Dialect::PostgreSQL();
  for (const auto& c : kAgentCertColumns) {
    auto r = db.Exec(ctx, fmt::format("ALTER TABLE agents ADD COLUMN IF NOT EXISTS {} {}", c.name,
                                      d.ColumnType(c.kind)));
    if (!r) return Unexpected(Errorf("add column {}: {}", c.name, r.error()));
  }
  return Ok();
}

namespace {

// PostgreSQL keeps its counts in sixteen slots per type and severity, the
// slot chosen by the writing connection: one shared row per type would make
// concurrent inserts of that type wait for each other's commits, and with
// slots two connections meet on a row only when their process ids agree
// modulo 16. A statistics read sums the slots, a size that does not grow
// with the stored events. Deletes count down in the deleting connection's
// slot, so one slot may go below zero; the sums stay exact.
Status addEventCountsPostgres(const Context& ctx, dbutil::DB& db) {
  // One transaction holds the check and the statements, and PostgreSQL undoes table, function and
  // trigger together if one of them fails. That is what lets the presence of the table stand for
  // the whole step having been done.
  return db.InTx(ctx, [&ctx](dbutil::Querier& q) -> Status {
    // Two servers starting on one database: the second finds the table
    // made, and does not count the stored events twice.
    if (auto r = q.Exec(ctx, "SELECT pg_advisory_xact_lock(7231406512)"); !r) {
      return Unexpected(r.error());
    }
    // to_regclass gives NULL for a missing table. Naming the table directly would raise an error,
    // and that would abort the transaction.
    auto present = q.Query(ctx, "SELECT to_regclass('event_counts') IS NOT NULL");
    if (!present) return Unexpected(present.error());
    if (!present->empty()) {
      bool made = false;
      if (auto st = (*present)[0].Scan(&made); !st) return st;
      if (made) return Ok();
    }
    // The lock comes first and holds to the commit: reads go on, but writes to events wait, so no
    // event slips between the trigger and the count of stored rows. Stored events go into slot 0.
    // Say three events of one type and severity are stored: slot 0 holds 3. An insert by process
    // 4711 puts 1 into slot 7, a delete by process 4712 puts -1 into slot 8, and the sum is 3. An
    // update of type or severity counts the old pair down and the new pair up.
    for (const char* stmt : {
             "LOCK TABLE events IN SHARE ROW EXCLUSIVE MODE",
             "CREATE TABLE event_counts (slot INTEGER NOT NULL, type TEXT NOT NULL, "
             "severity TEXT NOT NULL, n BIGINT NOT NULL, PRIMARY KEY (slot, type, severity))",
             "CREATE OR REPLACE FUNCTION event_counts_apply() RETURNS trigger "
             "LANGUAGE plpgsql AS $$\n"
             "DECLARE s INTEGER := pg_backend_pid() % 16;\n"
             "BEGIN\n"
             "  IF TG_OP = 'DELETE' OR TG_OP = 'UPDATE' THEN\n"
             "    INSERT INTO event_counts (slot, type, severity, n) "
             "VALUES (s, OLD.type, OLD.severity, -1) "
             "ON CONFLICT (slot, type, severity) DO UPDATE SET n = event_counts.n - 1;\n"
             "  END IF;\n"
             "  IF TG_OP = 'INSERT' OR TG_OP = 'UPDATE' THEN\n"
             "    INSERT INTO event_counts (slot, type, severity, n) "
             "VALUES (s, NEW.type, NEW.severity, 1) "
             "ON CONFLICT (slot, type, severity) DO UPDATE SET n = event_counts.n + 1;\n"
             "  END IF;\n"
             "  RETURN NULL;\n"
             "END\n$$",
             "CREATE TRIGGER event_counts_change AFTER INSERT OR DELETE OR UPDATE OF type, "
             "severity ON events FOR EACH ROW EXECUTE FUNCTION event_counts_apply()",
             "INSERT INTO event_counts (slot, type, severity, n) "
             "SELECT 0, type, severity, COUNT(*) FROM events GROUP BY type, severity",
         }) {
      if (auto r = q.Exec(ctx, stmt); !r) return Unexpected(r.error());
    }
    return Ok();
  });
}

}  // namespace

// As on PostgreSQL, the table's presence stands for the triggers and the first count too, so the
// table must not be created anywhere else, tables() included.
Status migrateAddEventCounts(const Context& ctx, dbutil::DB& db, std::string_view dialect) {
  if (dialect != "sqlite") return addEventCountsPostgres(ctx, db);
  auto present = db.Query(
      ctx, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'event_counts'");
  if (!present) return Unexpected(present.error());
  if (!present->empty()) return Ok();
  // The table, its triggers and the counts of the events already stored,
  // all at once.
  return db.InTx(ctx, [&ctx](dbutil::Querier& q) -> Status {
    // SQLite lets one connection write at a time, so a single row per type and severity is enough
    // and no slots are used. Insertion creates the row or adds to it; deletion can use a plain
    // UPDATE because a counted event already has its row. Changing an event from info to error
    // takes 5 and 0 to 4 and 1. A count that falls to 0 keeps its row. The last statement counts
    // the events stored before the triggers existed.
    for (const char* stmt : {
             "CREATE TABLE event_counts (type TEXT NOT NULL, severity TEXT NOT NULL, "
             "n INTEGER NOT NULL, PRIMARY KEY (type, severity))",
             "CREATE TRIGGER event_counts_insert AFTER INSERT ON events BEGIN "
             "INSERT INTO event_counts (type, severity, n) VALUES (NEW.type, NEW.severity, 1) "
             "ON CONFLICT (type, severity) DO UPDATE SET n = n + 1; END",
             "CREATE TRIGGER event_counts_delete AFTER DELETE ON events BEGIN "
             "UPDATE event_counts SET n = n - 1 WHERE type = OLD.type AND severity = "
             "OLD.severity; END",
             "CREATE TRIGGER event_counts_update AFTER UPDATE OF type, severity ON events BEGIN "
             "UPDATE event_counts SET n = n - 1 WHERE type = OLD.type AND severity = "
             "OLD.severity; "
             "INSERT INTO event_counts (type, severity, n) VALUES (NEW.type, NEW.severity, 1) "
             "ON CONFLICT (type, severity) DO UPDATE SET n = n + 1; END",
             "INSERT INTO event_counts (type, severity, n) "
             "SELECT type, severity, COUNT(*) FROM events GROUP BY type, severity",
         }) {
      // A failure leaves the function with an error before the remaining statements run, and the
      // transaction keeps a half-made set from passing for a finished one on the next start.
      if (auto r = q.Exec(ctx, stmt); !r) return Unexpected(r.error());
    }
    return Ok();
  });
}

// The default outlives the migration: an insert that omits the column also stores true, so a
// writer must set false itself for an event not yet published.
Status migrateAddEventPublished(const Context& ctx, dbutil::DB& db, std::string_view dialect) {
  const Dialect* d = Dialect::ByName(dialect);
  if (d == nullptr) return Unexpected(Errorf("unknown dialect {}", Quote(dialect)));
  // Events stored before the column existed were published with their
  // store, as the bus did then.
  const std::string definition = fmt::format("{} NOT NULL DEFAULT {}",
                                             d->ColumnType(ColumnKind::kBool), d->BoolLiteral(true));
  return addColumnIfMissing(ctx, db, dialect, "events", "published", definition);
}

// New databases get this column here as well, since the events table in tables() does not list it.
// Events stored earlier carry the empty node.
Status migrateAddEventNode(const Context& ctx, dbutil::DB& db, std::string_view dialect) {
  return addColumnIfMissing(ctx, db, dialect, "events", "node_id", kNodeColumn);
}

// The dialect is checked before anything is executed. The migrations depend on that, because
// several of them treat a name other than "sqlite" as PostgreSQL.
Status applySchema(const Context& ctx, dbutil::DB& db, std::string_view dialect) {
  const Dialect* d = Dialect::ByName(dialect);
  if (d == nullptr) {
    return Unexpected(Error(fmt::format("state: applySchema: unknown dialect {}", Quote(dialect))));
  }
  // Each statement has its own Exec, so an error can name the one that failed, and the tables made
  // before it remain.
  for (const auto& stmt : schemaStatements(*d)) {
    auto r = db.Exec(ctx, stmt);
    if (!r) {
      return Unexpected(
          Errorf("state: applySchema {}: {}", Quote(schemaStmtSummary(stmt)), r.error()));
    }
  }
  // The migrations alter tables, so they come after the loop that creates them. On a new database
  // those for columns listed in tables() find their work done. A later migration belongs below the
  // others with its own prefix in the error, so a failed start shows which step stopped.
  if (auto st = migrateAddCommandsPrincipal(ctx, db, dialect); !st) {
    return Unexpected(Errorf("state: applySchema migrate principal: {}", st.error()));
  }
  if (auto st = migrateAddAgentCertColumns(ctx, db, dialect); !st) {
    return Unexpected(Errorf("state: applySchema migrate agent cert columns: {}", st.error()));
  }
  if (auto st = migrateAddStateRunNode(ctx, db, dialect); !st) {
    return Unexpected(Errorf("state: applySchema migrate state run node: {}", st.error()));
  }
  if (auto st = migrateAddWorkNodes(ctx, db, dialect); !st) {
    return Unexpected(Errorf("state: applySchema migrate work nodes: {}", st.error()));
  }
  // This needs the events table with its type and severity. The columns added to events afterwards
  // do not disturb the counts, because the triggers react to inserts, deletes and updates of those
  // two columns, and adding a column is none of these.
  if (auto st = migrateAddEventCounts(ctx, db, dialect); !st) {
    return Unexpected(Errorf("state: applySchema migrate event counts: {}", st.error()));
  }
  if (auto st = migrateAddEventPublished(ctx, db, dialect); !st) {
    return Unexpected(Errorf("state: applySchema migrate event published: {}", st.error()));
  }
  if (auto st = migrateAddEventNode(ctx, db, dialect); !st) {
    return Unexpected(Errorf("state: applySchema migrate event node: {}", st.error()));
  }
  return Ok();
}

}  // namespace qmhub::state
