#include "identity/ca_storage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>

#include "identity/errors.h"
#include "kit/files.h"
#include "logging/logger.h"
#include "test_util.h"

namespace qmhub::identity {
namespace {

using testing::ErrText;
using testing::MakeSelfSigned;
using testing::ModeOf;
using testing::TempDir;

masterkey::Key keyOf(char fill) {
  std::string bytes(32, fill);
  return *masterkey::FromBytes(bytes);
}

class CAStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCA(MakeSelfSigned(kKeyTypeECDSAP256, "root"));
    other_ = new testing::TestCA(MakeSelfSigned(kKeyTypeECDSAP256, "other"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_;
  }
  std::unique_ptr<FileCAStorage> plain() {
    auto s = NewFileCAStorage(dir_.Path());
    EXPECT_TRUE(s.has_value()) << ErrText(s);
    return std::move(*s);
  }
  std::unique_ptr<EncryptedFileCAStorage> sealed(const masterkey::Key& key) {
    auto s = NewEncryptedFileCAStorage(dir_.Path(), key);
    EXPECT_TRUE(s.has_value()) << ErrText(s);
    return std::move(*s);
  }
  std::string read(std::string_view file) { return ReadFile(dir_.File(file)).value_or(""); }
  void write(std::string_view file, std::string_view data) {
    ASSERT_TRUE(WriteFile(dir_.File(file), data, 0600));
  }

  TempDir dir_;
  static testing::TestCA* ca_;
  static testing::TestCA* other_;
};
testing::TestCA* CAStorageTest::ca_ = nullptr;
testing::TestCA* CAStorageTest::other_ = nullptr;

TEST_F(CAStorageTest, ConstructionMakesThePrivateDirectory) {
  std::string nested = dir_.File("a/b/identity");
  auto s = NewFileCAStorage(nested);
  ASSERT_TRUE(s.has_value()) << ErrText(s);
  EXPECT_EQ(ModeOf(nested), 0700u);

  EXPECT_EQ(ErrText(NewFileCAStorage("")), "identity: invalid CA storage: directory is required");
  EXPECT_EQ(ErrText(NewEncryptedFileCAStorage("", keyOf(1))),
            "identity: invalid CA storage: directory is required");
  EXPECT_EQ(ErrText(NewEncryptedFileCAStorage(nested, masterkey::Key())),
            "identity: invalid CA storage: master key is required");

  write("file", "x");
  auto bad = NewFileCAStorage(dir_.File("file/sub"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), kErrInvalidCAStorage));
  EXPECT_TRUE(bad.error().message().starts_with("identity: invalid CA storage: mkdir "))
      << bad.error().message();
}

TEST_F(CAStorageTest, PairPresence) {
  auto s = plain();
  EXPECT_FALSE(*s->HasRootCA());
  // One file of a pair is not a pair.
  write(kRootCertFile, ca_->cert.PEM());
  auto has = s->HasRootCA();
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
  ASSERT_TRUE(s->SaveRootCA(ca_->cert, ca_->key));
  EXPECT_TRUE(*s->HasRootCA());
  EXPECT_FALSE(*s->HasSigningCA());

  // A missing file at load is "not found", naming the file only.
  std::filesystem::remove(dir_.File(kRootKeyFile));
  auto loaded = s->LoadRootCA();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "identity: CA storage not found: root-key.pem");
  EXPECT_TRUE(Is(loaded.error(), kErrCAStorageNotFound));
}

