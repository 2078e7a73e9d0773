/*
 * Runs a two-level certificate authority: a self-signed root, a signing CA under it, and leaf
 * certificates for SPIFFE IDs signed by the latter. Initialize must succeed before leaves or trust
 * bundles can be had; it loads both CA pairs from storage or makes and saves them. After that the
 * root stays fixed while RotateSigningCA replaces the signing pair. One reader-writer lock guards
 * both pairs and the initialised flag, so certificates can be issued in parallel.
 */
#include "identity/ca_manager.h"

#include <mutex>

#include "identity/errors.h"
#include "identity/openssl_util.h"
#include "kit/text.h"

namespace qmhub::identity {

namespace {

// Has to run before validate, which compares the final values. Zero alone counts as unset.
void applyDefaults(CAConfig& cfg) {
  if (cfg.KeyType.empty()) cfg.KeyType = std::string(kKeyTypeECDSAP256);
  if (cfg.RootCATTL == Duration::zero()) cfg.RootCATTL = kDefaultRootCATTL;
  if (cfg.SigningCATTL == Duration::zero()) cfg.SigningCATTL = kDefaultSigningCATTL;
  if (cfg.RotateBefore == Duration::zero()) cfg.RotateBefore = kDefaultRotateBefore;
  if (cfg.DefaultSVIDTTL == Duration::zero()) cfg.DefaultSVIDTTL = kDefaultSVIDTTL;
  if (cfg.MaxSVIDTTL == Duration::zero()) cfg.MaxSVIDTTL = kDefaultMaxSVIDTTL;
  if (!cfg.Clock) cfg.Clock = [] { return Time::Now(); };
}

Status validate(const CAConfig& cfg) {
  if (cfg.TrustDomain.empty()) {
    return Unexpected(Errorf("{}: TrustDomain is required", kErrInvalidCAConfig));
  }
  if (!IsKnownKeyType(cfg.KeyType)) {
    return Unexpected(Errorf("{}: unknown KeyType {}", kErrInvalidCAConfig, Quote(cfg.KeyType)));
  }
  // A signing CA falls due RotateBefore ahead of its end: with both at 24 hours, a new one would
  // be due the moment it was made.
  if (cfg.RotateBefore >= cfg.SigningCATTL) {
    return Unexpected(Errorf("{}: RotateBefore ({}) must be < SigningCATTL ({})",
                             kErrInvalidCAConfig, FormatDuration(cfg.RotateBefore),
                             FormatDuration(cfg.SigningCATTL)));
  }
  // A longer leaf would outlast even a signing CA made at the same moment. DefaultSVIDTTL needs no
  // such test, as IssueCertificate cuts it to MaxSVIDTTL.
  if (cfg.MaxSVIDTTL > cfg.SigningCATTL) {
    return Unexpected(Errorf("{}: MaxSVIDTTL ({}) must be ≤ SigningCATTL ({})", kErrInvalidCAConfig,
                             FormatDuration(cfg.MaxSVIDTTL), FormatDuration(cfg.SigningCATTL)));
  }
  return Ok();
}

Result<PrivateKey> generateKey(std::string_view key_type) {
  if (!IsKnownKeyType(key_type)) {
    return Unexpected(Errorf("{}: unknown key type {}", kErrInvalidCAConfig, Quote(key_type)));
  }
  return PrivateKey::Generate(key_type);
}

Result<std::string> randomSerial() {
  auto serial = RandomSerial();
  if (!serial) return Unexpected(Errorf("{}: serial: {}", kErrInvalidCAConfig, serial.error()));
  return serial;
}

// Builds and signs a CA certificate and reads it back.
Result<CAPair> makeCA(const CAConfig& cfg, std::string_view which, std::string common_name,
                      Duration ttl, int max_path_len, const CAPair* issuer) {
  auto key = generateKey(cfg.KeyType);
  if (!key) return Unexpected(key.error());
  Time now = cfg.Clock();
  auto serial = randomSerial();
  if (!serial) return Unexpected(serial.error());
  CertificateTemplate tmpl;
  tmpl.CommonName = std::move(common_name);
  tmpl.Serial = std::move(*serial);
  tmpl.NotBefore = now;
  tmpl.NotAfter = now + ttl;
  tmpl.KeyUsage = kKeyUsageCertSign | kKeyUsageCRLSign;
  tmpl.BasicConstraintsValid = true;
  tmpl.IsCA = true;
  tmpl.MaxPathLen = max_path_len;
  // With no issuer the new key signs its own certificate, which makes it a root; otherwise the
  // issuer's key signs and the new key is just the subject's.
  auto der = issuer ? CreateCertificate(tmpl, key->Public(), issuer->Cert, issuer->Key)
                    : CreateCertificate(tmpl, key->Public(), Certificate(), *key);
  if (!der) {
    return Unexpected(Errorf("{}: create {} cert: {}", kErrInvalidCAConfig, which, der.error()));
  }
  auto cert = Certificate::FromDER(*der);
  if (!cert) {
    return Unexpected(Errorf("{}: parse {} cert: {}", kErrInvalidCAConfig, which, cert.error()));
  }
  return CAPair{std::move(*cert), std::move(*key)};
}

// Whether child names parent as its issuer and carries parent's signature.
bool issuedBy(const Certificate& child, const Certificate& parent) {
  X509* c = child.native();
  X509* p = parent.native();
  if (c == nullptr || p == nullptr) return false;
  // The name alone proves little: two roots made for the same trust domain carry the same common
  // name, so the signature is what tells a remade root from the earlier one.
  if (X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(p)) != 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(p);
  bool ok = key != nullptr && X509_verify(c, key) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue, where a later call could
  // take them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<std::unique_ptr<CAManager>> NewCAManager(CAConfig cfg, std::shared_ptr<CAStorage> storage) {
  if (!storage) return Unexpected(Errorf("{}: storage is required", kErrInvalidCAConfig));
  applyDefaults(cfg);
  if (auto st = validate(cfg); !st) return Unexpected(st.error());
  return std::unique_ptr<CAManager>(new CAManager(std::move(cfg), std::move(storage)));
}

// Path length 1 leaves room for one CA below the root, the signing CA.
Result<CAPair> CAManager::generateRoot() const {
  return makeCA(cfg_, "root", "qmhub root CA (" + cfg_.TrustDomain + ")", cfg_.RootCATTL, 1,
                nullptr);
}

// Path length 0: this CA may sign leaves but no further CA.
Result<CAPair> CAManager::generateSigning(const CAPair& root) const {
  return makeCA(cfg_, "signing", "qmhub signing CA (" + cfg_.TrustDomain + ")", cfg_.SigningCATTL,
                0, &root);
}

// Holds the exclusive lock throughout, so of several callers one does the work and the rest find
// it done. After a failure initialized_ is still false and the call can be repeated; a root saved
// by then is loaded, not made again.
Status CAManager::Initialize(const Context&) {
  std::unique_lock lock(mu_);
  if (initialized_) return Ok();

  // Root first: the signing CA may have to be made under it.
  auto has_root = storage_->HasRootCA();
  if (!has_root) return Unexpected(Errorf("{}: {}", kErrInvalidCAConfig, has_root.error()));
  if (*has_root) {
    auto root = storage_->LoadRootCA();
    if (!root) return Unexpected(Errorf("{}: load root: {}", kErrInvalidCAConfig, root.error()));
    root_ = std::move(*root);
  } else {
    auto root = generateRoot();
    if (!root) return Unexpected(root.error());
    // Saved before it is kept in root_, so a root that storage refused never comes into use.
    if (auto st = storage_->SaveRootCA(root->Cert, root->Key); !st) {
      return Unexpected(Errorf("{}: save root: {}", kErrInvalidCAConfig, st.error()));
    }
    root_ = std::move(*root);
  }

  auto has_signing = storage_->HasSigningCA();
  if (!has_signing) {
    return Unexpected(Errorf("{}: {}", kErrInvalidCAConfig, has_signing.error()));
  }
  bool make_signing = !*has_signing;
  if (*has_signing) {
    auto signing = storage_->LoadSigningCA();
    if (!signing) {
      return Unexpected(Errorf("{}: load signing: {}", kErrInvalidCAConfig, signing.error()));
    }
    if (issuedBy(signing->Cert, root_.Cert)) {
      signing_ = std::move(*signing);
    } else {
      // A signing CA of another root (the root was missing and made anew,
      // or replaced) would issue leaves that chain to nothing trusted.
      cfg_.Logger.Warn(
          "stored signing CA was not issued by the root CA in use; generating a new signing CA",
          logging::Str("signing_serial", signing->Cert.SerialHex()),
          logging::Str("root_serial", root_.Cert.SerialHex()));
      make_signing = true;
    }
  }
  // Covers both cases: no signing CA stored, and one stored that belongs to another root.
  if (make_signing) {
    auto signing = generateSigning(root_);
    if (!signing) return Unexpected(signing.error());
    if (auto st = storage_->SaveSigningCA(signing->Cert, signing->Key); !st) {
      return Unexpected(Errorf("{}: save signing: {}", kErrInvalidCAConfig, st.error()));
    }
    signing_ = std::move(*signing);
  }
  initialized_ = true;
  return Ok();
}

Result<IssuedCertificate> CAManager::IssueCertificate(const IssueRequest& req) const {
  std::shared_lock lock(mu_);
  if (!initialized_) {
    return Unexpected(Errorf("{}: IssueCertificate before Initialize", kErrInvalidCAConfig));
  }
  if (req.ID.IsZero()) return Unexpected(Errorf("{}: ID is required", kErrInvalidCAConfig));
  if (!req.PublicKey) {
    return Unexpected(Errorf("{}: PublicKey is required", kErrInvalidCAConfig));
  }
  // With a default of 1 hour and a maximum of 24, a request for 48 hours gets 24, and one for zero
  // or less gets 1.
  Duration ttl = req.TTL > Duration::zero() ? req.TTL : cfg_.DefaultSVIDTTL;
  ttl = std::min(ttl, cfg_.MaxSVIDTTL);

  auto serial = randomSerial();
  if (!serial) return Unexpected(serial.error());
  Time now = cfg_.Clock();
  CertificateTemplate tmpl;
  tmpl.CommonName = req.ID.String();
  tmpl.Serial = std::move(*serial);
  tmpl.NotBefore = now;
  tmpl.NotAfter = now + ttl;
  tmpl.KeyUsage =
      req.KeyUsage != 0 ? req.KeyUsage : (kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment);
  tmpl.ExtKeyUsage = !req.ExtKeyUsage.empty()
                         ? req.ExtKeyUsage
                         : std::vector<ExtendedKeyUsage>{ExtendedKeyUsage::kServerAuth,
                                                         ExtendedKeyUsage::kClientAuth};
  tmpl.BasicConstraintsValid = true;
  tmpl.IsCA = false;
  // SPIFFE peers read the identity from the URI name; the common name repeats it.
  tmpl.URIs = {req.ID.String()};
  tmpl.DNSNames = req.DNSNames;
  tmpl.IPAddresses = req.IPAddresses;

  auto der = CreateCertificate(tmpl, req.PublicKey, signing_.Cert, signing_.Key);
  if (!der) return Unexpected(Errorf("{}: create leaf: {}", kErrInvalidCAConfig, der.error()));
  auto leaf = Certificate::FromDER(*der);
  if (!leaf) return Unexpected(Errorf("{}: parse leaf: {}", kErrInvalidCAConfig, leaf.error()));
  // Leaf first, then the signing CA, the order in which TLS sends a chain. The root is left out,
  // as a verifier must already hold it.
  return IssuedCertificate{{*leaf, signing_.Cert}, *leaf};
}

bool CAManager::ShouldRotateSigningCA(const Time& now) const {
  std::shared_lock lock(mu_);
  if (!signing_.Cert) return false;
  // With RotateBefore at 7 days, a signing CA that ends on the 30th at noon is due from the 23rd
  // at noon, that instant included.
  return !now.Before(signing_.Cert.NotAfter() - cfg_.RotateBefore);
}

// The root stays, so leaves of the earlier signing CA still chain to the same trust bundle. The
// new pair is saved before the swap; if making or saving it fails, the old one stays in use.
Status CAManager::RotateSigningCA(const Context&) {
  std::unique_lock lock(mu_);
  if (!initialized_) {
    return Unexpected(Errorf("{}: RotateSigningCA before Initialize", kErrInvalidCAConfig));
  }
  auto signing = generateSigning(root_);
  if (!signing) return Unexpected(signing.error());
  if (auto st = storage_->SaveSigningCA(signing->Cert, signing->Key); !st) {
    return Unexpected(Errorf("{}: save signing: {}", kErrInvalidCAConfig, st.error()));
  }
  signing_ = std::move(*signing);
  return Ok();
}

std::vector<Certificate> CAManager::GetTrustChain() const {
  std::shared_lock lock(mu_);
  if (!root_.Cert) return {};
  return {root_.Cert};
}

// Only the root goes in, so a bundle handed out earlier also covers leaves issued after a
// rotation.
Result<TrustBundle> CAManager::BuildTrustBundle() const {
  std::shared_lock lock(mu_);
  if (!initialized_) {
    return Unexpected(Errorf("{}: BuildTrustBundle before Initialize", kErrInvalidCAConfig));
  }
  auto bundle = NewTrustBundle(cfg_.TrustDomain);
  if (!bundle) return Unexpected(bundle.error());
  if (auto st = bundle->AddX509Authority(root_.Cert); !st) return Unexpected(st.error());
  return bundle;
}

// Certificate and key are copied under one lock, so a rotation cannot mix the old one with the
// new.
CAPair CAManager::SigningCA() const {
  std::shared_lock lock(mu_);
  return signing_;
}

Certificate CAManager::RootCertificate() const {
  std::shared_lock lock(mu_);
  return root_.Cert;
}

bool CAManager::Initialized() const {
  std::shared_lock lock(mu_);
  return initialized_;
}

}  // namespace qmhub::identity
