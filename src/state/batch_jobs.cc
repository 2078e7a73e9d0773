// Batch jobs and per-agent results: the operations of this family, one
// implementation over the store's dialect serving both databases.

#include <fmt/format.h>

#include "dbutil/db.h"
#include "kit/text.h"
#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

// Stores batch jobs and the outcome of each agent in two tables, the job row carrying totals of
// its agents. A job is inserted, marked running, has results counted on it and then gets a
// terminal status, from a caller or from the statement that finds all its agents counted. Select
// lists, placeholders and scan arguments match by position alone, so a new column goes in the same
// place in each. A counted result is written in one transaction, or statement by statement on the
// caller's commit scope when the context carries one.
constexpr std::string_view kJobColumns =
    "id, target, command, args, status, concurrency, total_agents, completed_agents, "
    "successful_agents, failed_agents, created_at, started_at, completed_at, node_id, agent_ids";

// Must stay above kGetJob, which is built from it: constants like these are initialised in the
// order they appear in the file.
const std::string kJobSelect = fmt::format("SELECT {} FROM batch_jobs", kJobColumns);

// The fifteen placeholders stand for the fifteen names in kJobColumns, and CreateBatchJob binds
// its values in that same order.
const DialectSQL kInsertJob(
    fmt::format("INSERT INTO batch_jobs ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                kJobColumns));
const DialectSQL kGetJob(kJobSelect + " WHERE id = ?");
const DialectSQL kMarkRunning("UPDATE batch_jobs SET status = ?, started_at = ? WHERE id = ?");
// Overwrites the three counters with absolute values, where kAddCounts below adds differences to
// them.
const DialectSQL kUpdateCounts(
    "UPDATE batch_jobs SET completed_agents = ?, successful_agents = ?, failed_agents = ? "
    "WHERE id = ?");
constexpr std::string_view kAddCountsSQL =
    "UPDATE batch_jobs SET completed_agents = completed_agents + ?, "
    "successful_agents = successful_agents + ?, failed_agents = failed_agents + ? WHERE id = ?";
const DialectSQL kAddCounts(kAddCountsSQL);
// The status condition makes this the gate for new results: on a job that is not running it
// changes no row, which execOne reports as not found. The same error therefore covers a missing
// job and one that has ended.
const DialectSQL kAddRunningCounts(std::string(kAddCountsSQL) + " AND status = 'running'");
const DialectSQL kFinalize("UPDATE batch_jobs SET status = ?, completed_at = ? WHERE id = ?");
// The end of a running job whose every agent is counted, with the status
// its counts give.
const DialectSQL kEndCounted(
    "UPDATE batch_jobs SET status = CASE WHEN total_agents <= 0 THEN 'failed' "
    "WHEN successful_agents = total_agents THEN 'completed' "
    "WHEN failed_agents = total_agents THEN 'failed' ELSE 'partial' END, completed_at = ? "
    "WHERE id = ? AND status = 'running' AND completed_agents >= total_agents");
// One agent moved from failed to successful, and the final status by the
// new counts (SET reads the values from before the statement): with one
// success the job is no longer "failed".
const DialectSQL kSettleSuccess(
    "UPDATE batch_jobs SET successful_agents = successful_agents + 1, "
    "failed_agents = failed_agents - 1, status = CASE "
    "WHEN successful_agents + 1 = total_agents THEN 'completed' ELSE 'partial' END "
    "WHERE id = ? AND status IN ('completed', 'failed', 'partial') AND failed_agents > 0");
// A cancelled job is left out here, as it is in kSettleSuccess, so its results cannot be settled.
const DialectSQL kEndedJob(
    "SELECT id FROM batch_jobs WHERE id = ? AND status IN ('completed', 'failed', 'partial')");

// An empty error text is stored as NULL, and COALESCE turns it back into an empty text, so the
// scan can read that column into a plain string.
constexpr std::string_view kResultSelect =
    "SELECT batch_job_id, agent_id, success, exit_code, COALESCE(error, ''), stdout, stderr, "
    "stdout_truncated, stderr_truncated, started_at, completed_at FROM batch_agent_results";

const DialectSQL kInsertResult(
    "INSERT INTO batch_agent_results (batch_job_id, agent_id, success, exit_code, error, stdout, "
    "stderr, stdout_truncated, stderr_truncated, started_at, completed_at) VALUES (?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?)");
const DialectSQL kGetResult(std::string(kResultSelect) +
                            " WHERE batch_job_id = ? AND agent_id = ?");
// The first nine placeholders follow resultValues without its two keys. The last two conditions
// match only a failed row that still carries the expected error text; a row that now holds a
// success no longer matches, so it cannot be settled twice.
const DialectSQL kSettleResult(
    "UPDATE batch_agent_results SET success = ?, exit_code = ?, error = ?, stdout = ?, stderr = ?, "
    "stdout_truncated = ?, stderr_truncated = ?, started_at = ?, completed_at = ? "
    "WHERE batch_job_id = ? AND agent_id = ? AND success = ? AND error = ?");
const DialectSQL kListResults(std::string(kResultSelect) +
                              " WHERE batch_job_id = ? ORDER BY agent_id ASC");

// The sort column goes into the SQL as text, not as a bound value, so ListBatchJobs accepts only
// these names.
constexpr std::string_view kJobSortColumns[] = {"id", "status", "created_at", "started_at",
                                                "completed_at"};

// Guards FinalizeBatchJob. It accepts "cancelled", a status that kEndCounted never writes and that
// a caller has to pass in.
bool isTerminalBatchStatus(std::string_view s) {
  return s == "completed" || s == "partial" || s == "failed" || s == "cancelled";
}

// Reads one row in the order of kJobColumns. Columns that may be NULL go through optionals, and
// the first one that cannot be decoded fails the whole record with its name in the error.
Result<BatchJobRecord> scanBatchJob(const Dialect& d, const dbutil::Row& row) {
  BatchJobRecord r;
  std::string target, args, created;
  std::optional<std::string> started, completed, agents;
  auto st = row.Scan(&r.ID, &target, &r.Command, &args, &r.Status, &r.Concurrency, &r.TotalAgents,
                     &r.CompletedAgents, &r.SuccessfulAgents, &r.FailedAgents, &created, &started,
                     &completed, &r.NodeID, &agents);
  if (!st) return Unexpected(st.error());
  // NULL leaves AgentIDs untouched, the counterpart of CreateBatchJob binding no value for an
  // absent list.
  if (agents) {
    if (auto s = unmarshalJSONColumn(*agents, &r.AgentIDs); !s) {
      return Unexpected(Errorf("state: scanBatchJob agent_ids: {}", s.error()));
    }
  }
  // Whole numbers inside the target come back as floating point, because the values decoder
  // converts them.
  if (auto s = unmarshalJSONValuesColumn(target, &r.Target); !s) {
    return Unexpected(Errorf("state: scanBatchJob target: {}", s.error()));
  }
  if (auto s = unmarshalJSONColumn(args, &r.Args); !s) {
    return Unexpected(Errorf("state: scanBatchJob args: {}", s.error()));
  }
  auto c = parseTime(d, created);
  if (!c) return Unexpected(Errorf("state: scanBatchJob created_at: {}", c.error()));
  r.CreatedAt = *c;
  // NULL gives the zero time, so a job that has not started or ended shows a zero StartedAt or
  // CompletedAt.
  auto s = parseNullableTime(d, started);
  if (!s) return Unexpected(Errorf("state: scanBatchJob started_at: {}", s.error()));
  r.StartedAt = *s;
  auto e = parseNullableTime(d, completed);
  if (!e) return Unexpected(Errorf("state: scanBatchJob completed_at: {}", e.error()));
  r.CompletedAt = *e;
  return r;
}

// Follows the column order of kResultSelect. NULL in exit_code, stdout or stderr leaves the
// record's field at its default, while a NULL time becomes the zero time.
Result<BatchAgentResultRecord> scanBatchAgentResult(const Dialect& d, const dbutil::Row& row) {
  BatchAgentResultRecord r;
  std::optional<int64_t> exit_code;
  std::optional<std::string> out, err, started, completed;
  auto st = row.Scan(&r.BatchJobID, &r.AgentID, &r.Success, &exit_code, &r.Error, &out, &err,
                     &r.StdoutTruncated, &r.StderrTruncated, &started, &completed);
  if (!st) return Unexpected(st.error());
  if (exit_code) r.ExitCode = *exit_code;
  if (out) r.Stdout = std::move(*out);
  if (err) r.Stderr = std::move(*err);
  auto s = parseNullableTime(d, started);
  if (!s) return Unexpected(Errorf("state: scanBatchAgentResult started_at: {}", s.error()));
  r.StartedAt = *s;
  auto c = parseNullableTime(d, completed);
  if (!c) return Unexpected(Errorf("state: scanBatchAgentResult completed_at: {}", c.error()));
  r.CompletedAt = *c;
  return r;
}

// The insert's values. A success with exit code 0 is stored as NULL; a
// failure keeps its code, 0 included. Both read back as given.
dbutil::Args resultValues(const BatchAgentResultRecord* rec) {
  dbutil::Value exit_code;
  if (!(rec->Success && rec->ExitCode == 0)) exit_code = dbutil::Value(rec->ExitCode);
  // The order is that of kInsertResult. The two keys must stay in front, because
  // SettleBatchAgentResult removes the first two values by position.
  return {
      rec->BatchJobID,
      rec->AgentID,
      rec->Success,
      std::move(exit_code),
      optionalText(rec->Error),
      bytesArg(rec->Stdout),
      bytesArg(rec->Stderr),
      rec->StdoutTruncated,
      rec->StderrTruncated,
      nullableTimeArg(rec->StartedAt),
      nullableTimeArg(rec->CompletedAt),
  };
}

}  // namespace

// Inserts the row alone and leaves the job's counters and status as they are; the Counted and
// Ending variants below change them along with it.
Status SQLStore::CreateBatchAgentResult(const Context& ctx, const BatchAgentResultRecord* rec) {
  if (rec == nullptr) return Unexpected(Error("state: CreateBatchAgentResult: nil record"));
  auto n = db().Exec(ctx, kInsertResult.For(dialect()), resultValues(rec));
  if (!n) return Unexpected(Errorf("state: CreateBatchAgentResult: {}", n.error()));
  return Ok();
}

namespace {

// Counts rec on its running job, then stores it. Inside a transaction of its
// own a failure rolls both back; inside a caller's commit scope each
// statement stands alone, so a refused insert takes its count back itself.
Status countAndStoreResult(const Context& ctx, dbutil::Querier& q, const Dialect& d,
                           const BatchAgentResultRecord* rec, std::string_view op,
                           bool undo_by_hand) {
  // A success gives the differences 1, 1, 0 for completed, successful and failed; a failure gives
  // 1, 0, 1.
  const int64_t ok = rec->Success ? 1 : 0;
  // Counting comes before the insert because this update also checks that the job is running. If
  // no row changes, the function returns here and no result is stored.
  if (auto st = execOne(ctx, q, op, kAddRunningCounts.For(d),
                        {int64_t{1}, ok, 1 - ok, rec->BatchJobID});
      !st) {
    return st;
  }
  auto n = q.Exec(ctx, kInsertResult.For(d), resultValues(rec));
  if (n) return Ok();
  Error err = Errorf("state: {}: {}", op, n.error());
  if (undo_by_hand) {
    // The negated differences are -1, -1, 0 for a success and -1, 0, -1 for a failure. This uses
    // the statement without the status condition, so the count is taken back even if the job has
    // left "running" in the meantime.
    if (auto back = q.Exec(ctx, kAddCounts.For(d), {int64_t{-1}, -ok, ok - 1, rec->BatchJobID});
        !back) {
      // Both errors are reported, since the job's counters now include a result that was not
      // stored.
      return Unexpected(Errorf("{}; count not taken back: {}", err, back.error()));
    }
  }
  return Unexpected(std::move(err));
}

}  // namespace

Status SQLStore::CreateBatchAgentResultCounted(const Context& ctx,
                                               const BatchAgentResultRecord* rec) {
  constexpr std::string_view kOp = "CreateBatchAgentResultCounted";
  if (rec == nullptr) return Unexpected(Error("state: CreateBatchAgentResultCounted: nil record"));
  const Dialect& d = dialect();
  // A commit scope in the context is used directly instead of opening a transaction, and the last
  // argument then asks for the count to be undone by hand.
  if (auto* scope = dbutil::CommitScope::Of(ctx, db())) {
    return countAndStoreResult(ctx, *scope, d, rec, kOp, true);
  }
  return db().InTx(ctx, [&](dbutil::Querier& q) -> Status {
    return countAndStoreResult(ctx, q, d, rec, kOp, false);
  });
}

// Stores and counts a result, then ends the job if that was the last one outstanding. The returned
// flag is true only when this call's own statement ended the job, so a caller can tell whether the
// end is its to act on.
Result<bool> SQLStore::CreateBatchAgentResultEnding(const Context& ctx,
                                                    const BatchAgentResultRecord* rec,
                                                    Time ended_at) {
  constexpr std::string_view kOp = "CreateBatchAgentResultEnding";
  if (rec == nullptr) return Unexpected(Error("state: CreateBatchAgentResultEnding: nil record"));
  if (ended_at.IsZero()) {
    return Unexpected(Error("state: CreateBatchAgentResultEnding: ended_at must be non-zero"));
  }
  const Dialect& d = dialect();
  bool ended = false;
  auto body = [&](dbutil::Querier& q, bool in_scope) -> Status {
    if (auto st = countAndStoreResult(ctx, q, d, rec, kOp, in_scope); !st) return st;
    // Runs after the count, so it sees this result included. With three agents, the second result
    // leaves completed at 2 and changes nothing; the third makes it 3, and two successes with one
    // failure give "partial". A total of zero or less gives "failed".
    auto n = q.Exec(ctx, kEndCounted.For(d), {timeArg(ended_at), rec->BatchJobID});
    if (!n) return Unexpected(Errorf("state: {}: end job: {}", kOp, n.error()));
    // No changed row is the normal case while agents are outstanding, so it is not an error here.
    ended = *n > 0;
    return Ok();
  };
  Status st = Ok();
  if (auto* scope = dbutil::CommitScope::Of(ctx, db())) {
    // The result and its count stay even when the end fails: the job then
    // ends as every job does whose run sees all its agents counted.
    st = body(*scope, true);
  } else {
    // Here a failure to end the job also rolls back the result and its count, unlike on the commit
    // scope above.
    st = db().InTx(ctx, [&](dbutil::Querier& q) { return body(q, false); });
  }
  // The flag may already be set when the commit fails, so the status is checked before it is
  // returned.
  if (!st) return Unexpected(st.error());
  return ended;
}

// Adds differences, which may be negative, whatever the job's status. An unknown id gives a not
// found error.
Status SQLStore::AddBatchJobCounts(const Context& ctx, std::string_view id, int64_t completed,
                                   int64_t successful, int64_t failed) {
  return execOne(ctx, dbutil::WriterFor(ctx, db()), "AddBatchJobCounts", kAddCounts.For(dialect()),
                 {completed, successful, failed, id});
}

// Replaces a failed placeholder result with the real one after the job has ended, and corrects the
// job's counters if the real one is a success. All of it runs in one transaction, so the result
// and the counters change together or not at all.
Status SQLStore::SettleBatchAgentResult(const Context& ctx, const BatchAgentResultRecord* rec,
                                        std::string_view stand_in) {
  if (rec == nullptr) return Unexpected(Error("state: SettleBatchAgentResult: nil record"));
  const Dialect& d = dialect();
  return db().InTx(ctx, [&](dbutil::Querier& q) -> Status {
    // The job first: a stand-in of a job that is not ended stays as it is.
    auto ended = q.Query(ctx, kEndedJob.For(d), {rec->BatchJobID});
    if (!ended) return Unexpected(Errorf("state: SettleBatchAgentResult: {}", ended.error()));
    if (ended->empty()) return Unexpected(kErrNotFound);
    dbutil::Args values = resultValues(rec);
    // Without its two keys, which the condition names.
    values.erase(values.begin(), values.begin() + 2);
    // Binds the four conditions of kSettleResult: the two keys, then false for success and the
    // placeholder's error text. With the nine values left above, that makes its thirteen
    // placeholders.
    values.insert(values.end(), {rec->BatchJobID, rec->AgentID, false, stand_in});
    auto n = q.Exec(ctx, kSettleResult.For(d), std::move(values));
    if (!n) return Unexpected(Errorf("state: SettleBatchAgentResult: {}", n.error()));
    // No matching row means there is no such result or it no longer holds the placeholder; either
    // way the caller gets not found.
    if (auto st = affectsRow(n); !st) return st;
    // One failure replacing another leaves the counters and the status correct as they stand.
    if (!rec->Success) return Ok();
    // With three agents all failed, this turns 0 successful and 3 failed into 1 and 2, and
    // "failed" into "partial"; with a single agent it gives "completed".
    return execOne(ctx, q, "SettleBatchAgentResult", kSettleSuccess.For(d), {rec->BatchJobID});
  });
}

// Encodes the JSON columns before touching the database, so a value that cannot be encoded writes
// nothing. Status and counters are stored as the record gives them.
Status SQLStore::CreateBatchJob(const Context& ctx, const BatchJobRecord* job) {
  if (job == nullptr) return Unexpected(Error("state: CreateBatchJob: nil record"));
  auto target = marshalJSONValuesColumn(job->Target);
  if (!target) return Unexpected(Errorf("state: CreateBatchJob target: {}", target.error()));
  auto args = marshalJSONColumn(job->Args);
  if (!args) return Unexpected(Errorf("state: CreateBatchJob args: {}", args.error()));
  // An absent list is stored as SQL NULL, whereas an absent target or args is stored as the JSON
  // text null.
  dbutil::Value agents;
  if (job->AgentIDs) {
    auto text = marshalJSONColumn(job->AgentIDs);
    if (!text) return Unexpected(Errorf("state: CreateBatchJob agent_ids: {}", text.error()));
    agents = std::move(*text);
  }
  auto n = dbutil::WriterFor(ctx, db()).Exec(ctx, kInsertJob.For(dialect()),
                     {
                         job->ID,
                         std::move(*target),
                         job->Command,
                         std::move(*args),
                         job->Status,
                         job->Concurrency,
                         job->TotalAgents,
                         job->CompletedAgents,
                         job->SuccessfulAgents,
                         job->FailedAgents,
                         timeArg(job->CreatedAt),
                         nullableTimeArg(job->StartedAt),
                         nullableTimeArg(job->CompletedAt),
                         job->NodeID,
                         std::move(agents),
                     });
  if (!n) return Unexpected(Errorf("state: CreateBatchJob: {}", n.error()));
  return Ok();
}

// Sets the status the caller chose without comparing it with the counters. A status such as
// "running" or a zero time is refused before any statement runs.
Status SQLStore::FinalizeBatchJob(const Context& ctx, std::string_view id, std::string_view status,
                                  Time completedAt) {
  if (!isTerminalBatchStatus(status)) {
    return Unexpected(
        Error(fmt::format("state: FinalizeBatchJob: {} is not a terminal status", Quote(status))));
  }
  if (completedAt.IsZero()) {
    return Unexpected(Error("state: FinalizeBatchJob: completedAt must be non-zero"));
  }
  return execOne(ctx, dbutil::WriterFor(ctx, db()), "FinalizeBatchJob", kFinalize.For(dialect()),
                 {status, timeArg(completedAt), id});
}

Result<BatchAgentResultRecord> SQLStore::GetBatchAgentResult(const Context& ctx,
                                                             std::string_view batchJobID,
                                                             std::string_view agentID) {
  const Dialect& d = dialect();
  auto r = queryOne(ctx, db(), kGetResult.For(d), {batchJobID, agentID},
                    [&d](const dbutil::Row& row) { return scanBatchAgentResult(d, row); });
  // Not found is returned without a prefix; other errors get the operation's name.
  if (!r && !Is(r.error(), kErrNotFound)) {
    return Unexpected(Errorf("state: GetBatchAgentResult: {}", r.error()));
  }
  return r;
}

// Reads through WriterFor with the context, the same route by which CreateBatchJob and
// FinalizeBatchJob write, while the other reads here go straight to db().
Result<BatchJobRecord> SQLStore::GetBatchJob(const Context& ctx, std::string_view id) {
  const Dialect& d = dialect();
  return queryOne(ctx, dbutil::WriterFor(ctx, db()), kGetJob.For(d), {id},
                  [&d](const dbutil::Row& row) { return scanBatchJob(d, row); });
}

Result<std::vector<BatchAgentResultRecord>> SQLStore::ListBatchAgentResults(
    const Context& ctx, std::string_view batchJobID) {
  const Dialect& d = dialect();
  return queryList(ctx, db(), "ListBatchAgentResults", kListResults.For(d), {batchJobID},
                   [&d](const dbutil::Row& row) { return scanBatchAgentResult(d, row); });
}

Result<std::vector<BatchJobRecord>> SQLStore::ListBatchJobs(const Context& ctx,
                                                            const BatchJobFilter& filter) {
  // Must come before the SQL is put together, because orderByClause pastes the name in unquoted.
  if (auto st = validateSortColumn(filter.SortColumn, kJobSortColumns); !st) {
    return Unexpected(st.error());
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  // Each filter binds its values as it adds its condition, so the argument list grows in the order
  // the placeholders appear. Empty filters add nothing, and both time bounds are inclusive.
  if (!filter.Status.empty()) q.Where("status = " + q.Arg(filter.Status));
  if (!filter.NodeIDs.empty()) q.Where(inCondition(q, "node_id", filter.NodeIDs));
  if (!filter.Since.IsZero()) q.Where(timeCondition(q, "created_at", ">=", filter.Since));
  if (!filter.Until.IsZero()) q.Where(timeCondition(q, "created_at", "<=", filter.Until));
  std::string sql = kJobSelect + q.WhereClause() +
                    orderByClause(filter.SortColumn, filter.SortDesc, "created_at") +
                    limitOffsetClause(filter.Limit, filter.Offset);
  return queryList(ctx, db(), "ListBatchJobs", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanBatchJob(d, row); });
}

// Results can be counted on a job only after this, since kAddRunningCounts requires the status
// written here.
Status SQLStore::MarkBatchJobRunning(const Context& ctx, std::string_view id, Time startedAt) {
  if (startedAt.IsZero()) {
    return Unexpected(Error("state: MarkBatchJobRunning: startedAt must be non-zero"));
  }
  return execOne(ctx, db(), "MarkBatchJobRunning", kMarkRunning.For(dialect()),
                 {"running", timeArg(startedAt), id});
}

// Replaces the counters outright, so counts added by other calls since the caller worked out its
// numbers are overwritten.
Status SQLStore::UpdateBatchJobCounts(const Context& ctx, std::string_view id, int64_t completed,
                                      int64_t successful, int64_t failed) {
  return execOne(ctx, db(), "UpdateBatchJobCounts", kUpdateCounts.For(dialect()),
                 {completed, successful, failed, id});
}

}  // namespace qmhub::state
