// Command records: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include <fmt/format.h>

#include "dbutil/db.h"
#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

// The column order here is the order scanCommand reads its cells in, so a column added or moved
// must change in both places. COALESCE turns the NULLs written by optionalText back into empty
// texts, while exit_code and the two times stay nullable for scanCommand to handle. "user" is
// quoted because it is a reserved word in PostgreSQL.
constexpr std::string_view kCommandSelect =
    "SELECT id, agent_id, command, args, env, COALESCE(working_dir, ''), COALESCE(\"user\", ''), "
    "COALESCE(principal, ''), timeout_seconds, status, exit_code, COALESCE(stdout, ''), "
    "COALESCE(stderr, ''), started_at, completed_at, node_id FROM commands";

// Sixteen columns and sixteen markers, filled by position from commandRow.
const DialectSQL kInsertCommand(
    "INSERT INTO commands (id, agent_id, command, args, env, working_dir, \"user\", principal, "
    "timeout_seconds, status, exit_code, stdout, stderr, started_at, completed_at, node_id) VALUES "
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
const DialectSQL kGetCommand(std::string(kCommandSelect) + " WHERE id = ?");
// Five new values and then the id, the order resultArgs gives them in. The condition
// kFinishCommand appends has no marker, so the same arguments fit both statements.
constexpr std::string_view kSetResult =
    "UPDATE commands SET status = ?, exit_code = ?, stdout = ?, stderr = ?, completed_at = ? "
    "WHERE id = ?";
const DialectSQL kUpdateResult(kSetResult);
// The statuses listed here must stay the same as in isTerminalCommandStatus, or a finished command
// could be overwritten or an exit code dropped.
const DialectSQL kFinishCommand(
    std::string(kSetResult) + " AND status NOT IN ('completed', 'failed', 'timeout', 'cancelled')");

// A column name cannot be a bound argument and goes into the statement as text, so ListCommands
// accepts no name outside this list.
constexpr std::string_view kCommandSortColumns[] = {"id", "agent_id", "status", "started_at",
                                                    "completed_at"};

// Only a terminal status keeps its exit code; byte for byte, case-sensitive.
bool isTerminalCommandStatus(std::string_view s) {
  return s == "completed" || s == "failed" || s == "timeout" || s == "cancelled";
}

// NULL marks a command without an outcome. Code 0 with status "completed" is stored as 0, while
// code 0 with "running" is stored as NULL.
dbutil::Value exitCodeArg(std::string_view status, int64_t code) {
  if (!isTerminalCommandStatus(status)) return dbutil::Value();
  return dbutil::Value(code);
}

// Turns one row of kCommandSelect into a record, for GetCommand and ListCommands alike. The first
// cell that does not decode ends the scan, and the error names its column.
Result<CommandRecord> scanCommand(const Dialect& d, const dbutil::Row& row) {
  CommandRecord r;
  std::string args, env;
  std::optional<int64_t> exit_code;
  std::optional<std::string> started, completed;
  auto st = row.Scan(&r.ID, &r.AgentID, &r.Command, &args, &env, &r.WorkingDir, &r.User,
                     &r.Principal, &r.TimeoutSeconds, &r.Status, &exit_code, &r.Stdout, &r.Stderr,
                     &started, &completed, &r.NodeID);
  if (!st) return Unexpected(st.error());
  // A NULL leaves ExitCode as the record was constructed, so callers must look at Status to know
  // whether the code means anything.
  if (exit_code) r.ExitCode = *exit_code;
  if (auto s = unmarshalJSONColumn(args, &r.Args); !s) {
    return Unexpected(Errorf("state: scanCommand args: {}", s.error()));
  }
  if (auto s = unmarshalJSONColumn(env, &r.Env); !s) {
    return Unexpected(Errorf("state: scanCommand env: {}", s.error()));
  }
  // A command that has not started or completed holds NULL here and reads back as the zero time,
  // the reverse of nullableTimeArg in commandRow.
  auto s = parseNullableTime(d, started);
  if (!s) return Unexpected(Errorf("state: scanCommand started_at: {}", s.error()));
  r.StartedAt = *s;
  auto c = parseNullableTime(d, completed);
  if (!c) return Unexpected(Errorf("state: scanCommand completed_at: {}", c.error()));
  r.CompletedAt = *c;
  return r;
}

}  // namespace

