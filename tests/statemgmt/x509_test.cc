// The x509 module on key and certificate files in a temporary directory,
// the files looked at with the openssl command, the clock moved through the
// host seams.
#include "statemgmt/modules/pki/x509.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "statemgmt/host_testing.h"
#include "statemgmt/module_conformance.h"

namespace qmhub::statemgmt::x509 {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

DeclarationPtr cert(const std::string& path, const std::string& state, Params p) {
  return NewDeclaration("x509", path, state, std::move(p));
}

// The command's standard output and standard error, and whether it exited 0.
std::pair<std::string, bool> sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return {"", false};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(f);
  return {out, rc == 0};
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct X509Traits {
  using Type = X509Module;
  static constexpr std::string_view kName = "x509";
  static constexpr bool kUnknownParamListsKeys = false;
  static std::unique_ptr<Module> New() { return x509::New(); }
  static DeclarationPtr Valid() {
    return cert("/tmp/c.pem", "present", {{"key_path", "/tmp/c.key"}, {"common_name", "a"}});
  }
};

TEST(X509ParamsTest, Texts) {
  const Params base{{"key_path", "/k"}, {"common_name", "c"}};
  auto with = [&](Params extra) {
    Params p = base;
    for (auto& [k, v] : extra) p[k] = v;
    return p;
  };
  struct Case {
    std::string path, state;
    Params params;
    std::string want;
  };
  const Case cases[] = {
      {"/c", "present", with({{"rsa_bits", 3000}}), ""},
      {"/c", "present", with({{"rsa_bits", "4096"}}), ""},
      {"/c", "present", with({{"key_type", "ECDSA"}, {"ecdsa_curve", "P384"}}), ""},
      {"/c", "present", with({{"key_type", "ed25519"}, {"rsa_bits", 1}}), ""},
      {"/c", "present", {{"key_path", "/k"}, {"subject_alt_names", "a"}}, ""},
      {"/c", "absent", {{"key_path", "/k"}, {"severity", "low"}}, ""},
      {" ", "present", base, "certificate path (the declaration name) is required"},
      {"/c", "present", {{"common_name", "c"}}, "key_path is required"},
      {"/c", "present", with({{"key_path", "/c"}}),
       "key_path must differ from the certificate path (combined cert+key PEM is not supported "
       "in v1.0)"},
      {"/c", "absent", with({{"days", 3}}),
       "state=absent cannot carry certificate params: [common_name days]"},
      {"/c", "present", {{"key_path", "/k"}},
       "state=present requires common_name or subject_alt_names"},
      {"/c", "present", with({{"rsa_bits", 1024}}), "rsa_bits: must be >= 2048, got 1024"},
      {"/c", "present", with({{"key_type", "ecdsa"}, {"ecdsa_curve", "P-256"}}),
       "ecdsa_curve: must be p256, p384 or p521, got \"p-256\""},
      {"/c", "present", with({{"key_type", "dsa"}}),
       "key_type: must be rsa, ecdsa or ed25519, got \"dsa\""},
      {"/c", "present", with({{"days", 0}}), "days: must be >= 1, got 0"},
      {"/c", "present", with({{"days", 1.5}}), "days: expected a whole number, got 1.5"},
      {"/c", "present", with({{"renew_days", -1}}), "renew_days: must be >= 0, got -1"},
      {"/c", "present", with({{"ca_cert", "/ca"}}),
       "ca_cert and ca_key must be set together (or both omitted for a self-signed certificate)"},
      {"/c", "present", with({{"x", 1}}), "unknown param \"x\""},
      {"/c", "present", with({{"is_ca", "true"}}), "is_ca: expected bool, got string"},
      {"/c", "present", with({{"subject_alt_names", " "}}), "subject_alt_names: empty SAN"},
      {"/c", "present", with({{"subject_alt_names", Dynamic::List{"a", 1}}}),
       "subject_alt_names: element 1: expected string, got int"},
      {"/c", "present", with({{"subject_alt_names", Dynamic::List{"a", ""}}}),
       "subject_alt_names: element 1: empty"},
      {"/c", "present", with({{"subject_alt_names", true}}),
       "subject_alt_names: expected a string or a list of strings, got bool"},
      {"/c", "expired", base, "invalid state \"expired\""},
  };
  X509Module m(host::SystemHost());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto st = m.Validate(*cert(c.path, c.state, c.params));
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  EXPECT_EQ(m.DriftSeverity(*cert("/c", "absent", {}), {}), DriftSeverity::kHigh);
  EXPECT_EQ(m.DriftSeverity(*cert("/c", "present", {}), {}), DriftSeverity::kHigh);
}

// A module whose clock the test moves.
class X509ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = host::RootedHost("/");
    h->clock = [this] { return now_; };
    m_ = x509::New(h);
  }
  ModuleCheckResult check(const DeclarationPtr& d) {
    auto c = m_->Check(Context::Background(), *d);
    EXPECT_TRUE(c) << c.error().message();
    return c && *c ? **c : ModuleCheckResult{};
  }
  ApplyReply apply(const DeclarationPtr& d, const Context& ctx = Context::Background()) {
    return m_->Apply(ctx, *d);
  }
  std::string path(const std::string& n) const { return dir_ / n; }
  DeclarationPtr leaf(Params extra = {}) {
    Params p{{"key_path", path("leaf.key")},
             {"common_name", "svc.local"},
             {"subject_alt_names", Dynamic::List{"svc.local", "10.0.0.5"}},
             {"key_type", "ecdsa"}};
    for (auto& [k, v] : extra) p[k] = v;
    return cert(path("leaf.pem"), "present", std::move(p));
  }

  TempDir dir_;
  // Whole seconds, as the certificate's validity keeps them.
  Time now_ = Time::FromUnix(Time::Now().Unix());
  std::unique_ptr<Module> m_;
};

