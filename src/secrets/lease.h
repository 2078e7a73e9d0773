#pragma once

// The lease vocabulary: states and renewal strategies with their texts, the
// lease records and their JSON, the three time rules, the directory that
// remembers which backend issued a lease, and the lifecycle notices of the
// lease manager.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/time.h"

namespace qmhub::secrets {

enum class LeaseState : uint8_t {
  kUnknown = 0,
  kPending = 1,
  kActive = 2,
  kRenewing = 3,
  kExpired = 4,
  kRevoked = 5,
};

// "pending", "active", "renewing", "expired", "revoked"; anything else
// "unknown".
std::string_view String(LeaseState s);
// Trimmed and lower-cased, one of the five names; anything else fails with
// "secrets: invalid backend: unknown lease state %q" (the text as given).
Result<LeaseState> ParseLeaseState(std::string_view text);
// The reading of a stored or transmitted state: empty is kUnknown, anything
// else goes through ParseLeaseState.
Result<LeaseState> ReadLeaseState(std::string_view text);

enum class RenewStrategy : uint8_t {
  kUnknown = 0,
  kEager = 1,
  kLazy = 2,
  kOnDemand = 3,
};

// "eager", "lazy", "on_demand"; anything else "unknown".
std::string_view String(RenewStrategy s);
// The fraction of a lease's term that must have passed before an automatic
// renewal: eager 0.5, lazy 0.9, everything else 0 (never).
double Threshold(RenewStrategy s);
// Trimmed and lower-cased: "eager", "lazy", "on_demand" / "on-demand" /
// "ondemand"; anything else fails with
// "secrets: invalid backend: unknown renew strategy %q".
Result<RenewStrategy> ParseRenewStrategy(std::string_view text);
// Empty is kUnknown, anything else goes through ParseRenewStrategy.
Result<RenewStrategy> ReadRenewStrategy(std::string_view text);

using StringMap = std::map<std::string, std::string>;

struct LeaseInfo {
  std::string ID{};
  std::string SecretPath{};
  std::string Backend{};
  Time IssuedAt{};
  Time ExpiresAt{};  // zero: none
  qmhub::Duration Duration{0};
  bool Renewable = false;
  qmhub::Duration MaxTTL{0};
  LeaseState State = LeaseState::kUnknown;
  Time LastRenewedAt{};
  int64_t RenewCount = 0;
  std::optional<StringMap> Metadata{};

  friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};

// The stored form the lease manager hands out.
struct Lease {
  LeaseInfo Info{};
  std::string IssuedFor{};
  std::optional<Time> RevokedAt{};

  friend bool operator==(const Lease&, const Lease&) = default;
};

// Members of a LeaseInfo into an open object of w (for composing records).
void WriteLeaseInfoMembers(JsonWriter& w, const LeaseInfo& info);
void WriteJSON(JsonWriter& w, const LeaseInfo& info);
void WriteJSON(JsonWriter& w, const Lease& lease);
std::string ToJSON(const LeaseInfo& info);
std::string ToJSON(const Lease& lease);
Result<LeaseInfo> ParseLeaseInfoJSON(std::string_view text);
Result<Lease> ParseLeaseJSON(std::string_view text);

// ExpiresAt is set and now is strictly after it.
bool Expired(const LeaseInfo& info, Time now);
// ExpiresAt - now, never negative; 0 without an expiry.
qmhub::Duration TimeRemaining(const LeaseInfo& info, Time now);
// Whether the lease is due for renewal under strategy: renewable, a strategy
// that renews, a positive duration, an expiry not yet passed, and at least
// the strategy's fraction of the term elapsed. The term is measured back
// from ExpiresAt, so after a renewal the rule applies to the new term.
bool ShouldRenew(const LeaseInfo& info, Time now, RenewStrategy strategy);
inline bool Expired(const Lease& l, Time now) { return Expired(l.Info, now); }
inline qmhub::Duration TimeRemaining(const Lease& l, Time now) { return TimeRemaining(l.Info, now); }
inline bool ShouldRenew(const Lease& l, Time now, RenewStrategy s) {
  return ShouldRenew(l.Info, now, s);
}

// What the broker remembers about a lease id so that renewal and revocation
// reach the backend that issued it. Duration and Renewable are the issued
// term when known (0 / false otherwise); a durable directory uses them to
// give a new record its real expiry.
struct LeaseRecord {
  std::string Backend{};
  std::string Path{};
  RenewStrategy Strategy = RenewStrategy::kUnknown;
  qmhub::Duration Duration{0};
  bool Renewable = false;

  friend bool operator==(const LeaseRecord&, const LeaseRecord&) = default;
};

class LeaseDirectory {
 public:
  virtual ~LeaseDirectory() = default;
  virtual void Forget(std::string_view lease_id) = 0;
  virtual std::optional<LeaseRecord> Lookup(std::string_view lease_id) = 0;
  virtual void Record(std::string_view lease_id, const LeaseRecord& record) = 0;
};

// The broker's own directory when it is given none: a map under a
// reader-writer lock, nothing persisted.
class InMemoryLeaseDirectory final : public LeaseDirectory {
 public:
  void Forget(std::string_view lease_id) override;
  std::optional<LeaseRecord> Lookup(std::string_view lease_id) override;
  void Record(std::string_view lease_id, const LeaseRecord& record) override;
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, LeaseRecord, std::less<>> entries_;
};

inline constexpr std::string_view kLifecycleRenewed = "renewed";
inline constexpr std::string_view kLifecycleRenewalFailed = "renewal_failed";
inline constexpr std::string_view kLifecycleExpired = "expired";
inline constexpr std::string_view kLifecycleNotRenewable = "not_renewable";

struct LifecycleEvent {
  std::string Type{};  // one of the kLifecycle... texts
  std::string LeaseID{};
  std::string Backend{};
  std::string Path{};
  std::shared_ptr<const LeaseInfo> Info{};
  Error Err{};  // empty for "renewed"
  Time At{};
};

using LifecycleCallback = std::function<void(const Context&, const LifecycleEvent&)>;

}  // namespace qmhub::secrets
