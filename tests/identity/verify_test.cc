#include "identity/verify.h"

#include <gtest/gtest.h>

#include "identity/ca_manager.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::TempDir;

const Time kStart = Time::Date(2026, 3, 1, 12, 0, 0);

std::unique_ptr<CAManager> newCA(const std::string& dir) {
  auto storage = NewFileCAStorage(dir);
  EXPECT_TRUE(storage.has_value()) << ErrText(storage);
  CAConfig cfg;
  cfg.TrustDomain = "example.org";
  cfg.Clock = [] { return kStart; };
  auto ca = NewCAManager(cfg, std::shared_ptr<CAStorage>(std::move(*storage)));
  EXPECT_TRUE(ca.has_value()) << ErrText(ca);
  EXPECT_TRUE((*ca)->Initialize(Context::Background()));
  return std::move(*ca);
}

// leaf PEM followed by the signing CA PEM, as an agent presents it.
std::string issuePEM(CAManager& ca, std::string_view id, bool with_signing = true) {
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  IssueRequest req;
  req.ID = *ParseSPIFFEID(id);
  req.PublicKey = key->Public();
  auto issued = ca.IssueCertificate(req);
  EXPECT_TRUE(issued.has_value()) << ErrText(issued);
  std::string pem = issued->Leaf.PEM();
  if (with_signing) pem += issued->Chain[1].PEM();
  return pem;
}

TEST(VerifyAgentCertTest, FlagsByCase) {
  TempDir ours_dir, foreign_dir;
  auto ca = newCA(ours_dir.Path());
  auto foreign = newCA(foreign_dir.Path());
  auto bundle = ca->BuildTrustBundle();
  ASSERT_TRUE(bundle.has_value()) << ErrText(bundle);
  auto empty_bundle = NewTrustBundle("example.org");

  const std::string agent_id = "spiffe://example.org/agent/web-01";
  const std::string valid = issuePEM(*ca, agent_id);
  const std::string alien = issuePEM(*foreign, agent_id);
  const std::string leaf_only = issuePEM(*ca, agent_id, false);
  const std::string server = issuePEM(*ca, "spiffe://example.org/server/x");
  const std::string other_td = issuePEM(*ca, "spiffe://other.org/agent/web-01");
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  const std::string with_key = *key->MarshalPKCS8PEM() + valid;

  // A leaf of our signing CA without any SPIFFE URI.
  CAPair signing = ca->SigningCA();
  CertificateTemplate tmpl;
  tmpl.CommonName = "plain";
  tmpl.Serial = *RandomSerial();
  tmpl.NotBefore = kStart;
  tmpl.NotAfter = kStart + kHour;
  tmpl.URIs = {"https://example.org/agent/web-01"};
  auto der = CreateCertificate(tmpl, key->Public(), signing.Cert, signing.Key);
  ASSERT_TRUE(der.has_value()) << ErrText(der);
  const std::string no_spiffe = Certificate::FromDER(*der)->PEM() + signing.Cert.PEM();

  const Time during = kStart + 10 * kMinute;
  const Time not_after = kStart + kHour;
  struct Case {
    const char* what;
    const std::string* pem;
    const TrustBundle* bundle;
    Time at;
    bool chain_valid, expired, not_yet_valid, spiffe_match;
    std::string spiffe_id;
  };
  const std::vector<Case> cases = {
      {"valid", &valid, &*bundle, during, true, false, false, true, agent_id},
      {"at NotAfter exactly", &valid, &*bundle, not_after, true, false, false, true, agent_id},
      {"expired by one second", &valid, &*bundle, not_after + kSecond, true, true, false, true,
       agent_id},
      {"not yet valid", &valid, &*bundle, kStart - kSecond, true, false, true, true, agent_id},
      {"foreign CA", &alien, &*bundle, during, false, false, false, true, agent_id},
      {"foreign CA, expired", &alien, &*bundle, not_after + kSecond, false, true, false, true,
       agent_id},
      {"missing signing CA", &leaf_only, &*bundle, during, false, false, false, true, agent_id},
      {"leading private-key block", &with_key, &*bundle, during, true, false, false, true,
       agent_id},
      {"server id", &server, &*bundle, during, true, false, false, false,
       "spiffe://example.org/server/x"},
      {"other trust domain", &other_td, &*bundle, during, true, false, false, false,
       "spiffe://other.org/agent/web-01"},
      {"no SPIFFE URI", &no_spiffe, &*bundle, during, true, false, false, false, ""},
      {"bundle without X.509 authorities", &valid, &*empty_bundle, during, false, false, false,
       true, agent_id},
  };
  for (const auto& c : cases) {
    auto v = VerifyAgentCert(*c.pem, c.bundle, "example.org", c.at);
    ASSERT_TRUE(v.has_value()) << c.what << ": " << ErrText(v);
    EXPECT_EQ(v->ChainValid, c.chain_valid) << c.what;
    EXPECT_EQ(v->Expired, c.expired) << c.what;
    EXPECT_EQ(v->NotYetValid, c.not_yet_valid) << c.what;
    EXPECT_EQ(v->SpiffeMatch, c.spiffe_match) << c.what;
    EXPECT_EQ(v->SpiffeID, c.spiffe_id) << c.what;
    EXPECT_EQ(v->ExpiresAt, c.pem == &no_spiffe ? kStart + kHour : not_after) << c.what;
  }
}

TEST(VerifyAgentCertTest, Errors) {
  TempDir dir;
  auto ca = newCA(dir.Path());
  auto bundle = ca->BuildTrustBundle();
  ASSERT_TRUE(bundle.has_value());
  const std::string valid = issuePEM(*ca, "spiffe://example.org/agent/a");

  auto none = VerifyAgentCert(valid, nullptr, "example.org", kStart);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "identity: VerifyAgentCert: nil trust bundle");

  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  for (const std::string& text : {std::string(), *key->MarshalPKCS8PEM(), std::string("junk")}) {
    auto v = VerifyAgentCert(text, &*bundle, "example.org", kStart);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), "identity: VerifyAgentCert: no certificate in chain");
  }

  // A certificate block whose bytes are no certificate.
  const std::string bad =
      "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n";
  auto v = VerifyAgentCert(bad + valid, &*bundle, "example.org", kStart);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().message().starts_with("identity: VerifyAgentCert: parse cert: "))
      << ErrText(v);
}

}  // namespace
}  // namespace qmhub::identity
