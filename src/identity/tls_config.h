#pragma once

// TLS configurations made from the embedded provider's SVIDs, for the API
// listener and the server-to-server channel. Nothing here speaks TLS itself:
// a configuration is the live material (certificate chain and key, CA pool,
// per-connection settings) that the serving layer reads on every handshake.
//
//   auto built = BuildServerTLSConfig(ctx, provider, ServerTLSRole::kControlPlane, {});
//   auto& [cfg, cancel] = *built;
//   cfg->GetCertificate();     // current leaf + signing CA + key, lock-free
//   cfg->GetConfigForClient(); // per-connection copy: min version, client auth, pool
//   ...
//   cancel();                  // stops refreshing; the last material stays usable
//
// Both kinds present spiffe://<trust domain>/server/control-plane. Each has
// its own watcher task that re-issues the certificate and rebuilds the pool
// whenever the provider publishes a new trust bundle, and that also renews
// the certificate once half of its life has passed, so a configuration keeps
// working past the SVID lifetime. Every build error wraps kErrTLSConfig.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "identity/crypto.h"
#include "identity/provider.h"
#include "identity/spiffe_id.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::identity {

// TLS protocol version numbers as they appear on the wire.
inline constexpr uint16_t kTLSVersion12 = 0x0303;
inline constexpr uint16_t kTLSVersion13 = 0x0304;

// "TLS 1.2", "TLS 1.3", else "0x%04x".
std::string TLSVersionName(uint16_t version);

// What a server asks of a client's certificate.
enum class ClientAuthType : int {
  kNoClientCert = 0,
  kRequestClientCert = 1,
  kRequireAnyClientCert = 2,
  kVerifyClientCertIfGiven = 3,
  kRequireAndVerifyClientCert = 4,
};

// The identity a server configuration serves.
enum class ServerTLSRole : int {
  kControlPlane = 0,
};

inline constexpr Duration kDefaultServerSVIDLifetime = 24 * kHour;

struct ServerTLSOptions {
  // 0: TLS 1.3.
  uint16_t MinVersion = 0;
  // kNoClientCert (0): verify a client certificate when one is given.
  ClientAuthType ClientAuth = ClientAuthType::kNoClientCert;
  // Zero or negative: 24 hours (the provider caps it at its maximum).
  Duration ServerSVIDLifetime{0};
  // Empty: "localhost".
  std::vector<std::string> DNSNames;
  // Empty: 127.0.0.1 and ::1 (text forms).
  std::vector<std::string> IPAddresses;
  // Default: the process logger.
  logging::Logger Logger;
};

struct ClientTLSOptions {
  // 0: TLS 1.3.
  uint16_t MinVersion = 0;
  // Zero or negative: 24 hours.
  Duration SVIDLifetime{0};
  logging::Logger Logger;
};

// One served certificate: the SVID's chain (leaf, then signing CA) as DER
// and as concatenated PEM, its key, and the parsed leaf.
struct TLSCertificate {
  std::vector<std::string> ChainDER;
  std::string ChainPEM;
  PrivateKey Key;
  std::string KeyPEM;
  Certificate Leaf;
};

// The CA certificates peers' chains are checked against (the trust bundle's
// X.509 authorities).
struct CertPool {
  std::vector<Certificate> Authorities;
  // The same certificates as concatenated PEM.
  std::string PEM;
};

// The settings one connection is served with.
struct ConnectionConfig {
  uint16_t MinVersion = kTLSVersion13;
  ClientAuthType ClientAuth = ClientAuthType::kVerifyClientCertIfGiven;
  std::shared_ptr<const CertPool> ClientCAs;
  // Answers the configuration's current certificate.
  std::function<std::shared_ptr<const TLSCertificate>()> GetCertificate;
};

// The live state shared by both kinds of configuration.
class TLSCertState;

class ServerTLSConfig {
 public:
  ~ServerTLSConfig();
  uint16_t MinVersion() const { return min_version_; }
  ClientAuthType ClientAuth() const { return client_auth_; }
  // The current certificate; never null after a successful build.
  std::shared_ptr<const TLSCertificate> GetCertificate() const;
  // A copy of the current per-connection settings.
  ConnectionConfig GetConfigForClient() const;
  std::shared_ptr<const CertPool> Pool() const;
  // Moves on every time the certificate or the per-connection settings are
  // replaced; a reader that saw the same number saw the same material.
  uint64_t Generation() const;

 private:
  friend class TLSConfigBuilder;
  ServerTLSConfig() = default;
  uint16_t min_version_ = kTLSVersion13;
  ClientAuthType client_auth_ = ClientAuthType::kVerifyClientCertIfGiven;
  std::shared_ptr<TLSCertState> state_;
};

class ClientTLSConfig {
 public:
  ~ClientTLSConfig();
  uint16_t MinVersion() const { return min_version_; }
  // The certificate this side presents.
  std::shared_ptr<const TLSCertificate> GetCertificate() const;
  std::shared_ptr<const CertPool> Pool() const;
  uint64_t Generation() const;
  const std::string& TrustDomain() const { return trust_domain_; }
  // The connection check that replaces the TLS library's chain and
  // host-name verification: the peer's chain (leaf first) must reach the
  // current pool with the server-authentication usage and the leaf must name
  // a server identity of this trust domain.
  Status VerifyPeer(const std::vector<Certificate>& peer) const;

 private:
  friend class TLSConfigBuilder;
  ClientTLSConfig() = default;
  uint16_t min_version_ = kTLSVersion13;
  std::string trust_domain_;
  std::shared_ptr<TLSCertState> state_;
};

// Stops a configuration's watcher and returns once it has ended; later calls
// do nothing.
using TLSCancelFunc = std::function<void()>;
// The cancel function of a failed build: does nothing.
void noopCancel();

template <class C>
struct BuiltTLSConfig {
  std::shared_ptr<C> Config;
  TLSCancelFunc Cancel;
};

// opts may be null. ctx bounds the first issuance only; the watcher runs
// until the cancel function is called or the provider stops.
Result<BuiltTLSConfig<ServerTLSConfig>> BuildServerTLSConfig(const Context& ctx,
                                                             std::shared_ptr<EmbeddedProvider> provider,
                                                             ServerTLSRole role,
                                                             const ServerTLSOptions* opts);
Result<BuiltTLSConfig<ClientTLSConfig>> BuildClientTLSConfig(const Context& ctx,
                                                             std::shared_ptr<EmbeddedProvider> provider,
                                                             const ClientTLSOptions* opts);

// The checks behind ClientTLSConfig::VerifyPeer, on their own.
Status verifyPeerAsServer(const std::vector<Certificate>& peer, const CertPool* roots,
                          std::string_view trust_domain, const Time& now);
Status verifyServerSPIFFEID(const Certificate& cert, std::string_view trust_domain);

// The chain's certificates from concatenated PEM blocks ("CERTIFICATE"
// blocks only, in order).
Result<std::vector<Certificate>> ParseCertificateChainPEM(std::string_view pem);

// When a served certificate is renewed: at half of its life.
Time RenewalTime(const Certificate& leaf);

}  // namespace qmhub::identity
