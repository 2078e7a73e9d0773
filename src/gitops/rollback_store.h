#pragma once

// The roll-back records in one SQLite table, gitops_rollbacks, of a file of
// their own. Each save writes the whole record; creation order is kept in a
// sequence column the insert computes. A new file is created readable by its
// owner only.
//
// The config's "auth_token" (a git access token) never reaches the file in
// the clear. With a master key it is kept apart from the config, in the
// auth_token_sealed column: "v1:" and the base64 of the key's 8-byte
// fingerprint, a 12-byte nonce and the AES-256-GCM seal of the value's JSON.
// Without one it is kept in memory only, for the life of the store, so a
// roll-back approved after a restart runs without it. Rows written before
// (the token in the config column) still read; with a key they are sealed
// at open.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "dbutil/sqlite.h"
#include "gitops/rollback.h"
#include "kit/dynamic.h"
#include "masterkey/masterkey.h"

namespace qmhub::gitops::rollback {

class SQLiteStore final : public RollbackStore {
 public:
  explicit SQLiteStore(std::unique_ptr<dbutil::SQLiteDB> db,
                       std::optional<masterkey::Key> seal = std::nullopt)
      : db_(std::move(db)), seal_(std::move(seal)) {}
  ~SQLiteStore() override;

  qmhub::Result<std::optional<Rollback>> Get(const Context& ctx, std::string_view id) override;
  qmhub::Result<std::vector<Rollback>> List(const Context& ctx) override;
  Status Save(const Context& ctx, const Rollback& record) override;
  Status Close();

  // The handle, for tests and benchmarks.
  dbutil::SQLiteDB* db() const { return db_.get(); }

 private:
  // The sealed column's text for a token value, and back.
  qmhub::Result<std::string> sealToken(const Dynamic& token) const;
  qmhub::Result<Dynamic> openToken(std::string_view sealed) const;
  // The token put back into a record read from a row.
  Status restoreToken(Rollback* r, std::string_view sealed);

  std::mutex mu_;
  std::unique_ptr<dbutil::SQLiteDB> db_;
  std::optional<masterkey::Key> seal_;
  // Without a key: the tokens by roll-back id.
  std::map<std::string, Dynamic, std::less<>> held_;

  friend qmhub::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(
      std::string_view, const std::vector<dbutil::Option>&, std::optional<masterkey::Key>);
};

// Opens the store; with a master key, rows holding a clear token are sealed
// first ("rollback: seal stored tokens: %w").
qmhub::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(
    std::string_view path, const std::vector<dbutil::Option>& options = {},
    std::optional<masterkey::Key> seal = std::nullopt);

// Closes a store that may be absent.
Status Close(SQLiteStore* store);

}  // namespace qmhub::gitops::rollback