namespace {

// The insert's arguments for rec.
Result<dbutil::Args> commandRow(const CommandRecord& rec) {
  // An absent list is written as null and reads back absent, so it stays distinct from an empty
  // one.
  auto args = marshalJSONColumn(rec.Args);
  if (!args) return Unexpected(Errorf("state: CreateCommand args: {}", args.error()));
  auto env = marshalJSONColumn(rec.Env);
  if (!env) return Unexpected(Errorf("state: CreateCommand env: {}", env.error()));
  // The values are matched to kInsertCommand by position alone. Swapping two texts would still
  // compile and would store them in each other's columns.
  return dbutil::Args{
      rec.ID,
      rec.AgentID,
      rec.Command,
      std::move(*args),
      std::move(*env),
      optionalText(rec.WorkingDir),
      optionalText(rec.User),
      optionalText(rec.Principal),
      rec.TimeoutSeconds,
      rec.Status,
      exitCodeArg(rec.Status, rec.ExitCode),
      optionalText(rec.Stdout),
      optionalText(rec.Stderr),
      nullableTimeArg(rec.StartedAt),
      nullableTimeArg(rec.CompletedAt),
      rec.NodeID,
  };
}

}  // namespace

// A broken unique key comes back as the wrapped database error, not as kErrDuplicateRecord.
Status SQLStore::CreateCommand(const Context& ctx, const CommandRecord* rec) {
  if (rec == nullptr) return Unexpected(Error("state: CreateCommand: nil record"));
  auto row = commandRow(*rec);
  if (!row) return Unexpected(row.error());
  // Writes and reads of a command go through the caller's commit scope
  // when its context carries one, so that they commit with the writes
  // bound to it.
  auto n = dbutil::WriterFor(ctx, db()).Exec(ctx, kInsertCommand.For(dialect()), *row);
  if (!n) return Unexpected(Errorf("state: CreateCommand: {}", n.error()));
  return Ok();
}

// Same insert as CreateCommand, with the outcome handed to then instead of returned. Inside a
// commit scope, or when the record does not encode, then runs before this method returns, so
// callers must be ready for it on their own stack.
void SQLStore::CreateCommandThen(const Context& ctx, const CommandRecord& rec,
                                 std::function<void(Status)> then) {
  // Inside the caller's commit scope the write goes with it, here.
  if (&dbutil::WriterFor(ctx, db()) != &db()) {
    then(CreateCommand(ctx, &rec));
    return;
  }
  auto row = commandRow(rec);
  if (!row) {
    then(Unexpected(row.error()));
    return;
  }
  db().ExecThen(ctx, kInsertCommand.For(dialect()), *row,
                [then = std::move(then)](Result<int64_t> n) {
                  if (!n) {
                    then(Unexpected(Errorf("state: CreateCommand: {}", n.error())));
                  } else {
                    then(Ok());
                  }
                });
}

// Returns how many commands were removed; 0 is a normal result. The delete runs on db() itself and
// does not look for the caller's commit scope, unlike the single-command methods.
Result<int64_t> SQLStore::DeleteCommandsBefore(const Context& ctx, Time cutoff,
                                               const std::vector<CommandStatus>& statuses) {
  // An empty list would produce "IN ()", which PostgreSQL rejects as a syntax error.
  if (statuses.empty()) {
    return Unexpected(Error("state: DeleteCommandsBefore: statuses required"));
  }
  if (cutoff.IsZero()) {
    return Unexpected(Error("state: DeleteCommandsBefore: cutoff must be non-zero"));
  }
  ListQuery q(dialect());
  // A command without a completion time is kept, even when its status is among those listed.
  q.Where("completed_at IS NOT NULL");
  q.Where(timeCondition(q, "completed_at", "<", cutoff));
  std::string in;
  // The cutoff was bound first, so on PostgreSQL it is $1 and two statuses give "status IN ($2,
  // $3)". SQLite matches its markers by position, so conditions must be added in the order their
  // arguments are bound.
  for (const auto& s : statuses) in += (in.empty() ? "" : ", ") + q.Arg(s);
  q.Where("status IN (" + in + ")");
  std::string sql = "DELETE FROM commands" + q.WhereClause();
  auto n = db().Exec(ctx, sql, q.args());
  if (!n) return Unexpected(Errorf("state: DeleteCommandsBefore: {}", n.error()));
  return *n;
}

