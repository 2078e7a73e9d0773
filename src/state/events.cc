// Events: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

PartialCount SQLStore::ApplyEventsRetention(const Context&,
                                            const std::vector<EventsRetentionPolicy>&) {
  return PartialCount{0, notImplemented("ApplyEventsRetention")};
}

Result<int64_t> SQLStore::CountEvents(const Context&, const EventFilter&) {
  return Unexpected(notImplemented("CountEvents"));
}

Status SQLStore::CreateEvent(const Context&, const EventStoreRecord*) {
  return Unexpected(notImplemented("CreateEvent"));
}

Status SQLStore::CreateEventsBatch(const Context&, const std::vector<const EventStoreRecord*>&) {
  return Unexpected(notImplemented("CreateEventsBatch"));
}

Status SQLStore::DeleteEvent(const Context&, std::string_view) {
  return Unexpected(notImplemented("DeleteEvent"));
}

Result<EventStoreRecord> SQLStore::GetEvent(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetEvent"));
}

Result<std::vector<EventStoreRecord>> SQLStore::ListEvents(const Context&, const EventFilter&) {
  return Unexpected(notImplemented("ListEvents"));
}

}  // namespace qmhub::state
