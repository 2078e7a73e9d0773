// Batch jobs and per-agent results: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

Status SQLStore::CreateBatchAgentResult(const Context&, const BatchAgentResultRecord*) {
  return Unexpected(notImplemented("CreateBatchAgentResult"));
}

Status SQLStore::CreateBatchJob(const Context&, const BatchJobRecord*) {
  return Unexpected(notImplemented("CreateBatchJob"));
}

Status SQLStore::FinalizeBatchJob(const Context&, std::string_view, std::string_view, Time) {
  return Unexpected(notImplemented("FinalizeBatchJob"));
}

Result<BatchAgentResultRecord> SQLStore::GetBatchAgentResult(const Context&, std::string_view,
                                                             std::string_view) {
  return Unexpected(notImplemented("GetBatchAgentResult"));
}

Result<BatchJobRecord> SQLStore::GetBatchJob(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetBatchJob"));
}

Result<std::vector<BatchAgentResultRecord>> SQLStore::ListBatchAgentResults(const Context&,
                                                                            std::string_view) {
  return Unexpected(notImplemented("ListBatchAgentResults"));
}

Result<std::vector<BatchJobRecord>> SQLStore::ListBatchJobs(const Context&, const BatchJobFilter&) {
  return Unexpected(notImplemented("ListBatchJobs"));
}

Status SQLStore::MarkBatchJobRunning(const Context&, std::string_view, Time) {
  return Unexpected(notImplemented("MarkBatchJobRunning"));
}

Status SQLStore::UpdateBatchJobCounts(const Context&, std::string_view, int64_t, int64_t, int64_t) {
  return Unexpected(notImplemented("UpdateBatchJobCounts"));
}

}  // namespace qmhub::state
