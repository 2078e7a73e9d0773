// Agent records: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

Status SQLStore::CreateAgent(const Context&, const AgentRecord*) {
  return Unexpected(notImplemented("CreateAgent"));
}

Status SQLStore::DeleteAgent(const Context&, std::string_view) {
  return Unexpected(notImplemented("DeleteAgent"));
}

Result<AgentRecord> SQLStore::GetAgent(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetAgent"));
}

Result<std::vector<AgentRecord>> SQLStore::ListAgents(const Context&, const AgentFilter&) {
  return Unexpected(notImplemented("ListAgents"));
}

Status SQLStore::UpdateAgent(const Context&, const AgentRecord*) {
  return Unexpected(notImplemented("UpdateAgent"));
}

Status SQLStore::UpdateAgentHeartbeat(const Context&, std::string_view, Time) {
  return Unexpected(notImplemented("UpdateAgentHeartbeat"));
}

Status SQLStore::UpdateAgentStatus(const Context&, std::string_view, std::string_view) {
  return Unexpected(notImplemented("UpdateAgentStatus"));
}

}  // namespace qmhub::state