// Reading through the commit scope lets a caller see a command it has written there but not yet
// committed.
Result<CommandRecord> SQLStore::GetCommand(const Context& ctx, std::string_view id) {
  const Dialect& d = dialect();
  return queryOne(ctx, dbutil::WriterFor(ctx, db()), kGetCommand.For(d), {id},
                  [&d](const dbutil::Row& row) { return scanCommand(d, row); });
}

Result<std::vector<CommandRecord>> SQLStore::ListCommands(const Context& ctx,
                                                          const CommandFilter& filter) {
  if (auto st = validateSortColumn(filter.SortColumn, kCommandSortColumns); !st) {
    return Unexpected(st.error());
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  if (!filter.AgentID.empty()) q.Where("agent_id = " + q.Arg(filter.AgentID));
  if (!filter.Status.empty()) q.Where("status = " + q.Arg(filter.Status));
  if (!filter.Principal.empty()) q.Where("principal = " + q.Arg(filter.Principal));
  // inCondition needs at least one value, so an empty list means no node condition here.
  if (!filter.NodeIDs.empty()) q.Where(inCondition(q, "node_id", filter.NodeIDs));
  // Both bounds are inclusive. Setting either one also leaves out commands whose started_at is
  // NULL, since a comparison with NULL is not true.
  if (!filter.Since.IsZero()) q.Where(timeCondition(q, "started_at", ">=", filter.Since));
  if (!filter.Until.IsZero()) q.Where(timeCondition(q, "started_at", "<=", filter.Until));
  // With no sort column, Limit 50 and Offset 100, the text ends in " ORDER BY started_at DESC
  // LIMIT 50 OFFSET 100".
  std::string sql = std::string(kCommandSelect) + q.WhereClause() +
                    orderByClause(filter.SortColumn, filter.SortDesc, "started_at") +
                    limitOffsetClause(filter.Limit, filter.Offset);
  return queryList(ctx, db(), "ListCommands", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanCommand(d, row); });
}

namespace {
// The result replaces the stored one whole: an empty Stdout or a zero CompletedAt sets its column
// to NULL instead of keeping the earlier value.
dbutil::Args resultArgs(std::string_view id, const CommandResult& result) {
  return {
      result.Status,
      exitCodeArg(result.Status, result.ExitCode),
      optionalText(result.Stdout),
      optionalText(result.Stderr),
      nullableTimeArg(result.CompletedAt),
      id,
  };
}
}  // namespace

// Writes whatever the current status is, so it can also replace the result of a finished command.
Status SQLStore::UpdateCommandResult(const Context& ctx, std::string_view id,
                                     const CommandResult& result) {
  return execOne(ctx, dbutil::WriterFor(ctx, db()), "UpdateCommandResult",
                 kUpdateResult.For(dialect()),
                 resultArgs(id, result));
}

// The first terminal result wins. If "completed" is stored and "timeout" arrives later, the update
// matches no row and gives kErrNotFound, the same answer as for an unknown id. Test and write are
// one statement, so no other writer can come between them.
Status SQLStore::FinishCommand(const Context& ctx, std::string_view id,
                               const CommandResult& result) {
  return execOne(ctx, dbutil::WriterFor(ctx, db()), "FinishCommand", kFinishCommand.For(dialect()),
                 resultArgs(id, result));
}

}  // namespace qmhub::state
