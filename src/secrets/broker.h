#pragma once

// The one entry point of secret operations. For every operation the broker
// finds the backend (by the path's route or by the lease's issuing backend),
// checks its capability, consults and maintains the cache, calls the backend
// and reports exactly one access event to its auditor and the access counter.
// It takes no access decision: the caller's principal is only recorded.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "secrets/audit.h"
#include "secrets/lease.h"
#include "secrets/router.h"
#include "secrets/secret.h"

namespace qmhub::secrets {

using PrincipalExtractor = std::function<secrets::Principal(const Context&)>;

// Everything but Backends may be left empty.
struct BrokerOptions {
  std::optional<secrets::Router> Router{};
  std::vector<std::shared_ptr<SecretBackend>> Backends{};
  std::string DefaultBackend{};
  std::shared_ptr<secrets::Cache> Cache{};
  std::shared_ptr<secrets::Auditor> Auditor{};
  std::shared_ptr<LeaseDirectory> Leases{};
  PrincipalExtractor ExtractPrincipal{};
  std::function<Time()> Clock{};
  std::optional<logging::Logger> Logger{};
  std::shared_ptr<secrets::Metrics> Metrics{};
};

class Broker {
 public:
  // Only Health looks at the life-cycle marks: the operations are served in
  // every state, and a backend that is not running refuses them itself.
  Status Start(const Context& ctx);
  Status Stop(const Context& ctx);
  Status Health(const Context& ctx);

  Result<Secret> GetSecret(const Context& ctx, const GetSecretRequest& req);
  Result<Secret> WriteSecret(const Context& ctx, const WriteSecretRequest& req);
  Result<ListSecretsResponse> ListSecrets(const Context& ctx, const ListSecretsRequest& req);
  Status DeleteSecret(const Context& ctx, const DeleteSecretRequest& req);
  Result<Secret> IssueDynamicSecret(const Context& ctx, const IssueDynamicSecretRequest& req);
  Result<LeaseInfo> RenewLease(const Context& ctx, const RenewLeaseRequest& req);
  Status RevokeLease(const Context& ctx, const RevokeLeaseRequest& req);

  // The name of the backend that serves path (its route, else the default
  // backend); empty when none does. Allocates only the name.
  std::string BackendFor(std::string_view path) const;

 private:
  friend Result<std::unique_ptr<Broker>> NewBroker(BrokerOptions options);
  struct Resolved {
    SecretBackend* backend = nullptr;
    std::string_view prefix;
    std::string name;
  };
  // One operation's event under construction.
  struct Op;

  Broker() = default;
  bool isStarted() const;
  Result<Resolved> resolve(std::string_view path) const;
  static Status requireCapability(SecretBackend& backend, BackendCapability c);
  // The backend that serves path (or the lease) with capability c; on
  // failure the operation's event is emitted with the error.
  Result<SecretBackend*> route(const Context& ctx, Op& op, std::string_view path,
                               BackendCapability c);
  Result<SecretBackend*> leaseRoute(const Context& ctx, Op& op, std::string_view lease_id,
                                    BackendCapability c, LeaseRecord& rec);
  void emit(const Context& ctx, Op& op, const Error* err);
  Op begin(const Context& ctx, std::string_view action);

  secrets::Router router_;
  std::vector<std::shared_ptr<SecretBackend>> order_;  // as given
  std::map<std::string, SecretBackend*, std::less<>> backends_;
  std::string default_backend_;
  std::shared_ptr<secrets::Cache> cache_;
  std::shared_ptr<secrets::Auditor> auditor_;
  std::shared_ptr<LeaseDirectory> leases_;
  PrincipalExtractor extract_principal_;
  std::function<Time()> clock_;
  logging::Logger logger_;
  std::shared_ptr<secrets::Metrics> metrics_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
};

// Checks in order: at least one backend, none null or nameless, no name
// twice, a registered default backend, every route to a registered backend.
// Every error wraps kErrInvalidBackend.
Result<std::unique_ptr<Broker>> NewBroker(BrokerOptions options);

}  // namespace qmhub::secrets
