/*
 * Persists roll-back records in one SQLite table, a row per id, and rebuilds them on reading.
 * Saving turns the result, the transitions and the config into JSON text columns, but first takes
 * the access token out of the config and stores it apart: encrypted when a master key is set,
 * otherwise in this process's memory with a marker in the row. Reading scans the columns, parses
 * the JSON and then puts the token back or flags it as lost. Opening creates or upgrades the table
 * and, given a key, encrypts tokens still lying in clear text, all before the store is handed out.
 * One mutex guards the connection and the in-memory tokens, and after closing the calls return an
 * error.
 */
#include "gitops/rollback_store.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "kit/aes_gcm.h"
#include "kit/encoding.h"
#include "kit/ids.h"
#include "kit/text.h"

namespace qmhub::gitops::rollback {

namespace {

// The config entry that Save takes out before the config column is written and restoreToken puts
// back.
constexpr std::string_view kTokenKey = "auth_token";
// Leads the sealed text and names its layout; openToken refuses a text without it. The in-memory
// marker below does not start with it, so the two kinds of value cannot be confused.
constexpr std::string_view kSealedPrefix = "v1:";
// In the sealed column without a master key: the token is held in memory by
// this run only, so that a later run knows it had one and lost it.
constexpr std::string_view kHeldInMemory = "held-in-memory";

// IF NOT EXISTS leaves an older table as it is, so columns added later also need an ensureColumn
// call in NewSQLiteStore. An empty result means that no result was recorded, and an empty
// auth_token_sealed that no token was set apart.
constexpr std::string_view kSchema = R"(CREATE TABLE IF NOT EXISTS gitops_rollbacks (
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL,
  application TEXT NOT NULL DEFAULT '',
  executor_type TEXT NOT NULL DEFAULT '',
  strategy TEXT NOT NULL DEFAULT '',
  revision TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  require_approval INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  from_revision TEXT NOT NULL DEFAULT '',
  to_revision TEXT NOT NULL DEFAULT '',
  approver TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  transitions TEXT NOT NULL DEFAULT '[]',
  config TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  auth_token_sealed TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_gitops_rollbacks_seq ON gitops_rollbacks(seq);)";

// A new row gets the highest seq plus one: 1 in an empty table, 8 when the highest is 7. The
// update branch leaves seq and created_at out, so saving a record again keeps its place in List
// and its first creation time. The 18 placeholders are the id and the 17 values after seq, in the
// order of the args in Save.
constexpr std::string_view kUpsert =
    "INSERT INTO gitops_rollbacks (id, seq, application, executor_type, strategy, revision, "
    "reason, require_approval, state, from_revision, to_revision, approver, error, result, "
    "transitions, config, created_at, updated_at, auth_token_sealed) VALUES (?, "
    "(SELECT COALESCE(MAX(seq), 0) + 1 FROM gitops_rollbacks), "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET application = excluded.application, "
    "executor_type = excluded.executor_type, strategy = excluded.strategy, "
    "revision = excluded.revision, reason = excluded.reason, "
    "require_approval = excluded.require_approval, state = excluded.state, "
    "from_revision = excluded.from_revision, to_revision = excluded.to_revision, "
    "approver = excluded.approver, error = excluded.error, result = excluded.result, "
    "transitions = excluded.transitions, config = excluded.config, "
    "updated_at = excluded.updated_at, auth_token_sealed = excluded.auth_token_sealed";

// scanRollback reads these by position, so a change of order or number here must be matched by its
// offsets 0 to 16.
constexpr std::string_view kColumns =
    "application, executor_type, strategy, revision, reason, require_approval, state, "
    "from_revision, to_revision, approver, error, result, transitions, config, created_at, "
    "updated_at, auth_token_sealed";

// No result becomes an empty string rather than JSON, and unmarshalResult reads that back as no
// result. This keeps "not executed yet" apart from a failed result, which is an object with
// success false.
qmhub::Result<std::string> marshalResult(const std::optional<Result>& res) {
  if (!res) return std::string();
  JsonWriter w;
  w.BeginObject();
  w.Member("success", res->Success);
  if (!res->Message.empty()) w.Member("message", res->Message);
  if (!res->FromRevision.empty()) w.Member("from_revision", res->FromRevision);
  if (!res->ToRevision.empty()) w.Member("to_revision", res->ToRevision);
  // An empty map is left out like a missing one, so after a reload it comes back as no Data at
  // all.
  if (res->Data && !res->Data->empty()) {
    w.Key("data");
    WriteJSON(w, Dynamic(*res->Data));
  }
  // Written even when zero, as the plain tick count that unmarshalResult hands back to Duration.
  w.Member("duration_ns", static_cast<int64_t>(res->Duration.count()));
  // Just the message text is stored. The reloaded Error is built from that text, so it no longer
  // carries the cause it may have wrapped.
  if (!res->Error.empty()) w.Member("error", res->Error.message());
  w.EndObject();
  return w.Finish();
}

// Array order is the order of the transitions, and unmarshalTransitions keeps it. An empty history
// gives an empty array, the same as the column's default.
qmhub::Result<std::string> marshalTransitions(const std::vector<TransitionRecord>& ts) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& t : ts) {
    // The time may carry the server's zone offset here. Reading it back yields the same instant
    // with local false, and since Timestamps compare by instant alone, the reloaded one still
    // equals the original.
    w.BeginObject()
        .Member("from", t.From)
        .Member("to", t.To)
        .Member("event", t.Event)
        .Member("at", t.At.Text())
        .EndObject();
  }
  w.EndArray();
  return w.Finish();
}

