// The TLS configurations over a real provider (CA files in a temporary
// directory): what a build serves, the client's peer check, the refresh after
// a signing-CA rotation and the renewal of a short-lived leaf.

#include "identity/tls_config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "identity/errors.h"
#include "kit/proc_testing.h"  // Eventually
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::TempDir;

std::shared_ptr<EmbeddedProvider> startProvider(const std::string& dir, const std::string& td) {
  EmbeddedProviderConfig cfg;
  cfg.CAConfig.TrustDomain = td;
  cfg.Storage = std::shared_ptr<CAStorage>(*NewFileCAStorage(dir));
  cfg.Logger = logging::Logger::Discard();
  auto p = NewEmbeddedProvider(std::move(cfg));
  EXPECT_TRUE(p) << ErrText(p);
  std::shared_ptr<EmbeddedProvider> sp = std::move(*p);
  EXPECT_TRUE(sp->Start(Context::Background()));
  return sp;
}

std::vector<Certificate> chainOf(const TLSCertificate& c) {
  std::vector<Certificate> out;
  for (const auto& d : c.ChainDER) out.push_back(*Certificate::FromDER(d));
  return out;
}

class TLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { provider_ = startProvider(dir_.Path(), "example.org"); }
  void TearDown() override { (void)provider_->Stop(Context::Background()); }
  ServerTLSOptions quiet() {
    ServerTLSOptions o;
    o.Logger = logging::Logger::Discard();
    return o;
  }
  TempDir dir_;
  std::shared_ptr<EmbeddedProvider> provider_;
};

TEST_F(TLSConfigTest, ServerDefaultsServeTheControlPlaneIdentity) {
  auto opts = quiet();
  auto built = BuildServerTLSConfig(Context::Background(), provider_,
                                    ServerTLSRole::kControlPlane, &opts);
  ASSERT_TRUE(built) << ErrText(built);
  auto& cfg = *built->Config;
  EXPECT_EQ(cfg.MinVersion(), kTLSVersion13);
  EXPECT_EQ(cfg.ClientAuth(), ClientAuthType::kVerifyClientCertIfGiven);
  auto cert = cfg.GetCertificate();
  ASSERT_TRUE(cert);
  ASSERT_EQ(cert->ChainDER.size(), 2u);
  EXPECT_EQ(cert->Leaf.URIs(), std::vector<std::string>{"spiffe://example.org/server/control-plane"});
  EXPECT_EQ(cert->Leaf.DNSNames(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(cert->Leaf.IPAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(cert->Leaf.NotAfter() - cert->Leaf.NotBefore(), 24 * kHour);
  EXPECT_TRUE(cert->Key.Public().Equal(cert->Leaf.PublicKey()));
  auto bundle = provider_->GetTrustBundle(Context::Background());
  ASSERT_TRUE(bundle);
  auto conn = cfg.GetConfigForClient();
  ASSERT_TRUE(conn.ClientCAs);
  ASSERT_EQ(conn.ClientCAs->Authorities.size(), 1u);
  EXPECT_TRUE(conn.ClientCAs->Authorities[0].Equal(bundle->X509Authorities()[0]));
  EXPECT_EQ(conn.GetCertificate(), cert);
  EXPECT_EQ(conn.MinVersion, kTLSVersion13);
  built->Cancel();
  built->Cancel();  // twice: nothing happens
  EXPECT_EQ(cfg.GetCertificate(), cert);  // the last material stays usable
}

TEST_F(TLSConfigTest, BuildFailuresWrapTheFixedError) {
  auto unknown = BuildServerTLSConfig(Context::Background(), provider_,
                                      static_cast<ServerTLSRole>(1), nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrTLSConfig));
  EXPECT_EQ(unknown.error().message(), "identity: TLS config: unknown ServerTLSRole 1");

  auto none = BuildClientTLSConfig(Context::Background(), nullptr, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "identity: TLS config: nil provider");

  ASSERT_TRUE(provider_->Stop(Context::Background()));
  auto stopped = BuildServerTLSConfig(Context::Background(), provider_,
                                      ServerTLSRole::kControlPlane, nullptr);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), kErrTLSConfig));
  EXPECT_TRUE(Is(stopped.error(), kErrProviderNotRunning));
}

