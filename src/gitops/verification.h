#pragma once

// The outcomes of post-roll-back verification workflows, one row each in the
// table gitops_verifications of a SQLite file of their own. The workflow
// with its steps is kept as one JSON text; insertion order is kept in a
// sequence column the upsert computes.
//
//   auto store = verification::NewSQLiteResultStore("data/verifications.db");
//   (*store)->Save(ctx, record);
//   auto one = (*store)->Get(ctx, "v1");   // empty optional: not stored

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbutil/sqlite.h"
#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/time.h"

namespace qmhub::gitops::verification {

struct Result {
  bool Success = false;
  std::string Message;
  std::optional<Dynamic::Map> Data;
  qmhub::Duration Duration{0};
  std::optional<qmhub::Error> Error;  // absent: no error
  int64_t Retries = 0;
};

struct StepResult {
  std::string Name;
  std::string Type;
  bool Optional = false;
  bool Skipped = false;
  verification::Result Result;
};

struct WorkflowResult {
  std::string Name;
  bool Success = false;
  std::vector<StepResult> Steps;
  qmhub::Duration Duration{0};
};

struct StoredVerification {
  std::string ID;
  std::string Application;
  WorkflowResult Result;
  qmhub::Time CreatedAt;
};

// The REST form: "id", "application" (left out when empty), "result" with
// the nested records under their field names (durations in nanoseconds, an
// error as {} and none as null), "created_at".
void WriteJSON(JsonWriter& w, const StoredVerification& v);

class ResultStore {
 public:
  virtual ~ResultStore() = default;
  // Empty (no error) for an id that is not stored.
  virtual qmhub::Result<std::optional<StoredVerification>> Get(const Context& ctx,
                                                               std::string_view id) = 0;
  // Oldest insertion first.
  virtual qmhub::Result<std::vector<StoredVerification>> List(const Context& ctx) = 0;
  // Inserts, or replaces application and result keeping seq and created_at.
  virtual Status Save(const Context& ctx, const StoredVerification& record) = 0;
};

class SQLiteResultStore final : public ResultStore {
 public:
  explicit SQLiteResultStore(std::unique_ptr<dbutil::SQLiteDB> db) : db_(std::move(db)) {}
  ~SQLiteResultStore() override;

  qmhub::Result<std::optional<StoredVerification>> Get(const Context& ctx,
                                                       std::string_view id) override;
  qmhub::Result<std::vector<StoredVerification>> List(const Context& ctx) override;
  Status Save(const Context& ctx, const StoredVerification& record) override;
  // Closes the database once; later calls do nothing.
  Status Close();

  // The handle, for tests.
  dbutil::SQLiteDB* db() const { return db_.get(); }

 private:
  std::mutex mu_;
  std::unique_ptr<dbutil::SQLiteDB> db_;
};

// Opens the file and creates the table and its index when missing. Errors:
// "verification: open sqlite: %w", "verification: apply schema: %w".
qmhub::Result<std::unique_ptr<SQLiteResultStore>> NewSQLiteResultStore(
    std::string_view path, const std::vector<dbutil::Option>& options = {});

}  // namespace qmhub::gitops::verification
