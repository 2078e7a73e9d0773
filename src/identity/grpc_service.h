#pragma once

// The IdentityService of the API listener, over the embedded identity
// provider: join tokens (create, list, delete, clean up), the CA's state,
// signing-CA rotation, exports of the root CA, the signing CA and the trust
// bundle, and the provider's status.
//
//   auto table = identity::NewIdentityServiceTable(provider);
//   services.identity = std::move(table);      // grpcserver::APIServices
//
// Every RPC but GetStatus first needs a running provider: no provider
// answers FailedPrecondition "identity provider not wired", a provider that
// is not running FailedPrecondition "identity provider not running: ...".
// The service checks no roles; access control is the API host's.

#include <functional>
#include <memory>
#include <string_view>

#include "grpcserver/call.h"
#include "grpcserver/server.h"
#include "identity/crypto.h"
#include "identity/provider.h"
#include "kit/error.h"

namespace qmhub::identity {

struct IdentityServiceOptions {
  // Draws the throw-away P-256 keys of the signing-CA probe (ExportCA of the
  // signing CA, GetStatus). Empty: a fresh key from the system's
  // cryptographic random source.
  std::function<Result<PrivateKey>()> ProbeKey;
};

// The service's handlers in a table for the Identity slot of
// grpcserver::APIServices. provider may be null (every RPC then answers
// FailedPrecondition).
grpcserver::ServiceTable NewIdentityServiceTable(std::shared_ptr<EmbeddedProvider> provider,
                                                 IdentityServiceOptions options = {});

// A provider failure as the service answers it: "<operation>: <error text>"
// with the code of the first fixed error it is or wraps, in this order:
// provider not running (FailedPrecondition), join token not found
// (NotFound), invalid join token (InvalidArgument), join token exists
// (AlreadyExists), join token exhausted (ResourceExhausted), no join-token
// store (FailedPrecondition), invalid provider (InvalidArgument); anything
// else is Internal.
grpcserver::RpcStatus MapIdentityErrorToStatus(std::string_view operation, const Error& err);

}  // namespace qmhub::identity
