// State runs and their results: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

Status SQLStore::AddStateRunResult(const Context&, std::string_view, const StateRunResultRecord*) {
  return Unexpected(notImplemented("AddStateRunResult"));
}

Status SQLStore::CreateStateRun(const Context&, const StateRunRecord*) {
  return Unexpected(notImplemented("CreateStateRun"));
}

Result<int64_t> SQLStore::DeleteStateRunsBefore(const Context&, Time,
                                                const std::vector<StateRunStatus>&) {
  return Unexpected(notImplemented("DeleteStateRunsBefore"));
}

Status SQLStore::FinalizeStateRun(const Context&, std::string_view, const StateRunEnd&) {
  return Unexpected(notImplemented("FinalizeStateRun"));
}

Result<StateRunWithResults> SQLStore::GetStateRun(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetStateRun"));
}

Result<std::vector<StateRunRecord>> SQLStore::ListStateRuns(const Context&, const StateRunFilter&) {
  return Unexpected(notImplemented("ListStateRuns"));
}

}  // namespace qmhub::state
