/*
 * Turns the identity settings into a running provider and into TLS settings for the gRPC layer.
 * startIdentityProvider gets its CA storage from newCAStorage, picks a join-token store and starts
 * the embedded provider over both; buildIdentityTLSConfig then derives a server configuration from
 * that provider. Two small adapter classes wrap the server and client configurations and read the
 * current certificate at each call, so no copy from start-up is kept. A root shared by the cluster
 * must be in this server's own storage before the provider starts, which is why newCAStorage
 * settles it.
 */
#include "app/identity_startup.h"

#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "identity/attestor.h"
#include "identity/join_token.h"
#include "identity/join_token_state_store.h"
#include "kit/text.h"
#include "masterkey/masterkey.h"
#include "state/store.h"

namespace qmhub::app {

namespace {

// A storage over dir: plain without a key, sealed under it otherwise.
Result<std::shared_ptr<identity::CAStorage>> caStorageAt(const std::string& dir,
                                                         const masterkey::Key* key) {
  // The two factories return different pointer types; each result is moved into a pointer to the
  // common base so that callers need not know which kind they hold.
  if (key == nullptr) {
    auto plain = identity::NewFileCAStorage(dir);
    if (!plain) return Unexpected(plain.error());
    return std::shared_ptr<identity::CAStorage>(std::move(*plain));
  }
  auto sealed = identity::NewEncryptedFileCAStorage(dir, *key);
  if (!sealed) return Unexpected(sealed.error());
  return std::shared_ptr<identity::CAStorage>(std::move(*sealed));
}

// Compares what the paths lead to, not their text, so "ca", "./ca" and a symbolic link to it are
// all the same. A path that cannot be examined sets ec and gives false instead of throwing.
bool sameDirectory(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

}  // namespace

Result<std::shared_ptr<identity::CAStorage>> newCAStorage(const logging::Logger& log,
                                                          const config::IdentityConfig& cfg) {
  // Stays empty without an encryption key. It is declared out here because both storages below,
  // this server's own and the shared one, are opened with it.
  std::optional<masterkey::Key> key;
  if (!cfg.EncryptionKey.empty()) {
    auto resolved = masterkey::Resolve(cfg.EncryptionKey);
    if (!resolved) return Unexpected(Wrap(resolved.error(), "resolve encryption key"));
    key = std::move(*resolved);
    const std::string fp = key->Fingerprint();
    if (cfg.EncryptionKey.starts_with("inline:")) {
      log.Warn(
          "identity CA encryption key resolved from an inline: source — not recommended for "
          "production",
          logging::Str("fingerprint", fp));
    }
    log.Info("identity CA encryption-at-rest enabled", logging::Str("key_fingerprint", fp));
  }
  auto storage = caStorageAt(cfg.StoragePath, key ? &*key : nullptr);
  if (!storage) return Unexpected(storage.error());
  // No shared root to fetch, or this server is itself the one whose directory the others read. In
  // the second case copying would mean reading and writing the same files.
  if (cfg.RootCADir.empty() || sameDirectory(cfg.RootCADir, cfg.StoragePath)) return storage;

  // One root for the whole cluster: read from the first server's CA
  // directory with the same encryption key (its key file stays sealed on
  // disk; nothing of it is written anywhere but this server's own storage).
  auto fail = [&](const std::string& why) {
    return Unexpected(Errorf("identity.root_ca_dir {}: {}", Quote(cfg.RootCADir), why));
  };
  std::error_code ec;
  // Tested before a storage is opened there, so a mistyped path is reported as such. A missing
  // path gives false here, not an exception.
  if (!std::filesystem::is_directory(cfg.RootCADir, ec)) return fail("not a directory");
  auto source = caStorageAt(cfg.RootCADir, key ? &*key : nullptr);
  if (!source) return fail(source.error().message());
  auto has = (*source)->HasRootCA();
  if (!has) return fail(has.error().message());
  if (!*has) return fail("holds no root CA (root-cert.pem and root-key.pem)");
  auto shared = (*source)->LoadRootCA();
  if (!shared) return fail(shared.error().message());
  auto own_has = (*storage)->HasRootCA();
  if (!own_has) return Unexpected(own_has.error());
  // Makes a restart harmless: the first start copies the root, and the next one finds an equal
  // certificate and writes nothing. A different root is refused, not overwritten, because
  // certificates issued under the old one would no longer chain to the root in storage.
  if (*own_has) {
    auto own = (*storage)->LoadRootCA();
    if (!own) return Unexpected(own.error());
    if (!own->Cert.Equal(shared->Cert)) {
      return fail(fmt::format(
          "the root CA in {} is another one; a server that made a root of its own must start "
          "from an empty storage_path to take the cluster's",
          Quote(cfg.StoragePath)));
    }
    return storage;
  }
  // A signing CA without its root was issued by a root that can't be checked here. Saving the
  // cluster's root beside it could pair two that do not belong together, so the operator has to
  // remove it first.
  auto own_signing = (*storage)->HasSigningCA();
  if (!own_signing) return Unexpected(own_signing.error());
  if (*own_signing) {
    return fail(fmt::format("{} holds a signing CA but no root; remove {} and {} from it",
                            Quote(cfg.StoragePath), identity::kSigningCertFile,
                            identity::kSigningKeyFile));
  }
  // Reached only when this storage holds neither a root nor a signing CA, so nothing is replaced.
  if (auto st = (*storage)->SaveRootCA(shared->Cert, shared->Key); !st) {
    return Unexpected(st.error());
  }
  log.Info("identity root CA taken from identity.root_ca_dir",
           logging::Str("root_ca_dir", cfg.RootCADir),
           logging::Str("storage_path", cfg.StoragePath),
           logging::Str("root_serial", shared->Cert.SerialHex()));
  return storage;
}

Result<std::shared_ptr<identity::EmbeddedProvider>> startIdentityProvider(
    const Context& ctx, std::shared_ptr<state::Store> store, const logging::Logger& log,
    const config::IdentityConfig& cfg) {
  auto storage = newCAStorage(log, cfg);
  if (!storage) return Unexpected(Wrap(storage.error(), "ca storage"));

  identity::CAConfig ca;
  ca.TrustDomain = cfg.TrustDomain;
  ca.KeyType = cfg.KeyType.empty() ? std::string(identity::kKeyTypeECDSAP256) : cfg.KeyType;
  // The lifetimes nest: 1 hour by default and 24 hours at most for an SVID, 30 days for the
  // rotation margin, 365 days for the signing CA and 3650 for the root. Keep that order when
  // changing one, since a certificate is of no use beyond the life of its issuer.
  ca.RootCATTL = kIdentityRootCATTL;
  ca.SigningCATTL = kIdentitySigningCATTL;
  ca.RotateBefore = kIdentityRotateBefore;
  ca.DefaultSVIDTTL = kIdentityDefaultSVIDTTL;
  ca.MaxSVIDTTL = kIdentityMaxSVIDTTL;
  ca.Logger = log;
  // Copied now because ca is moved into the provider's configuration before the closing log line
  // needs the value.
  const std::string key_type = ca.KeyType;

  std::shared_ptr<identity::JoinTokenStore> tokens;
  // Tokens kept in memory are gone after a restart. The other branch views the state store through
  // its join-token interface and shares ownership of it.
  if (cfg.JoinTokensInMemory) {
    tokens = std::make_shared<identity::InMemoryJoinTokenStore>();
  } else {
    auto st = identity::NewStateJoinTokenStore(std::shared_ptr<state::JoinTokenStore>(store));
    if (!st) return Unexpected(Wrap(st.error(), "state join-token store"));
    tokens = std::move(*st);
  }

  // The attestor and the provider are given the same token store, so a token added through one is
  // seen by the other.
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
  // Comes first so that a null provider is no error while TLS is off. The result then has a null
  // Config and a Cancel that can still be called, so callers test Config before using it.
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
  // Missing parts are left as empty strings, not reported as an error: no certificate leaves chain
  // and key empty, no client CA pool leaves the pool empty.
  Material Current() const override {
    Material m;
    if (auto cert = c_->GetCertificate()) {
      m.cert_chain_pem = cert->ChainPEM;
      m.private_key_pem = cert->KeyPEM;
    }
    // Taken once into a local, so the test for a pool and the read of its PEM look at the same
    // configuration.
    identity::ConnectionConfig conn = c_->GetConfigForClient();
    if (conn.ClientCAs) m.client_ca_pem = conn.ClientCAs->PEM;
    return m;
  }

 private:
  std::shared_ptr<identity::ServerTLSConfig> c_;
};

grpcserver::TLSOptions::ClientAuth clientAuthOf(identity::ClientAuthType a) {
  using CA = grpcserver::TLSOptions::ClientAuth;
  // There is no default case, so a compiler can warn when a new mode is added to the enumeration
  // and not mapped here.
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
  // Reached only by a value outside the enumeration: a client certificate is then optional but
  // checked when offered.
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
  // A chain that does not parse is refused with the parser's error and never reaches the
  // configuration's own check.
  Status VerifyPeer(std::string_view peer_chain_pem) const override {
    auto chain = identity::ParseCertificateChainPEM(peer_chain_pem);
    if (!chain) return Unexpected(chain.error());
    return c_->VerifyPeer(*chain);
  }

 private:
  std::shared_ptr<identity::ClientTLSConfig> c_;
};

}  // namespace

// The adapter class is local to this file, so other code obtains one here. config must not be
// null: it is first used when the source is asked for a certificate or a peer check, far from this
// call.
std::shared_ptr<const grpcserver::ClientTLSSource> CoordinationClientTLS(
    std::shared_ptr<identity::ClientTLSConfig> config) {
  return std::make_shared<IdentityClientTLS>(std::move(config));
}

// config must not be null, as it is read at once. The version and client mode are fixed by this
// call, while certificate, key and client CAs are fetched through the source later.
grpcserver::TLSOptions GRPCTLSOptions(std::shared_ptr<identity::ServerTLSConfig> config) {
  grpcserver::TLSOptions t;
  // Only two outcomes exist: a minimum of TLS 1.3 or above gives kTLS13, and anything lower gives
  // kTLS12.
  t.min_version = config->MinVersion() >= identity::kTLSVersion13
                      ? grpcserver::TLSOptions::Version::kTLS13
                      : grpcserver::TLSOptions::Version::kTLS12;
  t.client_auth = clientAuthOf(config->ClientAuth());
  // Moves config away, so it has to come after the two reads above.
  t.source = std::make_shared<IdentityTLSMaterial>(std::move(config));
  return t;
}

}  // namespace qmhub::app
