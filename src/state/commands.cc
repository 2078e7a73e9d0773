// Command records: the operations of this family, one implementation over the
// store's dialect serving both databases.

#include "state/sql_store.h"

namespace qmhub::state {

Status SQLStore::CreateCommand(const Context&, const CommandRecord*) {
  return Unexpected(notImplemented("CreateCommand"));
}

Result<int64_t> SQLStore::DeleteCommandsBefore(const Context&, Time,
                                               const std::vector<CommandStatus>&) {
  return Unexpected(notImplemented("DeleteCommandsBefore"));
}

Result<CommandRecord> SQLStore::GetCommand(const Context&, std::string_view) {
  return Unexpected(notImplemented("GetCommand"));
}

Result<std::vector<CommandRecord>> SQLStore::ListCommands(const Context&, const CommandFilter&) {
  return Unexpected(notImplemented("ListCommands"));
}

Status SQLStore::UpdateCommandResult(const Context&, std::string_view, const CommandResult&) {
  return Unexpected(notImplemented("UpdateCommandResult"));
}

}  // namespace qmhub::state