// The false marks the instant as coming from the store, so that it is written in UTC later.
qmhub::Result<Timestamp> parseStoreTime(std::string_view text) {
  auto t = ParseRFC3339Nano(text);
  if (!t) return Unexpected(t.error());
  return Timestamp{*t, false};
}

// A missing or null member is no error and leaves *out as it was, which is how fields omitted by
// marshalResult come back empty. A member of another type is refused rather than converted.
Status textMember(const Dynamic::Map& m, std::string_view key, std::string* out) {
  const auto it = m.find(key);
  if (it == m.end() || it->second.IsNull()) return Ok();
  if (!it->second.IsString()) {
    return Unexpected(
        Errorf("json: member {} is {}, want string", Quote(key), it->second.TypeName()));
  }
  *out = it->second.AsString();
  return Ok();
}

qmhub::Result<std::optional<Result>> unmarshalResult(std::string_view text) {
  if (text.empty()) return std::optional<Result>();
  // Gives each failure below the same prefix, so that the error names the column at fault.
  auto wrap = [](const qmhub::Error& e) { return Errorf("rollback: unmarshal result: {}", e); };
  auto v = ParseDynamicJSON(text);
  if (!v) return Unexpected(wrap(v.error()));
  const Dynamic::Map* m = v->IfMap();
  if (m == nullptr) return Unexpected(wrap(qmhub::Error("json: result is not an object")));
  Result r;
  if (const Dynamic* s = v->Find("success"); s != nullptr && !s->IsNull()) {
    if (!s->IsBool())
      return Unexpected(wrap(qmhub::Error("json: member \"success\" is not a bool")));
    r.Success = s->AsBool();
  }
  // Result.Error is not a string, so the text is read here first and turned into an Error at the
  // end.
  std::string err;
  // The chain stops at the first failure: once st holds an error, the later members are skipped
  // and that error is returned.
  Status st = textMember(*m, "message", &r.Message);
  if (st) st = textMember(*m, "from_revision", &r.FromRevision);
  if (st) st = textMember(*m, "to_revision", &r.ToRevision);
  if (st) st = textMember(*m, "error", &err);
  if (!st) return Unexpected(wrap(st.error()));
  if (const Dynamic* d = v->Find("data"); d != nullptr && !d->IsNull()) {
    if (!d->IsMap())
      return Unexpected(wrap(qmhub::Error("json: member \"data\" is not an object")));
    r.Data = d->AsMap();
  }
  if (const Dynamic* d = v->Find("duration_ns"); d != nullptr && !d->IsNull()) {
    if (!d->IsNumber()) {
      return Unexpected(wrap(qmhub::Error("json: member \"duration_ns\" is not a number")));
    }
    // A whole number is taken as it is; a fractional one is cut towards zero, so 12.9 becomes 12.
    r.Duration = qmhub::Duration(d->IsInt() ? d->AsInt() : static_cast<int64_t>(d->AsFloat()));
  }
  // An empty Error means success to its readers, so it is set only when there is a message.
  if (!err.empty()) r.Error = qmhub::Error(err);
  return std::optional<Result>(std::move(r));
}

