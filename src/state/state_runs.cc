// State runs and their results: the operations of this family, one
// implementation over the store's dialect serving both databases. A run's
// results hang off it by a cascading foreign key, so deleting runs takes
// their results along; the store never parses the declarations it keeps.

#include <fmt/format.h>

#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

constexpr std::string_view kRunColumns =
    "id, mode, source, cluster_id, agent_id, started_at, ended_at, status, error_message, "
    "total_count, changed_count, unchanged_count, failed_count, skipped_count, drifted_count, "
    "declarations_json";
constexpr std::string_view kResultColumns =
    "run_id, decl_id, module, outcome, check_matches, check_diff, apply_changed, apply_diff, "
    "apply_comment, test_result, error_message, started_at, duration_ms";

const std::string kRunSelect = fmt::format("SELECT {} FROM state_runs", kRunColumns);

const DialectSQL kGetRun(kRunSelect + " WHERE id = ?");
const DialectSQL kFinalizeRun(
    "UPDATE state_runs SET status = ?, ended_at = ?, error_message = ?, total_count = ?, "
    "changed_count = ?, unchanged_count = ?, failed_count = ?, skipped_count = ?, "
    "drifted_count = ? WHERE id = ?");
const DialectSQL kInsertResult(
    fmt::format("INSERT INTO state_run_results ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                kResultColumns));

constexpr std::string_view kRunSortColumns[] = {"id",       "mode",       "status",
                                                "agent_id", "started_at", "ended_at"};

// The insert of a run; PostgreSQL converts the declarations to JSONB.
std::string insertRunSQL(const Dialect& d) {
  std::string values = d.Placeholders(1, 15) + ", " + d.Placeholder(16);
  if (d.is_postgres()) values += "::jsonb";
  return fmt::format("INSERT INTO state_runs ({}) VALUES ({})", kRunColumns, values);
}

// Results in start order, then by declaration. SQLite compares its time
// texts without the "Z", which orders the store's own written forms as the
// instants they name even inside one second.
std::string selectResultsSQL(const Dialect& d) {
  std::string_view started = d.is_sqlite() ? "rtrim(started_at, 'Z')" : "started_at";
  return fmt::format(
      "SELECT {} FROM state_run_results WHERE run_id = {} ORDER BY {} ASC, "
      "decl_id ASC",
      kResultColumns, d.Placeholder(1), started);
}

dbutil::Value nullableBool(const std::optional<bool>& b) {
  if (!b) return dbutil::Value();
  return dbutil::Value(*b);
}

Result<StateRunRecord> scanStateRun(const Dialect& d, const dbutil::Row& row) {
  StateRunRecord r;
  std::string started;
  std::optional<std::string> ended;
  auto st = row.Scan(&r.ID, &r.Mode, &r.Source, &r.ClusterID, &r.AgentID, &started, &ended,
                     &r.Status, &r.ErrorMessage, &r.Total, &r.Changed, &r.Unchanged, &r.Failed,
                     &r.Skipped, &r.Drifted, &r.DeclarationsJSON);
  if (!st) return Unexpected(st.error());
  auto s = parseTime(d, started);
  if (!s) return Unexpected(s.error());
  r.StartedAt = *s;
  auto e = parseNullableTime(d, ended);
  if (!e) return Unexpected(e.error());
  r.EndedAt = *e;
  return r;
}

Result<StateRunResultRecord> scanStateRunResult(const Dialect& d, const dbutil::Row& row) {
  StateRunResultRecord r;
  std::string started;
  auto st = row.Scan(&r.RunID, &r.DeclID, &r.Module, &r.Outcome, &r.CheckMatches, &r.CheckDiff,
                     &r.ApplyChanged, &r.ApplyDiff, &r.ApplyComment, &r.TestResult, &r.ErrorMessage,
                     &started, &r.DurationMS);
  if (!st) return Unexpected(st.error());
  auto s = parseTime(d, started);
  if (!s) return Unexpected(s.error());
  r.StartedAt = *s;
  return r;
}

}  // namespace

Status SQLStore::AddStateRunResult(const Context& ctx, std::string_view runID,
                                   const StateRunResultRecord* result) {
  if (result == nullptr) return Unexpected(Error("state: AddStateRunResult: nil record"));
  if (runID.empty() || result->DeclID.empty()) {
    return Unexpected(Error("state: AddStateRunResult: empty runID or DeclID"));
  }
  auto n = dbutil::WriterFor(ctx, db()).Exec(ctx, kInsertResult.For(dialect()),
                     {
                         runID,
                         result->DeclID,
                         result->Module,
                         result->Outcome,
                         nullableBool(result->CheckMatches),
                         result->CheckDiff,
                         nullableBool(result->ApplyChanged),
                         result->ApplyDiff,
                         result->ApplyComment,
                         nullableBool(result->TestResult),
                         result->ErrorMessage,
                         timeArg(result->StartedAt),
                         result->DurationMS,
                     });
  if (!n) return Unexpected(Errorf("state: AddStateRunResult: {}", n.error()));
  return Ok();
}

Status SQLStore::CreateStateRun(const Context& ctx, const StateRunRecord* run) {
  if (run == nullptr) return Unexpected(Error("state: CreateStateRun: nil record"));
  if (run->ID.empty()) return Unexpected(Error("state: CreateStateRun: empty ID"));
  auto n = dbutil::WriterFor(ctx, db()).Exec(ctx, insertRunSQL(dialect()),
                     {
                         run->ID,
                         run->Mode,
                         run->Source,
                         run->ClusterID,
                         run->AgentID,
                         timeArg(run->StartedAt),
                         nullableTimeArg(run->EndedAt),
                         run->Status,
                         run->ErrorMessage,
                         run->Total,
                         run->Changed,
                         run->Unchanged,
                         run->Failed,
                         run->Skipped,
                         run->Drifted,
                         run->DeclarationsJSON.empty() ? std::string("[]") : run->DeclarationsJSON,
                     });
  if (!n) return Unexpected(Errorf("state: CreateStateRun: {}", n.error()));
  return Ok();
}

Result<int64_t> SQLStore::DeleteStateRunsBefore(const Context& ctx, Time cutoff,
                                                const std::vector<StateRunStatus>& statuses) {
  if (statuses.empty()) {
    return Unexpected(Error("state: DeleteStateRunsBefore: statuses must be non-empty"));
  }
  ListQuery q(dialect());
  q.Where("ended_at IS NOT NULL");
  q.Where(timeCondition(q, "ended_at", "<", cutoff));
  std::string in;
  for (const auto& s : statuses) in += (in.empty() ? "" : ",") + q.Arg(s);
  q.Where("status IN (" + in + ")");
  auto n = db().Exec(ctx, "DELETE FROM state_runs" + q.WhereClause(), q.args());
  if (!n) return Unexpected(Errorf("state: DeleteStateRunsBefore: {}", n.error()));
  return *n;
}

Status SQLStore::FinalizeStateRun(const Context& ctx, std::string_view runID,
                                  const StateRunEnd& end) {
  return execOne(ctx, dbutil::WriterFor(ctx, db()), "FinalizeStateRun", kFinalizeRun.For(dialect()),
                 {
                     end.Status,
                     nullableTimeArg(end.EndedAt),
                     end.ErrorMessage,
                     end.Total,
                     end.Changed,
                     end.Unchanged,
                     end.Failed,
                     end.Skipped,
                     end.Drifted,
                     runID,
                 });
}

Result<StateRunWithResults> SQLStore::GetStateRun(const Context& ctx, std::string_view runID) {
  const Dialect& d = dialect();
  auto run = queryOne(ctx, db(), kGetRun.For(d), {runID},
                      [&d](const dbutil::Row& row) { return scanStateRun(d, row); });
  if (!run) return Unexpected(run.error());
  auto rows = db().Query(ctx, selectResultsSQL(d), {runID});
  if (!rows) return Unexpected(Errorf("state: GetStateRun results: {}", rows.error()));
  StateRunWithResults out{std::move(*run), {}};
  out.Results.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = scanStateRunResult(d, row);
    if (!r) return Unexpected(Errorf("state: GetStateRun scan result: {}", r.error()));
    out.Results.push_back(std::move(*r));
  }
  return out;
}

Result<std::vector<StateRunRecord>> SQLStore::ListStateRuns(const Context& ctx,
                                                            const StateRunFilter& filter) {
  if (auto st = validateSortColumn(filter.SortColumn, kRunSortColumns); !st) {
    return Unexpected(st.error());
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  if (!filter.AgentID.empty()) q.Where("agent_id = " + q.Arg(filter.AgentID));
  if (!filter.Mode.empty()) q.Where("mode = " + q.Arg(filter.Mode));
  if (!filter.Status.empty()) q.Where("status = " + q.Arg(filter.Status));
  if (!filter.After.IsZero()) q.Where(timeCondition(q, "started_at", ">=", filter.After));
  if (!filter.Before.IsZero()) q.Where(timeCondition(q, "started_at", "<", filter.Before));
  std::string sql = kRunSelect + q.WhereClause() +
                    orderByClause(filter.SortColumn, filter.SortDesc, "started_at") +
                    limitOffsetClause(filter.Limit, filter.Offset);
  return queryList(ctx, db(), "ListStateRuns", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanStateRun(d, row); });
}

}  // namespace qmhub::state
