/*
 * Turns lease states and renewal strategies into text and back, writes and reads lease records as
 * JSON, answers the time questions about a lease and keeps a locked in-memory map of lease
 * records. Both JSON parsers go through readLeaseInfo, and both writers through
 * WriteLeaseInfoMembers, so a change to the shared members is made once on each side. The time
 * functions take the current time from the caller and hold no state. The directory is the only
 * part with shared state, and its methods take its lock themselves.
 */
#include "secrets/lease.h"

#include <mutex>

#include "kit/json_value.h"
#include "kit/text.h"
#include "secrets/errors.h"
#include "secrets/json_read.h"

namespace qmhub::secrets {

namespace {

// Lower-cases only the ASCII letters A to Z, so the result does not depend on the locale and other
// bytes pass through unchanged.
std::string normalise(std::string_view text) {
  std::string s(TrimSpace(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::string_view String(LeaseState s) {
  switch (s) {
    case LeaseState::kPending:
      return "pending";
    case LeaseState::kActive:
      return "active";
    case LeaseState::kRenewing:
      return "renewing";
    case LeaseState::kExpired:
      return "expired";
    case LeaseState::kRevoked:
      return "revoked";
    default:
      return "unknown";
  }
}

Result<LeaseState> ParseLeaseState(std::string_view text) {
  std::string s = normalise(text);
  // Comparing against String keeps each state's spelling in one place. A new state must be added
  // to this list as well as to the switch, or its text will not parse.
  for (auto st : {LeaseState::kPending, LeaseState::kActive, LeaseState::kRenewing,
                  LeaseState::kExpired, LeaseState::kRevoked}) {
    if (s == String(st)) return st;
  }
  return Unexpected(Errorf("{}: unknown lease state {}", kErrInvalidBackend, QuoteInput(text)));
}

Result<LeaseState> ReadLeaseState(std::string_view text) {
  if (text.empty()) return LeaseState::kUnknown;
  return ParseLeaseState(text);
}

std::string_view String(RenewStrategy s) {
  switch (s) {
    case RenewStrategy::kEager:
      return "eager";
    case RenewStrategy::kLazy:
      return "lazy";
    case RenewStrategy::kOnDemand:
      return "on_demand";
    default:
      return "unknown";
  }
}

double Threshold(RenewStrategy s) {
  switch (s) {
    case RenewStrategy::kEager:
      return 0.5;
    case RenewStrategy::kLazy:
      return 0.9;
    default:
      return 0;
  }
}

Result<RenewStrategy> ParseRenewStrategy(std::string_view text) {
  std::string s = normalise(text);
  if (s == "eager") return RenewStrategy::kEager;
  if (s == "lazy") return RenewStrategy::kLazy;
  if (s == "on_demand" || s == "on-demand" || s == "ondemand") return RenewStrategy::kOnDemand;
  return Unexpected(Errorf("{}: unknown renew strategy {}", kErrInvalidBackend, QuoteInput(text)));
}

Result<RenewStrategy> ReadRenewStrategy(std::string_view text) {
  if (text.empty()) return RenewStrategy::kUnknown;
  return ParseRenewStrategy(text);
}

// ---- JSON ----

void WriteLeaseInfoMembers(JsonWriter& w, const LeaseInfo& info) {
  w.Member("id", info.ID)
      .Member("secret_path", info.SecretPath)
      .Member("backend", info.Backend)
      .Member("issued_at", FormatRFC3339Nano(info.IssuedAt))
      .Member("expires_at", FormatRFC3339Nano(info.ExpiresAt))
      .Member("duration", info.Duration.count())
      .Member("renewable", info.Renewable);
  // Optional members are left out when they hold their zero value. The reader leaves a missing
  // member at zero, so nothing is lost.
  if (info.MaxTTL.count() != 0) w.Member("max_ttl", info.MaxTTL.count());
  w.Member("state", String(info.State))
      .Member("last_renewed_at", FormatRFC3339Nano(info.LastRenewedAt));
  if (info.RenewCount != 0) w.Member("renew_count", info.RenewCount);
  // An absent map and an empty one are both left out, so an empty map reads back as absent.
  if (info.Metadata && !info.Metadata->empty()) w.Key("metadata").StringMap(*info.Metadata);
}

void WriteJSON(JsonWriter& w, const LeaseInfo& info) {
  w.BeginObject();
  WriteLeaseInfoMembers(w, info);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const Lease& lease) {
  w.BeginObject();
  WriteLeaseInfoMembers(w, lease.Info);
  if (!lease.IssuedFor.empty()) w.Member("issued_for", lease.IssuedFor);
  if (lease.RevokedAt) w.Member("revoked_at", FormatRFC3339Nano(*lease.RevokedAt));
  w.EndObject();
}

std::string ToJSON(const LeaseInfo& info) {
  JsonWriter w;
  WriteJSON(w, info);
  return w.Take();
}

std::string ToJSON(const Lease& lease) {
  JsonWriter w;
  WriteJSON(w, lease);
  return w.Take();
}

namespace {

// Fills info from j, with the Reader skipping all further members after its first error. On
// failure info may be partly filled, so callers must drop it, as both parsers here do.
Status readLeaseInfo(const detail::Json& j, LeaseInfo& info) {
  if (!j.is_object()) return Unexpected(Error("json: lease is not an object"));
  detail::Reader r(j);
  // These three are read as plain JSON types first and converted once all reads have succeeded.
  int64_t duration = 0;
  int64_t max_ttl = 0;
  std::string state;
  r.String("id", info.ID);
  r.String("secret_path", info.SecretPath);
  r.String("backend", info.Backend);
  r.Time("issued_at", info.IssuedAt);
  r.Time("expires_at", info.ExpiresAt);
  r.Int("duration", duration);
  r.Bool("renewable", info.Renewable);
  r.Int("max_ttl", max_ttl);
  r.String("state", state);
  r.Time("last_renewed_at", info.LastRenewedAt);
  r.Int("renew_count", info.RenewCount);
  r.StringMap("metadata", info.Metadata);
  if (!r.err.empty()) return Unexpected(r.err);
  auto st = ReadLeaseState(state);
  if (!st) return Unexpected(st.error());
  info.State = *st;
  info.Duration = qmhub::Duration(duration);
  info.MaxTTL = qmhub::Duration(max_ttl);
  return Ok();
}

}  // namespace

Result<LeaseInfo> ParseLeaseInfoJSON(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Unexpected(j.error());
  LeaseInfo info;
  if (auto st = readLeaseInfo(*j, info); !st) return Unexpected(st.error());
  return info;
}

Result<Lease> ParseLeaseJSON(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Unexpected(j.error());
  Lease lease;
  if (auto st = readLeaseInfo(*j, lease.Info); !st) return Unexpected(st.error());
  // readLeaseInfo has already established that the document is an object, so its members can be
  // looked up directly.
  auto issued_for = detail::readString(*j, "issued_for");
  if (!issued_for) return Unexpected(issued_for.error());
  lease.IssuedFor = std::move(*issued_for);
  // The presence test keeps RevokedAt empty for an absent or null member. Storing the result of
  // readTime unconditionally would make an unrevoked lease carry a set time.
  if (detail::member(*j, "revoked_at") != nullptr) {
    auto revoked = detail::readTime(*j, "revoked_at");
    if (!revoked) return Unexpected(revoked.error());
    lease.RevokedAt = *revoked;
  }
  return lease;
}

// ---- time rules ----

bool Expired(const LeaseInfo& info, Time now) {
  // A lease is still valid at the exact instant of ExpiresAt, and one without an expiry does not
  // expire.
  return !info.ExpiresAt.IsZero() && now.After(info.ExpiresAt);
}

qmhub::Duration TimeRemaining(const LeaseInfo& info, Time now) {
  if (info.ExpiresAt.IsZero()) return qmhub::Duration(0);
  qmhub::Duration d = info.ExpiresAt.Sub(now);
  return d.count() < 0 ? qmhub::Duration(0) : d;
}

bool ShouldRenew(const LeaseInfo& info, Time now, RenewStrategy strategy) {
  double t = Threshold(strategy);
  // The expiry test matters because TimeRemaining answers 0 for a lease without one, which would
  // look like a fully elapsed term below. Threshold returns a literal 0 for strategies that do not
  // renew, so the exact comparison is sound.
  if (!info.Renewable || t == 0 || info.Duration.count() <= 0 || info.ExpiresAt.IsZero() ||
      Expired(info, now)) {
    return false;
  }
  // With a duration of 100 s and 40 s left, 60 s have elapsed: eager (50 s) is due, lazy (90 s) is
  // not. If more time is left than the duration, elapsed is negative and the lease is not due.
  qmhub::Duration elapsed = info.Duration - TimeRemaining(info, now);
  return static_cast<double>(elapsed.count()) >= t * static_cast<double>(info.Duration.count());
}

// ---- in-memory directory ----

void InMemoryLeaseDirectory::Forget(std::string_view lease_id) {
  std::unique_lock lock(mu_);
  // The map's transparent comparator lets find take the string_view without building a string. An
  // unknown id is ignored.
  if (auto it = entries_.find(lease_id); it != entries_.end()) entries_.erase(it);
}

std::optional<LeaseRecord> InMemoryLeaseDirectory::Lookup(std::string_view lease_id) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(lease_id);
  if (it == entries_.end()) return std::nullopt;
  // The record is copied out while the lock is held, so the caller's copy stays valid when the
  // entry is later replaced or erased.
  return it->second;
}

void InMemoryLeaseDirectory::Record(std::string_view lease_id, const LeaseRecord& record) {
  std::unique_lock lock(mu_);
  // A second record for the same id replaces the first one entirely; no fields are merged.
  entries_.insert_or_assign(std::string(lease_id), record);
}

size_t InMemoryLeaseDirectory::Len() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace qmhub::secrets
