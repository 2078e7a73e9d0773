#pragma once

// Every secret operation of the broker ends in one access event, whether it
// succeeded or not. Auditors receive the events on the caller's thread,
// possibly from many threads at once, and never fail their caller; the
// access counter counts them by backend, operation and result.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/json.h"
#include "kit/pcg.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "metrics/metrics.h"
#include "secrets/secret.h"

namespace qmhub::metrics {
class Registry;
}

namespace qmhub::secrets {

// The action names of the seven operations.
inline constexpr std::string_view kActionGetSecret = "get_secret";
inline constexpr std::string_view kActionWriteSecret = "write_secret";
inline constexpr std::string_view kActionListSecrets = "list_secrets";
inline constexpr std::string_view kActionDeleteSecret = "delete_secret";
inline constexpr std::string_view kActionIssueDynamicSecret = "issue_dynamic_secret";
inline constexpr std::string_view kActionRenewLease = "renew_lease";
inline constexpr std::string_view kActionRevokeLease = "revoke_lease";

// The caller of a secret operation.
struct Principal {
  std::string AgentID{};
  std::string SPIFFEID{};
  std::string User{};

  bool Empty() const { return AgentID.empty() && SPIFFEID.empty() && User.empty(); }
  friend bool operator==(const Principal&, const Principal&) = default;
};

// "agent_id", "spiffe_id", "user", each left out when empty.
void WriteJSON(JsonWriter& w, const Principal& p);

struct SecretAccessEvent {
  Time Timestamp{};      // when the operation began
  std::string Action{};  // one of the kAction... names
  std::string Path{};
  std::string LeaseID{};
  std::string Backend{};  // "cache" for a cache hit; empty when none was found
  secrets::Principal Principal{};
  bool Allowed = false;  // the operation succeeded
  std::string ErrorReason{};
  // The operation failed for a fault of the server's side (its backend's
  // storage failed or the backend did not answer), not for the request.
  bool ServerFault = false;
  qmhub::Duration Duration{0};
  std::optional<DataMap> MaskedPayload{};
};

// "timestamp", "action", "path", "lease_id", "backend", "principal",
// "allowed", "error_reason", "duration" (integer nanoseconds),
// "masked_payload"; path, lease_id, backend, error_reason and masked_payload
// left out when empty.
void WriteJSON(JsonWriter& w, const SecretAccessEvent& e);
std::string ToJSON(const SecretAccessEvent& e);

class Auditor {
 public:
  virtual ~Auditor() = default;
  virtual void Emit(const Context& ctx, const SecretAccessEvent& event) = 0;
};

class NoopAuditor final : public Auditor {
 public:
  void Emit(const Context&, const SecretAccessEvent&) override {}
};

// One info record "secret.access" per event.
class LogAuditor final : public Auditor {
 public:
  explicit LogAuditor(logging::Logger logger = {}) : Logger(std::move(logger)) {}
  void Emit(const Context& ctx, const SecretAccessEvent& event) override;

  logging::Logger Logger;
};

// Hands every event to each auditor in list order.
class MultiAuditor final : public Auditor {
 public:
  explicit MultiAuditor(std::vector<std::shared_ptr<Auditor>> auditors = {})
      : auditors_(std::move(auditors)) {}
  void Emit(const Context& ctx, const SecretAccessEvent& event) override;
  size_t Len() const { return auditors_.size(); }

 private:
  std::vector<std::shared_ptr<Auditor>> auditors_;
};

// Keeps the newest `capacity` events in arrival order.
class BufferedAuditor final : public Auditor {
 public:
  void Emit(const Context& ctx, const SecretAccessEvent& event) override;
  // A copy, oldest first.
  std::vector<SecretAccessEvent> Snapshot() const;
  size_t Len() const;
  size_t Capacity() const { return capacity_; }

 private:
  friend Result<std::unique_ptr<BufferedAuditor>> NewBufferedAuditor(int64_t capacity);
  explicit BufferedAuditor(size_t capacity) : capacity_(capacity) {}
  mutable std::mutex mu_;
  size_t capacity_;
  std::deque<SecretAccessEvent> events_;
};

// Capacity 0 or less: "secrets: invalid backend: BufferedAuditor: capacity
// must be > 0".
Result<std::unique_ptr<BufferedAuditor>> NewBufferedAuditor(int64_t capacity);

// Passes every failed event and a fraction of the successful ones on.
class SamplingAuditor final : public Auditor {
 public:
  void Emit(const Context& ctx, const SecretAccessEvent& event) override;
  // Restarts the generator from fixed seeds (for tests).
  void Seed(uint64_t seed1, uint64_t seed2);

 private:
  friend Result<std::unique_ptr<SamplingAuditor>> NewSamplingAuditor(
      std::shared_ptr<Auditor> inner, double fraction);
  SamplingAuditor(std::shared_ptr<Auditor> inner, double fraction);
  std::shared_ptr<Auditor> inner_;
  double fraction_;
  std::mutex mu_;
  Pcg rng_;
};

// The generator is seeded with the current Unix time in nanoseconds and
// 0x5A11. A null inner or a fraction outside [0, 1] is refused.
Result<std::unique_ptr<SamplingAuditor>> NewSamplingAuditor(std::shared_ptr<Auditor> inner,
                                                            double fraction);

inline constexpr std::string_view kAccessMetric = "qmhub_secrets_access_total";
inline constexpr std::string_view kUnresolvedBackend = "_unresolved";

// The access counter.
class Metrics {
 public:
  // Adds one to {backend (or "_unresolved" when empty), op, result
  // "success" or "error"}.
  void RecordAccess(std::string_view backend, std::string_view op, bool allowed) const;

 private:
  friend Result<std::shared_ptr<Metrics>> NewMetrics(metrics::Registry* registry);
  explicit Metrics(metrics::Counter access) : access_(std::move(access)) {}
  metrics::Counter access_;
};

// Without a registry: no Metrics (null) and no error.
Result<std::shared_ptr<Metrics>> NewMetrics(metrics::Registry* registry);
// Does nothing on a null Metrics.
inline void RecordAccess(const Metrics* m, std::string_view backend, std::string_view op,
                         bool allowed) {
  if (m != nullptr) m->RecordAccess(backend, op, allowed);
}

}  // namespace qmhub::secrets
