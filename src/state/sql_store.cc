#include "state/sql_store.h"

#include <fmt/format.h>

namespace qmhub::state {

Error notImplemented(std::string_view op) {
  return Error(fmt::format("state: {}: not implemented", op), {Error(kErrNotImplemented)});
}

SQLStore::SQLStore(std::unique_ptr<dbutil::DB> db, const Dialect& dialect, Config config)
    : db_(std::move(db)), dialect_(dialect), config_(std::move(config)) {}

SQLStore::~SQLStore() {
  if (db_) (void)db_->Close();  // a destructor has nobody to tell
}

Status SQLStore::Ping(const Context& ctx) {
  if (!db_) return Unexpected(Error(dbutil::kErrClosed));
  return db_->Ping(ctx);
}

std::unique_ptr<dbutil::CommitScope> SQLStore::NewCommitScope() {
  return std::make_unique<dbutil::CommitScope>(*db_);
}

Status SQLStore::Close() {
  if (!db_) return Ok();
  return db_->Close();
}

}  // namespace qmhub::state
