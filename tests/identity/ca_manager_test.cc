/*
 * Tests a certificate authority with two levels, a root and a signing CA below it, that issues
 * leaf certificates and keeps its keys in a directory, plain or encrypted. started() builds a
 * manager over a storage and runs Initialize, which loads the stored pairs or generates them;
 * issuing, rotating and bundling work after that. The fixture gives each test a temporary
 * directory and a clock moved by hand, so validity times can be compared exactly. Results are read
 * from the manager itself and, in many tests, checked again with the openssl tool.
 */
#include "identity/ca_manager.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "identity/errors.h"
#include "kit/files.h"
#include "kit/text.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::ModeOf;
using testing::OpenSSLCli;
using testing::TempDir;

// A whole second, so it can be compared directly with certificate times, which hold no fractions.
const Time kStart = Time::Date(2026, 3, 1, 12, 0, 0);

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<Time> now = std::make_shared<Time>(kStart);
  // The function shares the time and does not refer to the ManualClock. A manager that was given
  // it sees each later change of *now, and may outlive the struct.
  identity::Clock Fn() const {
    auto p = now;
    return [p] { return *p; };
  }
};

class CAManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<CAStorage> plainStorage(const std::string& dir) {
    auto s = NewFileCAStorage(dir);
    EXPECT_TRUE(s.has_value()) << ErrText(s);
    return std::shared_ptr<CAStorage>(std::move(*s));
  }
  std::shared_ptr<CAStorage> sealedStorage(const std::string& dir, const masterkey::Key& key) {
    auto s = NewEncryptedFileCAStorage(dir, key);
    EXPECT_TRUE(s.has_value()) << ErrText(s);
    return std::shared_ptr<CAStorage>(std::move(*s));
  }
  // Leaves the lifetimes unset, so the defaults apply: 87600 h for the root, 8760 h for the
  // signing CA, rotation due 720 h before its end, and leaves of 1 h up to 24 h.
  CAConfig config(std::string_view key_type = kKeyTypeECDSAP256) {
    CAConfig cfg;
    cfg.TrustDomain = "example.org";
    cfg.KeyType = std::string(key_type);
    cfg.Clock = clock_.Fn();
    return cfg;
  }
  // Returns null when the manager cannot be built, so callers check for that. A failed Initialize
  // is recorded as a test failure, but the manager is still returned. ASSERT is not usable here
  // because the function returns a value.
  std::unique_ptr<CAManager> started(CAConfig cfg, std::shared_ptr<CAStorage> storage) {
    auto ca = NewCAManager(std::move(cfg), std::move(storage));
    EXPECT_TRUE(ca.has_value()) << ErrText(ca);
    if (!ca) return nullptr;
    auto st = (*ca)->Initialize(Context::Background());
    EXPECT_TRUE(st.has_value()) << ErrText(st);
    return std::move(*ca);
  }
  // Uses dir_ each time, so a second call in the same test loads what the first one stored.
  std::unique_ptr<CAManager> started() { return started(config(), plainStorage(dir_.Path())); }
  // Leaves TTL and the key usages unset, so the CA's defaults apply unless a test fills them in.
  static IssueRequest request(std::string_view agent, const PrivateKey& key) {
    IssueRequest req;
    req.ID = *AgentID("example.org", agent);
    req.PublicKey = key.Public();
    return req;
  }
  // `openssl verify` at the test clock's time (the certificates live on it).
  testing::CliResult verify(std::vector<std::string> args) {
    std::vector<std::string> all = {"verify", "-attime", std::to_string(clock_.now->Unix())};
    all.insert(all.end(), args.begin(), args.end());
    return OpenSSLCli(all);
  }

  TempDir dir_;
  ManualClock clock_;
};

