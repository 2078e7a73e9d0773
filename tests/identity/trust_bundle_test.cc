#include "identity/trust_bundle.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "identity/errors.h"
#include "kit/encoding.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::MakeSelfSigned;

class TrustBundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new testing::TestCA(MakeSelfSigned(kKeyTypeECDSAP256, "a"));
    b_ = new testing::TestCA(MakeSelfSigned(kKeyTypeECDSAP256, "b"));
    c_ = new testing::TestCA(MakeSelfSigned(kKeyTypeECDSAP256, "c"));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
  }
  TrustBundle NewBundle() {
    auto b = NewTrustBundle("example.org");
    EXPECT_TRUE(b.has_value());
    return *b;
  }
  static testing::TestCA* a_;
  static testing::TestCA* b_;
  static testing::TestCA* c_;
};
testing::TestCA* TrustBundleTest::a_ = nullptr;
testing::TestCA* TrustBundleTest::b_ = nullptr;
testing::TestCA* TrustBundleTest::c_ = nullptr;

TEST_F(TrustBundleTest, TrustDomainArgument) {
  auto upper = NewTrustBundle("Example.org");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(),
            "identity: invalid TrustBundle: trust domain: trust domain characters are limited to "
            "lowercase letters, numbers, dots, dashes, and underscores");
  EXPECT_TRUE(Is(upper.error(), kErrInvalidTrustBundle));
  EXPECT_EQ(ErrText(NewTrustBundle("")),
            "identity: invalid TrustBundle: trust domain: trust domain is missing");

  auto full = NewTrustBundle("spiffe://example.org/agent/x");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->TrustDomain(), "example.org");
  EXPECT_TRUE(full->IsEmpty());
}

TEST_F(TrustBundleTest, X509AuthoritiesKeepOrderWithoutDuplicates) {
  TrustBundle b = NewBundle();
  ASSERT_TRUE(b.AddX509Authority(a_->cert));
  ASSERT_TRUE(b.AddX509Authority(b_->cert));
  ASSERT_TRUE(b.AddX509Authority(a_->cert));
  ASSERT_TRUE(b.AddX509Authority(c_->cert));
  auto list = b.X509Authorities();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].Equal(a_->cert));
  EXPECT_TRUE(list[2].Equal(c_->cert));
  EXPECT_EQ(ErrText(b.AddX509Authority(Certificate())),
            "identity: invalid TrustBundle: x509 authority is nil");

  b.RemoveX509Authority(b_->cert);
  b.RemoveX509Authority(Certificate());
  list = b.X509Authorities();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Equal(a_->cert));
  EXPECT_TRUE(list[1].Equal(c_->cert));
  EXPECT_FALSE(b.HasX509Authority(b_->cert));
  EXPECT_TRUE(b.HasX509Authority(c_->cert));
  EXPECT_FALSE(b.HasX509Authority(Certificate()));

  // Set keeps duplicates; a missing entry is reported by position and
  // changes nothing.
  ASSERT_TRUE(b.SetX509Authorities({b_->cert, b_->cert}));
  EXPECT_EQ(b.X509Authorities().size(), 2u);
  auto st = b.SetX509Authorities({a_->cert, c_->cert, Certificate()});
  EXPECT_EQ(ErrText(st), "identity: invalid TrustBundle: x509 authority [2] is nil");
  list = b.X509Authorities();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].Equal(b_->cert));
}

TEST_F(TrustBundleTest, JWTAuthorities) {
  TrustBundle b = NewBundle();
  EXPECT_TRUE(b.JWTAuthorities().empty());
  ASSERT_TRUE(b.AddJWTAuthority("k1", a_->key.Public()));
  ASSERT_TRUE(b.AddJWTAuthority("k1", b_->key.Public()));
  auto found = b.FindJWTAuthority("k1");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->Equal(b_->key.Public()));
  EXPECT_FALSE(b.FindJWTAuthority("k2").has_value());
  EXPECT_TRUE(b.HasJWTAuthority("k1"));
  EXPECT_FALSE(b.HasJWTAuthority(""));
  EXPECT_FALSE(b.IsEmpty());

  EXPECT_EQ(ErrText(b.AddJWTAuthority("", a_->key.Public())),
            "identity: invalid TrustBundle: kid is required");
  EXPECT_EQ(ErrText(b.AddJWTAuthority("k", PublicKey())),
            "identity: invalid TrustBundle: jwt authority key is nil");
  EXPECT_EQ(ErrText(b.SetJWTAuthorities({{"", a_->key.Public()}})),
            "identity: invalid TrustBundle: empty kid in jwt authority map");
  EXPECT_EQ(ErrText(b.SetJWTAuthorities({{"k9", PublicKey()}})),
            "identity: invalid TrustBundle: jwt authority \"k9\" is nil");
  EXPECT_EQ(b.JWTAuthorities().size(), 1u);

  b.RemoveJWTAuthority("k1");
  EXPECT_TRUE(b.IsEmpty());
}

