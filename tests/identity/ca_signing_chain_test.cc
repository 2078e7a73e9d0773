// A stored signing CA that the root in use did not issue must not be used:
// every leaf issued after such a load has to chain to the root.

#include <gtest/gtest.h>

#include <filesystem>

#include "identity/ca_manager.h"
#include "kit/files.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::OpenSSLCli;
using testing::TempDir;

const Time kStart = Time::Date(2026, 3, 1, 12, 0, 0);

struct Started {
  std::unique_ptr<CAManager> ca;
  std::shared_ptr<logging::MemoryWriter> log = std::make_shared<logging::MemoryWriter>();
};

Started start(const TempDir& dir) {
  Started out;
  auto storage = NewFileCAStorage(dir.Path());
  EXPECT_TRUE(storage.has_value()) << ErrText(storage);
  CAConfig cfg;
  cfg.TrustDomain = "example.org";
  cfg.Clock = [] { return kStart; };
  cfg.Logger = *logging::New("debug", "json", out.log);
  auto ca = NewCAManager(cfg, std::shared_ptr<CAStorage>(std::move(*storage)));
  EXPECT_TRUE(ca.has_value()) << ErrText(ca);
  auto st = (*ca)->Initialize(Context::Background());
  EXPECT_TRUE(st.has_value()) << ErrText(st);
  out.ca = std::move(*ca);
  return out;
}

void copy(const TempDir& from, const TempDir& to, const char* name) {
  std::filesystem::copy_file(from.File(name), to.File(name),
                             std::filesystem::copy_options::overwrite_existing);
}

// Issues a few leaves and checks each with `openssl verify` against the root
// on disk, the signing CA on disk as the only intermediate.
void expectLeavesChain(CAManager& ca, const TempDir& dir) {
  for (int i = 0; i < 3; ++i) {
    auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
    IssueRequest req;
    req.ID = *AgentID("example.org", "a" + std::to_string(i));
    req.PublicKey = key->Public();
    auto issued = ca.IssueCertificate(req);
    ASSERT_TRUE(issued.has_value()) << ErrText(issued);
    const std::string leaf = dir.File("leaf.pem");
    ASSERT_TRUE(WriteFile(leaf, issued->Leaf.PEM(), 0644));
    auto r =
        OpenSSLCli({"verify", "-attime", std::to_string(kStart.Unix() + 60), "-CAfile",
                    dir.File("root-cert.pem"), "-untrusted", dir.File("signing-cert.pem"), leaf});
    EXPECT_EQ(r.out, leaf + ": OK\n");
  }
}

TEST(CASigningChainTest, ForeignSigningCAIsReplacedUnderTheRootInUse) {
  TempDir source;
  Started first = start(source);
  ASSERT_NE(first.ca, nullptr);
  const Certificate old_signing = first.ca->SigningCA().Cert;

  struct Case {
    const char* what;
    std::vector<const char*> files;  // taken from the first CA's directory
  };
  const std::vector<Case> cases = {
      // The root is missing and made anew; the stored signing CA is the old
      // root's.
      {"signing pair only", {"signing-cert.pem", "signing-key.pem"}},
      // Half a root pair counts as none: the same, with the old root's
      // certificate overwritten.
      {"signing pair and root certificate only",
       {"signing-cert.pem", "signing-key.pem", "root-cert.pem"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const char* f : c.files) copy(source, dir, f);
    Started s = start(dir);
    ASSERT_NE(s.ca, nullptr);
    EXPECT_FALSE(s.ca->RootCertificate().Equal(first.ca->RootCertificate()));
    EXPECT_FALSE(s.ca->SigningCA().Cert.Equal(old_signing));
    auto on_disk = Certificate::FromPEM(*ReadFile(dir.File("signing-cert.pem")));
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_TRUE(on_disk->Equal(s.ca->SigningCA().Cert));
    auto lines = s.log->Lines();
    ASSERT_EQ(lines.size(), 1u) << s.log->Contents();
    EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"stored signing CA was not issued by the root )"
                            R"(CA in use; generating a new signing CA")"),
              std::string::npos)
        << lines[0];
    expectLeavesChain(*s.ca, dir);
  }
}

TEST(CASigningChainTest, RootReplacedUnderAMatchingNameIsDetectedBySignature) {
  // Two CAs of one trust domain have roots of the same name: only the
  // signature tells the stored signing CA is not this root's.
  TempDir a, b;
  Started ca_a = start(a);
  Started ca_b = start(b);
  ASSERT_NE(ca_a.ca, nullptr);
  ASSERT_NE(ca_b.ca, nullptr);
  copy(b, a, "root-cert.pem");
  copy(b, a, "root-key.pem");
  Started s = start(a);
  ASSERT_NE(s.ca, nullptr);
  EXPECT_TRUE(s.ca->RootCertificate().Equal(ca_b.ca->RootCertificate()));
  EXPECT_FALSE(s.ca->SigningCA().Cert.Equal(ca_a.ca->SigningCA().Cert));
  expectLeavesChain(*s.ca, a);
}

TEST(CASigningChainTest, MatchingPairIsLoadedUnchanged) {
  TempDir dir;
  Started first = start(dir);
  ASSERT_NE(first.ca, nullptr);
  Started again = start(dir);
  ASSERT_NE(again.ca, nullptr);
  EXPECT_TRUE(again.ca->SigningCA().Cert.Equal(first.ca->SigningCA().Cert));
  EXPECT_TRUE(again.log->Lines().empty()) << again.log->Contents();
  expectLeavesChain(*again.ca, dir);
}

}  // namespace
}  // namespace qmhub::identity