TEST_F(CAManagerTest, ConfigurationIsValidatedWithDefaultsApplied) {
  auto storage = plainStorage(dir_.Path());
  // Each row starts from a valid config and breaks one rule in it, so the message can be compared
  // in full.
  struct Case {
    const char* what;
    std::function<void(CAConfig&)> change;
    const char* want;
  } cases[] = {
      {"trust domain", [](CAConfig& c) { c.TrustDomain.clear(); },
       "identity: invalid CA config: TrustDomain is required"},
      {"key type", [](CAConfig& c) { c.KeyType = "dsa-1024"; },
       "identity: invalid CA config: unknown KeyType \"dsa-1024\""},
      {"rotate equal", [](CAConfig& c) { c.RotateBefore = 8760 * kHour; },
       "identity: invalid CA config: RotateBefore (8760h0m0s) must be < SigningCATTL (8760h0m0s)"},
      {"max above",
       [](CAConfig& c) {
         c.SigningCATTL = 48 * kHour;
         // The default of 720 h would be longer than the 48 h signing CA and break the
         // RotateBefore rule as well.
         c.RotateBefore = kHour;
         // One nanosecond too long. A leaf may last as long as the signing CA, hence the "≤" in
         // the message, while RotateBefore has to be strictly shorter, so its row uses an equal
         // value.
         c.MaxSVIDTTL = 48 * kHour + kNanosecond;
       },
       "identity: invalid CA config: MaxSVIDTTL (48h0m0.000000001s) must be ≤ SigningCATTL "
       "(48h0m0s)"},
  };
  for (const auto& c : cases) {
    CAConfig cfg = config();
    c.change(cfg);
    auto ca = NewCAManager(cfg, storage);
    ASSERT_FALSE(ca.has_value()) << c.what;
    EXPECT_EQ(ca.error().message(), c.want) << c.what;
    EXPECT_TRUE(Is(ca.error(), kErrInvalidCAConfig));
  }
  EXPECT_EQ(ErrText(NewCAManager(config(), nullptr)),
            "identity: invalid CA config: storage is required");

  CAConfig bare;
  bare.TrustDomain = "example.org";
  auto ca = NewCAManager(bare, storage);
  ASSERT_TRUE(ca.has_value()) << ErrText(ca);
  const CAConfig& eff = (*ca)->Config();
  EXPECT_EQ(eff.KeyType, "ecdsa-p256");
  EXPECT_EQ(eff.RootCATTL, 87600 * kHour);
  EXPECT_EQ(eff.SigningCATTL, 8760 * kHour);
  EXPECT_EQ(eff.RotateBefore, 720 * kHour);
  EXPECT_EQ(eff.DefaultSVIDTTL, kHour);
  EXPECT_EQ(eff.MaxSVIDTTL, 24 * kHour);
  // bare has no clock, so the manager must have filled one in.
  EXPECT_TRUE(static_cast<bool>(eff.Clock));
  // No I/O before Initialize.
  EXPECT_FALSE(FileExists(dir_.File("root-cert.pem")));
}

TEST_F(CAManagerTest, NothingWorksBeforeInitialize) {
  auto ca = NewCAManager(config(), plainStorage(dir_.Path()));
  ASSERT_TRUE(ca.has_value());
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  EXPECT_EQ(ErrText((*ca)->IssueCertificate(request("a", *key))),
            "identity: invalid CA config: IssueCertificate before Initialize");
  EXPECT_EQ(ErrText((*ca)->RotateSigningCA(Context::Background())),
            "identity: invalid CA config: RotateSigningCA before Initialize");
  EXPECT_EQ(ErrText((*ca)->BuildTrustBundle()),
            "identity: invalid CA config: BuildTrustBundle before Initialize");
  EXPECT_TRUE((*ca)->GetTrustChain().empty());
  // These two calls have no way to return an error, so they answer with an empty chain and false.
  // 10000 h is far beyond the point where an initialized CA would be due.
  EXPECT_FALSE((*ca)->ShouldRotateSigningCA(kStart + 10000 * kHour));
}

