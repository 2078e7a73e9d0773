/*
 * Checks the two kinds of SVID. For X.509, the fixture's CA issues real chains, while custom()
 * signs leaves with chosen URIs and dates that the CA would not be asked for, and NewX509SVID has
 * to accept or refuse them. For JWT, params() gives a valid request that each test alters before
 * SignJWTSVID. The token is then taken apart by splitToken and its signature checked by verifyJWS,
 * which calls OpenSSL directly, so the signer is not judged by its own code. Times are offsets
 * from kStart, so results do not depend on the day of the run.
 */
#include "identity/svid.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "identity/ca_manager.h"
#include "identity/errors.h"
#include "identity/jwt.h"
#include "kit/encoding.h"
#include "kit/json_value.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::MakeSelfSigned;
using testing::TempDir;

// A whole second, because certificate dates carry no fractions and the tests compare them for
// equality.
const Time kStart = Time::Date(2026, 3, 1, 12, 0, 0);

// Dereferences the result unchecked, so name must be a valid single path segment.
SPIFFEID agent(std::string_view name) { return *AgentID("example.org", name); }

// A CA of the defaults on a fixed clock, issuing one-hour leaves.
class SVIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto storage = NewFileCAStorage(dir_.Path());
    ASSERT_TRUE(storage.has_value()) << ErrText(storage);
    CAConfig cfg;
    cfg.TrustDomain = "example.org";
    // Time stands still for the CA, so two leaves issued in one test have identical dates.
    cfg.Clock = [] { return kStart; };
    auto ca = NewCAManager(cfg, std::shared_ptr<CAStorage>(std::move(*storage)));
    ASSERT_TRUE(ca.has_value()) << ErrText(ca);
    ca_ = std::move(*ca);
    ASSERT_TRUE(ca_->Initialize(Context::Background()));
  }

  struct Leaf {
    std::vector<Certificate> chain;
    PrivateKey key;
  };
  // Each call makes a new key, so two leaves for the same ID differ in key and certificate but not
  // in dates.
  Leaf issue(const SPIFFEID& id) {
    auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
    EXPECT_TRUE(key.has_value());
    // No lifetime is requested, so the CA applies its default of one hour.
    IssueRequest req;
    req.ID = id;
    req.PublicKey = key->Public();
    auto issued = ca_->IssueCertificate(req);
    EXPECT_TRUE(issued.has_value()) << ErrText(issued);
    return {issued->Chain, *key};
  }
  // A leaf with the URIs given, signed by a throwaway CA.
  Leaf custom(std::vector<std::string> uris, Time not_before = kStart,
              Time not_after = kStart + kHour) {
    // Static, so the CA is generated once and shared by every leaf made here.
    static const testing::TestCA kCA = MakeSelfSigned(kKeyTypeECDSAP256);
    auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
    CertificateTemplate tmpl;
    tmpl.CommonName = "leaf";
    tmpl.Serial = *RandomSerial();
    tmpl.NotBefore = not_before;
    tmpl.NotAfter = not_after;
    tmpl.URIs = std::move(uris);
    auto der = CreateCertificate(tmpl, key->Public(), kCA.cert, kCA.key);
    EXPECT_TRUE(der.has_value()) << ErrText(der);
    // The leaf comes first and its signer second, the order NewX509SVID expects.
    return {{*Certificate::FromDER(*der), kCA.cert}, *key};
  }

  TempDir dir_;
  std::unique_ptr<CAManager> ca_;
};

