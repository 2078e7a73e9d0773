/*
 * Declares the store class that owns one database handle and puts the whole record contract on it.
 * A derived class opens the handle and passes it in with a dialect and a config; the constructor
 * only stores them, so opening the handle and applying the schema are separate steps. Record
 * operations, the health check and grouped writes then share that one handle. Closing may be
 * explicit or left to the destructor, but only an explicit close reports its status. The dialect
 * is held by reference and has to outlive the store.
 */
#pragma once

// The one implementation of the store contract over a dbutil::DB and a
// Dialect. SQLiteStore and PostgreSQLStore differ only in how they open
// their handle and which dialect they hand in; every record operation is
// written once here (one source file per family) and asks the dialect where
// the SQL text differs. Tests reach the handle through db().

#include <memory>
#include <string_view>

#include "dbutil/db.h"
#include "state/config.h"
#include "state/dialect.h"
#include "state/store.h"

namespace qmhub::state {

// The override on the operations below ties their signatures to Store: a parameter changed on one
// side only stops the build instead of leaving a second, unrelated method.
class SQLStore : public Store {
 public:
  // Calls the handle's Close directly, not the virtual Close, and drops its status. A derived
  // class's destructor body runs before this one, so it still finds the handle as it was left.
  ~SQLStore() override;
  // With copying deleted no move is generated either, so a store stays where it was built.
  // References from config(), dialect() and db() therefore stay good for as long as the store
  // lives.
  SQLStore(const SQLStore&) = delete;
  SQLStore& operator=(const SQLStore&) = delete;

  const Config& config() const { return config_; }
  const Dialect& dialect() const { return dialect_; }
  // Dereferences db_ without a test, so the store must have been built with a handle. The method
  // is const yet gives a mutable DB, because constness does not pass through the unique_ptr.
  dbutil::DB& db() const { return *db_; }

  // Without a handle the answer is kErrClosed. Otherwise the handle's own ping comes first, and a
  // store with no recorded write failure stops there, at no cost in writes. On a full disk the
  // ping passes, LastWriteFailure holds an error, ProbeWrite fails, and the failure read again
  // afterwards is returned as "state: last write failed: ...". That second read matters: a write
  // on another thread may have succeeded since the first.
  Status Ping(const Context& ctx) override;
  // Without a handle this is Ok. It leaves db_ set, so the destructor calls the handle's Close
  // once more after an explicit call here.
  Status Close() override;
  std::unique_ptr<dbutil::CommitScope> NewCommitScope() override;
  // Passes fn and ctx straight to dbutil::WriteTogether with this store's handle and returns its
  // status unchanged. fn receives a context of its own, in, as its argument.
  Status WriteTogether(const Context& ctx,
                       const std::function<Status(const Context& in)>& fn) override;

  // Agent records (agents.cc)
  Status CreateAgent(const Context& ctx, const AgentRecord* rec) override;
  Status DeleteAgent(const Context& ctx, std::string_view id) override;
  Result<AgentRecord> GetAgent(const Context& ctx, std::string_view id) override;
  Result<std::vector<AgentRecord>> ListAgents(const Context& ctx,
                                              const AgentFilter& filter) override;
  Status UpdateAgent(const Context& ctx, const AgentRecord* rec) override;
  Status UpdateAgentHeartbeat(const Context& ctx, std::string_view id, Time at) override;
  // Gives back a vector of statuses and no overall one, so a caller has to go through the elements
  // to learn of a failure.
  std::vector<Status> UpdateAgentHeartbeats(const Context& ctx,
                                            const std::vector<HeartbeatWrite>& writes) override;
  Status UpdateAgentStatus(const Context& ctx, std::string_view id,
                           std::string_view status) override;

  // Command records (commands.cc)
  Status CreateCommand(const Context& ctx, const CommandRecord* rec) override;
  // Returns nothing: the outcome reaches the caller only as the Status given to then.
  void CreateCommandThen(const Context& ctx, const CommandRecord& rec,
                         std::function<void(Status)> then) override;
  Result<int64_t> DeleteCommandsBefore(const Context& ctx, Time cutoff,
                                       const std::vector<CommandStatus>& statuses) override;
  Result<CommandRecord> GetCommand(const Context& ctx, std::string_view id) override;
  Result<std::vector<CommandRecord>> ListCommands(const Context& ctx,
                                                  const CommandFilter& filter) override;
  Status FinishCommand(const Context& ctx, std::string_view id,
                       const CommandResult& result) override;
  Status UpdateCommandResult(const Context& ctx, std::string_view id,
                             const CommandResult& result) override;

