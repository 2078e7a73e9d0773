/*
 * Stores verification workflow results in SQLite and renders them as JSON for the REST side. Save
 * turns the workflow into JSON text and upserts one row; Get and List query the table and pass
 * rows to scanStored, which rebuilds the record through readWorkflowRow. Two JSON forms live here:
 * the stored one, whose lower-case keys the writers and readers must agree on, and the REST one,
 * which is only written. One mutex guards the database handle, and because Close resets that
 * handle, each operation checks it under the lock before use.
 */
#include "gitops/verification.h"

#include "kit/text.h"

namespace qmhub::gitops::verification {

namespace {

// Runs at each open, so both statements must tolerate a file that already has them. The index
// serves the ORDER BY seq in kList.
constexpr std::string_view kSchema = R"(CREATE TABLE IF NOT EXISTS gitops_verifications (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  application TEXT NOT NULL DEFAULT '',
  success INTEGER NOT NULL DEFAULT 0,
  result TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_gitops_verifications_seq ON gitops_verifications(seq);)";

// The subquery gives a new row the highest seq plus one: 4 after 1, 2 and 3. On an empty table MAX
// is NULL, which COALESCE turns into 0, so the first row gets 1. On a known id the update list
// leaves out seq and created_at, so the computed number is dropped and the record keeps its place
// and its first time.
constexpr std::string_view kUpsert =
    "\nINSERT INTO gitops_verifications (id, seq, application, success, result, created_at)\n"
    "VALUES (?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM gitops_verifications), ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET\n"
    "\tapplication = excluded.application,\n"
    "\tsuccess     = excluded.success,\n"
    "\tresult      = excluded.result";

// scanStored reads application, result and created_at by position, so both queries must keep these
// three adjacent and in this order. The success flag of a loaded record comes from the result
// JSON, not from the column.
constexpr std::string_view kGet =
    "SELECT application, result, created_at FROM gitops_verifications WHERE id = ?";
constexpr std::string_view kList =
    "SELECT id, application, result, created_at FROM gitops_verifications ORDER BY seq ASC";

// ---- the stored form ----

void writeResultRow(JsonWriter& w, const Result& r) {
  w.BeginObject().Member("success", r.Success);
  if (!r.Message.empty()) w.Member("message", r.Message);
  // An empty map is left out just like an absent one, so both read back as absent Data.
  if (r.Data && !r.Data->empty()) {
    w.Key("data");
    WriteJSON(w, Dynamic(*r.Data));
  }
  w.Member("duration_ns", static_cast<int64_t>(r.Duration.count()));
  // Only the message text is stored. An error with an empty message is left out and reads back as
  // no error.
  if (r.Error && !r.Error->message().empty()) w.Member("error", r.Error->message());
  w.Member("retries", r.Retries).EndObject();
}

qmhub::Result<std::string> marshalWorkflowRow(const WorkflowResult& wf) {
  JsonWriter w;
  w.BeginObject().Member("name", wf.Name).Member("success", wf.Success).Key("steps").BeginArray();
  for (const auto& s : wf.Steps) {
    w.BeginObject()
        .Member("name", s.Name)
        .Member("type", s.Type)
        .Member("optional", s.Optional)
        .Member("skipped", s.Skipped)
        .Key("result");
    writeResultRow(w, s.Result);
    w.EndObject();
  }
  w.EndArray().Member("duration_ns", static_cast<int64_t>(wf.Duration.count())).EndObject();
  return w.Finish();
}

Error typeError(std::string_view member, std::string_view want, const Dynamic& got) {
  return Errorf("json: member {} is {}, want {}", Quote(member), got.TypeName(), want);
}

// Reads the member when present and not null.
Status textOf(const Dynamic& obj, std::string_view key, std::string* out) {
  // A missing or null member leaves *out as it was, so the caller's default stands. That is how
  // members the writer omits, such as an empty message, come back.
  const Dynamic* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return Ok();
  if (!v->IsString()) return Unexpected(typeError(key, "string", *v));
  *out = v->AsString();
  return Ok();
}

Status boolOf(const Dynamic& obj, std::string_view key, bool* out) {
  const Dynamic* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return Ok();
  if (!v->IsBool()) return Unexpected(typeError(key, "bool", *v));
  *out = v->AsBool();
  return Ok();
}

// Accepts a number held as a float too and cuts it toward zero: 2.9 reads as 2.
Status intOf(const Dynamic& obj, std::string_view key, int64_t* out) {
  const Dynamic* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return Ok();
  if (!v->IsNumber()) return Unexpected(typeError(key, "number", *v));
  *out = v->IsInt() ? v->AsInt() : static_cast<int64_t>(v->AsFloat());
  return Ok();
}

qmhub::Result<Result> readResultRow(const Dynamic& obj) {
  if (!obj.IsMap()) return Unexpected(Error("json: step result is not an object"));
  Result r;
  int64_t ns = 0;
  std::string err;
  // Each read runs only while the ones before it succeeded, so st ends up holding the first error.
  Status st = boolOf(obj, "success", &r.Success);
  if (st) st = textOf(obj, "message", &r.Message);
  if (st) st = intOf(obj, "duration_ns", &ns);
  if (st) st = textOf(obj, "error", &err);
  if (st) st = intOf(obj, "retries", &r.Retries);
  if (!st) return Unexpected(st.error());
  if (const Dynamic* d = obj.Find("data"); d != nullptr && !d->IsNull()) {
    if (!d->IsMap()) return Unexpected(typeError("data", "object", *d));
    r.Data = d->AsMap();
  }
  r.Duration = qmhub::Duration(ns);
  if (!err.empty()) r.Error = Error(err);
  return r;
}

qmhub::Result<WorkflowResult> readWorkflowRow(std::string_view text) {
  auto v = ParseDynamicJSON(text);
  if (!v) return Unexpected(v.error());
  if (!v->IsMap()) return Unexpected(Error("json: result is not an object"));
  WorkflowResult wf;
  int64_t ns = 0;
  Status st = textOf(*v, "name", &wf.Name);
  if (st) st = boolOf(*v, "success", &wf.Success);
  if (st) st = intOf(*v, "duration_ns", &ns);
  if (!st) return Unexpected(st.error());
  wf.Duration = qmhub::Duration(ns);
  // Missing or null steps give a workflow without steps; any other non-array is an error.
  if (const Dynamic* steps = v->Find("steps"); steps != nullptr && !steps->IsNull()) {
    const Dynamic::List* list = steps->IfList();
    if (list == nullptr) return Unexpected(typeError("steps", "array", *steps));
    for (const Dynamic& item : *list) {
      if (!item.IsMap()) return Unexpected(Error("json: step is not an object"));
      StepResult s;
      Status sst = textOf(item, "name", &s.Name);
      if (sst) sst = textOf(item, "type", &s.Type);
      if (sst) sst = boolOf(item, "optional", &s.Optional);
      if (sst) sst = boolOf(item, "skipped", &s.Skipped);
      if (!sst) return Unexpected(sst.error());
      // A step without a result keeps the default one: not successful, zero duration, no retries.
      if (const Dynamic* res = item.Find("result"); res != nullptr && !res->IsNull()) {
        auto r = readResultRow(*res);
        if (!r) return Unexpected(r.error());
        s.Result = std::move(*r);
      }
      wf.Steps.push_back(std::move(s));
    }
  }
  return wf;
}

// application, result and created_at from column first on.
qmhub::Result<StoredVerification> scanStored(const dbutil::Row& row, size_t first, std::string id) {
  // first is the column where application sits: 0 for Get, 1 for List, whose column 0 is the id.
  // With first = 1, col(2) reads created_at from column 3.
  StoredVerification v;
  v.ID = std::move(id);
  std::string result, created;
  auto col = [&](size_t i, std::string* out) {
    return dbutil::ScanValue(row[first + i], first + i, row.column_name(first + i), out);
  };
  Status st = col(0, &v.Application);
  if (st) st = col(1, &result);
  if (st) st = col(2, &created);
  if (!st) return Unexpected(st.error());
  auto wf = readWorkflowRow(result);
  if (!wf) return Unexpected(Errorf("verification: unmarshal result: {}", wf.error()));
  v.Result = std::move(*wf);
  auto at = ParseRFC3339Nano(created);
  if (!at) return Unexpected(Errorf("verification: parse created_at: {}", at.error()));
  v.CreatedAt = *at;
  return v;
}

// ---- the REST form ----

void writeResult(JsonWriter& w, const Result& r) {
  // Unlike the stored form, every member is written: an empty Message stays, absent Data becomes
  // null and an empty map is written as a map.
  w.BeginObject().Member("Success", r.Success).Member("Message", r.Message).Key("Data");
  if (r.Data) {
    WriteJSON(w, Dynamic(*r.Data));
  } else {
    w.Null();
  }
  w.Member("Duration", static_cast<int64_t>(r.Duration.count())).Key("Error");
  // Shows only whether there was an error; its text does not appear in this form.
  if (r.Error) {
    w.BeginObject().EndObject();
  } else {
    w.Null();
  }
  w.Member("Retries", r.Retries).EndObject();
}

}  // namespace