TEST_F(SVIDTest, X509SVIDFromIssuedChain) {
  Leaf leaf = issue(agent("web-01"));
  auto svid = NewX509SVID(agent("web-01"), leaf.chain, leaf.key, "enrol");
  ASSERT_TRUE(svid.has_value()) << ErrText(svid);
  EXPECT_EQ(svid->SPIFFEID(), agent("web-01"));
  EXPECT_TRUE(svid->Leaf().Equal(leaf.chain[0]));
  ASSERT_EQ(svid->Chain().size(), 2u);
  EXPECT_EQ(svid->IssuedAt(), kStart);
  EXPECT_EQ(svid->ExpiresAt(), kStart + kHour);
  EXPECT_EQ(svid->Lifetime(), kHour);
  EXPECT_EQ(svid->Hint(), "enrol");
  EXPECT_FALSE(svid->IsZero());
  EXPECT_TRUE(X509SVID().IsZero());
  EXPECT_TRUE(X509SVID().Leaf().IsNull());

  // Equal compares ID, times and hint only.
  Leaf again = issue(agent("web-01"));
  // Built from a different key and certificate than svid, yet the two must compare equal.
  auto other = NewX509SVID(agent("web-01"), again.chain, again.key, "enrol");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(svid->Equal(*other));
  auto hinted = NewX509SVID(agent("web-01"), again.chain, again.key, "other");
  EXPECT_FALSE(svid->Equal(*hinted));
}

// Half of one hour is 30 minutes, and the bound is inclusive: 29:59 is too early, 30:00 is due.
// Expiry is inclusive as well, so the SVID is valid one nanosecond before the hour and expired on
// it. A time before issue is simply not due yet.
TEST_F(SVIDTest, HalfLifeAndExpiryOfAOneHourSVID) {
  Leaf leaf = issue(agent("web-01"));
  auto svid = NewX509SVID(agent("web-01"), leaf.chain, leaf.key);
  ASSERT_TRUE(svid.has_value()) << ErrText(svid);
  ASSERT_EQ(svid->Lifetime(), kHour);
  EXPECT_FALSE(svid->ShouldRotate(kStart - kSecond));
  EXPECT_FALSE(svid->ShouldRotate(kStart));
  EXPECT_FALSE(svid->ShouldRotate(kStart + 29 * kMinute + 59 * kSecond));
  EXPECT_TRUE(svid->ShouldRotate(kStart + 30 * kMinute));
  EXPECT_TRUE(svid->ShouldRotate(kStart + 2 * kHour));
  EXPECT_FALSE(svid->Expired(kStart + kHour - kNanosecond));
  EXPECT_TRUE(svid->Expired(kStart + kHour));

  // The rule itself: odd lifetimes need the full half, zero ones rotate.
  EXPECT_FALSE(PastHalfLife(kStart, kStart + 3 * kNanosecond, kStart + kNanosecond));
  // Half of 3 ns is 1.5 ns, so 1 ns is too early and 2 ns is due. Halving with integer division
  // would give 1 ns and rotate too soon.
  EXPECT_TRUE(PastHalfLife(kStart, kStart + 3 * kNanosecond, kStart + 2 * kNanosecond));
  // A lifetime of zero counts as past its half at any time, even an hour before it starts.
  EXPECT_TRUE(PastHalfLife(kStart, kStart, kStart - kHour));
}