  // Batch jobs and per-agent results (batch_jobs.cc)
  Status CreateBatchAgentResult(const Context& ctx, const BatchAgentResultRecord* rec) override;
  Status CreateBatchJob(const Context& ctx, const BatchJobRecord* job) override;
  Status FinalizeBatchJob(const Context& ctx, std::string_view id, std::string_view status,
                          Time completedAt) override;
  // Both keys are string views, so swapping them still compiles; the job's id goes first, the
  // agent's second.
  Result<BatchAgentResultRecord> GetBatchAgentResult(const Context& ctx,
                                                     std::string_view batchJobID,
                                                     std::string_view agentID) override;
  Result<BatchJobRecord> GetBatchJob(const Context& ctx, std::string_view id) override;
  Result<std::vector<BatchAgentResultRecord>> ListBatchAgentResults(
      const Context& ctx, std::string_view batchJobID) override;
  Result<std::vector<BatchJobRecord>> ListBatchJobs(const Context& ctx,
                                                    const BatchJobFilter& filter) override;
  Status MarkBatchJobRunning(const Context& ctx, std::string_view id, Time startedAt) override;
  // The three counts share one type, so only their order tells them apart: completed, successful,
  // failed. For ten results with eight good ones pass 10, 8, 2; 10, 2, 8 compiles as well and
  // swaps the last two. AddBatchJobCounts takes the same order.
  Status UpdateBatchJobCounts(const Context& ctx, std::string_view id, int64_t completed,
                              int64_t successful, int64_t failed) override;
  Status CreateBatchAgentResultCounted(const Context& ctx,
                                       const BatchAgentResultRecord* rec) override;
  Status AddBatchJobCounts(const Context& ctx, std::string_view id, int64_t completed,
                           int64_t successful, int64_t failed) override;
  // Carries two answers: whether the call worked, and the bool inside. A Result holding false is
  // still a success, so test the Result first and then read its value.
  Result<bool> CreateBatchAgentResultEnding(const Context& ctx, const BatchAgentResultRecord* rec,
                                            Time ended_at) override;
  Status SettleBatchAgentResult(const Context& ctx, const BatchAgentResultRecord* rec,
                                std::string_view stand_in) override;

  // API keys (apikeys.cc)
  Status CreateAPIKey(const Context& ctx, const APIKeyRecord* rec) override;
  Status DeleteAPIKey(const Context& ctx, std::string_view id) override;
  Result<APIKeyRecord> GetAPIKey(const Context& ctx, std::string_view id) override;
  Result<APIKeyRecord> GetAPIKeyByHash(const Context& ctx, std::string_view keyHash) override;
  Result<std::vector<APIKeyRecord>> ListAPIKeys(const Context& ctx,
                                                const APIKeyFilter& filter) override;
  Status UpdateAPIKeyLastUsed(const Context& ctx, std::string_view id, Time at) override;

  // State runs and their results (state_runs.cc)
  Status AddStateRunResult(const Context& ctx, std::string_view runID,
                           const StateRunResultRecord* result) override;
  Status CreateStateRun(const Context& ctx, const StateRunRecord* run) override;
  Result<int64_t> DeleteStateRunsBefore(const Context& ctx, Time cutoff,
                                        const std::vector<StateRunStatus>& statuses) override;
  Status FinalizeStateRun(const Context& ctx, std::string_view runID,
                          const StateRunEnd& end) override;
  Result<StateRunWithResults> GetStateRun(const Context& ctx, std::string_view runID) override;
  Result<std::vector<StateRunRecord>> ListStateRuns(const Context& ctx,
                                                    const StateRunFilter& filter) override;
  // Runs stored before migrateAddStateRunNode added the column have an empty node_id, so a match
  // on a member's own non-empty id does not find them.
  Result<std::vector<std::string>> FailInterruptedStateRuns(
      const Context& ctx, const InterruptedStateRuns& which) override;

  // Join tokens (join_tokens.cc)
  Status CreateJoinToken(const Context& ctx, const JoinTokenRecord* token) override;
  // The instant comes in as an argument, as it does for DeleteExpiredLeases, so a caller can use
  // one value of now for both.
  Result<int64_t> DeleteExpiredJoinTokens(const Context& ctx, Time now) override;
  Status DeleteJoinToken(const Context& ctx, std::string_view id) override;
  Result<JoinTokenRecord> GetJoinToken(const Context& ctx, std::string_view id) override;
  Result<std::vector<JoinTokenRecord>> ListJoinTokens(const Context& ctx,
                                                      const JoinTokenFilter& filter) override;
  Result<JoinTokenRecord> LookupJoinTokenByPrefix(const Context& ctx,
                                                  std::string_view prefix) override;
  Status MarkJoinTokenUsed(const Context& ctx, std::string_view id, Time usedAt) override;

