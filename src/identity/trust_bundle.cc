/*
 * Holds one trust domain's CA certificates and JWT verification keys in memory and writes them out
 * as a JSON key set. Reads take the bundle's lock shared and hand back copies, while changes
 * validate their arguments first and then take it exclusively, so a refused change leaves the
 * bundle as it was. Serialising walks both collections under one shared lock and turns each key
 * into JSON through the OpenSSL parameter helpers at the top. Copying, assigning and comparing
 * involve two bundles, and each handles the two locks in its own way to avoid deadlock.
 */
#include "identity/trust_bundle.h"

#include <openssl/core_names.h>

#include <mutex>

#include "identity/errors.h"
#include "identity/openssl_util.h"
#include "identity/spiffe_id.h"
#include "kit/encoding.h"
#include "kit/json.h"
#include "kit/text.h"

namespace qmhub::identity {

using namespace detail;

namespace {

// Reads one big-number parameter as big-endian bytes. A positive pad_to fixes the width by adding
// leading zeros, and a value too large for it is an error; 0 gives the shortest form, so the RSA
// exponent 65537 becomes the three bytes 01 00 01.
Result<std::string> bnParam(const EVP_PKEY* key, const char* name, int pad_to) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return Unexpected(Errorf("key parameter {}: {}", name, OpenSSLError("unavailable")));
  }
  // OpenSSL allocated the number because raw was null, so it is owned here and freed on every
  // return path.
  BnPtr bn(raw);
  int len = pad_to > 0 ? pad_to : BN_num_bytes(bn.get());
  std::string out(static_cast<size_t>(len), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), len) != len) {
    return Unexpected(Errorf("key parameter {}: does not fit", name));
  }
  return out;
}

// OpenSSL may report the same curve under different names, so the aliases are folded into the one
// name a JWK's "crv" carries. A curve outside these three is refused, which makes PublicKeyJWK
// fail.
Result<std::string> curveName(const EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return Unexpected(Error(OpenSSLError("EC key without a named curve")));
  }
  std::string_view g(group, len);
  if (g == "prime256v1" || g == "P-256" || g == "secp256r1") return std::string("P-256");
  if (g == "secp384r1" || g == "P-384") return std::string("P-384");
  if (g == "secp521r1" || g == "P-521") return std::string("P-521");
  return Unexpected(Errorf("unsupported EC curve {}", Quote(g)));
}

}  // namespace

Result<std::string> PublicKeyJWK(const PublicKey& key, std::string_view kid, std::string_view use,
                                 std::string_view x5c_der) {
  if (!key) return Unexpected(Error("no key"));
  const EVP_PKEY* k = key.native();
  JsonWriter w;
  w.BeginObject();
  // The branch follows the base key type, so an RSA-PSS key, which has a type of its own, is
  // refused rather than written as "RSA".
  int base = EVP_PKEY_get_base_id(k);
  if (base == EVP_PKEY_EC) {
    auto crv = curveName(k);
    if (!crv) return Unexpected(crv.error());
    // Coordinates must have the full field width even when their top bytes are zero, so the bit
    // size is rounded up to bytes: P-256 gives 32, and P-521 gives (521 + 7) / 8 = 66.
    int size = (EVP_PKEY_get_bits(k) + 7) / 8;
    auto x = bnParam(k, OSSL_PKEY_PARAM_EC_PUB_X, size);
    if (!x) return Unexpected(x.error());
    auto y = bnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y, size);
    if (!y) return Unexpected(y.error());
    w.Member("kty", "EC");
    if (!kid.empty()) w.Member("kid", kid);
    if (!use.empty()) w.Member("use", use);
    w.Member("crv", *crv)
        .Member("x", Base64Encode(*x, Base64Variant::kRawURL))
        .Member("y", Base64Encode(*y, Base64Variant::kRawURL));
  } else if (base == EVP_PKEY_RSA) {
    auto n = bnParam(k, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!n) return Unexpected(n.error());
    auto e = bnParam(k, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!e) return Unexpected(e.error());
    w.Member("kty", "RSA");
    if (!kid.empty()) w.Member("kid", kid);
    if (!use.empty()) w.Member("use", use);
    w.Member("n", Base64Encode(*n, Base64Variant::kRawURL))
        .Member("e", Base64Encode(*e, Base64Variant::kRawURL));
  } else {
    return Unexpected(Errorf("unsupported key type {}", Quote(key.Algorithm())));
  }
  if (!x5c_der.empty()) {
    // Certificates in "x5c" use standard base64, unlike the unpadded URL-safe form of the key
    // parameters; swapping the two would break readers.
    w.Key("x5c").BeginArray().String(Base64Encode(x5c_der, Base64Variant::kStd)).EndArray();
  }
  w.EndObject();
  return w.Finish();
}