// JSON null counts as an empty history. One malformed entry fails the whole list, so a record
// never loads with a part of its transitions missing.
qmhub::Result<std::vector<TransitionRecord>> unmarshalTransitions(std::string_view text) {
  auto wrap = [](const qmhub::Error& e) {
    return Errorf("rollback: unmarshal transitions: {}", e);
  };
  auto v = ParseDynamicJSON(text);
  if (!v) return Unexpected(wrap(v.error()));
  std::vector<TransitionRecord> out;
  if (v->IsNull()) return out;
  const Dynamic::List* list = v->IfList();
  if (list == nullptr) return Unexpected(wrap(qmhub::Error("json: transitions are not an array")));
  for (const Dynamic& item : *list) {
    const Dynamic::Map* m = item.IfMap();
    if (m == nullptr) return Unexpected(wrap(qmhub::Error("json: transition is not an object")));
    TransitionRecord t;
    std::string at;
    Status st = textMember(*m, "from", &t.From);
    if (st) st = textMember(*m, "to", &t.To);
    if (st) st = textMember(*m, "event", &t.Event);
    if (st) st = textMember(*m, "at", &at);
    if (!st) return Unexpected(wrap(st.error()));
    // An entry without a time keeps the default Timestamp instead of failing the record.
    if (!at.empty()) {
      auto ts = parseStoreTime(at);
      if (!ts) return Unexpected(wrap(ts.error()));
      t.At = *ts;
    }
    out.push_back(std::move(t));
  }
  return out;
}

// One row (the sixteen columns from application on) as a record; the
// seventeenth, the sealed token, into *sealed.
qmhub::Result<Rollback> scanRollback(const dbutil::Row& row, size_t first, std::string id,
                                     std::string* sealed) {
  Rollback r;
  r.ID = std::move(id);
  int64_t approval = 0;
  std::string result, transitions, config, created, updated;
  // Offsets count from the application column, and first is where that column stands in the row.
  // Get selects no id and passes 0, List selects the id first and passes 1; the state, offset 6,
  // is thus row[6] for Get and row[7] for List.
  auto col = [&](size_t i, std::string* out) {
    return dbutil::ScanValue(row[first + i], first + i, row.column_name(first + i), out);
  };
  Status st = col(0, &r.Application);
  if (st) st = col(1, &r.ExecutorType);
  if (st) st = col(2, &r.Strategy);
  if (st) st = col(3, &r.Revision);
  if (st) st = col(4, &r.Reason);
  if (st) st = dbutil::ScanValue(row[first + 5], first + 5, row.column_name(first + 5), &approval);
  if (st) st = col(6, &r.State);
  if (st) st = col(7, &r.FromRevision);
  if (st) st = col(8, &r.ToRevision);
  if (st) st = col(9, &r.Approver);
  if (st) st = col(10, &r.Error);
  if (st) st = col(11, &result);
  if (st) st = col(12, &transitions);
  if (st) st = col(13, &config);
  if (st) st = col(14, &created);
  if (st) st = col(15, &updated);
  if (st) st = col(16, sealed);
  if (!st) return Unexpected(st.error());
  // Save writes 0 or 1, but any non-zero value is read as true.
  r.RequireApproval = approval != 0;
  auto res = unmarshalResult(result);
  if (!res) return Unexpected(res.error());
  r.Result = std::move(*res);
  auto ts = unmarshalTransitions(transitions);
  if (!ts) return Unexpected(ts.error());
  r.Transitions = std::move(*ts);
  // Empty text and JSON null both leave Config an empty map; any other value that is not an object
  // is an error.
  if (!config.empty()) {
    auto c = ParseDynamicJSON(config);
    if (!c) return Unexpected(Errorf("rollback: unmarshal config: {}", c.error()));
    if (!c->IsNull()) {
      if (!c->IsMap()) {
        return Unexpected(Errorf("rollback: unmarshal config: {}",
                                 qmhub::Error("json: config is not an object")));
      }
      r.Config = c->AsMap();
    }
  }
  auto c = parseStoreTime(created);
  if (!c) return Unexpected(Errorf("rollback: parse created_at: {}", c.error()));
  r.CreatedAt = *c;
  auto u = parseStoreTime(updated);
  if (!u) return Unexpected(Errorf("rollback: parse updated_at: {}", u.error()));
  r.UpdatedAt = *u;
  return r;
}

