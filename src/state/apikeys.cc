// API keys: the operations of this family, one implementation over the
// store's dialect serving both databases. Only the hash of a key is ever
// stored; GetAPIKeyByHash runs for every request that presents a key.

#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

// The readers follow this order: created_at, last_used, expires_at.
constexpr std::string_view kKeySelect =
    "SELECT\n    id, name, key_hash, role,\n    created_at, last_used, expires_at\nFROM apikeys";

// Here expires_at comes before last_used, the reverse of kKeySelect. CreateAPIKey binds in this
// order and scanAPIKey reads in the other, so neither list can be copied to the other place.
const DialectSQL kInsertKey(
    "INSERT INTO apikeys (\n    id, name, key_hash, role, created_at, expires_at, last_used\n) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)");
const DialectSQL kGetKey(std::string(kKeySelect) + " WHERE id = ?");
// Compares the stored hash with the given text for equality; no hashing is done in this layer, so
// the caller passes the finished hash.
const DialectSQL kGetKeyByHash(std::string(kKeySelect) + " WHERE key_hash = ?");
const DialectSQL kUpdateLastUsed("UPDATE apikeys SET last_used = ? WHERE id = ?");
const DialectSQL kDeleteKey("DELETE FROM apikeys WHERE id = ?");

// The names a caller may sort by. key_hash is left out, so a list cannot be ordered by it.
constexpr std::string_view kKeySortColumns[] = {"id",         "name",       "role",
                                                "created_at", "expires_at", "last_used"};

Result<APIKeyRecord> scanAPIKey(const Dialect& d, const dbutil::Row& row) {
  APIKeyRecord r;
  std::string created;
  std::optional<std::string> last_used, expires;
  // last_used and expires_at are both optional strings, so swapping their targets would still
  // compile and would silently exchange the two times.
  auto st = row.Scan(&r.ID, &r.Name, &r.KeyHash, &r.Role, &created, &last_used, &expires);
  if (!st) return Unexpected(st.error());
  auto c = parseTime(d, created);
  if (!c) return Unexpected(Errorf("state: scanAPIKey created_at: {}", c.error()));
  r.CreatedAt = *c;
  auto e = parseNullableTime(d, expires);
  if (!e) return Unexpected(Errorf("state: scanAPIKey expires_at: {}", e.error()));
  r.ExpiresAt = *e;
  auto u = parseNullableTime(d, last_used);
  if (!u) return Unexpected(Errorf("state: scanAPIKey last_used: {}", u.error()));
  r.LastUsed = *u;
  return r;
}

}  // namespace

Status SQLStore::CreateAPIKey(const Context& ctx, const APIKeyRecord* rec) {
  if (rec == nullptr) return Unexpected(Error("state: CreateAPIKey: nil record"));
  // Lookups go by hash, so a row with an empty one would answer a lookup for the empty string. It
  // is refused before the database is touched; the other fields are not checked here.
  if (rec->KeyHash.empty()) return Unexpected(Error("state: CreateAPIKey: KeyHash is required"));
  auto n = db().Exec(ctx, kInsertKey.For(dialect()),
                     {rec->ID, rec->Name, rec->KeyHash, rec->Role, timeArg(rec->CreatedAt),
                      nullableTimeArg(rec->ExpiresAt), nullableTimeArg(rec->LastUsed)});
  if (!n) return Unexpected(Errorf("state: CreateAPIKey: {}", n.error()));
  return Ok();
}

Status SQLStore::DeleteAPIKey(const Context& ctx, std::string_view id) {
  return execOne(ctx, db(), "DeleteAPIKey", kDeleteKey.For(dialect()), {id});
}

Result<APIKeyRecord> SQLStore::GetAPIKey(const Context& ctx, std::string_view id) {
  const Dialect& d = dialect();
  return queryOne(ctx, db(), kGetKey.For(d), {id},
                  [&d](const dbutil::Row& row) { return scanAPIKey(d, row); });
}

// The hash is the only condition. An expired key's row is still returned, with its ExpiresAt
// filled in, so judging expiry is up to the caller.
Result<APIKeyRecord> SQLStore::GetAPIKeyByHash(const Context& ctx, std::string_view keyHash) {
  const Dialect& d = dialect();
  return queryOne(ctx, db(), kGetKeyByHash.For(d), {keyHash},
                  [&d](const dbutil::Row& row) { return scanAPIKey(d, row); });
}

Result<std::vector<APIKeyRecord>> SQLStore::ListAPIKeys(const Context& ctx,
                                                        const APIKeyFilter& filter) {
  // The sort column becomes part of the SQL text, so it is checked against the list before the
  // query is put together.
  if (auto st = validateSortColumn(filter.SortColumn, kKeySortColumns); !st) {
    return Unexpected(st.error());
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  // An empty role adds no condition and lists keys of every role; otherwise the match is exact.
  if (!filter.Role.empty()) q.Where("role = " + q.Arg(filter.Role));
  std::string sql = std::string(kKeySelect) + q.WhereClause() +
                    orderByClause(filter.SortColumn, filter.SortDesc, "created_at") +
                    limitOffsetClause(filter.Limit, filter.Offset);
  return queryList(ctx, db(), "ListAPIKeys", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanAPIKey(d, row); });
}

// Writes last_used alone, so recording a use cannot overwrite a key's name, role or expiry.
Status SQLStore::UpdateAPIKeyLastUsed(const Context& ctx, std::string_view id, Time at) {
  return execOne(ctx, db(), "UpdateAPIKeyLastUsed", kUpdateLastUsed.For(dialect()),
                 {nullableTimeArg(at), id});
}

}  // namespace qmhub::state