TEST_F(X509ModuleTest, SelfSignedLeafAsOpensslReadsIt) {
  auto d = leaf({{"key_type", "rsa"}});
  EXPECT_EQ(check(d).Diff, "private key missing → generate key + certificate");
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "private key missing → generate key + certificate");
  EXPECT_TRUE(check(d).Matches);
  EXPECT_EQ(apply(d).Result->Comment, "already converged");
  EXPECT_EQ(modeOf(path("leaf.key")), 0600u);
  EXPECT_EQ(modeOf(path("leaf.pem")), 0644u);
  EXPECT_TRUE(ReadAll(path("leaf.key")).starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto [text, ok] = sh("openssl x509 -in " + path("leaf.pem") + " -noout -text");
  ASSERT_TRUE(ok) << text;
  EXPECT_NE(text.find("Subject: CN = svc.local"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:svc.local, IP Address:10.0.0.5"), std::string::npos) << text;
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical\n                CA:FALSE"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  auto [verify, vok] = sh("openssl verify -CAfile " + path("leaf.pem") + " " + path("leaf.pem"));
  EXPECT_TRUE(vok) << verify;
}

TEST_F(X509ModuleTest, RenewalWindowAndReusedKey) {
  auto d = leaf();
  ASSERT_TRUE(apply(d).ok());
  const std::string key = ReadAll(path("leaf.key"));
  const std::string first = ReadAll(path("leaf.pem"));

  now_ = now_ + std::chrono::hours(24 * 340);
  EXPECT_EQ(check(d).Diff, "certificate expires in 25d (< renew_days=30) → regenerate certificate");
  EXPECT_TRUE(check(leaf({{"renew_days", 0}})).Matches);
  now_ = now_ + std::chrono::hours(24 * 24);  // one day left
  EXPECT_TRUE(check(leaf({{"renew_days", 0}})).Matches);
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff, "certificate expires in 1d (< renew_days=30) → regenerate certificate");
  EXPECT_EQ(ReadAll(path("leaf.key")), key);
  EXPECT_NE(ReadAll(path("leaf.pem")), first);
  EXPECT_TRUE(check(d).Matches);

  // Another key type alone changes nothing; a deleted key makes both anew.
  EXPECT_TRUE(check(leaf({{"key_type", "ed25519"}})).Matches);
  fs::remove(path("leaf.key"));
  auto again = apply(d);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.Result->Diff, "private key missing → generate key + certificate");
  EXPECT_NE(ReadAll(path("leaf.key")), key);
}

