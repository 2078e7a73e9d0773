// State runs and their results: the operations of this family, one
// implementation over the store's dialect serving both databases. A run's
// results hang off it by a cascading foreign key, so deleting runs takes
// their results along; the store never parses the declarations it keeps.

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "kit/text.h"
#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

// The order is a contract: insertRunSQL, the argument list of CreateStateRun and the Scan in
// scanStateRun all match these 17 columns by position. declarations_json must stay 16th, because
// insertRunSQL puts its cast on that placeholder.
constexpr std::string_view kRunColumns =
    "id, mode, source, cluster_id, agent_id, started_at, ended_at, status, error_message, "
    "total_count, changed_count, unchanged_count, failed_count, skipped_count, drifted_count, "
    "declarations_json, node_id";
// Thirteen columns, matched by position in kInsertResult, in its two argument lists
// (AddStateRunResult and failInterruptedRun) and in scanStateRunResult. A new column has to be
// added to all of them in the same place.
constexpr std::string_view kResultColumns =
    "run_id, decl_id, module, outcome, check_matches, check_diff, apply_changed, apply_diff, "
    "apply_comment, test_result, error_message, started_at, duration_ms";

// Must stay above kGetRun: namespace-scope objects of one source file are initialized in the order
// they are defined, and kGetRun is built from this string.
const std::string kRunSelect = fmt::format("SELECT {} FROM state_runs", kRunColumns);

const DialectSQL kGetRun(kRunSelect + " WHERE id = ?");
// Has no condition on the current status, unlike kFailRunning, so it writes the end of a run
// whatever state the run is in.
const DialectSQL kFinalizeRun(
    "UPDATE state_runs SET status = ?, ended_at = ?, error_message = ?, total_count = ?, "
    "changed_count = ?, unchanged_count = ?, failed_count = ?, skipped_count = ?, "
    "drifted_count = ? WHERE id = ?");