void WriteJSON(JsonWriter& w, const StoredVerification& v) {
  w.BeginObject().Member("id", v.ID);
  if (!v.Application.empty()) w.Member("application", v.Application);
  const WorkflowResult& wf = v.Result;
  w.Key("result")
      .BeginObject()
      .Member("Name", wf.Name)
      .Member("Success", wf.Success)
      .Key("Steps")
      .BeginArray();
  for (const auto& s : wf.Steps) {
    w.BeginObject()
        .Member("Name", s.Name)
        .Member("Type", s.Type)
        .Member("Optional", s.Optional)
        .Member("Skipped", s.Skipped)
        .Key("Result");
    writeResult(w, s.Result);
    w.EndObject();
  }
  w.EndArray().Member("Duration", static_cast<int64_t>(wf.Duration.count())).EndObject();
  w.Member("created_at", FormatRFC3339Nano(v.CreatedAt)).EndObject();
}

qmhub::Result<std::unique_ptr<SQLiteResultStore>> NewSQLiteResultStore(
    std::string_view path, const std::vector<dbutil::Option>& options) {
  auto db = dbutil::OpenSQLite(path, options);
  if (!db) return Unexpected(Errorf("verification: open sqlite: {}", db.error()));
  // No store owns the handle yet, so a schema failure has to close it here.
  if (auto st = (*db)->Exec(Context::Background(), kSchema); !st) {
    (void)(*db)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("verification: apply schema: {}", st.error()));
  }
  return std::make_unique<SQLiteResultStore>(std::move(*db));
}