Result<TrustBundle> NewTrustBundle(std::string_view td) {
  auto domain = ParseTrustDomain(td);
  if (!domain) {
    return Unexpected(
        Errorf("{}: trust domain: {}", kErrInvalidTrustBundle, domain.error().message()));
  }
  return TrustBundle(std::move(*domain));
}

// An absent collection and an empty one give the same result here. If either setter refuses its
// input, the partly filled bundle is dropped and only the error is returned.
Result<TrustBundle> TrustBundleFromAuthorities(
    std::string_view td, const std::optional<std::vector<Certificate>>& x509,
    const std::optional<std::map<std::string, PublicKey>>& jwt) {
  auto bundle = NewTrustBundle(td);
  if (!bundle) return bundle;
  if (x509) {
    if (auto st = bundle->SetX509Authorities(*x509); !st) return Unexpected(st.error());
  }
  if (jwt) {
    if (auto st = bundle->SetJWTAuthorities(*jwt); !st) return Unexpected(st.error());
  }
  return bundle;
}

// Members are assigned in the body, not in an initialiser list, because other's lock must be held
// before any of them is read. The lock itself is not copied; each bundle has its own.
TrustBundle::TrustBundle(const TrustBundle& other) {
  std::shared_lock lock(other.mu_);
  trust_domain_ = other.trust_domain_;
  x509_ = other.x509_;
  jwt_ = other.jwt_;
  refresh_hint_ = other.refresh_hint_;
  sequence_ = other.sequence_;
}

TrustBundle& TrustBundle::operator=(const TrustBundle& other) {
  if (this == &other) return *this;
  // The source is copied under its own lock, which is released before this bundle's lock is taken.
  // Since both are never held together, a = b and b = a on two threads cannot deadlock.
  TrustBundle copy(other);
  std::unique_lock lock(mu_);
  trust_domain_ = std::move(copy.trust_domain_);
  x509_ = std::move(copy.x509_);
  jwt_ = std::move(copy.jwt_);
  refresh_hint_ = copy.refresh_hint_;
  sequence_ = copy.sequence_;
  return *this;
}

TrustBundle::~TrustBundle() = default;

// Looks at authorities only: a bundle with just a refresh hint or sequence number still counts as
// empty.
bool TrustBundle::IsEmpty() const {
  std::shared_lock lock(mu_);
  return x509_.empty() && jwt_.empty();
}

std::vector<Certificate> TrustBundle::X509Authorities() const {
  std::shared_lock lock(mu_);
  return x509_;
}

Status TrustBundle::AddX509Authority(const Certificate& cert) {
  if (!cert) return Unexpected(Errorf("{}: x509 authority is nil", kErrInvalidTrustBundle));
  // The exclusive lock covers both the search and the append, so two threads adding the same
  // certificate cannot both insert it. A duplicate is reported as success.
  std::unique_lock lock(mu_);
  for (const auto& c : x509_) {
    if (c.Equal(cert)) return Ok();
  }
  x509_.push_back(cert);
  return Ok();
}

