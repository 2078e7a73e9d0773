// Secret leases: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

Status SQLStore::CreateLease(const Context&, const LeaseStoreRecord*) {
  return Unexpected(notImplemented("CreateLease"));
}

Result<int64_t> SQLStore::DeleteExpiredLeases(const Context&, Time) {
  return Unexpected(notImplemented("DeleteExpiredLeases"));
}

Status SQLStore::DeleteLease(const Context&, std::string_view) {
  return Unexpected(notImplemented("DeleteLease"));
}

Result<LeaseStoreRecord> SQLStore::GetLease(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetLease"));
}

Result<std::vector<LeaseStoreRecord>> SQLStore::ListLeases(const Context&, const LeaseFilter&) {
  return Unexpected(notImplemented("ListLeases"));
}

Status SQLStore::UpdateLease(const Context&, const LeaseStoreRecord*) {
  return Unexpected(notImplemented("UpdateLease"));
}

}  // namespace qmhub::state
