#pragma once

// The trust bundle of one trust domain: the X.509 authorities (CA
// certificates that X.509-SVID chains lead to) and the JWT authorities
// (public keys under key IDs that verify JWT-SVIDs), with the optional
// refresh hint and sequence number of the SPIFFE bundle format.
//
// A bundle guards itself with a reader-writer lock, so one bundle may be
// read and changed from several threads; copies (Clone, the copy
// constructor) are deep for the lists and maps and share the immutable
// certificates and keys. Every error wraps kErrInvalidTrustBundle.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "identity/crypto.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::identity {

// The X.509 part of a bundle, as verifiers take it.
struct X509Bundle {
  std::string TrustDomain;
  std::vector<Certificate> Authorities;
};

// The JWT part of a bundle, as verifiers take it.
struct JWTBundle {
  std::string TrustDomain;
  std::map<std::string, PublicKey> Authorities;
};

class TrustBundle {
 public:
  TrustBundle(const TrustBundle& other);
  TrustBundle& operator=(const TrustBundle& other);
  ~TrustBundle();

  const std::string& TrustDomain() const { return trust_domain_; }
  bool IsEmpty() const;

  // A new copy of the list, in order.
  std::vector<Certificate> X509Authorities() const;
  // Appends cert unless a certificate with the same DER is present.
  Status AddX509Authority(const Certificate& cert);
  // Removes the first certificate with the same DER; none is ignored.
  void RemoveX509Authority(const Certificate& cert);
  // Replaces the list by a copy of certs (duplicates stay). A none entry
  // fails naming its position and changes nothing.
  Status SetX509Authorities(const std::vector<Certificate>& certs);
  bool HasX509Authority(const Certificate& cert) const;

  // A copy of the map (empty when there are no JWT authorities).
  std::map<std::string, PublicKey> JWTAuthorities() const;
  std::optional<PublicKey> FindJWTAuthority(std::string_view kid) const;
  // Sets the key under kid, replacing one already there.
  Status AddJWTAuthority(std::string_view kid, const PublicKey& key);
  void RemoveJWTAuthority(std::string_view kid);
  // Replaces the map by a copy; an empty kid or a none key fails and
  // changes nothing.
  Status SetJWTAuthorities(const std::map<std::string, PublicKey>& authorities);
  bool HasJWTAuthority(std::string_view kid) const;

  std::optional<Duration> RefreshHint() const;
  void SetRefreshHint(Duration hint);
  void ClearRefreshHint();
  std::optional<uint64_t> SequenceNumber() const;
  void SetSequenceNumber(uint64_t n);
  void ClearSequenceNumber();

  // The X.509 or JWT part for td, which must be this bundle's trust domain.
  Result<X509Bundle> GetX509BundleForTrustDomain(std::string_view td) const;
  Result<JWTBundle> GetJWTBundleForTrustDomain(std::string_view td) const;

  // The SPIFFE bundle document: a JSON Web Key Set whose "keys" hold one
  // "x509-svid" key per X.509 authority (in order, with "x5c") and then
  // one "jwt-svid" key per JWT authority (by key ID), followed by
  // "spiffe_sequence" and "spiffe_refresh_hint" (whole seconds, rounded
  // up) when set. EC and RSA keys are supported.
  Result<std::string> Marshal() const;

  TrustBundle Clone() const { return TrustBundle(*this); }
  bool Equal(const TrustBundle& other) const;
  friend bool operator==(const TrustBundle& a, const TrustBundle& b) { return a.Equal(b); }

 private:
  friend Result<TrustBundle> NewTrustBundle(std::string_view td);
  explicit TrustBundle(std::string td) : trust_domain_(std::move(td)) {}

  std::string trust_domain_;
  mutable std::shared_mutex mu_;
  std::vector<Certificate> x509_;
  std::map<std::string, PublicKey> jwt_;
  std::optional<Duration> refresh_hint_;
  std::optional<uint64_t> sequence_;
};

// An empty bundle for td (a bare name, or a SPIFFE ID whose trust domain is
// taken): "...: trust domain: <reason>" when td is invalid.
Result<TrustBundle> NewTrustBundle(std::string_view td);

// NewTrustBundle, then the authorities that are given.
Result<TrustBundle> TrustBundleFromAuthorities(
    std::string_view td, const std::optional<std::vector<Certificate>>& x509,
    const std::optional<std::map<std::string, PublicKey>>& jwt);

// Equality of bundles that may be absent: two absent bundles are equal.
bool BundlesEqual(const TrustBundle* a, const TrustBundle* b);

// One key as a JSON Web Key object: "kty", "kid" (when not empty), "use"
// (when not empty), the key's parameters ("crv", "x", "y" for EC keys, "n",
// "e" for RSA keys) and "x5c" holding x5c_der in standard base64 (when not
// empty). Other key kinds are refused.
Result<std::string> PublicKeyJWK(const PublicKey& key, std::string_view kid, std::string_view use,
                                 std::string_view x5c_der = {});

}  // namespace qmhub::identity