// Each refusal is matched by its full message, which shows which check fired. The zero ID would
// also fail to match the leaf's URI, but it is reported as missing, so that check comes earlier.
TEST_F(SVIDTest, X509SVIDChecksInOrder) {
  Leaf good = issue(agent("web-01"));
  // The first URI is the right one; the leaf is refused because there is a second.
  Leaf two = custom({"spiffe://example.org/agent/web-01", "spiffe://example.org/agent/b"});
  Leaf none = custom({});
  Leaf slash = custom({"spiffe://example.org/agent/web-01/"});
  // Valid from 13:00 until 12:00. URI, ID and key are all in order, so only the comparison of the
  // dates can refuse it.
  Leaf reversed = custom({"spiffe://example.org/agent/web-01"}, kStart + kHour, kStart);
  // The same type as the right key, so only the comparison of public halves can tell them apart.
  auto stranger = PrivateKey::Generate(kKeyTypeECDSAP256);
  // A default-constructed Certificate is a null one. The message counts from the leaf at 0, hence
  // chain[1].
  std::vector<Certificate> gap = {good.chain[0], Certificate()};

  struct Case {
    const char* what;
    SPIFFEID id;
    std::vector<Certificate> chain;
    PrivateKey key;
    std::string want;
  };
  const std::string p = "identity: invalid X509SVID: ";
  std::vector<Case> cases = {
      {"zero id", SPIFFEID(), good.chain, good.key, p + "SPIFFE ID is required"},
      {"no chain", agent("web-01"), {}, good.key, p + "chain is empty"},
      {"missing intermediate", agent("web-01"), gap, good.key, p + "chain[1] is nil"},
      {"two URIs", agent("web-01"), two.chain, two.key,
       p + "leaf must carry exactly one URI SAN, got 2"},
      {"no URI", agent("web-01"), none.chain, none.key,
       p + "leaf must carry exactly one URI SAN, got 0"},
      {"trailing slash", agent("web-01"), slash.chain, slash.key,
       p + "leaf URI SAN \"spiffe://example.org/agent/web-01/\": identity: invalid SPIFFE ID: "
           "path cannot have a trailing slash"},
      {"other id", agent("web-02"), good.chain, good.key,
       p + "leaf URI SAN \"spiffe://example.org/agent/web-01\" does not match id "
           "\"spiffe://example.org/agent/web-02\""},
      {"no key", agent("web-01"), good.chain, PrivateKey(), p + "private key is required"},
      {"other key", agent("web-01"), good.chain, *stranger,
       p + "private key's public half does not match leaf certificate"},
      {"reversed validity", agent("web-01"), reversed.chain, reversed.key,
       p + "leaf NotAfter 2026-03-01 12:00:00 +0000 UTC is before NotBefore 2026-03-01 "
           "13:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    auto svid = NewX509SVID(c.id, c.chain, c.key);
    ASSERT_FALSE(svid.has_value()) << c.what;
    EXPECT_TRUE(Is(svid.error(), kErrInvalidX509SVID)) << c.what;
    EXPECT_EQ(svid.error().message(), c.want) << c.what;
  }
}

// ---- JWT-SVIDs ----

struct Parts {
  // The ordered JSON type keeps members as they appear in the token, so dump() can be compared
  // with an exact text.
  nlohmann::ordered_json header;
  nlohmann::ordered_json payload;
  // The encoded header and payload with the dot between them, which is the text the signature
  // covers.
  std::string signing_input;
  std::string signature;
};

// Requires exactly two dots. For "aa.bb.cc" the dots are at 2 and 5, so the payload is the 5 - 2 -
// 1 = 2 characters from position 3.
Parts splitToken(const std::string& token) {
  Parts out;
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  EXPECT_NE(b, std::string::npos) << token;
  EXPECT_EQ(token.find('.', b + 1), std::string::npos) << token;
  // JWS parts use the URL alphabet without padding.
  auto header = Base64Decode(token.substr(0, a), Base64Variant::kRawURL);
  auto payload = Base64Decode(token.substr(a + 1, b - a - 1), Base64Variant::kRawURL);
  auto sig = Base64Decode(token.substr(b + 1), Base64Variant::kRawURL);
  EXPECT_TRUE(header && payload && sig) << token;
  out.header = *ParseJSON(*header);
  out.payload = *ParseJSON(*payload);
  // Cut from the token itself and not encoded again from the parsed JSON, since any difference in
  // bytes would break verification.
  out.signing_input = token.substr(0, b);
  out.signature = *sig;
  return out;
}

// Verifies a JWS signature with the crypto library on its own terms: ECDSA
// r || s is turned back into the DER form the library verifies.
bool verifyJWS(const PublicKey& key, const std::string& alg, const std::string& input,
               const std::string& sig) {
  // The digest follows the last digits of the name, so ES256 and RS256 both end up at SHA-256.
  const EVP_MD* md = alg.ends_with("384")   ? EVP_sha384()
                     : alg.ends_with("512") ? EVP_sha512()
                                            : EVP_sha256();
  // An RSA signature is already in the form the library expects and stays as it is; only the ES
  // algorithms are converted.
  std::string der = sig;
  if (alg.starts_with("ES")) {
    // r and s are padded to equal width, so the middle is the boundary: 64 bytes split into 32 and
    // 32, 132 into 66 and 66.
    size_t half = sig.size() / 2;
    ECDSA_SIG* es = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()),
                          static_cast<int>(half), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data() + half),
                          static_cast<int>(half), nullptr);
    // Hands r and s over to es, which frees them later; freeing them here as well would be a
    // double free.
    ECDSA_SIG_set0(es, r, s);
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released
    // with OPENSSL_free.
    unsigned char* buf = nullptr;
    int n = i2d_ECDSA_SIG(es, &buf);
    der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    OPENSSL_free(buf);
    ECDSA_SIG_free(es);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Both calls are compared with 1 because OpenSSL can report failure with negative values, which
  // would count as true.
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.native()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// A complete, valid request. Tests change single fields of it, so a different outcome comes from
// that change.
JWTSVIDParams params(const PrivateKey& key) {
  JWTSVIDParams p;
  p.ID = agent("web-01");
  p.Audience = {"qmhub-api"};
  p.Lifetime = 5 * kMinute;
  p.SigningKey = key;
  p.KeyID = "qx-signing-0a1b";
  // The extra 250 ms show where time is cut to whole seconds, in the token, and where it is kept,
  // in the SVID.
  p.Now = kStart + 250 * kMillisecond;
  return p;
}

