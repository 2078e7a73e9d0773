/*
 * Issues signed JWT-SVIDs in compact form. SignJWTSVID checks its parameters, lets JoseAlgorithm
 * pick the algorithm from the key, merges the claims, writes header and payload as JSON, and has
 * jwsSign sign the two encoded parts. The same algorithm name goes into the header and selects the
 * digest, so the two cannot disagree. Failures before the result is built return an error and no
 * partial token.
 */
#include "identity/jwt.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <set>

#include "identity/errors.h"
#include "identity/openssl_util.h"
#include "identity/svid.h"
#include "kit/encoding.h"
#include "kit/json.h"
#include "kit/text.h"

namespace qmhub::identity {

using namespace detail;

namespace {

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// Names callers may not pass as extra claims. nbf and jti are refused too, although SignJWTSVID
// sets neither, and iss is refused even when no Issuer is given. The transparent comparator allows
// look-up by string_view without a copy.
const std::set<std::string, std::less<>>& reservedClaims() {
  static const std::set<std::string, std::less<>> kReserved = {"sub", "aud", "exp", "iat",
                                                               "iss", "nbf", "jti"};
  return kReserved;
}

// Trims ASCII white space only; an all-space input gives an empty view. The result points into the
// argument and must not outlive it.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string jsonString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string jsonStrings(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    AppendJSONString(out, v[i]);
  }
  out += ']';
  return out;
}

// The curve of an EC key: its NIST name where it has one ("P-256"), else
// the library's short name.
std::string curveName(EVP_PKEY* key, int* nid_out) {
  char name[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) {
    // Clears OpenSSL's error queue so that this failure does not turn up in a later, unrelated
    // error message.
    ERR_clear_error();
    *nid_out = NID_undef;
    return "unknown";
  }
  // The group name may be a short name such as "prime256v1" or a NIST name such as "P-256"; each
  // look-up knows only one form, so the second is tried when the first finds nothing.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  *nid_out = nid;
  const char* nist = nid != NID_undef ? EC_curve_nid2nist(nid) : nullptr;
  return nist ? std::string(nist) : std::string(name, len);
}

// ES256 and RS256 both take the final SHA-256 branch; a new algorithm with another digest needs
// its own line.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg == "ES384") return EVP_sha384();
  if (alg == "ES512") return EVP_sha512();
  return EVP_sha256();
}

// The JWS signature of the signing input (RFC 7518 3.3 and 3.4).
Result<std::string> jwsSign(const PrivateKey& key, std::string_view alg, std::string_view input) {
  ERR_clear_error();
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(alg), nullptr, key.native()) != 1) {
    return Unexpected(
        Errorf("{}: jose signer: {}", kErrInvalidJWTSVID, OpenSSLError("cannot set up signer")));
  }
  size_t n = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The first call, with no output buffer, only asks for the maximum size. The second signs and
  // sets n to the real length, which for ECDSA's DER form can be shorter, hence the resize.
  if (EVP_DigestSign(ctx.get(), nullptr, &n, data, input.size()) != 1) {
    return Unexpected(
        Errorf("{}: serialize jwt: {}", kErrInvalidJWTSVID, OpenSSLError("sign failed")));
  }
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, data,
                     input.size()) != 1) {
    return Unexpected(
        Errorf("{}: serialize jwt: {}", kErrInvalidJWTSVID, OpenSSLError("sign failed")));
  }
  sig.resize(n);
  // RSA signatures are already in the form JWS wants.
  if (!alg.starts_with("ES")) return sig;

  // ECDSA: the DER SEQUENCE {r, s} becomes r || s, each the curve's size.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  EcdsaSigPtr es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!es) {
    return Unexpected(
        Errorf("{}: serialize jwt: {}", kErrInvalidJWTSVID, OpenSSLError("bad ECDSA signature")));
  }
  // Rounds bits up to whole bytes: P-256 gives 32 and a 64-byte result, P-521 gives (521 + 7) / 8
  // = 66 and 132 bytes.
  int size = (EVP_PKEY_get_bits(key.native()) + 7) / 8;
  std::string raw(static_cast<size_t>(2 * size), '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // Left-pads each number with zeros to the full size. Without padding, an r with a leading zero
  // byte would shift s and the verifier would split the signature in the wrong place.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), out, size) != size ||
      BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), out + size, size) != size) {
    return Unexpected(
        Errorf("{}: serialize jwt: {}", kErrInvalidJWTSVID, OpenSSLError("bad ECDSA signature")));
  }
  return raw;
}

std::string b64url(std::string_view data) { return Base64Encode(data, Base64Variant::kRawURL); }

}  // namespace

bool IsReservedClaim(std::string_view name) { return reservedClaims().contains(name); }

