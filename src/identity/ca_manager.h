#pragma once

// The two-level certificate authority: a long-lived self-signed root CA
// (path length 1) and a shorter-lived signing CA issued by it (path length
// 0), loaded from a CAStorage or generated and stored when missing. The
// signing CA issues the leaf certificates of SPIFFE IDs; it is rotated on
// request, the root never is. Only the current signing CA is kept.
//
//   CAConfig cfg;
//   cfg.TrustDomain = "example.org";
//   auto ca = NewCAManager(cfg, storage);
//   (*ca)->Initialize(ctx);
//   IssueRequest req;
//   req.ID = *AgentID("example.org", "web-01");
//   req.PublicKey = key.Public();
//   auto issued = (*ca)->IssueCertificate(req);
//
// Every error wraps kErrInvalidCAConfig, except key-generation failures of
// the crypto library, which are returned as they come.

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "identity/ca_storage.h"
#include "identity/crypto.h"
#include "identity/spiffe_id.h"
#include "identity/trust_bundle.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::identity {

// The time source of the identity component.
using Clock = std::function<Time()>;

inline constexpr Duration kDefaultRootCATTL = 87600 * kHour;
inline constexpr Duration kDefaultSigningCATTL = 8760 * kHour;
inline constexpr Duration kDefaultRotateBefore = 720 * kHour;
inline constexpr Duration kDefaultSVIDTTL = kHour;
inline constexpr Duration kDefaultMaxSVIDTTL = 24 * kHour;

struct CAConfig {
  // Trust domain of every certificate and of the bundle (required).
  std::string TrustDomain;
  // Key algorithm of the root, the signing CA and (by default) SVID keys;
  // empty means "ecdsa-p256".
  CAKeyType KeyType;
  // Zero durations take the defaults above.
  Duration RootCATTL{0};
  Duration SigningCATTL{0};
  // How long before the signing CA's expiry it becomes due for rotation.
  Duration RotateBefore{0};
  // Leaf validity when a request gives none, and the cap on any leaf.
  Duration DefaultSVIDTTL{0};
  Duration MaxSVIDTTL{0};
  // Empty means the system clock.
  identity::Clock Clock;
  // Receives the warning when a stored signing CA does not belong to the
  // root in use; default: the process logger.
  logging::Logger Logger;
};

struct IssueRequest {
  SPIFFEID ID;
  // The subject's public key; the caller keeps the private key.
  identity::PublicKey PublicKey;
  // Zero or negative: the default; anything above the cap gets the cap.
  Duration TTL{0};
  std::vector<std::string> DNSNames;
  // Text forms ("127.0.0.1", "::1").
  std::vector<std::string> IPAddresses;
  // Zero: digital signature and key encipherment.
  uint32_t KeyUsage = 0;
  // Empty: server authentication, then client authentication.
  std::vector<ExtendedKeyUsage> ExtKeyUsage;
};

struct IssuedCertificate {
  // The leaf, then the signing CA that signed it (never the root).
  std::vector<Certificate> Chain;
  Certificate Leaf;
};

class CAManager {
 public:
  CAManager(const CAManager&) = delete;
  CAManager& operator=(const CAManager&) = delete;

  // Loads or generates the root, then the signing CA; the manager counts as
  // initialised once both are in place. A stored signing CA that the root in
  // use did not issue is replaced by a new one under that root (with a
  // warning). Later calls return at once.
  Status Initialize(const Context& ctx);

  // A leaf for req.ID signed by the signing CA.
  Result<IssuedCertificate> IssueCertificate(const IssueRequest& req) const;

  // Whether now is at or past the signing CA's NotAfter minus RotateBefore
  // (false when there is no signing CA).
  bool ShouldRotateSigningCA(const Time& now) const;
  // Generates, stores and then switches to a new signing CA under the same
  // root; on failure the previous one stays in use.
  Status RotateSigningCA(const Context& ctx);

  // The root certificate as a one-element list (empty before it is loaded).
  std::vector<Certificate> GetTrustChain() const;
  // A bundle for the trust domain with the root as its only authority.
  Result<TrustBundle> BuildTrustBundle() const;

  // The current signing CA certificate and key (none before Initialize).
  CAPair SigningCA() const;
  // The root certificate (none before it is loaded).
  Certificate RootCertificate() const;
  // The effective configuration (defaults filled in; Clock always set).
  const CAConfig& Config() const { return cfg_; }
  bool Initialized() const;

 private:
  friend Result<std::unique_ptr<CAManager>> NewCAManager(CAConfig cfg,
                                                         std::shared_ptr<CAStorage> storage);
  CAManager(CAConfig cfg, std::shared_ptr<CAStorage> storage)
      : cfg_(std::move(cfg)), storage_(std::move(storage)) {}

  Result<CAPair> generateRoot() const;
  Result<CAPair> generateSigning(const CAPair& root) const;

  const CAConfig cfg_;
  const std::shared_ptr<CAStorage> storage_;
  mutable std::shared_mutex mu_;
  bool initialized_ = false;
  CAPair root_;
  CAPair signing_;
};

// Fills the zero fields of cfg with the defaults, validates it and answers
// an uninitialised manager. No I/O.
Result<std::unique_ptr<CAManager>> NewCAManager(CAConfig cfg, std::shared_ptr<CAStorage> storage);

}  // namespace qmhub::identity
