#pragma once

// JWT-SVIDs: a SPIFFE ID in a signed JSON Web Token, in JWS compact form
// ("<header>.<payload>.<signature>", each part base64url without padding).
// The header is {"alg","kid","typ":"JWT"}; the payload holds "sub" (the ID),
// "aud" (a string for one audience, else an array), "exp" and "iat" (whole
// Unix seconds), "iss" when an issuer is given, and the extra claims.
// Signatures: ES256/ES384/ES512 for ECDSA on P-256/P-384/P-521 (r || s,
// each padded to the curve size) and RS256 (PKCS #1 v1.5) for RSA keys.
//
//   JWTSVIDParams p;
//   p.ID = id; p.Audience = {"api"}; p.Lifetime = 5 * kMinute;
//   p.SigningKey = signing.Key; p.KeyID = "qx-signing-0a1b";
//   auto svid = SignJWTSVID(p);   // svid->Token() is the compact JWT
//
// Claim values are JSON texts (compact or not), as state records keep JSON.
// Every error of SignJWTSVID wraps kErrInvalidJWTSVID.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "identity/crypto.h"
#include "identity/spiffe_id.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::identity {

// One JSON value as text: "\"x\"", "7", "[\"a\",\"b\"]", "{\"k\":true}".
using ClaimValue = std::string;
using Claims = std::map<std::string, ClaimValue>;

// Whether extra claims may not use the name: sub, aud, exp, iat, iss, nbf
// and jti.
bool IsReservedClaim(std::string_view name);

// The JWS "alg" for a signing key: "ES256", "ES384", "ES512" or "RS256".
// Other curves and key kinds are refused (wrapping kErrInvalidJWTSVID).
Result<std::string> JoseAlgorithm(const PrivateKey& key);

struct JWTSVIDParams;

class JWTSVID {
 public:
  // The zero SVID (no ID, no token).
  JWTSVID() = default;

  identity::SPIFFEID SPIFFEID() const { return id_; }
  // A new copy of the normalised audience.
  std::vector<std::string> Audience() const { return audience_; }
  // The signing time and that time plus the lifetime, at full precision.
  Time IssuedAt() const { return issued_at_; }
  Time ExpiresAt() const { return expires_at_; }
  // Zero when IssuedAt is zero.
  Duration Lifetime() const;
  // A new copy of the claims: "sub", "aud", "iat", "exp", "iss" when given,
  // and every extra claim as it was given; empty for the zero SVID.
  identity::Claims Claims() const { return claims_; }
  const std::string& Hint() const { return hint_; }
  // The compact serialised token.
  const std::string& Token() const { return token_; }
  bool IsZero() const { return token_.empty() && id_.IsZero(); }

  // Equal tokens; nothing else is compared.
  bool Equal(const JWTSVID& other) const { return token_ == other.token_; }
  bool Expired(const Time& now) const { return !now.Before(expires_at_); }
  bool ShouldRotate(const Time& now) const;

 private:
  friend Result<JWTSVID> SignJWTSVID(const JWTSVIDParams& params);

  identity::SPIFFEID id_;
  std::vector<std::string> audience_;
  Time issued_at_;
  Time expires_at_;
  identity::Claims claims_;
  std::string hint_;
  std::string token_;
};

struct JWTSVIDParams {
  SPIFFEID ID;
  // Entries are trimmed; blank ones are dropped; order and duplicates stay.
  std::vector<std::string> Audience;
  // Must be positive; not capped here.
  Duration Lifetime{0};
  PrivateKey SigningKey;
  // The token's "kid" (required).
  std::string KeyID;
  // The "iss" claim; empty leaves it out.
  std::string Issuer;
  std::string Hint;
  // Further payload members; reserved names are refused.
  identity::Claims ExtraClaims;
  // The signing time; zero means the system clock.
  Time Now;
};

// Builds, signs and serialises a JWT-SVID.
Result<JWTSVID> SignJWTSVID(const JWTSVIDParams& params);

}  // namespace qmhub::identity
