// Join tokens: the operations of this family, one implementation over the
// store's dialect serving both databases. The store never sees a plain
// token: it keeps the salted digest and the salt as opaque bytes and finds
// a presented token by its public prefix. A use is consumed by one
// conditional UPDATE, so concurrent presentations never exceed max_uses.

#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

// scanJoinToken reads these twelve columns by position, so a column added, dropped or moved here
// has to change there in the same way. The text stops before any WHERE so that the two single-row
// reads and ListJoinTokens can each append their own.
constexpr std::string_view kTokenSelect =
    "SELECT id, hash, salt, prefix, agent_id, ttl_ns, created_at, expires_at, used_at, "
    "max_uses, used_count, metadata FROM join_tokens";

// The placeholders follow the column list, and CreateJoinToken passes its values in that same
// order.
const DialectSQL kInsertToken(
    "INSERT INTO join_tokens (id, hash, salt, prefix, agent_id, ttl_ns, created_at, expires_at, "
    "used_at, max_uses, used_count, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
const DialectSQL kGetToken(std::string(kTokenSelect) + " WHERE id = ?");
const DialectSQL kGetTokenByPrefix(std::string(kTokenSelect) + " WHERE prefix = ?");
// The test and the increment stand in one statement. With max_uses 1 and used_count 0 the first
// use makes the count 1; the next finds 1 < 1 false and changes no row. The condition looks at the
// count alone, expires_at plays no part in it.
const DialectSQL kMarkUsed(
    "UPDATE join_tokens SET used_count = used_count + 1, used_at = ? "
    "WHERE id = ? AND used_count < max_uses");
const DialectSQL kDeleteToken("DELETE FROM join_tokens WHERE id = ?");

// ListJoinTokens checks the requested column against this list before the name goes into the ORDER
// BY text, where a bound argument cannot stand for a column.
constexpr std::string_view kTokenSortColumns[] = {"id",         "prefix",     "agent_id",
                                                  "created_at", "expires_at", "used_at"};

// The checks stop at the first failure, so a record lacking both ID and Hash reports just the ID.
// The null test has to come first because the others read through the pointer. AgentID, TTL,
// CreatedAt and UsedCount pass unchecked.
Status validateJoinTokenForCreate(const JoinTokenRecord* t) {
  auto fail = [](std::string_view what) {
    return Unexpected(Error("state: CreateJoinToken: " + std::string(what)));
  };
  if (t == nullptr) return fail("nil record");
  if (t->ID.empty()) return fail("ID is required");
  if (t->Prefix.empty()) return fail("Prefix is required");
  if (t->Hash.empty()) return fail("Hash is required");
  if (t->Salt.empty()) return fail("Salt is required");
  if (t->ExpiresAt.IsZero()) return fail("ExpiresAt is required");
  // With MaxUses 0 and a count of 0, the condition of kMarkUsed would be 0 < 0, and the stored
  // token could not be used even once.
  if (t->MaxUses <= 0) return fail("MaxUses must be > 0");
  return Ok();
}

// Times and metadata arrive as text and are decoded here by the dialect's rules. The first value
// that fails to decode ends the scan with an error naming its column.
Result<JoinTokenRecord> scanJoinToken(const Dialect& d, const dbutil::Row& row) {
  JoinTokenRecord r;
  int64_t ttl = 0;
  std::string created, expires, metadata;
  // used_at is NULL until a use is recorded, which a plain string could not tell apart from a
  // value.
  std::optional<std::string> used;
  auto st = row.Scan(&r.ID, &r.Hash, &r.Salt, &r.Prefix, &r.AgentID, &ttl, &created, &expires,
                     &used, &r.MaxUses, &r.UsedCount, &metadata);
  if (!st) return Unexpected(st.error());
  r.TTL = Duration(ttl);
  auto c = parseTime(d, created);
  if (!c) return Unexpected(Errorf("state: scan join_token created_at: {}", c.error()));
  r.CreatedAt = *c;
  auto e = parseTime(d, expires);
  if (!e) return Unexpected(Errorf("state: scan join_token expires_at: {}", e.error()));
  r.ExpiresAt = *e;
  auto u = parseNullableTime(d, used);
  if (!u) return Unexpected(Errorf("state: scan join_token used_at: {}", u.error()));
  r.UsedAt = *u;
  auto m = decodeMetadataColumn(d, metadata);
  if (!m) return Unexpected(Errorf("state: scan join_token metadata: {}", m.error()));
  r.Metadata = std::move(*m);
  return r;
}

}  // namespace