const DialectSQL kInsertResult(
    fmt::format("INSERT INTO state_run_results ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                kResultColumns));

// A column name cannot be bound as an argument, so ListStateRuns accepts a sort column only after
// checking it against this list.
constexpr std::string_view kRunSortColumns[] = {"id",       "mode",       "status",
                                                "agent_id", "started_at", "ended_at"};

// The insert of a run; PostgreSQL converts the declarations to JSONB.
std::string insertRunSQL(const Dialect& d) {
  // Placeholder 16 is written apart from the first 15 so that the cast can follow it directly; 17
  // is node_id.
  std::string values = d.Placeholders(1, 15) + ", " + d.Placeholder(16);
  if (d.is_postgres()) values += "::jsonb";
  values += ", " + d.Placeholder(17);
  return fmt::format("INSERT INTO state_runs ({}) VALUES ({})", kRunColumns, values);
}

// Results in start order, then by declaration. SQLite compares its time
// texts without the "Z", which orders the store's own written forms as the
// instants they name even inside one second.
std::string selectResultsSQL(const Dialect& d) {
  // With the "Z" kept, "05.5Z" would sort before "05Z", because "." is a smaller byte than "Z".
  // Without it, "05" is a prefix of "05.5" and sorts first, as the times do.
  std::string_view started = d.is_sqlite() ? "rtrim(started_at, 'Z')" : "started_at";
  // The second sort key matters for interrupted runs: all results that failInterruptedRun adds to
  // a run share one start time, and only decl_id gives them a fixed order.
  return fmt::format(
      "SELECT {} FROM state_run_results WHERE run_id = {} ORDER BY {} ASC, "
      "decl_id ASC",
      kResultColumns, d.Placeholder(1), started);
}

// Keeps three states apart in the database: true, false, and a null for a step that reported
// nothing.
dbutil::Value nullableBool(const std::optional<bool>& b) {
  if (!b) return dbutil::Value();
  return dbutil::Value(*b);
}

// Reads a row selected with kRunColumns. Times arrive as text and are parsed for the dialect
// afterwards; ended_at is scanned into an optional because a run that has not ended has no value
// there.
Result<StateRunRecord> scanStateRun(const Dialect& d, const dbutil::Row& row) {
  StateRunRecord r;
  std::string started;
  std::optional<std::string> ended;
  auto st = row.Scan(&r.ID, &r.Mode, &r.Source, &r.ClusterID, &r.AgentID, &started, &ended,
                     &r.Status, &r.ErrorMessage, &r.Total, &r.Changed, &r.Unchanged, &r.Failed,
                     &r.Skipped, &r.Drifted, &r.DeclarationsJSON, &r.NodeID);
  if (!st) return Unexpected(st.error());
  auto s = parseTime(d, started);
  if (!s) return Unexpected(s.error());
  r.StartedAt = *s;
  auto e = parseNullableTime(d, ended);
  if (!e) return Unexpected(e.error());
  r.EndedAt = *e;
  return r;
}

// Reads a row selected with kResultColumns. The three optional booleans take back the nulls
// written through nullableBool, while started_at is scanned into a plain string and so must be
// present.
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

// The run's declarations, while it is still "running" (the row locked on
// PostgreSQL until the transaction ends).
const DialectSQL kRunningDeclarations(
    "SELECT declarations_json FROM state_runs WHERE id = ? AND status = 'running'");
const DialectSQL kResultDeclIDs("SELECT decl_id FROM state_run_results WHERE run_id = ?");
// Lets the counters of an interrupted run be computed from its stored results instead of being
// read from the run's row.
const DialectSQL kResultOutcomes(
    "SELECT outcome, COUNT(*) FROM state_run_results WHERE run_id = ? GROUP BY outcome");
// Repeats the status test, so a run that ended in the meantime is left alone and the statement
// reports zero rows. The status is fixed in the text, so the arguments begin with ended_at, not
// with a status as in kFinalizeRun.
const DialectSQL kFailRunning(
    "UPDATE state_runs SET status = 'failed', ended_at = ?, error_message = ?, total_count = ?, "
    "changed_count = ?, unchanged_count = ?, failed_count = ?, skipped_count = ?, "
    "drifted_count = ? WHERE id = ? AND status = 'running'");

// The part of a declaration needed to write a result for it. Module stays empty when the stored
// object has no string under that key.
struct StoredDeclaration {
  std::string ID;
  std::string Module;
};

// The "ID" and "Module" of each object of a declarations array, in order,
// each ID once; nothing for a text that is no such array.
std::vector<StoredDeclaration> storedDeclarations(std::string_view text) {
  std::vector<StoredDeclaration> out;
  // With exceptions off, malformed text gives a discarded value, which is not an array, so the
  // next line returns an empty list instead of the parser throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return out;
  std::set<std::string> seen;
  for (const auto& d : doc) {
    if (!d.is_object()) continue;
    auto id = d.find("ID");
    // An entry without a usable ID is passed over, not treated as an error; a result needs a
    // declaration to name, and AddStateRunResult refuses an empty DeclID too.
    if (id == d.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    StoredDeclaration decl;
    decl.ID = id->get<std::string>();
    if (auto m = d.find("Module"); m != d.end() && m->is_string()) decl.Module = m->get<std::string>();
    // The first entry with an ID wins: two objects with ID "a" and modules "file" and "pkg" give
    // one entry with "file". The caller relies on this, since it does not add the IDs it inserts
    // to its own set of finished ones.
    if (!seen.insert(decl.ID).second) continue;
    out.push_back(std::move(decl));
  }
  return out;
}

// Ends one interrupted run on q; false when it was not running (any more).
Result<bool> failInterruptedRun(const Context& ctx, dbutil::Querier& q, const Dialect& d,
                                const std::string& runID, const InterruptedStateRuns& which) {
  std::string select = kRunningDeclarations.For(d);
  // On PostgreSQL this lock also conflicts with the one that inserting a result takes on its run
  // through the foreign key, so no result can be added by others between the reads below and the
  // final update. SQLite has no such clause.
  if (d.is_postgres()) select += " FOR UPDATE";
  auto run = q.Query(ctx, select, {runID});
  if (!run) return Unexpected(Errorf("read run: {}", run.error()));
  // The caller listed the ids before this transaction began, so the run may have ended or been
  // deleted since; that is a normal outcome, not an error.
  if (run->empty()) return false;
  std::string declarations;
  if (auto st = (*run)[0].Scan(&declarations); !st) return Unexpected(st.error());

  auto stored = q.Query(ctx, kResultDeclIDs.For(d), {runID});
  if (!stored) return Unexpected(Errorf("read results: {}", stored.error()));
  // Declarations that already have a result, whatever its outcome. Those results are kept as they
  // are, and only the remaining declarations get a failed one.
  std::set<std::string> finished;
  for (const auto& row : *stored) {
    std::string id;
    if (auto st = row.Scan(&id); !st) return Unexpected(st.error());
    finished.insert(std::move(id));
  }
  for (const auto& decl : storedDeclarations(declarations)) {
    if (finished.contains(decl.ID)) continue;
    // The values follow kResultColumns. The three nulls say that check, apply and test reported
    // nothing, and the start time is the end time of the run, with a duration of 0.
    auto n = q.Exec(ctx, kInsertResult.For(d),
                    {
                        runID,
                        decl.ID,
                        decl.Module,
                        "failed",
                        dbutil::Value(),
                        "",
                        dbutil::Value(),
                        "",
                        "",
                        dbutil::Value(),
                        which.ErrorMessage,
                        timeArg(which.EndedAt),
                        int64_t{0},
                    });
    if (!n) return Unexpected(Errorf("add result {}: {}", Quote(decl.ID), n.error()));
  }

  // Only the counters of this struct are used. They are read after the inserts above, so the added
  // failures count: with declarations a, b and c, where a is "changed" and b is "no-op", c is
  // added as "failed" and the run ends with total 3, changed 1, unchanged 1 and failed 1.
  StateRunEnd end;
  auto outcomes = q.Query(ctx, kResultOutcomes.For(d), {runID});
  if (!outcomes) return Unexpected(Errorf("count results: {}", outcomes.error()));
  for (const auto& row : *outcomes) {
    std::string outcome;
    int64_t n = 0;
    if (auto st = row.Scan(&outcome, &n); !st) return Unexpected(st.error());
    // Counted before the outcome is looked at, so an outcome with no counter of its own still adds
    // to the total.
    end.Total += n;
    if (outcome == "changed") end.Changed += n;
    if (outcome == "unchanged" || outcome == "no-op") end.Unchanged += n;
    if (outcome == "failed") end.Failed += n;
    if (outcome == "skipped") end.Skipped += n;
    if (outcome == "drift-detected") end.Drifted += n;
  }
  auto n = q.Exec(ctx, kFailRunning.For(d),
                  {timeArg(which.EndedAt), which.ErrorMessage, end.Total, end.Changed,
                   end.Unchanged, end.Failed, end.Skipped, end.Drifted, runID});
  if (!n) return Unexpected(Errorf("end run: {}", n.error()));
  // Zero rows means that the run was no longer running when the update came, and the caller then
  // leaves it out of its list.
  return *n > 0;
}

}  // namespace

// The run is named by the runID argument alone; the RunID inside the record is not read.
Status SQLStore::AddStateRunResult(const Context& ctx, std::string_view runID,
                                   const StateRunResultRecord* result) {
  if (result == nullptr) return Unexpected(Error("state: AddStateRunResult: nil record"));
  if (runID.empty() || result->DeclID.empty()) {
    return Unexpected(Error("state: AddStateRunResult: empty runID or DeclID"));
  }
  // The writer is chosen from ctx, so that a write bound to a commit scope can join it, where a
  // direct use of db() would not look at the context's scope.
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
  // Argument order follows kRunColumns. Empty declarations are stored as "[]" because empty text
  // is not valid JSON and the PostgreSQL cast would reject it; read back, "[]" simply yields no
  // declarations.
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
                         run->NodeID,
                     });
  if (!n) return Unexpected(Errorf("state: CreateStateRun: {}", n.error()));
  return Ok();
}