TEST_F(TrustBundleTest, CloneAndEqual) {
  TrustBundle b = NewBundle();
  ASSERT_TRUE(b.AddX509Authority(a_->cert));
  ASSERT_TRUE(b.AddJWTAuthority("k", b_->key.Public()));
  b.SetSequenceNumber(7);
  TrustBundle copy = b.Clone();
  EXPECT_TRUE(copy.Equal(b));
  EXPECT_TRUE(BundlesEqual(&copy, &b));
  EXPECT_TRUE(BundlesEqual(nullptr, nullptr));
  EXPECT_FALSE(BundlesEqual(&b, nullptr));

  ASSERT_TRUE(copy.AddX509Authority(c_->cert));
  EXPECT_EQ(b.X509Authorities().size(), 1u);
  EXPECT_FALSE(copy.Equal(b));

  struct Change {
    const char* what;
    std::function<void(TrustBundle&)> apply;
  } changes[] = {
      {"order",
       [&](TrustBundle& x) {
         ASSERT_TRUE(x.SetX509Authorities({c_->cert, a_->cert}));
       }},
      {"jwt key", [&](TrustBundle& x) { ASSERT_TRUE(x.AddJWTAuthority("k", c_->key.Public())); }},
      {"jwt kid", [&](TrustBundle& x) { ASSERT_TRUE(x.AddJWTAuthority("k2", c_->key.Public())); }},
      {"sequence", [](TrustBundle& x) { x.ClearSequenceNumber(); }},
      {"hint", [](TrustBundle& x) { x.SetRefreshHint(kSecond); }},
  };
  ASSERT_TRUE(b.AddX509Authority(c_->cert));
  for (const auto& ch : changes) {
    TrustBundle x = b.Clone();
    ASSERT_TRUE(x.Equal(b));
    ch.apply(x);
    EXPECT_FALSE(x.Equal(b)) << ch.what;
  }
  auto other = NewTrustBundle("other.org");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(NewBundle().Equal(*other));
}

TEST_F(TrustBundleTest, PartsForATrustDomain) {
  TrustBundle b = NewBundle();
  ASSERT_TRUE(b.AddX509Authority(a_->cert));
  ASSERT_TRUE(b.AddJWTAuthority("k", b_->key.Public()));
  auto x = b.GetX509BundleForTrustDomain("example.org");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->TrustDomain, "example.org");
  ASSERT_EQ(x->Authorities.size(), 1u);
  auto j = b.GetJWTBundleForTrustDomain("example.org");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->Authorities.size(), 1u);
  EXPECT_EQ(ErrText(b.GetX509BundleForTrustDomain("other.org")),
            "identity: invalid TrustBundle: trust domain \"other.org\" not in this bundle "
            "(own=\"example.org\")");
  EXPECT_EQ(ErrText(b.GetJWTBundleForTrustDomain("other.org")),
            "identity: invalid TrustBundle: trust domain \"other.org\" not in this bundle "
            "(own=\"example.org\")");
}

TEST_F(TrustBundleTest, MarshalOptionalMembers) {
  TrustBundle b = NewBundle();
  EXPECT_EQ(*b.Marshal(), "{\"keys\":[]}");
  b.SetRefreshHint(1200 * kMillisecond);
  b.SetSequenceNumber(3);
  EXPECT_EQ(*b.Marshal(), "{\"keys\":[],\"spiffe_sequence\":3,\"spiffe_refresh_hint\":2}");
  b.SetRefreshHint(5 * kSecond);
  b.ClearSequenceNumber();
  EXPECT_EQ(*b.Marshal(), "{\"keys\":[],\"spiffe_refresh_hint\":5}");
  b.ClearRefreshHint();
  EXPECT_EQ(*b.Marshal(), "{\"keys\":[]}");
}

// The JWK members, decoded, against what the crypto library reports for the
// key: EC keys through their encoded public point, RSA keys through n and e.
std::string bnBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