SQLiteResultStore::~SQLiteResultStore() { (void)Close(); }  // a destructor has nobody to tell

// The handle is dropped even when closing fails, so that error is returned once and a second call
// gives Ok. Callers who need it must call Close themselves, since the destructor discards it.
Status SQLiteResultStore::Close() {
  std::lock_guard lk(mu_);
  if (!db_) return Ok();
  Status st = db_->Close();
  db_.reset();
  return st;
}

Status SQLiteResultStore::Save(const Context& ctx, const StoredVerification& record) {
  if (record.ID.empty()) {
    return Unexpected(Error("verification: result store save: nil record or empty id"));
  }
  // Marshalling touches no shared state, so it is done before the lock is taken.
  auto result = marshalWorkflowRow(record.Result);
  if (!result) return Unexpected(Errorf("verification: marshal result: {}", result.error()));
  std::lock_guard lk(mu_);
  if (!db_) {
    return Unexpected(Errorf("verification: save {}: {}", Quote(record.ID), dbutil::kErrClosed));
  }
  // The order follows the five placeholders in kUpsert; seq has none because the statement
  // computes it.
  dbutil::Args args = {record.ID, record.Application, int64_t{record.Result.Success ? 1 : 0},
                       *result, FormatRFC3339Nano(record.CreatedAt)};
  if (auto st = db_->Exec(ctx, kUpsert, args); !st) {
    return Unexpected(Errorf("verification: save {}: {}", Quote(record.ID), st.error()));
  }
  return Ok();
}

qmhub::Result<std::optional<StoredVerification>> SQLiteResultStore::Get(const Context& ctx,
                                                                        std::string_view id) {
  std::lock_guard lk(mu_);
  if (!db_) return Unexpected(Error(dbutil::kErrClosed));
  auto rows = db_->Query(ctx, kGet, {std::string(id)});
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return std::optional<StoredVerification>();
  // id is the primary key, so there is at most one row, and the caller's id is reused since kGet
  // does not select it.
  auto v = scanStored((*rows)[0], 0, std::string(id));
  if (!v) return Unexpected(v.error());
  return std::optional<StoredVerification>(std::move(*v));
}

qmhub::Result<std::vector<StoredVerification>> SQLiteResultStore::List(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!db_) return Unexpected(Errorf("verification: list: {}", dbutil::kErrClosed));
  auto rows = db_->Query(ctx, kList);
  if (!rows) return Unexpected(Errorf("verification: list: {}", rows.error()));
  std::vector<StoredVerification> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string id;
    if (auto st = dbutil::ScanValue(row[0], 0, row.column_name(0), &id); !st) {
      return Unexpected(st.error());
    }
    // One row that cannot be read fails the whole list; no partial result is returned.
    auto v = scanStored(row, 1, std::move(id));
    if (!v) return Unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace qmhub::gitops::verification
