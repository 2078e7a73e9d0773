#pragma once

// Keys and X.509 certificates of the identity component, as small immutable
// handles over the crypto library's objects. The handles are cheap to copy
// (they share the underlying object, which nothing mutates after creation)
// and a default-constructed handle is "none".
//
// The library's types only appear as opaque pointers (native()), so this
// header stays free of library headers; code that needs the library object
// (TLS set-up, signing) includes the library itself and uses native().

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "kit/time.h"

struct x509_st;
struct evp_pkey_st;

namespace qmhub::identity {

// ---- key types ----

// Names of the key algorithms the certificate authority generates.
using CAKeyType = std::string;
inline constexpr std::string_view kKeyTypeECDSAP256 = "ecdsa-p256";
inline constexpr std::string_view kKeyTypeECDSAP384 = "ecdsa-p384";
inline constexpr std::string_view kKeyTypeRSA2048 = "rsa-2048";
inline constexpr std::string_view kKeyTypeRSA4096 = "rsa-4096";

// Whether the text is one of the four key types.
bool IsKnownKeyType(std::string_view key_type);

// ---- public keys ----

class PublicKey {
 public:
  PublicKey() = default;

  // Takes ownership of one reference to key (which may also hold the
  // private part; only the public part is ever used through this handle).
  static PublicKey Adopt(evp_pkey_st* key);
  // A SubjectPublicKeyInfo in DER or PEM ("PUBLIC KEY").
  static Result<PublicKey> FromDER(std::string_view der);
  static Result<PublicKey> FromPEM(std::string_view pem);

  bool IsNull() const { return key_ == nullptr; }
  explicit operator bool() const { return key_ != nullptr; }
  // "EC", "RSA", "ED25519", ... ; empty for none.
  std::string Algorithm() const;
  // The SubjectPublicKeyInfo DER; empty for none.
  std::string DER() const;
  std::string PEM() const;
  // Same key material (two nones are equal).
  bool Equal(const PublicKey& other) const;

  evp_pkey_st* native() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// ---- private keys ----

class PrivateKey {
 public:
  PrivateKey() = default;

  // A fresh key of one of the four key types, from the system's
  // cryptographic random source. Any other text gives "unknown key type %q"
  // (bare, for callers to wrap).
  static Result<PrivateKey> Generate(std::string_view key_type);
  // Takes ownership of one reference to key.
  static PrivateKey Adopt(evp_pkey_st* key);
  // PKCS#8 PrivateKeyInfo DER.
  static Result<PrivateKey> ParsePKCS8(std::string_view der);

  bool IsNull() const { return key_ == nullptr; }
  explicit operator bool() const { return key_ != nullptr; }
  std::string Algorithm() const;
  identity::PublicKey Public() const;
  // Whether the key can make signatures (EC, RSA, Ed25519/Ed448), as
  // opposed to key-agreement-only keys such as X25519.
  bool CanSign() const;
  // PKCS#8 PrivateKeyInfo, DER and "PRIVATE KEY" PEM.
  Result<std::string> MarshalPKCS8() const;
  Result<std::string> MarshalPKCS8PEM() const;

  evp_pkey_st* native() const { return key_.get(); }

 private:
  std::shared_ptr<evp_pkey_st> key_;
};

// ---- certificates ----

// Key usage bits, in the order of the X.509 KeyUsage bit string.
inline constexpr uint32_t kKeyUsageDigitalSignature = 1u << 0;
inline constexpr uint32_t kKeyUsageContentCommitment = 1u << 1;
inline constexpr uint32_t kKeyUsageKeyEncipherment = 1u << 2;
inline constexpr uint32_t kKeyUsageDataEncipherment = 1u << 3;
inline constexpr uint32_t kKeyUsageKeyAgreement = 1u << 4;
inline constexpr uint32_t kKeyUsageCertSign = 1u << 5;
inline constexpr uint32_t kKeyUsageCRLSign = 1u << 6;
inline constexpr uint32_t kKeyUsageEncipherOnly = 1u << 7;
inline constexpr uint32_t kKeyUsageDecipherOnly = 1u << 8;

enum class ExtendedKeyUsage {
  kAny,
  kServerAuth,
  kClientAuth,
  kCodeSigning,
  kEmailProtection,
  kTimeStamping,
  kOCSPSigning,
};

class Certificate {
 public:
  Certificate() = default;

  static Result<Certificate> FromDER(std::string_view der);
  // The first PEM block of the text, which must be a "CERTIFICATE".
  static Result<Certificate> FromPEM(std::string_view pem);
  // Takes ownership of one reference to cert.
  static Result<Certificate> Adopt(x509_st* cert);

  bool IsNull() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }

  // The DER encoding exactly as issued; empty for none.
  const std::string& DER() const;
  std::string PEM() const;
  // Byte-equal DER.
  bool Equal(const Certificate& other) const { return DER() == other.DER(); }

  identity::PublicKey PublicKey() const;
  std::string SubjectCommonName() const;
  std::string IssuerCommonName() const;
  // Lower-case hex of the serial number's magnitude.
  std::string SerialHex() const;
  Time NotBefore() const;
  Time NotAfter() const;
  // Basic constraints: present, CA flag, path length (-1 when unlimited or
  // absent).
  bool HasBasicConstraints() const;
  bool IsCA() const;
  int MaxPathLen() const;
  // The key usage bits (0 when the extension is absent).
  uint32_t KeyUsage() const;
  std::vector<ExtendedKeyUsage> ExtKeyUsage() const;
  // Subject alternative names by kind; IP addresses in their text form.
  std::vector<std::string> URIs() const;
  std::vector<std::string> DNSNames() const;
  std::vector<std::string> IPAddresses() const;

  x509_st* native() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Everything that CreateCertificate puts into a certificate besides the
// keys and the issuer. Fields left at zero are left out of the certificate.
struct CertificateTemplate {
  std::string CommonName;
  // Big-endian magnitude of the serial number.
  std::string Serial;
  Time NotBefore;
  Time NotAfter;
  uint32_t KeyUsage = 0;
  std::vector<ExtendedKeyUsage> ExtKeyUsage;
  bool BasicConstraintsValid = false;
  bool IsCA = false;
  // Only for CAs: -1 leaves the path length unlimited.
  int MaxPathLen = -1;
  std::vector<std::string> URIs;
  std::vector<std::string> DNSNames;
  // Text forms ("127.0.0.1", "::1").
  std::vector<std::string> IPAddresses;
};

// Builds the certificate and signs it; answers its DER. With issuer none the
// certificate is self-signed (issuer = subject) and signer must be the key
// of subject_key. Subject and authority key identifiers are always set.
// Errors carry the bare reason (for callers to wrap).
Result<std::string> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& subject_key,
                                      const Certificate& issuer, const PrivateKey& signer);

// A uniformly random number in [0, 2^128), as 16 big-endian bytes.
Result<std::string> RandomSerial();

}  // namespace qmhub::identity