Status SQLStore::CreateJoinToken(const Context& ctx, const JoinTokenRecord* token) {
  if (auto st = validateJoinTokenForCreate(token); !st) return st;
  // Encoding comes before the insert, so metadata that cannot be encoded leaves the table
  // untouched.
  auto metadata = encodeMetadataColumn(dialect(), token->Metadata);
  if (!metadata) {
    return Unexpected(Errorf("state: CreateJoinToken metadata: {}", metadata.error()));
  }
  auto n = db().Exec(ctx, kInsertToken.For(dialect()),
                     {
                         token->ID,
                         bytesArg(token->Hash),
                         bytesArg(token->Salt),
                         token->Prefix,
                         token->AgentID,
                         static_cast<int64_t>(token->TTL.count()),
                         timeArg(token->CreatedAt),
                         timeArg(token->ExpiresAt),
                         nullableTimeArg(token->UsedAt),
                         token->MaxUses,
                         token->UsedCount,
                         std::move(*metadata),
                     });
  if (!n) {
    // Both the primary key on id and the UNIQUE prefix can cause this, and the caller gets the
    // same error for either.
    if (isDuplicateKeyError(n.error())) {
      return Unexpected(Errorf("state: CreateJoinToken: {}", kErrDuplicateRecord));
    }
    return Unexpected(Errorf("state: CreateJoinToken: {}", n.error()));
  }
  return Ok();
}

// The bound is inclusive: a token expiring exactly at now is deleted. ListJoinTokens uses the
// strict opposite for UnexpiredAt, so for one instant a token is either expired or unexpired, not
// both. The result is the number of rows removed.
Result<int64_t> SQLStore::DeleteExpiredJoinTokens(const Context& ctx, Time now) {
  ListQuery q(dialect());
  q.Where(timeCondition(q, "expires_at", "<=", now));
  auto n = db().Exec(ctx, "DELETE FROM join_tokens" + q.WhereClause(), q.args());
  if (!n) return Unexpected(Errorf("state: DeleteExpiredJoinTokens: {}", n.error()));
  return *n;
}

Status SQLStore::DeleteJoinToken(const Context& ctx, std::string_view id) {
  return execOne(ctx, db(), "DeleteJoinToken", kDeleteToken.For(dialect()), {id});
}

Result<JoinTokenRecord> SQLStore::GetJoinToken(const Context& ctx, std::string_view id) {
  const Dialect& d = dialect();
  return queryOne(ctx, db(), kGetToken.For(d), {id},
                  [&d](const dbutil::Row& row) { return scanJoinToken(d, row); });
}

Result<std::vector<JoinTokenRecord>> SQLStore::ListJoinTokens(const Context& ctx,
                                                              const JoinTokenFilter& filter) {
  if (auto st = validateSortColumn(filter.SortColumn, kTokenSortColumns); !st) {
    return Unexpected(st.error());
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  // Arg keeps the value and gives back the placeholder text for it, so the value itself stays out
  // of the SQL.
  if (!filter.AgentID.empty()) q.Where("agent_id = " + q.Arg(filter.AgentID));
  // This is the condition kMarkUsed applies, so a token with max_uses 3 and used_count 1 still
  // counts as unused.
  if (filter.Unused) q.Where("used_count < max_uses");
  if (!filter.UnexpiredAt.IsZero()) {
    q.Where(timeCondition(q, "expires_at", ">", filter.UnexpiredAt));
  }
  std::string sql = std::string(kTokenSelect) + q.WhereClause() +
                    orderByClause(filter.SortColumn, filter.SortDesc, "created_at") +
                    limitOffsetClause(filter.Limit, filter.Offset);
  return queryList(ctx, db(), "ListJoinTokens", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanJoinToken(d, row); });
}

// The prefix is UNIQUE, so at most one row matches. Expired and used-up tokens are found too, and
// the record carries the Hash and Salt a caller needs to check the presented token.
Result<JoinTokenRecord> SQLStore::LookupJoinTokenByPrefix(const Context& ctx,
                                                          std::string_view prefix) {
  const Dialect& d = dialect();
  return queryOne(ctx, db(), kGetTokenByPrefix.For(d), {prefix},
                  [&d](const dbutil::Row& row) { return scanJoinToken(d, row); });
}

// The arguments follow kMarkUsed: the time for SET first, then the id. An unknown id and a used-up
// token look alike to the statement, since both leave zero rows changed.
Status SQLStore::MarkJoinTokenUsed(const Context& ctx, std::string_view id, Time usedAt) {
  return execOne(ctx, db(), "MarkJoinTokenUsed", kMarkUsed.For(dialect()),
                 {nullableTimeArg(usedAt), id});
}

}  // namespace qmhub::state