void TrustBundle::RemoveX509Authority(const Certificate& cert) {
  if (!cert) return;
  std::unique_lock lock(mu_);
  for (auto it = x509_.begin(); it != x509_.end(); ++it) {
    if (it->Equal(cert)) {
      x509_.erase(it);
      // Only one copy goes. After SetX509Authorities stored duplicates, HasX509Authority can still
      // be true following a removal.
      return;
    }
  }
}

Status TrustBundle::SetX509Authorities(const std::vector<Certificate>& certs) {
  for (size_t i = 0; i < certs.size(); ++i) {
    if (!certs[i]) {
      return Unexpected(Errorf("{}: x509 authority [{}] is nil", kErrInvalidTrustBundle, i));
    }
  }
  std::unique_lock lock(mu_);
  x509_ = certs;
  return Ok();
}

bool TrustBundle::HasX509Authority(const Certificate& cert) const {
  if (!cert) return false;
  std::shared_lock lock(mu_);
  for (const auto& c : x509_) {
    if (c.Equal(cert)) return true;
  }
  return false;
}

std::map<std::string, PublicKey> TrustBundle::JWTAuthorities() const {
  std::shared_lock lock(mu_);
  return jwt_;
}

std::optional<PublicKey> TrustBundle::FindJWTAuthority(std::string_view kid) const {
  std::shared_lock lock(mu_);
  // The map's default comparator needs a std::string key, hence the temporary.
  auto it = jwt_.find(std::string(kid));
  if (it == jwt_.end()) return std::nullopt;
  return it->second;
}

Status TrustBundle::AddJWTAuthority(std::string_view kid, const PublicKey& key) {
  if (kid.empty()) return Unexpected(Errorf("{}: kid is required", kErrInvalidTrustBundle));
  if (!key) return Unexpected(Errorf("{}: jwt authority key is nil", kErrInvalidTrustBundle));
  std::unique_lock lock(mu_);
  jwt_.insert_or_assign(std::string(kid), key);
  return Ok();
}

void TrustBundle::RemoveJWTAuthority(std::string_view kid) {
  if (kid.empty()) return;
  std::unique_lock lock(mu_);
  jwt_.erase(std::string(kid));
}

Status TrustBundle::SetJWTAuthorities(const std::map<std::string, PublicKey>& authorities) {
  for (const auto& [kid, key] : authorities) {
    if (kid.empty()) {
      return Unexpected(Errorf("{}: empty kid in jwt authority map", kErrInvalidTrustBundle));
    }
    if (!key) {
      return Unexpected(Errorf("{}: jwt authority {} is nil", kErrInvalidTrustBundle, Quote(kid)));
    }
  }
  std::unique_lock lock(mu_);
  jwt_ = authorities;
  return Ok();
}

bool TrustBundle::HasJWTAuthority(std::string_view kid) const {
  if (kid.empty()) return false;
  std::shared_lock lock(mu_);
  return jwt_.contains(std::string(kid));
}

std::optional<Duration> TrustBundle::RefreshHint() const {
  std::shared_lock lock(mu_);
  return refresh_hint_;
}

// The hint is stored unchecked. Zero counts as set and is marshalled as 0; only ClearRefreshHint
// leaves it out.
void TrustBundle::SetRefreshHint(Duration hint) {
  std::unique_lock lock(mu_);
  refresh_hint_ = hint;
}

void TrustBundle::ClearRefreshHint() {
  std::unique_lock lock(mu_);
  refresh_hint_.reset();
}

std::optional<uint64_t> TrustBundle::SequenceNumber() const {
  std::shared_lock lock(mu_);
  return sequence_;
}

// The number is whatever the caller gives: it may go down, and changing authorities does not
// advance it.
void TrustBundle::SetSequenceNumber(uint64_t n) {
  std::unique_lock lock(mu_);
  sequence_ = n;
}

void TrustBundle::ClearSequenceNumber() {
  std::unique_lock lock(mu_);
  sequence_.reset();
}

