// Join tokens: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

Status SQLStore::CreateJoinToken(const Context&, const JoinTokenRecord*) {
  return Unexpected(notImplemented("CreateJoinToken"));
}

Result<int64_t> SQLStore::DeleteExpiredJoinTokens(const Context&, Time) {
  return Unexpected(notImplemented("DeleteExpiredJoinTokens"));
}

Status SQLStore::DeleteJoinToken(const Context&, std::string_view) {
  return Unexpected(notImplemented("DeleteJoinToken"));
}

Result<JoinTokenRecord> SQLStore::GetJoinToken(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetJoinToken"));
}

Result<std::vector<JoinTokenRecord>> SQLStore::ListJoinTokens(const Context&,
                                                              const JoinTokenFilter&) {
  return Unexpected(notImplemented("ListJoinTokens"));
}

Result<JoinTokenRecord> SQLStore::LookupJoinTokenByPrefix(const Context&, std::string_view) {
  return Unexpected(notImplemented("LookupJoinTokenByPrefix"));
}

Status SQLStore::MarkJoinTokenUsed(const Context&, std::string_view, Time) {
  return Unexpected(notImplemented("MarkJoinTokenUsed"));
}

}  // namespace qmhub::state
