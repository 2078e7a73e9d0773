#include "app/identity_startup.h"

#include <utility>

#include "config/config.h"
#include "identity/attestor.h"
#include "identity/join_token.h"
#include "identity/join_token_state_store.h"
#include "masterkey/masterkey.h"
#include "state/store.h"

namespace qmhub::app {

Result<std::shared_ptr<identity::CAStorage>> newCAStorage(const logging::Logger& log,
                                                          const config::IdentityConfig& cfg) {
  if (cfg.EncryptionKey.empty()) {
    auto plain = identity::NewFileCAStorage(cfg.StoragePath);
    if (!plain) return Unexpected(plain.error());
    return std::shared_ptr<identity::CAStorage>(std::move(*plain));
  }
  auto key = masterkey::Resolve(cfg.EncryptionKey);
  if (!key) return Unexpected(Wrap(key.error(), "resolve encryption key"));
  const std::string fp = key->Fingerprint();
  if (cfg.EncryptionKey.starts_with("inline:")) {
    log.Warn(
        "identity CA encryption key resolved from an inline: source — not recommended for "
        "production",
        logging::Str("fingerprint", fp));
  }
  log.Info("identity CA encryption-at-rest enabled", logging::Str("key_fingerprint", fp));
  auto sealed = identity::NewEncryptedFileCAStorage(cfg.StoragePath, *key);
  if (!sealed) return Unexpected(sealed.error());
  return std::shared_ptr<identity::CAStorage>(std::move(*sealed));
}

Result<std::shared_ptr<identity::EmbeddedProvider>> startIdentityProvider(
    const Context& ctx, std::shared_ptr<state::Store> store, const logging::Logger& log,
    const config::IdentityConfig& cfg) {
  auto storage = newCAStorage(log, cfg);
  if (!storage) return Unexpected(Wrap(storage.error(), "ca storage"));

  identity::CAConfig ca;
  ca.TrustDomain = cfg.TrustDomain;
  ca.KeyType = cfg.KeyType.empty() ? std::string(identity::kKeyTypeECDSAP256) : cfg.KeyType;
  ca.RootCATTL = kIdentityRootCATTL;
  ca.SigningCATTL = kIdentitySigningCATTL;
  ca.RotateBefore = kIdentityRotateBefore;
  ca.DefaultSVIDTTL = kIdentityDefaultSVIDTTL;
  ca.MaxSVIDTTL = kIdentityMaxSVIDTTL;
  ca.Logger = log;
  const std::string key_type = ca.KeyType;

  std::shared_ptr<identity::JoinTokenStore> tokens;
  if (cfg.JoinTokensInMemory) {
    tokens = std::make_shared<identity::InMemoryJoinTokenStore>();
  } else {
    auto st = identity::NewStateJoinTokenStore(std::shared_ptr<state::JoinTokenStore>(store));
    if (!st) return Unexpected(Wrap(st.error(), "state join-token store"));
    tokens = std::move(*st);
  }

  auto attestor = identity::NewJoinTokenAttestor(tokens, cfg.TrustDomain);
  if (!attestor) return Unexpected(Wrap(attestor.error(), "join-token attestor"));

  identity::EmbeddedProviderConfig pc;
  pc.CAConfig = std::move(ca);
  pc.Storage = std::move(*storage);
  pc.RotatorInterval = Duration{0};
  pc.Logger = log;
  pc.Attestors.push_back(std::shared_ptr<identity::Attestor>(std::move(*attestor)));
  pc.JoinTokenStore = tokens;
  auto made = identity::NewEmbeddedProvider(std::move(pc));
  if (!made) return Unexpected(Wrap(made.error(), "embedded provider"));
  std::shared_ptr<identity::EmbeddedProvider> provider = std::move(*made);
  if (auto st = provider->Start(ctx); !st) {
    // Nothing of it runs; dropping it is all there is to undo.
    return Unexpected(Wrap(st.error(), "embedded provider start"));
  }
  log.Info("identity provider started", logging::Str("trust_domain", cfg.TrustDomain),
           logging::Str("storage_path", cfg.StoragePath), logging::Str("key_type", key_type),
           logging::Bool("tokens_in_memory", cfg.JoinTokensInMemory));
  return provider;
}

Result<IdentityTLS> buildIdentityTLSConfig(const Context& ctx,
                                           std::shared_ptr<identity::EmbeddedProvider> provider,
                                           const logging::Logger& log,
                                           const config::ServerConfig& server) {
  if (!server.TLS.Enabled) return IdentityTLS{};
  if (!server.TLS.CertFile.empty() && !server.TLS.KeyFile.empty()) {
    return Unexpected(
        Error("identity tls: file-sourced TLS (CertFile + KeyFile) is not yet wired; leave both "
              "empty to derive from the identity provider"));
  }
  if (!provider) {
    return Unexpected(
        Error("identity tls: cfg.Server.TLS.Enabled requires either CertFile/KeyFile OR "
              "cfg.Identity.Enabled=true"));
  }
  identity::ServerTLSOptions opts;
  opts.Logger = log;
  auto built = identity::BuildServerTLSConfig(ctx, std::move(provider),
                                              identity::ServerTLSRole::kControlPlane, &opts);
  if (!built) return Unexpected(Wrap(built.error(), "identity tls"));
  log.Info("identity-sourced TLS config built", logging::Str("role", "control-plane"),
           logging::Str("min_version", identity::TLSVersionName(built->Config->MinVersion())),
           logging::Str("client_auth", "verify-if-given (mTLS + API-key fallback)"));
  return IdentityTLS{std::move(built->Config), std::move(built->Cancel)};
}

namespace {

// The listener's view of a live server configuration.
class IdentityTLSMaterial final : public grpcserver::TLSMaterialSource {
 public:
  explicit IdentityTLSMaterial(std::shared_ptr<identity::ServerTLSConfig> c) : c_(std::move(c)) {}
  uint64_t Generation() const override { return c_->Generation(); }
  Material Current() const override {
    Material m;
    if (auto cert = c_->GetCertificate()) {
      m.cert_chain_pem = cert->ChainPEM;
      m.private_key_pem = cert->KeyPEM;
    }
    identity::ConnectionConfig conn = c_->GetConfigForClient();
    if (conn.ClientCAs) m.client_ca_pem = conn.ClientCAs->PEM;
    return m;
  }