Result<X509Bundle> TrustBundle::GetX509BundleForTrustDomain(std::string_view td) const {
  // The match is an exact string comparison with the bare name. NewTrustBundle accepts a SPIFFE
  // ID, but passing that same ID here fails.
  if (td != trust_domain_) {
    return Unexpected(Errorf("{}: trust domain {} not in this bundle (own={})",
                             kErrInvalidTrustBundle, Quote(td), Quote(trust_domain_)));
  }
  std::shared_lock lock(mu_);
  return X509Bundle{trust_domain_, x509_};
}

Result<JWTBundle> TrustBundle::GetJWTBundleForTrustDomain(std::string_view td) const {
  if (td != trust_domain_) {
    return Unexpected(Errorf("{}: trust domain {} not in this bundle (own={})",
                             kErrInvalidTrustBundle, Quote(td), Quote(trust_domain_)));
  }
  std::shared_lock lock(mu_);
  return JWTBundle{trust_domain_, jwt_};
}

Result<std::string> TrustBundle::Marshal() const {
  // Held until the document is finished, so the keys, sequence and hint all come from one state of
  // the bundle.
  std::shared_lock lock(mu_);
  auto fail = [](const Error& e) {
    return Unexpected(Errorf("{}: marshal: {}", kErrInvalidTrustBundle, e));
  };
  JsonWriter w;
  w.BeginObject().Key("keys").BeginArray();
  for (const auto& cert : x509_) {
    // The kid is left empty, so X.509 entries carry no "kid"; one key that cannot be converted
    // fails the whole document.
    auto jwk = PublicKeyJWK(cert.PublicKey(), "", "x509-svid", cert.DER());
    if (!jwk) return fail(jwk.error());
    w.Raw(*jwk);
  }
  for (const auto& [kid, key] : jwt_) {
    auto jwk = PublicKeyJWK(key, kid, "jwt-svid");
    if (!jwk) return fail(jwk.error());
    w.Raw(*jwk);
  }
  w.EndArray();
  if (sequence_) w.Member("spiffe_sequence", *sequence_);
  if (refresh_hint_) {
    int64_t ns = refresh_hint_->count();
    int64_t secs = ns / kSecond.count();
    // Division truncates toward zero, so a positive remainder adds a second: 1.5 s gives 1, then
    // 2. A negative hint has no positive remainder and stays truncated, -1.5 s giving -1.
    if (ns % kSecond.count() > 0) ++secs;
    w.Member("spiffe_refresh_hint", secs);
  }
  w.EndObject();
  auto out = w.Finish();
  if (!out) return fail(out.error());
  return out;
}

bool TrustBundle::Equal(const TrustBundle& other) const {
  // Needed for more than speed: locking the same shared mutex twice on one thread is undefined
  // behaviour.
  if (this == &other) return true;
  std::shared_lock a(mu_, std::defer_lock);
  std::shared_lock b(other.mu_, std::defer_lock);
  // A fixed order keeps two bundles compared both ways from deadlocking
  // behind a waiting writer.
  if (this < &other) {
    a.lock();
    b.lock();
  } else {
    b.lock();
    a.lock();
  }
  // Equal sizes are what make the loops below sufficient: finding every key of this map in the
  // other proves the maps match, and indexing other.x509_ stays in range.
  if (trust_domain_ != other.trust_domain_ || refresh_hint_ != other.refresh_hint_ ||
      sequence_ != other.sequence_ || jwt_.size() != other.jwt_.size() ||
      x509_.size() != other.x509_.size()) {
    return false;
  }
  for (const auto& [kid, key] : jwt_) {
    auto it = other.jwt_.find(kid);
    if (it == other.jwt_.end() || !key.Equal(it->second)) return false;
  }
  // Order matters for certificates: the same two in reverse order make the bundles unequal.
  for (size_t i = 0; i < x509_.size(); ++i) {
    if (!x509_[i].Equal(other.x509_[i])) return false;
  }
  return true;
}

bool BundlesEqual(const TrustBundle* a, const TrustBundle* b) {
  // With at least one pointer null, the pointers are equal only when both are.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

}  // namespace qmhub::identity
