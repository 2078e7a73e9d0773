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
  if (auto st = db_->Ping(ctx); !st) return st;
  // A read answers on a disk that refuses every write: while the last write
  // failed for its storage, one tiny write tells whether there is room
  // again, so that the check recovers without traffic of its own.
  if (db_->LastWriteFailure()) return Ok();
  if (db_->ProbeWrite(ctx)) return Ok();
  Status last = db_->LastWriteFailure();
  if (last) return Ok();  // another write succeeded meanwhile
  return Unexpected(Errorf("state: last write failed: {}", last.error()));
}

std::unique_ptr<dbutil::CommitScope> SQLStore::NewCommitScope() {
  return std::make_unique<dbutil::CommitScope>(*db_);
}

Status SQLStore::WriteTogether(const Context& ctx,
                               const std::function<Status(const Context& in)>& fn) {
  return dbutil::WriteTogether(*db_, ctx, fn);
}

Status SQLStore::Close() {
  if (!db_) return Ok();
  return db_->Close();
}

}  // namespace qmhub::state