 private:
  std::shared_ptr<identity::ServerTLSConfig> c_;
};

grpcserver::TLSOptions::ClientAuth clientAuthOf(identity::ClientAuthType a) {
  using CA = grpcserver::TLSOptions::ClientAuth;
  switch (a) {
    case identity::ClientAuthType::kNoClientCert:
      return CA::kNone;
    case identity::ClientAuthType::kRequestClientCert:
      return CA::kRequest;
    case identity::ClientAuthType::kRequireAnyClientCert:
      return CA::kRequireAny;
    case identity::ClientAuthType::kVerifyClientCertIfGiven:
      return CA::kVerifyIfGiven;
    case identity::ClientAuthType::kRequireAndVerifyClientCert:
      return CA::kRequireAndVerify;
  }
  return CA::kVerifyIfGiven;
}

class IdentityClientTLS final : public grpcserver::ClientTLSSource {
 public:
  explicit IdentityClientTLS(std::shared_ptr<identity::ClientTLSConfig> c) : c_(std::move(c)) {}
  Identity Current() const override {
    Identity id;
    if (auto cert = c_->GetCertificate()) {
      id.cert_chain_pem = cert->ChainPEM;
      id.private_key_pem = cert->KeyPEM;
    }
    return id;
  }
  Status VerifyPeer(std::string_view peer_chain_pem) const override {
    auto chain = identity::ParseCertificateChainPEM(peer_chain_pem);
    if (!chain) return Unexpected(chain.error());
    return c_->VerifyPeer(*chain);
  }

 private:
  std::shared_ptr<identity::ClientTLSConfig> c_;
};

}  // namespace

std::shared_ptr<const grpcserver::ClientTLSSource> CoordinationClientTLS(
    std::shared_ptr<identity::ClientTLSConfig> config) {
  return std::make_shared<IdentityClientTLS>(std::move(config));
}

grpcserver::TLSOptions GRPCTLSOptions(std::shared_ptr<identity::ServerTLSConfig> config) {
  grpcserver::TLSOptions t;
  t.min_version = config->MinVersion() >= identity::kTLSVersion13
                      ? grpcserver::TLSOptions::Version::kTLS13
                      : grpcserver::TLSOptions::Version::kTLS12;
  t.client_auth = clientAuthOf(config->ClientAuth());
  t.source = std::make_shared<IdentityTLSMaterial>(std::move(config));
  return t;
}

}  // namespace qmhub::app