TEST(JWTSVIDTest, P256TokenHasTheHeaderAndClaimsAndVerifies) {
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  ASSERT_TRUE(key.has_value());
  JWTSVIDParams p = params(*key);
  p.Hint = "probe";
  // Claim values are raw JSON texts, not plain strings. The odd spacing makes it visible whether
  // Claims() returns them untouched.
  p.ExtraClaims = {{"role", R"({ "name": "web", "tags": ["a<b"] })"}};
  auto svid = SignJWTSVID(p);
  ASSERT_TRUE(svid.has_value()) << ErrText(svid);

  Parts parts = splitToken(svid->Token());
  EXPECT_EQ(parts.header.dump(), R"({"alg":"ES256","kid":"qx-signing-0a1b","typ":"JWT"})");
  const int64_t iat = kStart.Unix();
  EXPECT_EQ(parts.payload["sub"], "spiffe://example.org/agent/web-01");
  EXPECT_EQ(parts.payload["aud"], "qmhub-api");  // one audience: a plain string
  EXPECT_EQ(parts.payload["iat"], iat);
  // Five minutes are 300 seconds; the fraction of Now appears in neither number.
  EXPECT_EQ(parts.payload["exp"], iat + 300);
  EXPECT_EQ(parts.payload["role"]["tags"][0], "a<b");
  // No issuer was set, so iss is left out, and nbf and jti are not added unasked.
  for (const char* absent : {"iss", "nbf", "jti"}) EXPECT_FALSE(parts.payload.contains(absent));
  EXPECT_EQ(parts.signature.size(), 64u);  // r || s, 32 bytes each
  EXPECT_TRUE(verifyJWS(key->Public(), "ES256", parts.signing_input, parts.signature));
  // Flipping one bit in r must make verification fail, which also shows that verifyJWS does not
  // accept just anything.
  std::string tampered = parts.signature;
  tampered[5] ^= 1;
  EXPECT_FALSE(verifyJWS(key->Public(), "ES256", parts.signing_input, tampered));

  EXPECT_EQ(svid->SPIFFEID(), agent("web-01"));
  EXPECT_EQ(svid->Audience(), std::vector<std::string>{"qmhub-api"});
  EXPECT_EQ(svid->IssuedAt(), p.Now);  // full precision
  EXPECT_EQ(svid->ExpiresAt(), p.Now + 5 * kMinute);
  EXPECT_EQ(svid->Lifetime(), 5 * kMinute);
  EXPECT_EQ(svid->Hint(), "probe");
  // Claims() gives each value as JSON text, so strings keep their quotes and numbers are bare
  // digits.
  Claims claims = svid->Claims();
  EXPECT_EQ(claims["sub"], "\"spiffe://example.org/agent/web-01\"");
  EXPECT_EQ(claims["aud"], "\"qmhub-api\"");
  EXPECT_EQ(claims["iat"], std::to_string(iat));
  EXPECT_EQ(claims["exp"], std::to_string(iat + 300));
  EXPECT_EQ(claims["role"], p.ExtraClaims["role"]);  // as given
  // Half of 300 seconds is 150, counted from the full-precision Now and not from the truncated
  // iat.
  EXPECT_FALSE(svid->ShouldRotate(p.Now + 149 * kSecond));
  EXPECT_TRUE(svid->ShouldRotate(p.Now + 150 * kSecond));
  EXPECT_TRUE(svid->Expired(p.Now + 5 * kMinute));
}