  // Secret leases (leases.cc)
  Status CreateLease(const Context& ctx, const LeaseStoreRecord* lease) override;
  Result<int64_t> DeleteExpiredLeases(const Context& ctx, Time now) override;
  Status DeleteLease(const Context& ctx, std::string_view id) override;
  Result<LeaseStoreRecord> GetLease(const Context& ctx, std::string_view id) override;
  Result<std::vector<LeaseStoreRecord>> ListLeases(const Context& ctx,
                                                   const LeaseFilter& filter) override;
  Status UpdateLease(const Context& ctx, const LeaseStoreRecord* lease) override;

  // Events (events.cc)
  PartialCount ApplyEventsRetention(const Context& ctx,
                                    const std::vector<EventsRetentionPolicy>& policies) override;
  Result<int64_t> CountEvents(const Context& ctx, const EventFilter& filter) override;
  Status CreateEvent(const Context& ctx, const EventStoreRecord* event) override;
  // The vector holds plain pointers and owns no record; the caller keeps the events alive during
  // the call. CreateAuditEntriesBatch has the same form.
  Status CreateEventsBatch(const Context& ctx,
                           const std::vector<const EventStoreRecord*>& events) override;
  Status DeleteEvent(const Context& ctx, std::string_view id) override;
  Result<EventStoreRecord> GetEvent(const Context& ctx, std::string_view id) override;
  Result<std::vector<EventStoreRecord>> ListEvents(const Context& ctx,
                                                   const EventFilter& filter) override;
  // On SQLite the schema's triggers maintain counts by type and severity, so code that writes to
  // events must not adjust those counts itself.
  Result<std::vector<EventCount>> CountEventsByTypeAndSeverity(const Context& ctx, Time since,
                                                               Time until) override;
  Status MarkEventsPublished(const Context& ctx, const std::vector<std::string>& ids) override;
  // Events that were already stored when migrateAddEventPublished ran count as published, and
  // those older than the node column carry an empty node_id.
  Result<std::vector<EventStoreRecord>> ListUnpublishedEvents(const Context& ctx,
                                                              std::string_view after, int64_t limit,
                                                              std::string_view node) override;

  // Audit entries (audit.cc)
  PartialCount ApplyAuditRetention(const Context& ctx, const AuditRetentionPolicy& policy) override;
  Result<int64_t> CountAuditEntries(const Context& ctx, const AuditEntryFilter& filter) override;
  Status CreateAuditEntriesBatch(const Context& ctx,
                                 const std::vector<const AuditEntryStoreRecord*>& entries) override;
  Status CreateAuditEntry(const Context& ctx, const AuditEntryStoreRecord* entry) override;
  Status DeleteAuditEntry(const Context& ctx, std::string_view id) override;
  Result<AuditEntryStoreRecord> GetAuditEntry(const Context& ctx, std::string_view id) override;
  Result<std::vector<AuditEntryStoreRecord>> ListAuditEntries(
      const Context& ctx, const AuditEntryFilter& filter) override;
  // Takes the same filter type as CountAuditEntries and ListAuditEntries, so one filter value can
  // serve a page, its total and its summary.
  Result<AuditEntrySummaryRecord> SummarizeAuditEntries(const Context& ctx,
                                                        const AuditEntryFilter& filter) override;

 protected:
  // Protected, so only derived classes can build on it. Takes over the handle and the config, but
  // keeps just a reference to dialect.
  SQLStore(std::unique_ptr<dbutil::DB> db, const Dialect& dialect, Config config);

 private:
  // Sole owner of the handle; db() lends it out, and nobody else may delete it.
  std::unique_ptr<dbutil::DB> db_;
  // A reference cannot be rebound, so the dialect is fixed for the store's life. A Dialect local
  // to the function that opens the store would dangle once that function returns.
  const Dialect& dialect_;
  // The store's own value, moved in at construction; config() gives read access only.
  Config config_;
};

// The error of an operation whose body has not landed yet:
// "state: <op>: not implemented", with kErrNotImplemented as its cause.
Error notImplemented(std::string_view op);

}  // namespace qmhub::state
