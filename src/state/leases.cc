// Secret leases: the operations of this family, one implementation over the
// store's dialect serving both databases. The store gives one state a
// meaning of its own: DeleteExpiredLeases never removes an "active" lease,
// whose holder still renews it. Revocation, for listing, is told by
// revoked_at, not by the state.

#include "state/columns.h"
#include "state/sql_store.h"

namespace qmhub::state {

namespace {

// scanLease reads these fifteen columns by position, so the two must change together.
constexpr std::string_view kLeaseSelect =
    "SELECT id, backend, secret_path, issued_at, expires_at, duration_ns, renewable, max_ttl_ns, "
    "state, strategy, issued_for, last_renewed_at, renew_count, revoked_at, metadata "
    "FROM secret_leases";

// The id comes first and the other fourteen columns follow in the order of leaseValues.
const DialectSQL kInsertLease(
    "INSERT INTO secret_leases (id, backend, secret_path, issued_at, expires_at, duration_ns, "
    "renewable, max_ttl_ns, state, strategy, issued_for, last_renewed_at, renew_count, "
    "revoked_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
const DialectSQL kGetLease(std::string(kLeaseSelect) + " WHERE id = ?");
// The SET list keeps the insert's order without the id, which lets leaseValues serve both
// statements. Here the id is the last placeholder, not the first.
const DialectSQL kUpdateLease(
    "UPDATE secret_leases SET backend = ?, secret_path = ?, issued_at = ?, expires_at = ?, "
    "duration_ns = ?, renewable = ?, max_ttl_ns = ?, state = ?, strategy = ?, issued_for = ?, "
    "last_renewed_at = ?, renew_count = ?, revoked_at = ?, metadata = ? WHERE id = ?");
const DialectSQL kDeleteLease("DELETE FROM secret_leases WHERE id = ?");

// The columns ListLeases accepts for sorting. The name becomes part of the SQL text, so it is
// checked against this list first.
constexpr std::string_view kLeaseSortColumns[] = {"id",         "backend",        "secret_path",
                                                  "state",      "strategy",       "issued_at",
                                                  "expires_at", "last_renewed_at"};

// Used for creation only; UpdateLease asks for nothing but the ID. The first missing field ends
// the check, and the null test precedes the reads through the pointer.
Status validateLeaseForCreate(const LeaseStoreRecord* l) {
  auto fail = [](std::string_view what) {
    return Unexpected(Error("state: CreateLease: " + std::string(what)));
  };
  if (l == nullptr) return fail("nil record");
  if (l->ID.empty()) return fail("ID is required");
  if (l->Backend.empty()) return fail("Backend is required");
  if (l->SecretPath.empty()) return fail("SecretPath is required");
  if (l->IssuedAt.IsZero()) return fail("IssuedAt is required");
  if (l->ExpiresAt.IsZero()) return fail("ExpiresAt is required");
  // Any non-empty text passes. The exact spelling still matters, because DeleteExpiredLeases
  // spares a lease only when its state equals "active".
  if (l->State.empty()) return fail("State is required");
  if (l->Strategy.empty()) return fail("Strategy is required");
  return Ok();
}

// The fourteen values after the id, in column order; the metadata comes
// encoded.
dbutil::Args leaseValues(const LeaseStoreRecord& l, std::string metadata) {
  // The two times that may be unset, LastRenewedAt and RevokedAt, go through nullableTimeArg
  // because their columns allow NULL; issued_at and expires_at are NOT NULL and use timeArg.
  // Changing this order means changing both kInsertLease and kUpdateLease.
  return {
      l.Backend,
      l.SecretPath,
      timeArg(l.IssuedAt),
      timeArg(l.ExpiresAt),
      static_cast<int64_t>(l.Duration.count()),
      l.Renewable,
      static_cast<int64_t>(l.MaxTTL.count()),
      l.State,
      l.Strategy,
      l.IssuedFor,
      nullableTimeArg(l.LastRenewedAt),
      l.RenewCount,
      nullableTimeArg(l.RevokedAt),
      std::move(metadata),
  };
}

// The raw row is read in one step, then the times and the metadata are decoded one by one. A value
// that cannot be decoded fails the whole record, with the column named in the error.
Result<LeaseStoreRecord> scanLease(const Dialect& d, const dbutil::Row& row) {
  LeaseStoreRecord r;
  std::string issued, expires, metadata;
  std::optional<std::string> renewed, revoked;
  int64_t duration = 0, max_ttl = 0;
  auto st = row.Scan(&r.ID, &r.Backend, &r.SecretPath, &issued, &expires, &duration, &r.Renewable,
                     &max_ttl, &r.State, &r.Strategy, &r.IssuedFor, &renewed, &r.RenewCount,
                     &revoked, &metadata);
  if (!st) return Unexpected(st.error());
  // duration_ns and max_ttl_ns hold the plain count that leaseValues took from the Duration, so
  // the same number goes back in without conversion.
  r.Duration = qmhub::Duration(duration);
  r.MaxTTL = qmhub::Duration(max_ttl);
  auto i = parseTime(d, issued);
  if (!i) return Unexpected(Errorf("state: scan lease issued_at: {}", i.error()));
  r.IssuedAt = *i;
  auto e = parseTime(d, expires);
  if (!e) return Unexpected(Errorf("state: scan lease expires_at: {}", e.error()));
  r.ExpiresAt = *e;
  auto rn = parseNullableTime(d, renewed);
  if (!rn) return Unexpected(Errorf("state: scan lease last_renewed_at: {}", rn.error()));
  r.LastRenewedAt = *rn;
  auto rv = parseNullableTime(d, revoked);
  if (!rv) return Unexpected(Errorf("state: scan lease revoked_at: {}", rv.error()));
  r.RevokedAt = *rv;
  auto m = decodeMetadataColumn(d, metadata);
  if (!m) return Unexpected(Errorf("state: scan lease metadata: {}", m.error()));
  r.Metadata = std::move(*m);
  return r;
}

}  // namespace

Status SQLStore::CreateLease(const Context& ctx, const LeaseStoreRecord* lease) {
  if (auto st = validateLeaseForCreate(lease); !st) return st;
  auto metadata = encodeMetadataColumn(dialect(), lease->Metadata);
  if (!metadata) return Unexpected(Errorf("state: CreateLease metadata: {}", metadata.error()));
  // kInsertLease wants the id in front, so it is placed first and the fourteen shared values are
  // appended after it.
  dbutil::Args args{lease->ID};
  for (auto& v : leaseValues(*lease, std::move(*metadata))) args.push_back(std::move(v));
  auto n = db().Exec(ctx, kInsertLease.For(dialect()), args);
  if (!n) {
    // The id is the only unique column of secret_leases, so a duplicate here means the id is
    // already stored.
    if (isDuplicateKeyError(n.error())) {
      return Unexpected(Errorf("state: CreateLease: {}", kErrDuplicateRecord));
    }
    return Unexpected(Errorf("state: CreateLease: {}", n.error()));
  }
  return Ok();
}

// Both conditions must hold. A lease that expired at 10:00 and is still "active" survives a call
// with now at 11:00, and is removed by a later call once its state has changed. The bound is
// inclusive, and revoked_at has no say. The result is the number of rows deleted.
Result<int64_t> SQLStore::DeleteExpiredLeases(const Context& ctx, Time now) {
  ListQuery q(dialect());
  q.Where(timeCondition(q, "expires_at", "<=", now));
  q.Where("state != " + q.Arg("active"));
  auto n = db().Exec(ctx, "DELETE FROM secret_leases" + q.WhereClause(), q.args());
  if (!n) return Unexpected(Errorf("state: DeleteExpiredLeases: {}", n.error()));
  return *n;
}

Status SQLStore::DeleteLease(const Context& ctx, std::string_view id) {
  return execOne(ctx, db(), "DeleteLease", kDeleteLease.For(dialect()), {id});
}

Result<LeaseStoreRecord> SQLStore::GetLease(const Context& ctx, std::string_view id) {
  const Dialect& d = dialect();
  return queryOne(ctx, db(), kGetLease.For(d), {id},
                  [&d](const dbutil::Row& row) { return scanLease(d, row); });
}

// Filters left empty add no condition and the rest are joined. The sort column is checked before
// any SQL is built.
Result<std::vector<LeaseStoreRecord>> SQLStore::ListLeases(const Context& ctx,
                                                           const LeaseFilter& filter) {
  if (auto st = validateSortColumn(filter.SortColumn, kLeaseSortColumns); !st) {
    return Unexpected(st.error());
  }
  const Dialect& d = dialect();
  ListQuery q(d);
  if (!filter.Backend.empty()) q.Where("backend = " + q.Arg(filter.Backend));
  if (!filter.State.empty()) q.Where("state = " + q.Arg(filter.State));
  // This compares text, not path segments: the prefix "kv/app" matches "kv/app/db" and also
  // "kv/apple".
  if (!filter.PathPrefix.empty()) q.Where("secret_path LIKE " + q.Arg(filter.PathPrefix + "%"));
  // Revoked leases stay hidden unless asked for, even when the State filter would match them.
  if (!filter.IncludeRevoked) q.Where("revoked_at IS NULL");
  std::string sql = std::string(kLeaseSelect) + q.WhereClause() +
                    orderByClause(filter.SortColumn, filter.SortDesc, "expires_at") +
                    limitOffsetClause(filter.Limit, filter.Offset);
  return queryList(ctx, db(), "ListLeases", sql, q.args(),
                   [&d](const dbutil::Row& row) { return scanLease(d, row); });
}

// This replaces the whole record: a field left empty in lease overwrites the stored value, so
// callers should start from a complete record. A null pointer and an empty ID give the same error.
Status SQLStore::UpdateLease(const Context& ctx, const LeaseStoreRecord* lease) {
  if (lease == nullptr || lease->ID.empty()) {
    return Unexpected(Error("state: UpdateLease: ID is required"));
  }
  auto metadata = encodeMetadataColumn(dialect(), lease->Metadata);
  if (!metadata) return Unexpected(Errorf("state: UpdateLease metadata: {}", metadata.error()));
  dbutil::Args args = leaseValues(*lease, std::move(*metadata));
  // The id goes to the end because the WHERE clause holds the last placeholder of kUpdateLease.
  args.push_back(lease->ID);
  return execOne(ctx, db(), "UpdateLease", kUpdateLease.For(dialect()), args);
}

}  // namespace qmhub::state