TEST_F(X509ModuleTest, NamesCompareAsSets) {
  ASSERT_TRUE(apply(leaf()).ok());
  EXPECT_TRUE(check(leaf({{"subject_alt_names", Dynamic::List{"10.0.0.5", "svc.local"}}})).Matches);
  EXPECT_EQ(check(leaf({{"subject_alt_names", Dynamic::List{"SVC.local", "10.0.0.5"}}})).Diff,
            "certificate subject-alt-names differ from the declaration → regenerate certificate");
  EXPECT_EQ(check(leaf({{"common_name", "other"}})).Diff,
            "certificate CN \"svc.local\" → \"other\" → regenerate certificate");
  EXPECT_EQ(check(leaf({{"is_ca", true}})).Diff,
            "certificate IsCA=false, want true → regenerate certificate");
  // Without a declared CN any CN stays.
  auto noCN = cert(path("leaf.pem"), "present",
                   {{"key_path", path("leaf.key")},
                    {"subject_alt_names", Dynamic::List{"svc.local", "10.0.0.5"}}});
  EXPECT_TRUE(check(noCN).Matches);
}

TEST_F(X509ModuleTest, CAThenLeafVerifiesAndFollowsANewCAKey) {
  auto ca = cert(path("ca.pem"), "present",
                 {{"key_path", path("ca.key")}, {"common_name", "Test CA"}, {"is_ca", true},
                  {"key_type", "ecdsa"}, {"ecdsa_curve", "p384"}});
  ASSERT_TRUE(apply(ca).ok());
  auto d = leaf({{"ca_cert", path("ca.pem")}, {"ca_key", path("ca.key")}, {"key_type", "ed25519"}});
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_TRUE(check(d).Matches);
  auto [out, ok] = sh("openssl verify -CAfile " + path("ca.pem") + " " + path("leaf.pem"));
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  auto [catext, cok] = sh("openssl x509 -in " + path("ca.pem") + " -noout -text");
  EXPECT_NE(catext.find("Certificate Sign, CRL Sign"), std::string::npos) << catext;
  EXPECT_NE(catext.find("ecdsa-with-SHA384"), std::string::npos) << catext;

  // A self-signed declaration for a CA-signed certificate wants it redone.
  EXPECT_EQ(check(leaf({{"key_type", "ed25519"}})).Diff,
            "certificate is not self-signed (a CA was used) → regenerate certificate");
  fs::remove(path("ca.key"));
  ASSERT_TRUE(apply(ca).ok());
  EXPECT_EQ(check(d).Diff,
            "certificate is not signed by the declared ca_cert → regenerate certificate");
  ASSERT_TRUE(apply(d).ok());
  EXPECT_TRUE(sh("openssl verify -CAfile " + path("ca.pem") + " " + path("leaf.pem")).second);

  auto missingCA = leaf({{"ca_cert", path("none.pem")}, {"ca_key", path("ca.key")}});
  auto c = m_->Check(Context::Background(), *missingCA);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("read ca_cert " + path("none.pem") + ": "))
      << c.error().message();
}