// Adds a column that a table from before it lacks.
Status ensureColumn(dbutil::SQLiteDB& db, std::string_view column, std::string_view ddl) {
  // table_info returns one row per column with six fields. The default value is NULL for a column
  // that has none, hence the optional.
  auto rows = db.Query(Context::Background(), "PRAGMA table_info(gitops_rollbacks)");
  if (!rows) return Unexpected(rows.error());
  for (const auto& row : *rows) {
    int64_t cid = 0, notnull = 0, pk = 0;
    std::string name, type;
    std::optional<std::string> dflt;
    if (auto st = row.Scan(&cid, &name, &type, &notnull, &dflt, &pk); !st) return st;
    if (name == column) return Ok();
  }
  // Names and definitions cannot be bound as parameters, so both are pasted into the statement and
  // must be fixed text from the code. SQLite accepts a NOT NULL column on an existing table only
  // with a non-null default, so ddl has to bring one.
  auto st = db.Exec(Context::Background(),
                    fmt::format("ALTER TABLE gitops_rollbacks ADD COLUMN {} {}", column, ddl));
  if (!st) return Unexpected(st.error());
  return Ok();
}

// Rows from before this column read as an empty JSON object, so scanRollback gives them an empty
// Config.
Status ensureConfigColumn(dbutil::SQLiteDB& db) {
  return ensureColumn(db, "config", "TEXT NOT NULL DEFAULT '{}'");
}

// The key's bytes for one use, wiped when done.
struct keyBytes {
  explicit keyBytes(const masterkey::Key& k) : bytes(k.Bytes()) {}
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
  ~keyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  std::array<uint8_t, masterkey::kKeySize> bytes;
};

}  // namespace

// The result is the prefix followed by the Base64 of key fingerprint, nonce, ciphertext and tag,
// in that order; openToken relies on it. The token is sealed as JSON, so its type survives as well
// as its text. Requires a master key: seal_ is used unchecked, and the callers test it first.
qmhub::Result<std::string> SQLiteStore::sealToken(const Dynamic& token) const {
  auto plain = MarshalJSON(token);
  if (!plain) return Unexpected(plain.error());
  // A fresh random nonce for each sealing, because AES-GCM loses its protection when a nonce
  // repeats under one key. Saving the same record twice therefore gives two different sealed
  // texts.
  std::array<uint8_t, kGCMNonceSize> nonce{};
  if (auto st = FillRandom(nonce.data(), nonce.size()); !st) {
    OPENSSL_cleanse(plain->data(), plain->size());
    return Unexpected(Wrap(st.error(), "nonce"));
  }
  const auto fp = seal_->FingerprintBytes();
  // Sized exactly up front: a token of 40 plain letters is 42 bytes of JSON with its quotes, so
  // the buffer is fingerprint + nonce + 42 + tag bytes, and the last two parts are what SealAESGCM
  // gets to fill.
  std::string raw(fp.size() + nonce.size() + plain->size() + kGCMTagSize, '\0');
  std::memcpy(raw.data(), fp.data(), fp.size());
  std::memcpy(raw.data() + fp.size(), nonce.data(), nonce.size());
  keyBytes k(*seal_);
  auto st = SealAESGCM(k.bytes, nonce, *plain,
                       std::span<char>(raw).subspan(fp.size() + nonce.size()));
  // Wiped before the status is looked at, so the clear text goes on failure as well as on success.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!st) return Unexpected(st.error());
  return std::string(kSealedPrefix) + Base64Encode(raw);
}