Result<int64_t> SQLStore::DeleteStateRunsBefore(const Context& ctx, Time cutoff,
                                                const std::vector<StateRunStatus>& statuses) {
  // An empty list would produce "status IN ()", which PostgreSQL rejects as a syntax error, and it
  // must not be taken to mean every status.
  if (statuses.empty()) {
    return Unexpected(Error("state: DeleteStateRunsBefore: statuses must be non-empty"));
  }
  ListQuery q(dialect());
  // Runs without an end time are never deleted here, whatever statuses the caller passes.
  q.Where("ended_at IS NOT NULL");
  // The bound is strict: a run that ended exactly at cutoff stays.
  q.Where(timeCondition(q, "ended_at", "<", cutoff));
  std::string in;
  // Each status is bound as an argument and only its placeholder enters the text. The first one
  // gets no comma because the string is still empty.
  for (const auto& s : statuses) in += (in.empty() ? "" : ",") + q.Arg(s);
  q.Where("status IN (" + in + ")");
  auto n = db().Exec(ctx, "DELETE FROM state_runs" + q.WhereClause(), q.args());
  if (!n) return Unexpected(Errorf("state: DeleteStateRunsBefore: {}", n.error()));
  return *n;
}

// Stores the counters as the caller gives them; they are not checked against the stored results.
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
  // A missing run returns here with its error unwrapped, so callers can compare it with
  // kErrNotFound. Empty Results therefore mean a run that has none.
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
  // Has to come before the SQL is built, because the sort column becomes part of the statement's
  // text.
  if (auto st = validateSortColumn(filter.SortColumn, kRunSortColumns); !st) {
    return Unexpected(st.error());
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  // An empty field adds no condition, so this filter cannot ask for runs whose agent_id is itself
  // empty.
  if (!filter.AgentID.empty()) q.Where("agent_id = " + q.Arg(filter.AgentID));
  if (!filter.Mode.empty()) q.Where("mode = " + q.Arg(filter.Mode));
  if (!filter.Status.empty()) q.Where("status = " + q.Arg(filter.Status));
  // After is inclusive and Before exclusive, so adjacent time windows never return the same run
  // twice.
  if (!filter.After.IsZero()) q.Where(timeCondition(q, "started_at", ">=", filter.After));
  if (!filter.Before.IsZero()) q.Where(timeCondition(q, "started_at", "<", filter.Before));
  std::string sql = kRunSelect + q.WhereClause() +
                    orderByClause(filter.SortColumn, filter.SortDesc, "started_at") +
                    limitOffsetClause(filter.Limit, filter.Offset);
  return queryList(ctx, db(), "ListStateRuns", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanStateRun(d, row); });
}