TEST_F(CAManagerTest, GeneratedDirectoryVerifiesWithOpenSSL) {
  // Two levels that do not exist yet, so the storage has to create them, and with mode 0700.
  std::string dir = dir_.File("data/identity");
  auto ca = started(config(), plainStorage(dir));
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ModeOf(dir), 0700u);
  for (const char* f : {"root-cert.pem", "signing-cert.pem"}) {
    EXPECT_EQ(ModeOf(dir + "/" + f), 0644u) << f;
  }
  // The keys are for the owner alone, while the certificates above may be read by anyone.
  for (const char* f : {"root-key.pem", "signing-key.pem"}) {
    EXPECT_EQ(ModeOf(dir + "/" + f), 0600u) << f;
  }

  auto r = verify({"-CAfile", dir + "/root-cert.pem", dir + "/signing-cert.pem"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(r.out, dir + "/signing-cert.pem: OK\n");

  Certificate root = ca->RootCertificate();
  CAPair signing = ca->SigningCA();
  EXPECT_EQ(root.SubjectCommonName(), "qmhub root CA (example.org)");
  EXPECT_EQ(root.IssuerCommonName(), "qmhub root CA (example.org)");
  EXPECT_EQ(signing.Cert.SubjectCommonName(), "qmhub signing CA (example.org)");
  EXPECT_EQ(signing.Cert.IssuerCommonName(), "qmhub root CA (example.org)");
  EXPECT_TRUE(root.IsCA());
  // The root allows one CA below it and the signing CA allows none, so a certificate from the
  // signing CA cannot act as a CA itself.
  EXPECT_EQ(root.MaxPathLen(), 1);
  EXPECT_TRUE(signing.Cert.IsCA());
  EXPECT_EQ(signing.Cert.MaxPathLen(), 0);
  EXPECT_EQ(root.KeyUsage(), kKeyUsageCertSign | kKeyUsageCRLSign);
  EXPECT_EQ(signing.Cert.KeyUsage(), kKeyUsageCertSign | kKeyUsageCRLSign);
  EXPECT_TRUE(root.ExtKeyUsage().empty());
  EXPECT_TRUE(root.URIs().empty());
  EXPECT_EQ(root.NotBefore(), kStart);
  // Both lifetimes count from the clock at generation: 87600 h are 3650 days and 8760 h are 365
  // days.
  EXPECT_EQ(root.NotAfter(), kStart + 87600 * kHour);
  EXPECT_EQ(signing.Cert.NotAfter(), kStart + 8760 * kHour);

  // The path lengths as the openssl tool reads them.
  auto text = OpenSSLCli({"x509", "-in", dir + "/root-cert.pem", "-noout", "-text"});
  EXPECT_NE(text.out.find("CA:TRUE, pathlen:1"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("X509v3 Subject Key Identifier"), std::string::npos);
  EXPECT_NE(text.out.find("X509v3 Authority Key Identifier"), std::string::npos);
  text = OpenSSLCli({"x509", "-in", dir + "/signing-cert.pem", "-noout", "-text"});
  EXPECT_NE(text.out.find("CA:TRUE, pathlen:0"), std::string::npos) << text.out;

  auto chain = ca->GetTrustChain();
  // The trust chain is the root alone. The signing certificate travels with each leaf in the
  // issued chain, so replacing it does not change what others have to trust.
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(chain[0].Equal(root));
  auto bundle = ca->BuildTrustBundle();
  ASSERT_TRUE(bundle.has_value()) << ErrText(bundle);
  EXPECT_EQ(bundle->TrustDomain(), "example.org");
  ASSERT_EQ(bundle->X509Authorities().size(), 1u);
  EXPECT_TRUE(bundle->X509Authorities()[0].Equal(root));
  EXPECT_TRUE(bundle->JWTAuthorities().empty());
}

TEST_F(CAManagerTest, KeyTypes) {
  struct Case {
    std::string_view type;
    const char* algorithm;
    int bits;
  } cases[] = {
      {kKeyTypeECDSAP256, "EC", 256},
      {kKeyTypeECDSAP384, "EC", 384},
      {kKeyTypeRSA2048, "RSA", 2048},
      {kKeyTypeRSA4096, "RSA", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Each key type gets its own directory; in a shared one the second row would load the CA
    // stored by the first.
    TempDir dir;
    auto ca = started(config(c.type), plainStorage(dir.Path()));
    ASSERT_NE(ca, nullptr);
    for (const Certificate& cert : {ca->RootCertificate(), ca->SigningCA().Cert}) {
      EXPECT_EQ(cert.PublicKey().Algorithm(), c.algorithm);
      EXPECT_EQ(EVP_PKEY_get_bits(cert.PublicKey().native()), c.bits);
    }
    auto leaf_key = PrivateKey::Generate(c.type);
    auto issued = ca->IssueCertificate(request("a", *leaf_key));
    ASSERT_TRUE(issued.has_value()) << ErrText(issued);
    ASSERT_TRUE(WriteFile(dir.File("leaf.pem"), issued->Leaf.PEM(), 0644));
    // The signing certificate is passed as untrusted, so openssl may use it as a link, but the
    // path must still end at the root.
    auto r = verify({"-CAfile", dir.File("root-cert.pem"), "-untrusted",
                     dir.File("signing-cert.pem"), dir.File("leaf.pem")});
    EXPECT_EQ(r.out, dir.File("leaf.pem") + ": OK\n");
  }
}

TEST_F(CAManagerTest, EncryptedKeysAtRest) {
  masterkey::Key key = *masterkey::FromBytes(std::string(32, '\x5a'));
  auto ca = started(config(), sealedStorage(dir_.Path(), key));
  ASSERT_NE(ca, nullptr);
  // Twelve characters and four NULs. The length of 16 is passed because the string would otherwise
  // end at the first NUL.
  const std::string magic("QMHUB-CA-KEY\0\0\0\0", 16);
  for (const char* f : {"root-key.pem", "signing-key.pem"}) {
    auto data = ReadFile(dir_.File(f));
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->substr(0, 16), magic) << f;
    EXPECT_EQ(ModeOf(dir_.File(f)), 0600u) << f;
  }
  // openssl reads both files directly, so the certificates stay in plain PEM and just the keys are
  // sealed.
  auto r = verify({"-CAfile", dir_.File("root-cert.pem"), dir_.File("signing-cert.pem")});
  EXPECT_EQ(r.out, dir_.File("signing-cert.pem") + ": OK\n");

  // The same master key loads the same CA.
  auto again = started(config(), sealedStorage(dir_.Path(), key));
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->RootCertificate().Equal(ca->RootCertificate()));
  EXPECT_TRUE(again->SigningCA().Cert.Equal(ca->SigningCA().Cert));

  // Another master key is refused at the fingerprint.
  masterkey::Key other = *masterkey::FromBytes(std::string(32, '\x5b'));
  // Building the manager succeeds even with the wrong key, since it reads nothing; the refusal
  // comes from Initialize, where the root is loaded.
  auto wrong = NewCAManager(config(), sealedStorage(dir_.Path(), other));
  ASSERT_TRUE(wrong.has_value());
  auto st = (*wrong)->Initialize(Context::Background());
  EXPECT_EQ(ErrText(st),
            "identity: invalid CA config: load root: identity: invalid CA storage: master key "
            "fingerprint mismatch (file " +
                key.Fingerprint() + ", key " + other.Fingerprint() + ")");
  EXPECT_TRUE(Is(st, kErrInvalidCAConfig));

  // A plain key where a sealed one belongs is refused, never read.
  TempDir plain_dir;
  // Fills the directory with a CA whose keys are stored in plain form.
  ASSERT_NE(started(config(), plainStorage(plain_dir.Path())), nullptr);
  auto mixed = NewCAManager(config(), sealedStorage(plain_dir.Path(), key));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(ErrText((*mixed)->Initialize(Context::Background())),
            "identity: invalid CA config: load root: identity: invalid CA storage: root-key.pem "
            "is not encrypted (plaintext PEM); migrate with `qmhub-identity ca encrypt`");
}

TEST_F(CAManagerTest, LeafCertificates) {
  auto ca = started();
  ASSERT_NE(ca, nullptr);
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  *clock_.now = kStart + 90 * kMinute + 700 * kMillisecond;
  const Time now_s = kStart + 90 * kMinute;  // X.509 times hold whole seconds

  // Requests above the 24 h maximum are cut to it without an error, and those within it are kept.
  // Zero and negative values both mean the default of 1 h.
  struct Case {
    Duration ask;
    Duration got;
  } cases[] = {
      {48 * kHour, 24 * kHour},  {24 * kHour, 24 * kHour}, {2 * kHour, 2 * kHour},
      {Duration::zero(), kHour}, {-kHour, kHour},
  };
  for (const auto& c : cases) {
    IssueRequest req = request("web-01", *key);
    req.TTL = c.ask;
    auto issued = ca->IssueCertificate(req);
    ASSERT_TRUE(issued.has_value()) << ErrText(issued);
    // The clock reads 13:30:00.7 and the certificate starts at 13:30:00, so the fraction is cut
    // off. Rounding up would give a certificate that is not valid yet.
    EXPECT_EQ(issued->Leaf.NotBefore(), now_s);
    EXPECT_EQ(issued->Leaf.NotAfter() - issued->Leaf.NotBefore(), c.got) << FormatDuration(c.ask);
  }

  auto issued = ca->IssueCertificate(request("web-01", *key));
  ASSERT_TRUE(issued.has_value());
  const Certificate& leaf = issued->Leaf;
  // Leaf first, then its issuer. The root is left out, because whoever verifies the chain has to
  // hold it already.
  ASSERT_EQ(issued->Chain.size(), 2u);
  EXPECT_TRUE(issued->Chain[0].Equal(leaf));
  EXPECT_TRUE(issued->Chain[1].Equal(ca->SigningCA().Cert));
  EXPECT_EQ(leaf.URIs(), std::vector<std::string>{"spiffe://example.org/agent/web-01"});
  EXPECT_EQ(leaf.SubjectCommonName(), "spiffe://example.org/agent/web-01");
  EXPECT_EQ(leaf.IssuerCommonName(), "qmhub signing CA (example.org)");
  // The extension is present and says that this is no CA, which is more than leaving it out.
  EXPECT_TRUE(leaf.HasBasicConstraints());
  EXPECT_FALSE(leaf.IsCA());
  EXPECT_EQ(leaf.KeyUsage(), kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment);
  EXPECT_EQ(leaf.ExtKeyUsage(), (std::vector<ExtendedKeyUsage>{ExtendedKeyUsage::kServerAuth,
                                                               ExtendedKeyUsage::kClientAuth}));
  EXPECT_TRUE(leaf.PublicKey().Equal(key->Public()));

  ASSERT_TRUE(WriteFile(dir_.File("leaf.pem"), leaf.PEM(), 0644));
  auto r = verify({"-CAfile", dir_.File("root-cert.pem"), "-untrusted",
                   dir_.File("signing-cert.pem"), dir_.File("leaf.pem")});
  EXPECT_EQ(r.out, dir_.File("leaf.pem") + ": OK\n");
  // The openssl tool sees exactly one URI name too.
  auto text =
      OpenSSLCli({"x509", "-in", dir_.File("leaf.pem"), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(text.out.find("URI:spiffe://example.org/agent/web-01"), std::string::npos) << text.out;
  size_t uris = 0;
  // Each search starts one character after the last hit, so the loop counts every URI name once
  // and ends at npos.
  for (size_t at = text.out.find("URI:"); at != std::string::npos;
       at = text.out.find("URI:", at + 1)) {
    ++uris;
  }
  EXPECT_EQ(uris, 1u) << text.out;
  // The root alone does not verify the leaf: the chain needs the signing CA.
  r = verify({"-CAfile", dir_.File("root-cert.pem"), dir_.File("leaf.pem")});
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("unable to get local issuer certificate"), std::string::npos) << r.out;
}

TEST_F(CAManagerTest, LeafRequestOptions) {
  auto ca = started();
  ASSERT_NE(ca, nullptr);
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);

  IssueRequest req = request("x", *key);
  // Replaces the agent ID that request() filled in, so the URI has the path /server/control-plane.
  req.ID = *ServerID("example.org", "control-plane");
  req.DNSNames = {"localhost"};
  req.IPAddresses = {"127.0.0.1", "::1"};
  // Usages named in the request replace the defaults and are not added to them: key encipherment
  // and server authentication, both present on a default leaf, must be missing here.
  req.KeyUsage = kKeyUsageDigitalSignature;
  req.ExtKeyUsage = {ExtendedKeyUsage::kClientAuth};
  auto issued = ca->IssueCertificate(req);
  ASSERT_TRUE(issued.has_value()) << ErrText(issued);
  EXPECT_EQ(issued->Leaf.URIs(),
            std::vector<std::string>{"spiffe://example.org/server/control-plane"});
  EXPECT_EQ(issued->Leaf.DNSNames(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(issued->Leaf.IPAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(issued->Leaf.KeyUsage(), kKeyUsageDigitalSignature);
  EXPECT_EQ(issued->Leaf.ExtKeyUsage(),
            std::vector<ExtendedKeyUsage>{ExtendedKeyUsage::kClientAuth});

  IssueRequest none = request("x", *key);
  // A default-made ID or public key counts as missing, and each has a message of its own.
  none.ID = SPIFFEID();
  EXPECT_EQ(ErrText(ca->IssueCertificate(none)), "identity: invalid CA config: ID is required");
  IssueRequest nokey = request("x", *key);
  nokey.PublicKey = PublicKey();
  EXPECT_EQ(ErrText(ca->IssueCertificate(nokey)),
            "identity: invalid CA config: PublicKey is required");
  IssueRequest badip = request("x", *key);
  badip.IPAddresses = {"300.1.1.1"};
  // The address is refused while the certificate is being built, hence "create leaf" in the
  // message.
  EXPECT_EQ(ErrText(ca->IssueCertificate(badip)),
            "identity: invalid CA config: create leaf: invalid IP address \"300.1.1.1\"");
}

TEST_F(CAManagerTest, RotationIsDueBeforeExpiry) {
  auto ca = started();
  ASSERT_NE(ca, nullptr);
  const Time due = kStart + (8760 - 720) * kHour;  // 335 days in
  // The due time itself counts as due, and one second earlier does not. The last check, at 8440 h,
  // still lies before the signing CA's end at 8760 h.
  EXPECT_FALSE(ca->ShouldRotateSigningCA(due - kSecond));
  EXPECT_TRUE(ca->ShouldRotateSigningCA(due));
  EXPECT_TRUE(ca->ShouldRotateSigningCA(due + 400 * kHour));
}

TEST_F(CAManagerTest, RotateReplacesOnlyTheSigningCA) {
  auto ca = started();
  ASSERT_NE(ca, nullptr);
  auto key = PrivateKey::Generate(kKeyTypeECDSAP256);
  auto before_leaf = ca->IssueCertificate(request("a", *key));
  ASSERT_TRUE(before_leaf.has_value());
  // Copies of the pair and the root from before the rotation, to compare with afterwards.
  CAPair old = ca->SigningCA();
  Certificate root = ca->RootCertificate();

  *clock_.now = kStart + 8100 * kHour;
  // The clock now stands at 8100 h, past the due point at 8040 h and before the signing CA
  // expires.
  ASSERT_TRUE(ca->RotateSigningCA(Context::Background()));
  CAPair fresh = ca->SigningCA();
  EXPECT_NE(fresh.Cert.SerialHex(), old.Cert.SerialHex());
  // Rotation makes a new key as well, not just a new certificate for the old one.
  EXPECT_FALSE(fresh.Cert.PublicKey().Equal(old.Cert.PublicKey()));
  EXPECT_EQ(fresh.Cert.NotBefore(), kStart + 8100 * kHour);
  EXPECT_TRUE(ca->RootCertificate().Equal(root));
  ASSERT_EQ(ca->GetTrustChain().size(), 1u);
  EXPECT_TRUE(ca->GetTrustChain()[0].Equal(root));
  // The new lifetime counts from the rotation, so the next one is due at 8100 + 8040 = 16140 h.
  EXPECT_FALSE(ca->ShouldRotateSigningCA(*clock_.now));
  // A chain handed out before stays readable.
  EXPECT_EQ(before_leaf->Chain[1].SerialHex(), old.Cert.SerialHex());

  // New leaves come from the new signing CA, and storage holds it.
  auto after = ca->IssueCertificate(request("a", *key));
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->Chain[1].Equal(fresh.Cert));
  // A second manager on the same directory has to load the rotated pair, which shows that it was
  // saved and not just swapped in memory.
  auto reloaded = started();
  ASSERT_NE(reloaded, nullptr);
  EXPECT_TRUE(reloaded->SigningCA().Cert.Equal(fresh.Cert));
  auto r = verify({"-CAfile", dir_.File("root-cert.pem"), dir_.File("signing-cert.pem")});
  EXPECT_EQ(r.out, dir_.File("signing-cert.pem") + ": OK\n");
}

TEST_F(CAManagerTest, FailedRotationKeepsTheCurrentSigningCA) {
  auto ca = started();
  ASSERT_NE(ca, nullptr);
  CAPair old = ca->SigningCA();
  std::string old_cert = *ReadFile(dir_.File("signing-cert.pem"));
  // The certificate file cannot be replaced while its path is a directory.
  std::filesystem::remove(dir_.File("signing-cert.pem"));
  // A directory in the file's place makes the write fail even when the tests run as root, whom
  // file permissions would not stop.
  std::filesystem::create_directories(dir_.File("signing-cert.pem") + "/x");
  auto st = ca->RotateSigningCA(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(
      "identity: invalid CA config: save signing: identity: invalid CA storage: write "
      "signing-cert.pem: "))
      << st.error().message();
  // The new pair could not be saved, so the manager must keep the one it had. Otherwise it would
  // issue from a CA that is lost at the next start.
  EXPECT_TRUE(ca->SigningCA().Cert.Equal(old.Cert));
}

TEST_F(CAManagerTest, LoadsWhatExistsAndGeneratesWhatIsMissing) {
  TempDir source;
  // Its directory supplies the files copied below, and its certificates show what was kept and
  // what was made anew.
  auto first = started(config(), plainStorage(source.Path()));
  ASSERT_NE(first, nullptr);
  auto copy = [&](const char* name) {
    std::filesystem::copy_file(source.File(name), dir_.File(name));
  };

  {  // Only the root pair: the root is kept, a signing CA is made under it.
    copy("root-cert.pem");
    copy("root-key.pem");
    auto ca = started();
    ASSERT_NE(ca, nullptr);
    EXPECT_TRUE(ca->RootCertificate().Equal(first->RootCertificate()));
    EXPECT_FALSE(ca->SigningCA().Cert.Equal(first->SigningCA().Cert));
    auto r = verify({"-CAfile", dir_.File("root-cert.pem"), dir_.File("signing-cert.pem")});
    EXPECT_EQ(r.out, dir_.File("signing-cert.pem") + ": OK\n");
  }
  // started() has written both pairs into dir_, so the directory is emptied before the next case.
  // It is then created again because copy_file needs it to exist.
  std::filesystem::remove_all(dir_.Path());
  std::filesystem::create_directories(dir_.Path());
  {  // Only the signing pair: a new root, and a new signing CA under it (the
     // stored one belongs to the old root).
    copy("signing-cert.pem");
    copy("signing-key.pem");
    auto ca = started();
    ASSERT_NE(ca, nullptr);
    EXPECT_FALSE(ca->RootCertificate().Equal(first->RootCertificate()));
    EXPECT_FALSE(ca->SigningCA().Cert.Equal(first->SigningCA().Cert));
  }
  std::filesystem::remove_all(dir_.Path());
  std::filesystem::create_directories(dir_.Path());
  {  // Half a root pair counts as none and is overwritten.
    copy("root-cert.pem");
    auto ca = started();
    ASSERT_NE(ca, nullptr);
    EXPECT_FALSE(ca->RootCertificate().Equal(first->RootCertificate()));
    // Read back from the file, to show that the copied certificate was replaced on disk and not
    // just in memory.
    auto on_disk = Certificate::FromPEM(*ReadFile(dir_.File("root-cert.pem")));
    ASSERT_TRUE(on_disk.has_value());
    EXPECT_TRUE(on_disk->Equal(ca->RootCertificate()));
  }
  // A second Initialize does nothing.
  EXPECT_TRUE(first->Initialize(Context::Background()));
}

TEST_F(CAManagerTest, RefusesACertificateWhoseKeyDoesNotMatch) {
  TempDir other;
  // A second, unrelated CA, whose signing certificate cannot fit the key that the next line stores
  // in dir_.
  ASSERT_NE(started(config(), plainStorage(other.Path())), nullptr);
  ASSERT_NE(started(), nullptr);
  // As an interrupted save leaves it: the new certificate, the old key.
  std::filesystem::copy_file(other.File("signing-cert.pem"), dir_.File("signing-cert.pem"),
                             std::filesystem::copy_options::overwrite_existing);
  // Built by hand, because started() would record the expected failure of Initialize as a test
  // failure.
  auto ca = NewCAManager(config(), plainStorage(dir_.Path()));
  ASSERT_TRUE(ca.has_value());
  auto st = (*ca)->Initialize(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(
      "identity: invalid CA config: load signing: identity: invalid CA storage: signing-key.pem "
      "does not match signing-cert.pem"))
      << st.error().message();
  // A failed load leaves the manager uninitialized, so it cannot issue from a mismatched pair.
  EXPECT_FALSE((*ca)->Initialized());
}

TEST_F(CAManagerTest, TrustBundleRefusesABadTrustDomain) {
  CAConfig cfg = config();
  // Trust domains are written in lower case. NewCAManager and Initialize accept this one all the
  // same, so the refusal comes from BuildTrustBundle, as a bundle error and not a config error.
  cfg.TrustDomain = "Example.Org";
  auto ca = started(cfg, plainStorage(dir_.Path()));
  ASSERT_NE(ca, nullptr);
  auto bundle = ca->BuildTrustBundle();
  ASSERT_FALSE(bundle.has_value());
  EXPECT_TRUE(Is(bundle.error(), kErrInvalidTrustBundle));
}

}  // namespace
}  // namespace qmhub::identity
