#pragma once

// The state store: the server's durable records behind one contract, Store,
// made of ten family interfaces, with a SQLite and a PostgreSQL
// implementation of the same schema. Users hold the narrowest family they
// need. This header is light on purpose (records, filters, interfaces): no
// database or JSON library header is included.
//
// Conventions of every operation:
//  - the caller's context comes first and bounds the database work;
//  - a record passed by pointer may be null, which the operation refuses
//    with "state: <Op>: nil record";
//  - returned records are new values owned by the caller;
//  - kErrNotFound comes unwrapped from reads and from single-key updates
//    and deletes that touch no row; kErrDuplicateRecord comes wrapped in the
//    operation's prefix ("state: CreateEvent: state: duplicate record").
//
// Value conventions of the records:
//  - an absent list or mapping (std::nullopt) differs from an empty one;
//  - a Time's zero value means "no time";
//  - RawJSON holds one JSON value in its compact text ("7", "\"x\"",
//    "{\"a\":1}"), used where a record carries values of any JSON type.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "state/config.h"

namespace qmhub::dbutil {
class CommitScope;
}  // namespace qmhub::dbutil

namespace qmhub::state {

inline const Sentinel kErrNotFound{"state: not found"};
inline const Sentinel kErrDuplicateRecord{"state: duplicate record"};
// Cause of the operations whose bodies have not landed yet.
inline const Sentinel kErrNotImplemented{"state: not implemented"};

using StringMap = std::map<std::string, std::string>;
using RawJSON = std::string;
using JSONObject = std::map<std::string, RawJSON>;

// A count that keeps its meaning when the operation fails part-way: the
// rows already removed stay removed and are counted.
struct PartialCount {
  int64_t Count = 0;
  Error Err;  // empty on success
  bool ok() const { return Err.empty(); }
};

// ---------------------------------------------------------------------------
// Agents

using AgentStatus = std::string;

struct AgentRecord {
  std::string ID;
  std::string Hostname;
  std::string OS;
  std::string Architecture;
  std::optional<std::vector<std::string>> IPAddresses;
  std::string PlatformVersion;
  std::string AgentVersion;
  std::optional<StringMap> Labels;
  AgentStatus Status;
  Time RegisteredAt;
  Time LastHeartbeatAt;
  std::optional<JSONObject> Metrics;
  std::string CertChainPEM;
  std::string CertFingerprint;
  Time CertNotAfter;
  std::string SPIFFEID;
};

struct AgentFilter {
  AgentStatus Status;
  std::string LabelKey;
  std::string LabelValue;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

class AgentStore {
 public:
  virtual ~AgentStore() = default;
  virtual Status CreateAgent(const Context& ctx, const AgentRecord* rec) = 0;
  virtual Status DeleteAgent(const Context& ctx, std::string_view id) = 0;
  virtual Result<AgentRecord> GetAgent(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<AgentRecord>> ListAgents(const Context& ctx,
                                                      const AgentFilter& filter) = 0;
  virtual Status UpdateAgent(const Context& ctx, const AgentRecord* rec) = 0;
  virtual Status UpdateAgentHeartbeat(const Context& ctx, std::string_view id, Time at) = 0;
  // Several heartbeat times at once, in one transaction where the store has
  // them (so one commit for all): one outcome per write, in order, each what
  // UpdateAgentHeartbeat would give (kErrNotFound for an unknown id). A
  // failure of the transaction itself is every write's outcome. This
  // default writes them one by one.
  struct HeartbeatWrite {
    std::string_view ID;
    Time At;
  };
  virtual std::vector<Status> UpdateAgentHeartbeats(const Context& ctx,
                                                    const std::vector<HeartbeatWrite>& writes);
  virtual Status UpdateAgentStatus(const Context& ctx, std::string_view id,
                                   std::string_view status) = 0;
};

// ---------------------------------------------------------------------------
// Commands

using CommandStatus = std::string;

struct CommandRecord {
  std::string ID;
  std::string AgentID;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  std::optional<StringMap> Env;
  std::string WorkingDir;
  std::string User;
  std::string Principal;
  int64_t TimeoutSeconds = 0;
  CommandStatus Status;
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  Time StartedAt;
  Time CompletedAt;
  // The cluster member whose server runs the command; empty without
  // clustering and for commands stored before members were recorded.
  std::string NodeID;
};

struct CommandResult {
  CommandStatus Status;
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  Time CompletedAt;
};

struct CommandFilter {
  std::string AgentID;
  CommandStatus Status;
  std::string Principal;
  // Only commands of these members ("" included as a member); empty: all.
  std::vector<std::string> NodeIDs;
  Time Since;
  Time Until;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

class CommandStore {
 public:
  virtual ~CommandStore() = default;
  // A scope whose bound writes of this store (commands, batch jobs, audit
  // entries and the other families sharing its database) commit together,
  // each in its own savepoint; none when the store cannot group them.
  virtual std::unique_ptr<dbutil::CommitScope> NewCommitScope();
  virtual Status CreateCommand(const Context& ctx, const CommandRecord* rec) = 0;
  // CreateCommand whose outcome goes to then once the record is committed
  // (its flush to disk may still be due, as under a background
  // DeferredFlush). A store that groups writes may return first, leaving
  // the write in line, and run then on the thread that commits it; then
  // must not wait for that thread. The default writes here and runs then
  // before it returns.
  virtual void CreateCommandThen(const Context& ctx, const CommandRecord& rec,
                                 std::function<void(Status)> then);
  virtual Result<int64_t> DeleteCommandsBefore(const Context& ctx, Time cutoff,
                                               const std::vector<CommandStatus>& statuses) = 0;
  virtual Result<CommandRecord> GetCommand(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<CommandRecord>> ListCommands(const Context& ctx,
                                                          const CommandFilter& filter) = 0;
  virtual Status UpdateCommandResult(const Context& ctx, std::string_view id,
                                     const CommandResult& result) = 0;
  // Writes the result of a command that has not ended yet (its status is
  // none of "completed", "failed", "timeout", "cancelled"), in one
  // statement, so that a terminal result is written once whoever else
  // writes one; ErrNotFound when no such command exists or it has ended
  // (nothing is written).
  virtual Status FinishCommand(const Context& ctx, std::string_view id,
                               const CommandResult& result) = 0;
};

// ---------------------------------------------------------------------------
// Batch jobs and per-agent results

using BatchJobStatus = std::string;

struct BatchJobRecord {
  std::string ID;
  std::optional<JSONObject> Target;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  BatchJobStatus Status;
  int64_t Concurrency = 0;
  int64_t TotalAgents = 0;
  int64_t CompletedAgents = 0;
  int64_t SuccessfulAgents = 0;
  int64_t FailedAgents = 0;
  Time CreatedAt;
  Time StartedAt;
  Time CompletedAt;
  // The cluster member whose server runs the batch (as CommandRecord).
  std::string NodeID;
  // The agents the batch runs on, in order, as resolved when it was
  // created; absent for batches stored before they were kept.
  std::optional<std::vector<std::string>> AgentIDs;
};

struct BatchJobFilter {
  BatchJobStatus Status;
  // Only batches of these members ("" included as a member); empty: all.
  std::vector<std::string> NodeIDs;
  Time Since;
  Time Until;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

struct BatchAgentResultRecord {
  std::string BatchJobID;
  std::string AgentID;
  bool Success = false;
  int64_t ExitCode = 0;
  std::string Error;
  std::string Stdout;  // raw bytes
  std::string Stderr;  // raw bytes
  bool StdoutTruncated = false;
  bool StderrTruncated = false;
  Time StartedAt;
  Time CompletedAt;
};

class BatchJobStore {
 public:
  virtual ~BatchJobStore() = default;
  // Runs fn with a context under which the writes of this store (batch
  // jobs, their results, and the commands sharing its database) are one
  // write, committed together, and undone together when fn fails. By
  // default (a store that cannot) fn runs on ctx and each write commits on
  // its own.
  virtual Status WriteTogether(const Context& ctx,
                               const std::function<Status(const Context& in)>& fn);
  virtual Status CreateBatchAgentResult(const Context& ctx, const BatchAgentResultRecord* rec) = 0;
  virtual Status CreateBatchJob(const Context& ctx, const BatchJobRecord* job) = 0;
  virtual Status FinalizeBatchJob(const Context& ctx, std::string_view id, std::string_view status,
                                  Time completedAt) = 0;
  virtual Result<BatchAgentResultRecord> GetBatchAgentResult(const Context& ctx,
                                                             std::string_view batchJobID,
                                                             std::string_view agentID) = 0;
  virtual Result<BatchJobRecord> GetBatchJob(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<BatchAgentResultRecord>> ListBatchAgentResults(
      const Context& ctx, std::string_view batchJobID) = 0;
  virtual Result<std::vector<BatchJobRecord>> ListBatchJobs(const Context& ctx,
                                                            const BatchJobFilter& filter) = 0;
  virtual Status MarkBatchJobRunning(const Context& ctx, std::string_view id, Time startedAt) = 0;
  virtual Status UpdateBatchJobCounts(const Context& ctx, std::string_view id, int64_t completed,
                                      int64_t successful, int64_t failed) = 0;
  // Stores an agent's result and counts it on its job in one transaction:
  // completed and, by the result's Success, successful or failed each go
  // up by one. Either both are stored or neither is; ErrNotFound when no
  // job with that id is "running".
  virtual Status CreateBatchAgentResultCounted(const Context& ctx,
                                               const BatchAgentResultRecord* rec) = 0;
  // Adds to the job's three counters; ErrNotFound when no row changed.
  virtual Status AddBatchJobCounts(const Context& ctx, std::string_view id, int64_t completed,
                                   int64_t successful, int64_t failed) = 0;
  // As CreateBatchAgentResultCounted; and when that count brings the job's
  // completed agents to its total, the job ends in the same transaction, at
  // ended_at, with the status its counts give ("completed" when every agent
  // succeeded, "failed" when every one failed, else "partial"). True when
  // the job ended. The default runs the steps one after the other.
  virtual Result<bool> CreateBatchAgentResultEnding(const Context& ctx,
                                                    const BatchAgentResultRecord* rec,
                                                    Time ended_at);
  // Writes rec over the stored result of its agent in its job, only while
  // that result is a failure with the error stand_in (a result written for
  // an agent that had not answered), and in the same transaction moves the
  // job with it: a success counts one agent successful instead of failed,
  // and the job's final status follows its counts ("completed" when every
  // agent succeeded, "failed" when every one failed, else "partial").
  // ErrNotFound when no such result exists or the job is not ended
  // "completed", "failed" or "partial" (nothing is written).
  virtual Status SettleBatchAgentResult(const Context& ctx, const BatchAgentResultRecord* rec,
                                        std::string_view stand_in) = 0;
};

// ---------------------------------------------------------------------------
// API keys

struct APIKeyRecord {
  std::string ID;
  std::string Name;
  std::string KeyHash;
  std::string Role;
  Time CreatedAt;
  Time ExpiresAt;
  Time LastUsed;
};

struct APIKeyFilter {
  std::string Role;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

class APIKeyStore {
 public:
  virtual ~APIKeyStore() = default;
  virtual Status CreateAPIKey(const Context& ctx, const APIKeyRecord* rec) = 0;
  virtual Status DeleteAPIKey(const Context& ctx, std::string_view id) = 0;
  virtual Result<APIKeyRecord> GetAPIKey(const Context& ctx, std::string_view id) = 0;
  virtual Result<APIKeyRecord> GetAPIKeyByHash(const Context& ctx, std::string_view keyHash) = 0;
  virtual Result<std::vector<APIKeyRecord>> ListAPIKeys(const Context& ctx,
                                                        const APIKeyFilter& filter) = 0;
  virtual Status UpdateAPIKeyLastUsed(const Context& ctx, std::string_view id, Time at) = 0;
};

// ---------------------------------------------------------------------------
// State runs and their results

using StateRunMode = std::string;
using StateRunStatus = std::string;
using StateRunOutcome = std::string;

struct StateRunRecord {
  std::string ID;
  StateRunMode Mode;
  std::string Source;
  std::string ClusterID;
  std::string AgentID;
  Time StartedAt;
  Time EndedAt;
  StateRunStatus Status;
  std::string ErrorMessage;
  int64_t Total = 0;
  int64_t Changed = 0;
  int64_t Unchanged = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t Drifted = 0;
  std::string DeclarationsJSON;
  // The server (cluster member) that runs it; empty for a server without
  // clustering, and for runs stored before the column existed.
  std::string NodeID;
};

struct StateRunResultRecord {
  std::string RunID;
  std::string DeclID;
  std::string Module;
  StateRunOutcome Outcome;
  std::optional<bool> CheckMatches;
  std::string CheckDiff;
  std::optional<bool> ApplyChanged;
  std::string ApplyDiff;
  std::string ApplyComment;
  std::optional<bool> TestResult;
  std::string ErrorMessage;
  Time StartedAt;
  int64_t DurationMS = 0;
};

struct StateRunEnd {
  StateRunStatus Status;
  Time EndedAt;
  std::string ErrorMessage;
  int64_t Total = 0;
  int64_t Changed = 0;
  int64_t Unchanged = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t Drifted = 0;
};

struct StateRunFilter {
  std::string AgentID;
  StateRunMode Mode;
  StateRunStatus Status;
  Time After;
  Time Before;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

// The runs a server left "running" when it stopped, and how they end.
struct InterruptedStateRuns {
  // The node whose runs end; none ends the runs of every node (a server
  // alone on its database).
  std::optional<std::string> NodeID;
  // The end time of each run, and the start time of the results written
  // for its unfinished declarations.
  Time EndedAt;
  // The error text of each run and of each unfinished declaration.
  std::string ErrorMessage;
};

// What GetStateRun gives: the run and its results in their order.
struct StateRunWithResults {
  StateRunRecord Run;
  std::vector<StateRunResultRecord> Results;
};

class StateHistoryStore {
 public:
  virtual ~StateHistoryStore() = default;
  // A scope whose bound writes of this store (and of the other record
  // families sharing its database) commit together; none when the store
  // cannot group them, and every write then commits on its own.
  virtual std::unique_ptr<dbutil::CommitScope> NewCommitScope();
  virtual Status AddStateRunResult(const Context& ctx, std::string_view runID,
                                   const StateRunResultRecord* result) = 0;
  virtual Status CreateStateRun(const Context& ctx, const StateRunRecord* run) = 0;
  virtual Result<int64_t> DeleteStateRunsBefore(const Context& ctx, Time cutoff,
                                                const std::vector<StateRunStatus>& statuses) = 0;
  virtual Status FinalizeStateRun(const Context& ctx, std::string_view runID,
                                  const StateRunEnd& end) = 0;
  virtual Result<StateRunWithResults> GetStateRun(const Context& ctx, std::string_view runID) = 0;
  virtual Result<std::vector<StateRunRecord>> ListStateRuns(const Context& ctx,
                                                            const StateRunFilter& filter) = 0;
  // Ends every run of which.NodeID still "running": each declaration of its
  // declarations without a result gets a "failed" result with the error
  // text, started at EndedAt with no duration; then the run ends "failed"
  // at EndedAt with the error text and the counters of all its results.
  // Each run ends in one transaction of its own, and only while it is
  // still "running". Declarations that are no JSON array of objects with
  // an "ID" add no results. Returns the ids of the runs ended; a run that
  // fails to end stops the operation ("state: FailInterruptedStateRuns %q:
  // %w"), the runs ended before it stay ended.
  virtual Result<std::vector<std::string>> FailInterruptedStateRuns(
      const Context& ctx, const InterruptedStateRuns& which) = 0;
};

// ---------------------------------------------------------------------------
// Join tokens

struct JoinTokenRecord {
  std::string ID;
  std::string Hash;  // raw bytes
  std::string Salt;  // raw bytes
  std::string Prefix;
  std::string AgentID;
  Duration TTL{0};
  Time CreatedAt;
  Time ExpiresAt;
  Time UsedAt;
  int64_t MaxUses = 0;
  int64_t UsedCount = 0;
  std::optional<StringMap> Metadata;
};

struct JoinTokenFilter {
  std::string AgentID;
  bool Unused = false;
  Time UnexpiredAt;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

class JoinTokenStore {
 public:
  virtual ~JoinTokenStore() = default;
  virtual Status CreateJoinToken(const Context& ctx, const JoinTokenRecord* token) = 0;
  virtual Result<int64_t> DeleteExpiredJoinTokens(const Context& ctx, Time now) = 0;
  virtual Status DeleteJoinToken(const Context& ctx, std::string_view id) = 0;
  virtual Result<JoinTokenRecord> GetJoinToken(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<JoinTokenRecord>> ListJoinTokens(const Context& ctx,
                                                              const JoinTokenFilter& filter) = 0;
  virtual Result<JoinTokenRecord> LookupJoinTokenByPrefix(const Context& ctx,
                                                          std::string_view prefix) = 0;
  virtual Status MarkJoinTokenUsed(const Context& ctx, std::string_view id, Time usedAt) = 0;
};

// ---------------------------------------------------------------------------
// Secret leases

struct LeaseStoreRecord {
  std::string ID;
  std::string Backend;
  std::string SecretPath;
  Time IssuedAt;
  Time ExpiresAt;
  qmhub::Duration Duration{0};
  bool Renewable = false;
  qmhub::Duration MaxTTL{0};
  std::string State;
  std::string Strategy;
  std::string IssuedFor;
  Time LastRenewedAt;
  int64_t RenewCount = 0;
  Time RevokedAt;
  std::optional<StringMap> Metadata;
};

struct LeaseFilter {
  std::string Backend;
  std::string State;
  std::string PathPrefix;
  bool IncludeRevoked = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string SortColumn;
  bool SortDesc = false;
};

class LeaseStore {
 public:
  virtual ~LeaseStore() = default;
  virtual Status CreateLease(const Context& ctx, const LeaseStoreRecord* lease) = 0;
  virtual Result<int64_t> DeleteExpiredLeases(const Context& ctx, Time now) = 0;
  virtual Status DeleteLease(const Context& ctx, std::string_view id) = 0;
  virtual Result<LeaseStoreRecord> GetLease(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<LeaseStoreRecord>> ListLeases(const Context& ctx,
                                                           const LeaseFilter& filter) = 0;
  virtual Status UpdateLease(const Context& ctx, const LeaseStoreRecord* lease) = 0;
};

// ---------------------------------------------------------------------------
// Events

struct EventStoreRecord {
  std::string ID;
  std::string Type;
  std::string Source;
  qmhub::Time Time;
  std::string Severity;
  std::string CorrelationID;
  std::optional<StringMap> Tags;
  std::optional<JSONObject> Data;
  std::string Subject;
  // Whether the event is on the bus. CreateEvent writes it; a batch and the
  // events stored before the column existed read as published.
  bool Published = true;
  // The cluster member that stored the event, which alone publishes it
  // while it is not published. CreateEvent writes it; empty without
  // clustering, for a batch, and for the events stored before the column
  // existed.
  std::string NodeID;
};

struct EventFilter {
  std::string Type;
  std::string TypePrefix;
  std::string Source;
  std::vector<std::string> Severities;
  StringMap Tags;
  std::string CorrelationID;
  Time Since;
  Time Until;
  std::string Cursor;
  int64_t Limit = 0;
  bool Descending = false;
};

struct EventsRetentionPolicy {
  std::string Type;
  Duration MaxAge{0};
  int64_t MaxCount = 0;
};

struct EventCount {
  std::string Type;
  std::string Severity;
  int64_t Count = 0;
};

class EventStore {
 public:
  virtual ~EventStore() = default;
  virtual PartialCount ApplyEventsRetention(const Context& ctx,
                                            const std::vector<EventsRetentionPolicy>& policies) = 0;
  virtual Result<int64_t> CountEvents(const Context& ctx, const EventFilter& filter) = 0;
  virtual Status CreateEvent(const Context& ctx, const EventStoreRecord* event) = 0;
  // All or none are stored.
  virtual Status CreateEventsBatch(const Context& ctx,
                                   const std::vector<const EventStoreRecord*>& events) = 0;
  virtual Status DeleteEvent(const Context& ctx, std::string_view id) = 0;
  virtual Result<EventStoreRecord> GetEvent(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<EventStoreRecord>> ListEvents(const Context& ctx,
                                                           const EventFilter& filter) = 0;
  // The stored events counted by type and severity, of the events whose
  // time lies in [since, until) (a zero bound is open), one entry per pair
  // present. Without bounds, on SQLite, read from counts kept with every
  // insert and delete, so its cost does not grow with the events stored.
  virtual Result<std::vector<EventCount>> CountEventsByTypeAndSeverity(const Context& ctx,
                                                                       Time since, Time until) = 0;
  // Marks these events published (ids not stored are passed over). The
  // mark's commit does not wait for the disk: a mark lost to a crash only
  // publishes its event again, which the stream drops by its message id.
  virtual Status MarkEventsPublished(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Events not marked published, oldest first, with ids after `after`
  // (empty: from the first), at most limit of them. With a node, only those
  // that node stored and those stored without one; without, all.
  virtual Result<std::vector<EventStoreRecord>> ListUnpublishedEvents(const Context& ctx,
                                                                      std::string_view after,
                                                                      int64_t limit,
                                                                      std::string_view node) = 0;
};

// ---------------------------------------------------------------------------
// Audit entries

struct AuditEntryStoreRecord {
  std::string ID;
  Time Timestamp;
  std::string PolicyID;
  std::string PolicyName;
  std::string PolicyType;
  std::string ResourceType;
  bool Allowed = false;
  int64_t DurationNS = 0;
  std::string Violations;  // JSON text, stored unchanged; empty means "[]"
  std::string EnforcementMode;
  std::string Severity;
  std::string User;
  std::string Action;
  std::optional<StringMap> Metadata;
};

struct AuditEntryFilter {
  std::string PolicyID;
  std::string User;
  std::string ResourceType;
  std::string Action;
  std::vector<std::string> Severities;
  std::optional<bool> Allowed;
  Time Since;
  Time Until;
  std::string Cursor;
  int64_t Limit = 0;
  bool Descending = false;
};

struct AuditEntrySummaryRecord {
  int64_t TotalEvaluations = 0;
  int64_t AllowedCount = 0;
  int64_t DeniedCount = 0;
  std::optional<std::map<std::string, int64_t>> ViolationsByPolicy;
  std::optional<std::map<std::string, int64_t>> ViolationsBySeverity;
  Time RangeStart;
  Time RangeEnd;
};

struct AuditRetentionPolicy {
  Duration MaxAge{0};
  int64_t MaxCount = 0;
  std::string MinSeverity;
};

class AuditStore {
 public:
  virtual ~AuditStore() = default;
  virtual PartialCount ApplyAuditRetention(const Context& ctx,
                                           const AuditRetentionPolicy& policy) = 0;
  virtual Result<int64_t> CountAuditEntries(const Context& ctx, const AuditEntryFilter& filter) = 0;
  // All or none are stored.
  virtual Status CreateAuditEntriesBatch(
      const Context& ctx, const std::vector<const AuditEntryStoreRecord*>& entries) = 0;
  virtual Status CreateAuditEntry(const Context& ctx, const AuditEntryStoreRecord* entry) = 0;
  virtual Status DeleteAuditEntry(const Context& ctx, std::string_view id) = 0;
  virtual Result<AuditEntryStoreRecord> GetAuditEntry(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<AuditEntryStoreRecord>> ListAuditEntries(
      const Context& ctx, const AuditEntryFilter& filter) = 0;
  virtual Result<AuditEntrySummaryRecord> SummarizeAuditEntries(const Context& ctx,
                                                                const AuditEntryFilter& filter) = 0;
};

// ---------------------------------------------------------------------------
// Health

class HealthStore {
 public:
  virtual ~HealthStore() = default;
  // A round trip to the database under ctx; the pool's error unchanged.
  // While the database's last write failed for its storage (a full disk,
  // an I/O error), also one tiny write: when that fails too, "state: last
  // write failed: <the write's error>", until a write succeeds.
  virtual Status Ping(const Context& ctx) = 0;
};

// ---------------------------------------------------------------------------
// The whole contract

class Store : public AgentStore,
              public CommandStore,
              public BatchJobStore,
              public APIKeyStore,
              public StateHistoryStore,
              public JoinTokenStore,
              public LeaseStore,
              public EventStore,
              public AuditStore,
              public HealthStore {
 public:
  ~Store() override = default;
  // One scope for every family (see CommandStore and StateHistoryStore).
  std::unique_ptr<dbutil::CommitScope> NewCommitScope() override;
  // Releases the database handle. Every later call fails cleanly with the
  // handle's "closed" error; a second Close does nothing.
  virtual Status Close() = 0;
};

// Builds the store cfg names, schema applied. cfg may be null ("state:
// Config is required"); it is validated as given, then the defaults are
// written into it, and the store keeps a copy of the result.
Result<std::unique_ptr<Store>> NewStore(Config* cfg);

// The PostgreSQL connection string of cfg: its DSN when set, else a
// postgres:// URL built from the fields.
std::string buildPostgresDSN(const PostgreSQLConfig& cfg);

}  // namespace qmhub::state