Result<std::vector<std::string>> SQLStore::FailInterruptedStateRuns(
    const Context& ctx, const InterruptedStateRuns& which) {
  // A zero Time means "no time", but this value is stored both as the end of each run and as the
  // start of each added result.
  if (which.EndedAt.IsZero()) {
    return Unexpected(Error("state: FailInterruptedStateRuns: EndedAt is required"));
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  q.Where("status = 'running'");
  // An absent NodeID selects the runs of every node, while a present but empty one selects only
  // runs stored without a node.
  if (which.NodeID) q.Where("node_id = " + q.Arg(*which.NodeID));
  // Read outside the transactions below, so these ids are only candidates; failInterruptedRun
  // checks each status again.
  auto rows = db().Query(ctx, "SELECT id FROM state_runs" + q.WhereClause() + " ORDER BY id",
                         q.args());
  if (!rows) return Unexpected(Errorf("state: FailInterruptedStateRuns: {}", rows.error()));
  std::vector<std::string> ended;
  for (const auto& row : *rows) {
    std::string id;
    if (auto st = row.Scan(&id); !st) {
      return Unexpected(Errorf("state: FailInterruptedStateRuns scan: {}", st.error()));
    }
    bool failed = false;
    // One transaction per run: if a step fails, the results already added for this run are undone
    // with it, and runs handled earlier are not affected.
    auto st = db().InTx(ctx, [&](dbutil::Querier& tx) -> Status {
      auto r = failInterruptedRun(ctx, tx, d, id, which);
      if (!r) return Unexpected(r.error());
      failed = *r;
      return Ok();
    });
    if (!st) {
      return Unexpected(Errorf("state: FailInterruptedStateRuns {}: {}", Quote(id), st.error()));
    }
    // The id is moved only now because the error message above still needs it.
    if (failed) ended.push_back(std::move(id));
  }
  return ended;
}

}  // namespace qmhub::state
