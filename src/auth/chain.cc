#include "auth/chain.h"

#include <optional>
#include <utility>

#include "auth/apikey.h"
#include "auth/rbac.h"

namespace qmhub::auth {
namespace {

// The host of "host:port" or "[host]:port"; nullopt when the text has no
// such form (a socket path, a host without a port, stray brackets).
std::optional<std::string_view> splitHost(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (addr.starts_with('[')) {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    std::string_view host = addr.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return host;
  }
  std::string_view host = addr.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  if (addr.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// Whether an authentication error says the credential could not be checked
// at all (the key store failed), as opposed to a missing or wrong one.
bool keyStoreFailed(const Error& err) {
  if (err.empty()) return false;
  if (Is(err, kErrAuthUnavailable)) return true;
  return !Is(err, kErrCredentialsNotFound) && !Is(err, kErrInvalidCredentials) &&
         !Is(err, kErrUnauthenticated);
}

}  // namespace

std::string PrincipalIDOrPeerIP(const Context& ctx, const Principal* principal) {
  if (principal != nullptr && !principal->ID.empty()) return "principal:" + principal->ID;
  const grpcserver::Peer* peer = grpcserver::PeerFromContext(ctx);
  if (peer != nullptr && !peer->address.empty()) {
    std::optional<std::string_view> host = splitHost(peer->address);
    if (host && !host->empty()) return "ip:" + std::string(*host);
    return "ip:" + peer->address;
  }
  return "unknown";
}

InterceptorConfig NewServerInterceptorConfig(state::APIKeyStore& store) {
  InterceptorConfig cfg;
  cfg.Authenticator = std::make_shared<APIKeyAuthenticator>(std::make_shared<StoreVerifier>(store));
  cfg.Authorizer = NewRBACAuthorizer();
  cfg.RateLimiter = std::make_shared<auth::RateLimiter>(DefaultRateLimitConfig());
  return cfg;
}

Result<Chain> Chain::New(InterceptorConfig cfg) {
  if (cfg.Authenticator == nullptr) {
    return Unexpected(Error("auth: InterceptorConfig.Authenticator is required"));
  }
  if (cfg.Authorizer == nullptr) {
    return Unexpected(Error("auth: InterceptorConfig.Authorizer is required"));
  }
  if (!cfg.ClientKeyFunc) cfg.ClientKeyFunc = PrincipalIDOrPeerIP;
  return Chain(std::make_shared<const InterceptorConfig>(std::move(cfg)));
}

ChainResult Chain::Run(const Context& ctx, std::string_view method) const {
  const InterceptorConfig& cfg = *cfg_;

  // The principal is not known yet, so the default key is peer-based.
  const std::string client = cfg.ClientKeyFunc(ctx, nullptr);

  if (cfg.RateLimiter != nullptr) {
    if (Status allowed = cfg.RateLimiter->Allow(client); !allowed) {
      return std::unexpected(
          grpcserver::RpcStatus(grpcserver::Code::kResourceExhausted, allowed.error().message()));
    }
  }

  Result<Principal> authn = cfg.Authenticator->Authenticate(ctx);
  const Principal* principal = authn ? &*authn : nullptr;
  Error authn_err = authn ? Error() : authn.error();

  if (cfg.RateLimiter != nullptr) {
    // Only a wrong credential counts; a missing one or a store failure is
    // neither a failure nor a success.
    if (principal != nullptr) {
      cfg.RateLimiter->RecordSuccess(client);
    } else if (Is(authn_err, kErrInvalidCredentials)) {
      cfg.RateLimiter->RecordFailure(client);
    }
  }

  Status authz = cfg.Authorizer->Authorize(ctx, principal, method);

  // A credential that could not be checked is the server's fault, not the
  // caller's: a method that needs a principal answers Unavailable, and the
  // decision is reported with the store's error rather than as a refusal
  // of the key.
  const bool store_failed = principal == nullptr && keyStoreFailed(authn_err);

  if (cfg.OnAuthDecision) {
    Error reported;
    if (!authz && store_failed) {
      reported = Is(authn_err, kErrAuthUnavailable)
                     ? authn_err
                     : Errorf("{}: {}", kErrAuthUnavailable, authn_err);
    } else if (!authz) {
      reported = authz.error();
    } else if (principal == nullptr) {
      reported = authn_err;
    }
    cfg.OnAuthDecision(ctx, method, principal, authz.has_value(), reported);
  }

  if (authz) {
    if (principal == nullptr) return ctx;
    return WithPrincipal(ctx, std::move(*authn));
  }
  if (store_failed) {
    return std::unexpected(
        grpcserver::RpcStatus(grpcserver::Code::kUnavailable, kErrAuthUnavailable.text()));
  }

  const bool unauthenticated =
      principal == nullptr || (!authn_err.empty() && Is(authn_err, kErrUnauthenticated));
  return std::unexpected(grpcserver::RpcStatus(
      unauthenticated ? grpcserver::Code::kUnauthenticated : grpcserver::Code::kPermissionDenied,
      authz.error().message()));
}

}  // namespace qmhub::auth