std::string decodeURL(const nlohmann::json& v) {
  auto d = Base64Decode(v.get<std::string>(), Base64Variant::kRawURL);
  EXPECT_TRUE(d.has_value()) << v;
  return d.value_or("");
}

void expectKeyMembers(const nlohmann::json& jwk, const PublicKey& key) {
  EVP_PKEY* k = key.native();
  if (key.Algorithm() == "EC") {
    EXPECT_EQ(jwk["kty"], "EC");
    char group[32] = {};
    size_t len = 0;
    ASSERT_EQ(
        EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len),
        1);
    std::string want_crv = std::string(group) == "prime256v1" ? "P-256" : "P-384";
    EXPECT_EQ(jwk["crv"], want_crv);
    size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                              &point_len),
              1);
    std::string point(point_len, '\0');
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                              reinterpret_cast<unsigned char*>(point.data()),
                                              point.size(), &point_len),
              1);
    // Uncompressed point: 0x04 || X || Y, each coordinate at full size.
    ASSERT_EQ(point[0], '\x04');
    size_t coord = (point.size() - 1) / 2;
    EXPECT_EQ(decodeURL(jwk["x"]), point.substr(1, coord));
    EXPECT_EQ(decodeURL(jwk["y"]), point.substr(1 + coord));
    EXPECT_FALSE(jwk.contains("n"));
  } else {
    EXPECT_EQ(jwk["kty"], "RSA");
    EXPECT_EQ(decodeURL(jwk["n"]), bnBytes(k, OSSL_PKEY_PARAM_RSA_N));
    EXPECT_EQ(decodeURL(jwk["e"]), bnBytes(k, OSSL_PKEY_PARAM_RSA_E));
    EXPECT_EQ(decodeURL(jwk["e"]), std::string("\x01\x00\x01", 3));
    EXPECT_FALSE(jwk.contains("crv"));
  }
}

TEST_F(TrustBundleTest, MarshalKeysMatchTheKeyParameters) {
  for (std::string_view type : {kKeyTypeECDSAP256, kKeyTypeECDSAP384, kKeyTypeRSA2048}) {
    SCOPED_TRACE(type);
    testing::TestCA ca = MakeSelfSigned(type);
    testing::TestCA jwt = MakeSelfSigned(type);
    TrustBundle b = NewBundle();
    ASSERT_TRUE(b.AddX509Authority(ca.cert));
    ASSERT_TRUE(b.AddJWTAuthority("qx-signing-01", jwt.key.Public()));
    auto text = b.Marshal();
    ASSERT_TRUE(text.has_value()) << ErrText(text);
    auto doc = nlohmann::json::parse(*text);
    ASSERT_EQ(doc.size(), 1u) << *text;
    ASSERT_EQ(doc["keys"].size(), 2u);

    const auto& x = doc["keys"][0];
    EXPECT_EQ(x["use"], "x509-svid");
    EXPECT_FALSE(x.contains("kid"));
    ASSERT_EQ(x["x5c"].size(), 1u);
    auto der = Base64Decode(x["x5c"][0].get<std::string>(), Base64Variant::kStd);
    ASSERT_TRUE(der.has_value());
    EXPECT_EQ(*der, ca.cert.DER());
    expectKeyMembers(x, ca.cert.PublicKey());

    const auto& j = doc["keys"][1];
    EXPECT_EQ(j["use"], "jwt-svid");
    EXPECT_EQ(j["kid"], "qx-signing-01");
    EXPECT_FALSE(j.contains("x5c"));
    expectKeyMembers(j, jwt.key.Public());
  }
}

TEST_F(TrustBundleTest, FromAuthorities) {
  auto b = TrustBundleFromAuthorities("example.org", std::vector<Certificate>{a_->cert},
                                      std::map<std::string, PublicKey>{{"k", b_->key.Public()}});
  ASSERT_TRUE(b.has_value()) << ErrText(b);
  EXPECT_EQ(b->X509Authorities().size(), 1u);
  EXPECT_EQ(b->JWTAuthorities().size(), 1u);
  auto bad = TrustBundleFromAuthorities("example.org", std::vector<Certificate>{Certificate()},
                                        std::nullopt);
  EXPECT_EQ(ErrText(bad), "identity: invalid TrustBundle: x509 authority [0] is nil");
}

}  // namespace
}  // namespace qmhub::identity