qmhub::Result<Dynamic> SQLiteStore::openToken(std::string_view sealed) const {
  if (!seal_) return Unexpected(qmhub::Error("the token is sealed and no master key is set"));
  if (!sealed.starts_with(kSealedPrefix)) return Unexpected(qmhub::Error("unknown sealed form"));
  auto raw = Base64Decode(sealed.substr(kSealedPrefix.size()));
  if (!raw) return Unexpected(raw.error());
  const auto fp = seal_->FingerprintBytes();
  // This lower bound keeps the comparison, the nonce view and the substr below inside the buffer.
  if (raw->size() < fp.size() + kGCMNonceSize + kGCMTagSize) {
    return Unexpected(qmhub::Error("sealed token too short"));
  }
  // Checked before decrypting so that a changed master key gets its own message; otherwise it
  // would look the same as damaged data, a failed tag.
  if (std::memcmp(raw->data(), fp.data(), fp.size()) != 0) {
    return Unexpected(Errorf("master key fingerprint mismatch (sealed under another key; this "
                             "key is {})",
                             seal_->Fingerprint()));
  }
  // A view into raw, not a copy, so raw must stay alive and unchanged until OpenAESGCM returns.
  auto nonce = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw->data() + fp.size()),
                                        kGCMNonceSize);
  keyBytes k(*seal_);
  auto plain = OpenAESGCM(k.bytes, nonce, std::string_view(*raw).substr(fp.size() + kGCMNonceSize));
  if (!plain) return Unexpected(plain.error());
  auto v = ParseDynamicJSON(*plain);
  // Wipes the decrypted text only; the parsed value returned still holds the token.
  OPENSSL_cleanse(plain->data(), plain->size());
  return v;
}

// Decides by the sealed column: marker, sealed text or empty. It reads held_ without locking, so
// the caller must hold mu_, as Get and List do.
Status SQLiteStore::restoreToken(Rollback* r, std::string_view sealed) {
  if (sealed == kHeldInMemory) {
    if (auto it = held_.find(r->ID); it != held_.end()) {
      r->Config[std::string(kTokenKey)] = it->second;
    } else {
      // The marker says that there was a token, yet this process does not hold it, so an earlier
      // run did. The record still loads, with the loss flagged, rather than failing the read.
      r->TokenLost = true;
    }
    return Ok();
  }
  if (!sealed.empty()) {
    auto token = openToken(sealed);
    if (!token) return Unexpected(Errorf("rollback: open auth_token of {}: {}", Quote(r->ID),
                                         token.error()));
    r->Config[std::string(kTokenKey)] = std::move(*token);
    return Ok();
  }
  // An empty column normally means a record without a token, and Config then stays as it was
  // scanned.
  if (auto it = held_.find(r->ID); it != held_.end()) r->Config[std::string(kTokenKey)] = it->second;
  return Ok();
}

namespace {

// Rows written before tokens were sealed: each clear token moves into the
// sealed column. Overwritten pages are zeroed (secure_delete) and the WAL is
// emptied, so the clear text leaves the files.
Status sealStoredTokens(dbutil::SQLiteDB& db,
                        const std::function<qmhub::Result<std::string>(const Dynamic&)>& seal) {
  // LIKE is just a coarse filter: it also matches the words inside a value, and its underscore
  // stands for any character, so "auth-token" matches too. The exact key is therefore looked up in
  // the parsed config below.
  auto rows = db.Query(Context::Background(),
                       "SELECT id, config FROM gitops_rollbacks WHERE config LIKE '%auth_token%'");
  if (!rows) return Unexpected(rows.error());
  int sealed = 0;
  for (const auto& row : *rows) {
    std::string id, config;
    if (auto st = row.Scan(&id, &config); !st) return st;
    auto c = ParseDynamicJSON(config);
    if (!c) return Unexpected(Errorf("{}: config: {}", Quote(id), c.error()));
    Dynamic::Map* m = c->IfMap();
    if (m == nullptr) continue;
    auto it = m->find(kTokenKey);
    if (it == m->end()) continue;
    // Sealing comes before the erase, which destroys the value that the iterator points to.
    auto text = seal(it->second);
    if (!text) return Unexpected(Errorf("{}: {}", Quote(id), text.error()));
    m->erase(it);
    auto rest = MarshalJSON(*c);
    if (!rest) return Unexpected(Errorf("{}: config: {}", Quote(id), rest.error()));
    // One statement changes both columns, so a row never loses its token from one before the other
    // has it. A converted row no longer has the key, so if a later row fails, the next start goes
    // on with those still left.
    auto st = db.Exec(Context::Background(),
                      "UPDATE gitops_rollbacks SET config = ?, auth_token_sealed = ? WHERE id = ?",
                      {*rest, *text, id});
    if (!st) return Unexpected(st.error());
    ++sealed;
  }
  // A start that rewrote no row has no old text to flush and skips the checkpoint.
  if (sealed > 0) {
    if (auto st = db.Exec(Context::Background(), "PRAGMA wal_checkpoint(TRUNCATE)"); !st) {
      return Unexpected(st.error());
    }
  }
  return Ok();
}

}  // namespace

