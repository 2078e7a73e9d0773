// Audit entries: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

PartialCount SQLStore::ApplyAuditRetention(const Context&, const AuditRetentionPolicy&) {
  return PartialCount{0, notImplemented("ApplyAuditRetention")};
}

Result<int64_t> SQLStore::CountAuditEntries(const Context&, const AuditEntryFilter&) {
  return Unexpected(notImplemented("CountAuditEntries"));
}

Status SQLStore::CreateAuditEntriesBatch(const Context&,
                                         const std::vector<const AuditEntryStoreRecord*>&) {
  return Unexpected(notImplemented("CreateAuditEntriesBatch"));
}

Status SQLStore::CreateAuditEntry(const Context&, const AuditEntryStoreRecord*) {
  return Unexpected(notImplemented("CreateAuditEntry"));
}

Status SQLStore::DeleteAuditEntry(const Context&, std::string_view) {
  return Unexpected(notImplemented("DeleteAuditEntry"));
}

Result<AuditEntryStoreRecord> SQLStore::GetAuditEntry(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetAuditEntry"));
}

Result<std::vector<AuditEntryStoreRecord>> SQLStore::ListAuditEntries(const Context&,
                                                                      const AuditEntryFilter&) {
  return Unexpected(notImplemented("ListAuditEntries"));
}

Result<AuditEntrySummaryRecord> SQLStore::SummarizeAuditEntries(const Context&,
                                                                const AuditEntryFilter&) {
  return Unexpected(notImplemented("SummarizeAuditEntries"));
}

}  // namespace qmhub::state