TEST_F(CAStorageTest, PlainRoundTripAndModes) {
  auto s = plain();
  ASSERT_TRUE(s->SaveSigningCA(ca_->cert, ca_->key));
  EXPECT_EQ(ModeOf(dir_.File(kSigningCertFile)), 0644u);
  EXPECT_EQ(ModeOf(dir_.File(kSigningKeyFile)), 0600u);
  EXPECT_TRUE(read(kSigningKeyFile).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(read(kSigningCertFile).starts_with("-----BEGIN CERTIFICATE-----\n"));

  auto pair = s->LoadSigningCA();
  ASSERT_TRUE(pair.has_value()) << ErrText(pair);
  EXPECT_TRUE(pair->Cert.Equal(ca_->cert));
  EXPECT_TRUE(pair->Key.Public().Equal(ca_->key.Public()));

  EXPECT_EQ(ErrText(s->SaveRootCA(Certificate(), ca_->key)),
            "identity: invalid CA storage: cert is nil");
  EXPECT_EQ(ErrText(s->SaveRootCA(ca_->cert, PrivateKey())),
            "identity: invalid CA storage: key is nil");
}

TEST_F(CAStorageTest, SavesReplaceFilesAtomically) {
  auto s = plain();
  ASSERT_TRUE(s->SaveRootCA(ca_->cert, ca_->key));
  // A link to the old key keeps the old content: the save put a new file in
  // place instead of rewriting the old one.
  ASSERT_EQ(::link(dir_.File(kRootKeyFile).c_str(), dir_.File("old-key").c_str()), 0);
  std::string before = read(kRootKeyFile);
  // A temporary left by an earlier crash does not get in the way.
  write(std::string(kRootCertFile) + ".tmp", "partial");
  ASSERT_TRUE(s->SaveRootCA(other_->cert, other_->key));
  EXPECT_EQ(read("old-key"), before);
  EXPECT_NE(read(kRootKeyFile), before);
  EXPECT_FALSE(FileExists(dir_.File(std::string(kRootCertFile) + ".tmp")));
  EXPECT_FALSE(FileExists(dir_.File(std::string(kRootKeyFile) + ".tmp")));
  EXPECT_EQ(ModeOf(dir_.File(kRootKeyFile)), 0600u);
  auto pair = s->LoadRootCA();
  ASSERT_TRUE(pair.has_value()) << ErrText(pair);
  EXPECT_TRUE(pair->Cert.Equal(other_->cert));
}

TEST_F(CAStorageTest, RefusesAKeyThatDoesNotBelongToTheCertificate) {
  auto s = plain();
  ASSERT_TRUE(s->SaveRootCA(ca_->cert, ca_->key));
  // As a save cut short between the two files leaves them.
  write(kRootCertFile, other_->cert.PEM());
  auto pair = s->LoadRootCA();
  ASSERT_FALSE(pair.has_value());
  EXPECT_TRUE(Is(pair.error(), kErrInvalidCAStorage));
  EXPECT_TRUE(pair.error().message().starts_with(
      "identity: invalid CA storage: root-key.pem does not match root-cert.pem"))
      << pair.error().message();

  EXPECT_EQ(ErrText(s->SaveSigningCA(ca_->cert, other_->key)),
            "identity: invalid CA storage: key does not match cert");
  EXPECT_FALSE(FileExists(dir_.File(kSigningCertFile)));
}

TEST_F(CAStorageTest, RefusesFilesOfTheWrongShape) {
  auto s = plain();
  ASSERT_TRUE(s->SaveRootCA(ca_->cert, ca_->key));
  std::string cert_pem = read(kRootCertFile);
  std::string key_pem = read(kRootKeyFile);

  // Traditional EC key block instead of PKCS#8.
  std::string ec_block = key_pem;
  ec_block.replace(ec_block.find("PRIVATE KEY"), 11, "EC PRIVATE KEY");
  ec_block.replace(ec_block.rfind("PRIVATE KEY"), 11, "EC PRIVATE KEY");
  // X25519 keys cannot sign.
  auto x25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(x25519, nullptr);
  std::string agreement = *PrivateKey::Adopt(x25519).MarshalPKCS8PEM();

  struct Case {
    const char* what;
    std::string cert;
    std::string key;
    std::string want;
  } cases[] = {
      {"key block type", cert_pem, ec_block,
       "identity: invalid CA storage: root-key.pem: PEM block not PRIVATE KEY"},
      {"no PEM in key", cert_pem, "garbage",
       "identity: invalid CA storage: root-key.pem: PEM block not PRIVATE KEY"},
      {"sealed key under plain storage", cert_pem, *SealCAKey(key_pem, keyOf(7)),
       "identity: invalid CA storage: root-key.pem: PEM block not PRIVATE KEY"},
      {"key first in cert file", key_pem + cert_pem, key_pem,
       "identity: invalid CA storage: root-cert.pem: PEM block not CERTIFICATE"},
      {"agreement-only key", cert_pem, agreement,
       "identity: invalid CA storage: root-key.pem: key is not a signing key (X25519)"},
  };
  for (const auto& c : cases) {
    write(kRootCertFile, c.cert);
    write(kRootKeyFile, c.key);
    EXPECT_EQ(ErrText(s->LoadRootCA()), c.want) << c.what;
  }

  // Broken DER inside a well-formed block.
  write(kRootCertFile, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  write(kRootKeyFile, key_pem);
  auto r = s->LoadRootCA();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().message().starts_with("identity: invalid CA storage: parse root-cert.pem: "))
      << r.error().message();
  // Anything after the first block is ignored.
  write(kRootCertFile, cert_pem + "trailing words\n" + other_->cert.PEM());
  EXPECT_TRUE(s->LoadRootCA().has_value());
}

TEST_F(CAStorageTest, EncryptedKeyFiles) {
  masterkey::Key key = keyOf(0x11);
  auto s = sealed(key);
  ASSERT_TRUE(s->SaveRootCA(ca_->cert, ca_->key));
  std::string data = read(kRootKeyFile);
  std::string pem = *ca_->key.MarshalPKCS8PEM();
  EXPECT_EQ(ModeOf(dir_.File(kRootKeyFile)), 0600u);
  EXPECT_EQ(ModeOf(dir_.File(kRootCertFile)), 0644u);
  EXPECT_EQ(data.substr(0, 16), std::string("QMHUB-CA-KEY\0\0\0\0", 16));
  EXPECT_EQ(data[16], '\x01');
  auto fp = key.FingerprintBytes();
  EXPECT_EQ(data.substr(17, 8), std::string(reinterpret_cast<const char*>(fp.data()), 8));
  EXPECT_EQ(data.size(), pem.size() + 53);
  EXPECT_EQ(data.find("PRIVATE KEY"), std::string::npos);
  // The certificate stays plain.
  EXPECT_EQ(read(kRootCertFile), ca_->cert.PEM());

  auto pair = s->LoadRootCA();
  ASSERT_TRUE(pair.has_value()) << ErrText(pair);
  EXPECT_TRUE(pair->Key.Public().Equal(ca_->key.Public()));

  // Another master key: refused at the fingerprint, both prints shown.
  masterkey::Key wrong = keyOf(0x22);
  auto loaded = sealed(wrong)->LoadRootCA();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(),
            "identity: invalid CA storage: master key fingerprint mismatch (file " +
                key.Fingerprint() + ", key " + wrong.Fingerprint() + ")");
  EXPECT_NE(key.Fingerprint(), wrong.Fingerprint());
}