TEST(JWTSVIDTest, AlgorithmFollowsTheKey) {
  struct Case {
    std::string_view key_type;
    const char* alg;
    size_t sig_size;
  };
  // An ECDSA signature is two numbers as wide as the curve: P-384 gives 2 * 48 = 96 bytes. An RSA
  // signature is as long as the modulus, 2048 / 8 = 256 or 4096 / 8 = 512 bytes, and RS256 serves
  // both sizes.
  for (const Case& c : {Case{kKeyTypeECDSAP384, "ES384", 96}, Case{kKeyTypeRSA2048, "RS256", 256},
                        Case{kKeyTypeRSA4096, "RS256", 512}}) {
    auto key = PrivateKey::Generate(c.key_type);
    ASSERT_TRUE(key.has_value());
    auto svid = SignJWTSVID(params(*key));
    ASSERT_TRUE(svid.has_value()) << c.key_type << ": " << ErrText(svid);
    Parts parts = splitToken(svid->Token());
    EXPECT_EQ(parts.header["alg"], c.alg) << c.key_type;
    EXPECT_EQ(parts.signature.size(), c.sig_size) << c.key_type;
    EXPECT_TRUE(verifyJWS(key->Public(), c.alg, parts.signing_input, parts.signature))
        << c.key_type;
  }
  // P-521: r and s are 66 bytes each.
  auto p521 = PrivateKey::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  auto svid = SignJWTSVID(params(p521));
  ASSERT_TRUE(svid.has_value()) << ErrText(svid);
  Parts parts = splitToken(svid->Token());
  // The 512 is the digest, not the curve: 521 bits round up to 66 bytes, so the signature has 132
  // and not 128.
  EXPECT_EQ(parts.header["alg"], "ES512");
  EXPECT_EQ(parts.signature.size(), 132u);
  EXPECT_TRUE(verifyJWS(p521.Public(), "ES512", parts.signing_input, parts.signature));
}

