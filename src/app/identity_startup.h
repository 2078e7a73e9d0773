#pragma once

// Identity at start-up: the CA storage chosen from the identity section, the
// embedded identity provider assembled and started over it, and the API
// listener's TLS derived from that provider.
//
//   auto provider = startIdentityProvider(ctx, store, log, cfg.Identity);   // identity.enabled
//   auto tls = buildIdentityTLSConfig(ctx, provider_or_null, log, cfg.Server);
//   opts.TLSConfig = GRPCTLSOptions(tls->Config);                            // when present
//   ...
//   tls->Cancel();  provider->Stop(ctx30s);                                 // at shutdown

#include <memory>
#include <optional>

#include "grpcserver/coordination.h"
#include "grpcserver/server.h"
#include "identity/ca_storage.h"
#include "identity/provider.h"
#include "identity/tls_config.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::config {
struct IdentityConfig;
struct ServerConfig;
}  // namespace qmhub::config
namespace qmhub::state {
class Store;
}  // namespace qmhub::state

namespace qmhub::app {

// The fixed CA settings of the server: none of these lifetimes is
// configurable.
inline constexpr Duration kIdentityRootCATTL = 3650 * 24 * kHour;
inline constexpr Duration kIdentitySigningCATTL = 365 * 24 * kHour;
inline constexpr Duration kIdentityRotateBefore = 30 * 24 * kHour;
inline constexpr Duration kIdentityDefaultSVIDTTL = kHour;
inline constexpr Duration kIdentityMaxSVIDTTL = 24 * kHour;

// Plain key files without an encryption key; otherwise the master key is
// resolved ("resolve encryption key: ...") and the key files are sealed
// under it. Logs the key's fingerprint, never the key.
Result<std::shared_ptr<identity::CAStorage>> newCAStorage(const logging::Logger& log,
                                                          const config::IdentityConfig& cfg);

// Storage, CA settings, join-token store (in memory or over the state
// store), join-token attestor, provider, Start with ctx (where its
// background work lives). Returns a running provider.
Result<std::shared_ptr<identity::EmbeddedProvider>> startIdentityProvider(
    const Context& ctx, std::shared_ptr<state::Store> store, const logging::Logger& log,
    const config::IdentityConfig& cfg);

struct IdentityTLS {
  // Absent when server TLS is off.
  std::shared_ptr<identity::ServerTLSConfig> Config;
  // Ends the configuration's watching; never empty.
  identity::TLSCancelFunc Cancel = identity::noopCancel;
};

// The API listener's server TLS from the provider (null: identity is off).
// A failure leaves nothing running.
Result<IdentityTLS> buildIdentityTLSConfig(const Context& ctx,
                                           std::shared_ptr<identity::EmbeddedProvider> provider,
                                           const logging::Logger& log,
                                           const config::ServerConfig& server);

// The listener's TLS settings over a live server configuration: the current
// certificate, key and client CA pool, its minimum version and client mode.
grpcserver::TLSOptions GRPCTLSOptions(std::shared_ptr<identity::ServerTLSConfig> config);

// The dialling side of the server-to-server channel over a live client
// configuration: its current certificate and its peer check.
std::shared_ptr<const grpcserver::ClientTLSSource> CoordinationClientTLS(
    std::shared_ptr<identity::ClientTLSConfig> config);

}  // namespace qmhub::app