TEST_F(CAStorageTest, EncryptedStorageNeverReadsPlainKeys) {
  ASSERT_TRUE(plain()->SaveRootCA(ca_->cert, ca_->key));
  std::string pem = read(kRootKeyFile);
  auto s = sealed(keyOf(0x33));
  const std::string want =
      "identity: invalid CA storage: root-key.pem is not encrypted (plaintext PEM); migrate with "
      "`qmhub-identity ca encrypt`";
  for (const std::string& content :
       {pem, std::string(), std::string("QMHUB-CA-KEY\0\0\0\0", 16) + std::string(20, 'x')}) {
    write(kRootKeyFile, content);
    auto r = s->LoadRootCA();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want) << content.size();
    EXPECT_TRUE(Is(r.error(), kErrInvalidCAStorage));
  }
}

TEST(CAKeyEnvelope, SealAndOpen) {
  masterkey::Key key = keyOf(0x44);
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
  auto one = SealCAKey(pem, key);
  auto two = SealCAKey(pem, key);
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_EQ(one->size(), pem.size() + 53);
  EXPECT_EQ(*OpenCAKey(*one, key), pem);
  EXPECT_EQ(*OpenCAKey(*two, key), pem);

  auto flip = [&](size_t at) {
    std::string s = *one;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  std::string version2 = *one;
  version2[16] = '\x02';
  const std::string decrypt =
      "identity: invalid CA storage: decrypt CA key: message authentication failed";
  struct Case {
    const char* what;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "identity: key file is not an encrypted CA envelope"},
      {"36 bytes", one->substr(0, 36), "identity: key file is not an encrypted CA envelope"},
      {"magic", flip(0), "identity: key file is not an encrypted CA envelope"},
      {"version", version2, "identity: invalid CA storage: unsupported CA envelope version 0x02"},
      {"nonce", flip(30), decrypt},
      {"ciphertext", flip(40), decrypt},
      {"tag", flip(one->size() - 1), decrypt},
      {"cut off", one->substr(0, one->size() - 1), decrypt},
      {"header only", one->substr(0, 37), decrypt},
  };
  for (const auto& c : cases) {
    auto r = OpenCAKey(c.data, key);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
  EXPECT_TRUE(Is(OpenCAKey("", key).error(), kErrNotEncryptedCAKey));
  EXPECT_TRUE(Is(OpenCAKey(version2, key).error(), kErrInvalidCAStorage));
}

TEST(NewCAStorage, ChoosesTheStorageFromTheOptions) {
  TempDir dir;
  auto writer = std::make_shared<logging::MemoryWriter>();
  auto logger = logging::New("info", "logfmt", writer);
  ASSERT_TRUE(logger.has_value());

  auto plain = NewCAStorage({.StoragePath = dir.File("plain"), .EncryptionKey = ""}, *logger);
  ASSERT_TRUE(plain.has_value()) << ErrText(plain);
  EXPECT_NE(dynamic_cast<FileCAStorage*>(plain->get()), nullptr);
  EXPECT_TRUE(writer->Lines().empty());

  const std::string hex(64, 'a');
  auto key = masterkey::Resolve("inline:" + hex);
  ASSERT_TRUE(key.has_value());
  auto enc =
      NewCAStorage({.StoragePath = dir.File("enc"), .EncryptionKey = "inline:" + hex}, *logger);
  ASSERT_TRUE(enc.has_value()) << ErrText(enc);
  EXPECT_NE(dynamic_cast<EncryptedFileCAStorage*>(enc->get()), nullptr);
  auto lines = writer->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("not recommended for production"), std::string::npos);
  EXPECT_NE(lines[0].find("fingerprint=" + key->Fingerprint()), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("identity CA encryption-at-rest enabled"), std::string::npos);
  EXPECT_NE(lines[1].find("key_fingerprint=" + key->Fingerprint()), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find(hex), std::string::npos);

  auto bad = NewCAStorage({.StoragePath = dir.File("x"), .EncryptionKey = "inline:short"}, *logger);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("resolve encryption key: masterkey: invalid"))
      << bad.error().message();
  EXPECT_TRUE(Is(bad.error(), masterkey::kErrInvalidMasterKey));
}

}  // namespace
}  // namespace qmhub::identity