TEST_F(X509ModuleTest, KeysWrittenByOpensslLoadAndAreReused) {
  struct Case {
    std::string name, cmd, header;
  };
  const std::string k = path("k.pem");
  const Case cases[] = {
      {"rsa pkcs8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + k,
       "-----BEGIN PRIVATE KEY-----"},
      {"ec pkcs8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + k,
       "-----BEGIN PRIVATE KEY-----"},
      {"ed25519", "openssl genpkey -algorithm ED25519 -out " + k, "-----BEGIN PRIVATE KEY-----"},
      {"rsa pkcs1", "openssl genrsa -traditional -out " + k + " 2048",
       "-----BEGIN RSA PRIVATE KEY-----"},
      {"ec sec1",
       "openssl ecparam -name prime256v1 -genkey -noout -out " + k,
       "-----BEGIN EC PRIVATE KEY-----"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(k);
    fs::remove(path("c.pem"));
    auto [out, ok] = sh(c.cmd);
    ASSERT_TRUE(ok) << out;
    const std::string key = ReadAll(k);
    ASSERT_TRUE(key.starts_with(c.header)) << key.substr(0, 40);
    auto d = cert(path("c.pem"), "present", {{"key_path", k}, {"common_name", "x"}});
    auto r = apply(d);
    ASSERT_TRUE(r.ok()) << r.Err.message();
    EXPECT_EQ(r.Result->Diff, "certificate missing → generate certificate");
    EXPECT_EQ(ReadAll(k), key);
    EXPECT_TRUE(check(d).Matches);
  }
  WriteAll(k, "not pem\n");
  EXPECT_EQ(check(cert(path("c.pem"), "present", {{"key_path", k}, {"common_name", "x"}})).Diff,
            "private key invalid (" + k + ": no PEM block found) → regenerate key + certificate");
  WriteAll(k, "-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n");
  EXPECT_EQ(check(cert(path("c.pem"), "present", {{"key_path", k}, {"common_name", "x"}})).Diff,
            "private key invalid (" + k +
                ": unrecognised private key format) → regenerate key + certificate");
}

// Whatever mode the file at the key path had, the private key written there
// is never readable by the group or others; the certificate keeps its mode.
TEST_F(X509ModuleTest, KeyWrittenOverAnyModeIsPrivate) {
  struct Case {
    mode_t before;  // the file at the key path, unreadable as a key
    mode_t want;
  };
  const Case cases[] = {{0644, 0600}, {0640, 0600}, {0666, 0600}, {0604, 0600},
                        {0600, 0600}, {0400, 0400}, {0700, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o}", c.before));
    fs::remove(path("leaf.key"));
    fs::remove(path("leaf.pem"));
    WriteAll(path("leaf.pem"), "");
    ::chmod(path("leaf.pem").c_str(), 0664);
    WriteAll(path("leaf.key"), "left over\n");
    ::chmod(path("leaf.key").c_str(), c.before);
    auto r = apply(leaf());
    ASSERT_TRUE(r.ok()) << r.Err.message();
    EXPECT_TRUE(r.Result->Diff.starts_with("private key invalid")) << r.Result->Diff;
    EXPECT_EQ(modeOf(path("leaf.key")), c.want);
    EXPECT_EQ(modeOf(path("leaf.pem")), 0664u);
    EXPECT_TRUE(check(leaf()).Matches);
  }
}

TEST_F(X509ModuleTest, ModesOwnersAndWriteFailures) {
  auto d = leaf();
  ASSERT_TRUE(apply(d).ok());
  ::chmod(path("leaf.pem").c_str(), 0600);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(path("leaf.key").c_str(), 4242, 4243), 0);
  }
  fs::remove(path("leaf.key"));  // regenerate both: the key is new, the certificate rewritten
  WriteAll(path("leaf.key"), "");
  ::chmod(path("leaf.key").c_str(), 0640);
  if (root) {
    ASSERT_EQ(::chown(path("leaf.key").c_str(), 4242, 4243), 0);
  }
  auto r = apply(d);
  ASSERT_TRUE(r.ok()) << r.Err.message();
  EXPECT_EQ(r.Result->Diff,
            "private key invalid (" + path("leaf.key") +
                ": no PEM block found) → regenerate key + certificate");
  EXPECT_EQ(modeOf(path("leaf.pem")), 0600u);
  // The key keeps its owner bits and loses the group's read bit.
  EXPECT_EQ(modeOf(path("leaf.key")), 0600u);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(path("leaf.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_gid, 4243u);
  }

  auto bad = apply(cert(path("leaf.pem"), "present",
                        {{"key_path", path("nodir/leaf.key")}, {"common_name", "svc.local"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.Err.message().starts_with("write key " + path("nodir/leaf.key") + ": write tmp: "))
      << bad.Err.message();
  EXPECT_FALSE(bad.Result->Success);
  EXPECT_TRUE(bad.Result->Diff.empty());
  EXPECT_FALSE(fs::exists(path("nodir")));
}

TEST_F(X509ModuleTest, AbsentRemovesWhatIsThere) {
  auto gone = cert(path("leaf.pem"), "absent", {{"key_path", path("leaf.key")}});
  EXPECT_TRUE(check(gone).Matches);
  EXPECT_EQ(apply(gone).Result->Comment, "already converged");
  WriteAll(path("leaf.key"), "k");
  EXPECT_EQ(check(gone).Diff, "certificate and/or key present; want absent");
  auto r = apply(gone);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Result->Diff, "removed certificate and key");
  EXPECT_FALSE(fs::exists(path("leaf.key")));
}

TEST_F(X509ModuleTest, ACancelledRequestEndsALongKeyGeneration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto r = apply(leaf({{"key_type", "rsa"}, {"rsa_bits", 8192}}), ctx);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err.message(), "generate private key: context canceled");
  EXPECT_FALSE(fs::exists(path("leaf.key")));
}

}  // namespace
}  // namespace qmhub::statemgmt::x509

namespace qmhub::statemgmt::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(X509, ModuleConformanceTest,
                               ::testing::Types<qmhub::statemgmt::x509::X509Traits>);
}  // namespace qmhub::statemgmt::testing