TEST(JWTSVIDTest, RefusalsCarryTheirTexts) {
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  // This key and the next are usable but of kinds the signer does not take, so they get past the
  // "signing key is required" check and reach the one for type or curve.
  auto ed25519 = PrivateKey::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  auto k1 = PrivateKey::Adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"));
  struct Case {
    const char* what;
    // Applied to a fresh copy of the valid parameters, so one case's fault does not carry into the
    // next.
    std::function<void(JWTSVIDParams&)> change;
    std::string want;
  };
  const std::string p = "identity: invalid JWTSVID: ";
  std::vector<Case> cases = {
      {"zero id", [](auto& x) { x.ID = SPIFFEID(); }, p + "SPIFFE ID is required"},
      {"blank audience",
       [](auto& x) {
         x.Audience = {" ", "\t"};
       },
       p + "audience must contain at least one non-empty entry"},
      {"zero lifetime", [](auto& x) { x.Lifetime = Duration::zero(); }, p + "lifetime must be > 0"},
      {"no key", [](auto& x) { x.SigningKey = PrivateKey(); }, p + "signing key is required"},
      {"no kid", [](auto& x) { x.KeyID.clear(); },
       p + "KeyID is required (SPIFFE JWT-SVIDs MUST carry `kid` for verification routing)"},
      {"reserved nbf",
       [](auto& x) {
         x.ExtraClaims = {{"nbf", "1"}};
       },
       p + "ExtraClaims may not contain reserved claim \"nbf\""},
      {"reserved jti",
       [](auto& x) {
         x.ExtraClaims = {{"jti", "\"x\""}};
       },
       p + "ExtraClaims may not contain reserved claim \"jti\""},
      {"ed25519", [&](auto& x) { x.SigningKey = ed25519; },
       p + "unsupported signing key type ED25519 (want ECDSA-P256/P384/P521 or RSA)"},
      {"other curve", [&](auto& x) { x.SigningKey = k1; },
       p + "unsupported ECDSA curve \"secp256k1\""},
  };
  for (const auto& c : cases) {
    JWTSVIDParams x = params(*key);
    c.change(x);
    auto svid = SignJWTSVID(x);
    ASSERT_FALSE(svid.has_value()) << c.what;
    EXPECT_TRUE(Is(svid.error(), kErrInvalidJWTSVID)) << c.what;
    EXPECT_EQ(svid.error().message(), c.want) << c.what;
  }
  // A claim value that is not JSON cannot be serialised.
  JWTSVIDParams bad = params(*key);
  bad.ExtraClaims = {{"role", "{oops"}};
  auto svid = SignJWTSVID(bad);
  ASSERT_FALSE(svid.has_value());
  // Only the prefix is compared; what follows it is left open.
  EXPECT_TRUE(svid.error().message().starts_with(p + "serialize jwt: ")) << ErrText(svid);
}

TEST(JWTSVIDTest, AudienceIsNormalised) {
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  JWTSVIDParams p = params(*key);
  // Entries are trimmed and blank ones dropped. One is left, so aud becomes a plain string and not
  // an array of one.
  p.Audience = {"  ", "  api  "};
  auto one = SignJWTSVID(p);
  ASSERT_TRUE(one.has_value()) << ErrText(one);
  EXPECT_EQ(one->Audience(), std::vector<std::string>{"api"});
  EXPECT_EQ(splitToken(one->Token()).payload["aud"], "api");

  // Order and repeats survive: " a" is trimmed, but the second "b" stays.
  p.Audience = {"b", " a", "b"};
  p.Issuer = "https://issuer.example";
  auto many = SignJWTSVID(p);
  ASSERT_TRUE(many.has_value()) << ErrText(many);
  Parts parts = splitToken(many->Token());
  EXPECT_EQ(parts.payload["aud"].dump(), R"(["b","a","b"])");
  EXPECT_EQ(parts.payload["iss"], "https://issuer.example");
  EXPECT_EQ(many->Claims()["aud"], R"(["b","a","b"])");
}

TEST(JWTSVIDTest, EqualityIsByToken) {
  // RSA PKCS #1 v1.5 signatures are deterministic: the same inputs give the
  // same token whatever the hint.
  auto key = PrivateKey::Generate(kKeyTypeRSA2048);
  JWTSVIDParams p = params(*key);
  // The hint belongs to the SVID object and is not written into the token, so changing it leaves
  // the token the same.
  p.Hint = "one";
  auto a = SignJWTSVID(p);
  p.Hint = "another";
  auto b = SignJWTSVID(p);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->Token(), b->Token());
  EXPECT_TRUE(a->Equal(*b));
  // A full second is added because the token holds whole seconds: iat and exp both move, and with
  // them the signature.
  p.Now = p.Now + kSecond;
  auto c = SignJWTSVID(p);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(a->Equal(*c));
  EXPECT_TRUE(JWTSVID().IsZero());
  EXPECT_EQ(JWTSVID().Lifetime(), Duration::zero());
  // A zero SVID has a lifetime of zero, which the half-life rule treats as due.
  EXPECT_TRUE(JWTSVID().ShouldRotate(kStart));
}

}  // namespace
}  // namespace qmhub::identity