TEST_F(TLSConfigTest, ClientAcceptsOnlyServerIdentitiesThatChainToTheBundle) {
  ClientTLSOptions copts;
  copts.Logger = logging::Logger::Discard();
  auto client = BuildClientTLSConfig(Context::Background(), provider_, &copts);
  ASSERT_TRUE(client) << ErrText(client);
  auto own = client->Config->GetCertificate();
  EXPECT_TRUE(own->Leaf.DNSNames().empty());
  EXPECT_TRUE(own->Leaf.IPAddresses().empty());

  auto issue = [&](const std::string& path) {
    auto id = ParseSPIFFEID("spiffe://example.org/" + path);
    auto svid = provider_->IssueX509SVID(Context::Background(), {.ID = *id});
    EXPECT_TRUE(svid) << ErrText(svid);
    return svid->Chain();
  };
  TempDir other_dir;
  auto other = startProvider(other_dir.Path(), "other.org");
  auto foreign = other->IssueX509SVID(
      Context::Background(), {.ID = *ParseSPIFFEID("spiffe://other.org/server/control-plane")});
  ASSERT_TRUE(foreign);
  // A certificate of ours without any URI name.
  auto ca = provider_->Manager()->SigningCA();
  struct Case {
    const char* name;
    std::vector<Certificate> peer;
    std::string want;  // empty: accepted
  } cases[] = {
      {"control plane", issue("server/control-plane"), ""},
      {"another server name", issue("server/coordinator"), ""},
      {"agent", issue("agent/a1"),
       "identity: TLS config: peer SPIFFE ID \"spiffe://example.org/agent/a1\" is not a server "
       "identity"},
      {"other trust domain", foreign->Chain(),
       "identity: TLS config: peer cert does not chain to trust bundle: "},
      {"no certificate", {}, "identity: TLS config: peer presented no certificate"},
  };
  for (const auto& tc : cases) {
    Status st = client->Config->VerifyPeer(tc.peer);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << tc.name << ": " << ErrText(st);
      continue;
    }
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(Is(st.error(), kErrTLSConfig)) << tc.name;
    EXPECT_EQ(st.error().message().rfind(tc.want, 0), 0u) << tc.name << ": " << ErrText(st);
  }
  // The identity checks on their own: trust domain, no spiffe URI.
  auto foreign_leaf = foreign->Leaf();
  EXPECT_EQ(ErrText(verifyServerSPIFFEID(foreign_leaf, "example.org")),
            "identity: TLS config: peer trust domain \"other.org\" != \"example.org\"");
  EXPECT_EQ(ErrText(verifyServerSPIFFEID(ca.Cert, "example.org")),
            "identity: TLS config: peer cert has no spiffe:// URI SAN");
  (void)other->Stop(Context::Background());
  client->Cancel();
}

TEST_F(TLSConfigTest, RotationReissuesTheLeafUnderTheNewSigningCA) {
  auto opts = quiet();
  auto built = BuildServerTLSConfig(Context::Background(), provider_,
                                    ServerTLSRole::kControlPlane, &opts);
  ASSERT_TRUE(built);
  auto before = built->Config->GetCertificate();
  const uint64_t gen = built->Config->Generation();
  ASSERT_TRUE(provider_->RotateSigningCA(Context::Background()));
  const Certificate new_signing = provider_->Manager()->SigningCA().Cert;
  ASSERT_FALSE(new_signing.Equal(*Certificate::FromDER(before->ChainDER[1])));
  ASSERT_TRUE(qmhub::testing::Eventually(
      [&] {
        auto c = built->Config->GetCertificate();
        return c != before && c->ChainDER[1] == new_signing.DER() &&
               built->Config->Generation() > gen + 1;
      },
      std::chrono::seconds(30)));
  auto after = built->Config->GetCertificate();
  EXPECT_FALSE(after->Leaf.Equal(before->Leaf));

  // A client still holding a leaf under the old signing CA keeps verifying:
  // the root is unchanged.
  ClientTLSOptions copts;
  copts.Logger = logging::Logger::Discard();
  auto client = BuildClientTLSConfig(Context::Background(), provider_, &copts);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Config->VerifyPeer(chainOf(*before))) ;
  EXPECT_TRUE(client->Config->VerifyPeer(chainOf(*after)));
  client->Cancel();
  built->Cancel();
}

TEST(TLSConfigRenewalTest, ShortLivedLeafIsRenewedBeforeItExpires) {
  TempDir dir;
  auto provider = startProvider(dir.Path(), "example.org");
  ServerTLSOptions opts;
  opts.Logger = logging::Logger::Discard();
  opts.ServerSVIDLifetime = 8 * kSecond;
  auto built = BuildServerTLSConfig(Context::Background(), provider,
                                    ServerTLSRole::kControlPlane, &opts);
  ASSERT_TRUE(built) << ErrText(built);
  auto first = built->Config->GetCertificate();
  ASSERT_EQ(first->Leaf.NotAfter() - first->Leaf.NotBefore(), 8 * kSecond);
  EXPECT_EQ(RenewalTime(first->Leaf), first->Leaf.NotBefore().Add(4 * kSecond));
  std::shared_ptr<const TLSCertificate> renewed;
  ASSERT_TRUE(qmhub::testing::Eventually(
      [&] {
        renewed = built->Config->GetCertificate();
        return renewed != first;
      },
      std::chrono::seconds(60)));
  // Issued at half-life, while the first was still valid.
  EXPECT_TRUE(renewed->Leaf.NotBefore().Before(first->Leaf.NotAfter()));
  EXPECT_FALSE(renewed->Leaf.NotBefore().Before(RenewalTime(first->Leaf)));
  EXPECT_EQ(renewed->Leaf.URIs(), first->Leaf.URIs());
  // The per-connection settings hand out the renewed one too.
  EXPECT_EQ(built->Config->GetConfigForClient().GetCertificate(), renewed);
  built->Cancel();
  (void)provider->Stop(Context::Background());
}

TEST(CertificateChainPEMTest, ChainParsesEveryCertificateBlockInOrder) {
  auto a = testing::MakeSelfSigned("ecdsa-p256", "first");
  auto b = testing::MakeSelfSigned("ecdsa-p256", "second");
  std::string pem = a.cert.PEM() + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                    b.cert.PEM();
  auto chain = ParseCertificateChainPEM(pem);
  ASSERT_TRUE(chain) << ErrText(chain);
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0].SubjectCommonName(), "first");
  EXPECT_EQ((*chain)[1].SubjectCommonName(), "second");
}

}  // namespace
}  // namespace qmhub::identity
