// API keys: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

Status SQLStore::CreateAPIKey(const Context&, const APIKeyRecord*) {
  return Unexpected(notImplemented("CreateAPIKey"));
}

Status SQLStore::DeleteAPIKey(const Context&, std::string_view) {
  return Unexpected(notImplemented("DeleteAPIKey"));
}

Result<APIKeyRecord> SQLStore::GetAPIKey(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetAPIKey"));
}

Result<APIKeyRecord> SQLStore::GetAPIKeyByHash(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetAPIKeyByHash"));
}

Result<std::vector<APIKeyRecord>> SQLStore::ListAPIKeys(const Context&, const APIKeyFilter&) {
  return Unexpected(notImplemented("ListAPIKeys"));
}

Status SQLStore::UpdateAPIKeyLastUsed(const Context&, std::string_view, Time) {
  return Unexpected(notImplemented("UpdateAPIKeyLastUsed"));
}

}  // namespace qmhub::state