// Accepts a null key and reports its type as "none". The curve decides among the ES algorithms, as
// each is tied to one curve.
Result<std::string> JoseAlgorithm(const PrivateKey& key) {
  EVP_PKEY* pkey = key.native();
  int type = pkey ? EVP_PKEY_get_base_id(pkey) : EVP_PKEY_NONE;
  if (type == EVP_PKEY_EC) {
    int nid = NID_undef;
    std::string curve = curveName(pkey, &nid);
    switch (nid) {
      case NID_X9_62_prime256v1:
        return std::string("ES256");
      case NID_secp384r1:
        return std::string("ES384");
      case NID_secp521r1:
        return std::string("ES512");
      default:
        return Unexpected(
            Errorf("{}: unsupported ECDSA curve {}", kErrInvalidJWTSVID, Quote(curve)));
    }
  }
  if (type == EVP_PKEY_RSA) return std::string("RS256");
  std::string kind = pkey ? key.Algorithm() : std::string("none");
  return Unexpected(Errorf("{}: unsupported signing key type {} (want ECDSA-P256/P384/P521 or RSA)",
                           kErrInvalidJWTSVID, kind));
}

Duration JWTSVID::Lifetime() const {
  // Without an issue time there is no meaningful span, so the answer is zero, while ShouldRotate
  // answers true.
  if (issued_at_.IsZero()) return Duration::zero();
  return expires_at_.Sub(issued_at_);
}

bool JWTSVID::ShouldRotate(const Time& now) const {
  if (issued_at_.IsZero()) return true;
  return PastHalfLife(issued_at_, expires_at_, now);
}

Result<JWTSVID> SignJWTSVID(const JWTSVIDParams& params) {
  if (params.ID.IsZero()) {
    return Unexpected(Errorf("{}: SPIFFE ID is required", kErrInvalidJWTSVID));
  }
  // Blank entries are dropped and the rest trimmed; {" a ", ""} becomes {"a"}. The check below
  // therefore counts what is left, not what was passed.
  std::vector<std::string> audience;
  for (const auto& entry : params.Audience) {
    std::string_view trimmed = trimSpace(entry);
    if (!trimmed.empty()) audience.emplace_back(trimmed);
  }
  if (audience.empty()) {
    return Unexpected(
        Errorf("{}: audience must contain at least one non-empty entry", kErrInvalidJWTSVID));
  }
  if (params.Lifetime <= Duration::zero()) {
    return Unexpected(Errorf("{}: lifetime must be > 0", kErrInvalidJWTSVID));
  }
  if (!params.SigningKey) {
    return Unexpected(Errorf("{}: signing key is required", kErrInvalidJWTSVID));
  }
  if (params.KeyID.empty()) {
    return Unexpected(
        Errorf("{}: KeyID is required (SPIFFE JWT-SVIDs MUST carry `kid` for verification routing)",
               kErrInvalidJWTSVID));
  }
  // Refused rather than overwritten: the assignments to claims below would otherwise silently
  // replace the caller's value.
  for (const auto& [name, value] : params.ExtraClaims) {
    if (IsReservedClaim(name)) {
      return Unexpected(Errorf("{}: ExtraClaims may not contain reserved claim {}",
                               kErrInvalidJWTSVID, Quote(name)));
    }
  }
  auto alg = JoseAlgorithm(params.SigningKey);
  if (!alg) return Unexpected(alg.error());

  // A zero Now means the current time. The clock is read once, so iat and exp differ by exactly
  // the lifetime up to whole seconds: Unix time 1000 with 300 seconds gives 1000 and 1300.
  Time now = params.Now.IsZero() ? Time::Now() : params.Now;
  Time expires = now + params.Lifetime;
  int64_t iat = now.Unix();
  int64_t exp = expires.Unix();

  // Registered claims and extras together; the payload lists them by name.
  identity::Claims claims = params.ExtraClaims;
  claims["sub"] = jsonString(params.ID.String());
  // One audience is written as a plain string, several as an array; both forms are valid for aud.
  claims["aud"] = audience.size() == 1 ? jsonString(audience.front()) : jsonStrings(audience);
  claims["iat"] = std::to_string(iat);
  claims["exp"] = std::to_string(exp);
  if (!params.Issuer.empty()) claims["iss"] = jsonString(params.Issuer);

  JsonWriter header;
  header.BeginObject()
      .Member("alg", *alg)
      .Member("kid", params.KeyID)
      .Member("typ", "JWT")
      .EndObject();
  auto header_json = header.Finish();
  if (!header_json) {
    return Unexpected(
        Errorf("{}: serialize jwt: {}", kErrInvalidJWTSVID, header_json.error().message()));
  }
  JsonWriter payload;
  payload.BeginObject();
  for (const auto& [name, value] : claims) payload.MemberRaw(name, value);
  payload.EndObject();
  auto payload_json = payload.Finish();
  if (!payload_json) {
    return Unexpected(
        Errorf("{}: serialize jwt: {}", kErrInvalidJWTSVID, payload_json.error().message()));
  }

  // The signature covers these exact bytes, and the token reuses this string. Serializing the JSON
  // again could change the bytes and break verification.
  std::string signing_input = b64url(*header_json) + "." + b64url(*payload_json);
  auto sig = jwsSign(params.SigningKey, *alg, signing_input);
  if (!sig) return Unexpected(sig.error());

  JWTSVID out;
  out.id_ = params.ID;
  out.audience_ = std::move(audience);
  // The object keeps the full Time values, while the token carries Unix seconds.
  out.issued_at_ = now;
  out.expires_at_ = expires;
  out.claims_ = std::move(claims);
  out.hint_ = params.Hint;
  out.token_ = signing_input + "." + b64url(*sig);
  return out;
}

}  // namespace qmhub::identity