// The order of the steps matters: the table must exist before its columns are checked, both
// columns before sealStoredTokens reads and writes them, and secure_delete must be on before it
// overwrites rows. A failure at any step closes the database and returns no store.
qmhub::Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(
    std::string_view path, const std::vector<dbutil::Option>& options,
    std::optional<masterkey::Key> seal) {
  auto db = dbutil::OpenSQLite(path, options);
  if (!db) return Unexpected(Errorf("rollback: open sqlite: {}", db.error()));
  if (auto st = (*db)->Exec(Context::Background(), kSchema); !st) {
    (void)(*db)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("rollback: apply schema: {}", st.error()));
  }
  if (auto st = ensureConfigColumn(**db); !st) {
    (void)(*db)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("rollback: migrate config column: {}", st.error()));
  }
  if (auto st = ensureColumn(**db, "auth_token_sealed", "TEXT NOT NULL DEFAULT ''"); !st) {
    (void)(*db)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("rollback: migrate auth_token_sealed column: {}", st.error()));
  }
  // Rewritten rows leave no old token bytes behind in freed space.
  if (auto st = (*db)->Exec(Context::Background(), "PRAGMA secure_delete=ON"); !st) {
    (void)(*db)->Close();  // the failure being returned is the one to report
    return Unexpected(Errorf("rollback: apply schema: {}", st.error()));
  }
  // The store owns the connection from here on, so later failures close it through the store.
  auto store = std::make_unique<SQLiteStore>(std::move(*db), std::move(seal));
  // Without a key the stored rows are left alone. No lock is needed, as nobody else has the store
  // yet, and the captured pointer is used only during this call.
  if (store->seal_) {
    auto st = sealStoredTokens(*store->db_, [s = store.get()](const Dynamic& token) {
      return s->sealToken(token);
    });
    if (!st) {
      (void)store->Close();  // the failure being returned is the one to report
      return Unexpected(Errorf("rollback: seal stored tokens: {}", st.error()));
    }
  }
  return store;
}

SQLiteStore::~SQLiteStore() { (void)Close(); }  // a destructor has nobody to tell

// db_ is dropped even when closing fails, so a second call, such as the destructor's after an
// explicit Close, finds nothing to do and returns Ok. The other methods see the null db_ under the
// same mutex and report the store as closed.
Status SQLiteStore::Close() {
  std::lock_guard lk(mu_);
  if (!db_) return Ok();
  Status st = db_->Close();
  db_.reset();
  return st;
}

// Accepts a null store, for which there is nothing to close.
Status Close(SQLiteStore* store) { return store == nullptr ? Ok() : store->Close(); }

