#pragma once

// The SecretsService of the API listener over the broker, the lease manager
// and the transit backend, each of which may be absent (every RPC tests for
// the one it needs). Kept apart from the broker so that it alone pulls in
// the serving layer. Roles and fencing are the API host's.
//
//   services.secrets = secrets::NewSecretsServiceTable(
//       {.Broker = rt->Broker, .Transit = rt->Transit, .Leases = rt->LeaseMgr});

#include <memory>

#include "grpcserver/call.h"
#include "grpcserver/server.h"
#include "secrets/broker.h"
#include "secrets/lease_manager.h"
#include "secrets/transit.h"

namespace qmhub::secrets {

struct SecretsGRPCServer {
  std::shared_ptr<secrets::Broker> Broker;
  std::shared_ptr<TransitBackend> Transit;
  std::shared_ptr<LeaseManager> Leases;
  // How long one call may wait on its backend: past it the call's context
  // ends and a failure answers Unavailable "secrets: backend did not answer
  // within 10s", whatever the backend's error would map to. 0: unbounded.
  qmhub::Duration BackendBudget{0};
};

grpcserver::ServiceTable NewSecretsServiceTable(SecretsGRPCServer server);

// By the first fixed error wrapped, in this order: a missing secret or
// lease NotFound, an expired or non-renewable lease FailedPrecondition, a
// backend not started Unavailable, an invalid backend or request
// InvalidArgument, else Internal. The message is the error's text.
grpcserver::RpcStatus secretsErrToStatus(const Error& err);

// The transit algorithm names of the API as (hash, signature) algorithms.
std::pair<std::string, std::string> transitAlgorithms(std::string_view algorithm);

}  // namespace qmhub::secrets