// All marshalling and sealing is done before the lock is taken, so a record that cannot be written
// fails without touching the row or held_, and the mutex covers just the database call and the
// in-memory token.
Status SQLiteStore::Save(const Context& ctx, const Rollback& r) {
  if (r.ID.empty()) return Unexpected(qmhub::Error("rollback: store save: nil record or empty id"));
  auto result = marshalResult(r.Result);
  if (!result) return Unexpected(Errorf("rollback: marshal result: {}", result.error()));
  auto transitions = marshalTransitions(r.Transitions);
  if (!transitions) {
    return Unexpected(Errorf("rollback: marshal transitions: {}", transitions.error()));
  }
  // The token goes apart from the rest of the config: sealed, or held here.
  Config rest = r.Config;
  // Taken out of the copy, so the caller's record keeps its token.
  std::optional<Dynamic> token;
  if (auto it = rest.find(kTokenKey); it != rest.end()) {
    token = std::move(it->second);
    rest.erase(it);
  }
  auto config = MarshalJSON(Dynamic(rest));
  if (!config) return Unexpected(Errorf("rollback: marshal config: {}", config.error()));
  // Ends up as one of three values: sealed text for a token with a key, the marker for a token
  // without one, or empty when there is no token and none was lost.
  std::string sealed;
  if (token && seal_) {
    auto s = sealToken(*token);
    if (!s) return Unexpected(Errorf("rollback: seal auth_token: {}", s.error()));
    sealed = std::move(*s);
  } else if (token || r.TokenLost) {
    // A lost token keeps its marker when the record is saved again, for instance as it moves to
    // failed. With an empty column the next load would take it for a roll-back that never had a
    // token.
    sealed = std::string(kHeldInMemory);
  }
  std::lock_guard lk(mu_);
  if (!db_) return Unexpected(Errorf("rollback: save {}: {}", Quote(r.ID), dbutil::kErrClosed));
  // Must follow the placeholders of kUpsert one by one. seq has no entry because the statement
  // works it out itself.
  dbutil::Args args = {r.ID,
                       r.Application,
                       r.ExecutorType,
                       r.Strategy,
                       r.Revision,
                       r.Reason,
                       int64_t{r.RequireApproval ? 1 : 0},
                       r.State,
                       r.FromRevision,
                       r.ToRevision,
                       r.Approver,
                       r.Error,
                       *result,
                       *transitions,
                       *config,
                       FormatRFC3339Nano(r.CreatedAt.At),
                       FormatRFC3339Nano(r.UpdatedAt.At),
                       sealed};
  if (auto st = db_->Exec(ctx, kUpsert, args); !st) {
    return Unexpected(Errorf("rollback: save {}: {}", Quote(r.ID), st.error()));
  }
  // Done only after the row is written, so a failed save leaves the earlier token next to the
  // earlier row. With a master key held_ stays empty, since the row carries the token.
  if (!seal_) {
    if (token) {
      held_[r.ID] = std::move(*token);
    } else {
      // A stale entry would otherwise be put back into Config by restoreToken, although the record
      // was saved without a token.
      held_.erase(r.ID);
    }
  }
  return Ok();
}

// An unknown id gives an empty optional and no error. The lock is held to the end because
// restoreToken reads held_.
qmhub::Result<std::optional<Rollback>> SQLiteStore::Get(const Context& ctx, std::string_view id) {
  std::lock_guard lk(mu_);
  if (!db_) return Unexpected(qmhub::Error(dbutil::kErrClosed));
  auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM gitops_rollbacks WHERE id = ?", kColumns),
                         {std::string(id)});
  if (!rows) return Unexpected(rows.error());
  if (rows->empty()) return std::optional<Rollback>();
  std::string sealed;
  auto r = scanRollback((*rows)[0], 0, std::string(id), &sealed);
  if (!r) return Unexpected(r.error());
  if (auto st = restoreToken(&*r, sealed); !st) return Unexpected(st.error());
  return std::optional<Rollback>(std::move(*r));
}

// Sorted by seq, the order in which the ids were first saved, whatever was updated since. A row
// that cannot be scanned or whose token cannot be opened ends the call with that error instead of
// a shortened list.
qmhub::Result<std::vector<Rollback>> SQLiteStore::List(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!db_) return Unexpected(Errorf("rollback: list: {}", dbutil::kErrClosed));
  auto rows = db_->Query(
      ctx, fmt::format("SELECT id, {} FROM gitops_rollbacks ORDER BY seq ASC", kColumns));
  if (!rows) return Unexpected(Errorf("rollback: list: {}", rows.error()));
  std::vector<Rollback> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string id;
    if (auto st = dbutil::ScanValue(row[0], 0, row.column_name(0), &id); !st) {
      return Unexpected(st.error());
    }
    std::string sealed;
    // The id is column 0 here, so the record's columns start at 1.
    auto r = scanRollback(row, 1, std::move(id), &sealed);
    if (!r) return Unexpected(r.error());
    if (auto st = restoreToken(&*r, sealed); !st) return Unexpected(st.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace qmhub::gitops::rollback
