/*
 * Keeps CA certificates and their private keys on disk as pairs of PEM files in one directory.
 * Saving checks that the two halves belong together, passes the key's PEM text through the sealKey
 * hook, then replaces the certificate file and after it the key file. Loading reads both files,
 * undoes the hook with openKey, parses both parts and compares the public keys again. Plain and
 * encrypted storage differ in those two hooks; the encrypted one uses SealCAKey and OpenCAKey,
 * which build and take apart a header followed by AES-GCM output.
 */
#include "identity/ca_storage.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "identity/errors.h"
#include "identity/openssl_util.h"
#include "kit/aes_gcm.h"
#include "kit/files.h"
#include "kit/ids.h"

namespace qmhub::identity {

using namespace detail;

namespace {

// Certificates are public and readable by other users; the directory and the key files are for
// their owner alone.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kCertMode = 0644;
constexpr mode_t kKeyMode = 0600;
constexpr size_t kMagicSize = 16;
constexpr uint8_t kVersion = 0x01;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// The offsets are chained: version at 16, fingerprint at 17, nonce at 25, ciphertext at 37. The
// static_assert ties their sum to the header size in the .h file, so changing one length alone
// stops the build.
constexpr size_t kVersionOffset = kMagicSize;
constexpr size_t kFingerprintOffset = kVersionOffset + 1;
constexpr size_t kNonceOffset = kFingerprintOffset + masterkey::kFingerprintSize;
static_assert(kNonceOffset + kNonceSize == kCAKeyHeaderSize);

// Exactly 16 bytes: the 12 characters of the magic and four NULs. Writer and reader share it, and
// the NULs count in the comparison because both strings carry their length.
std::string magicBytes() {
  std::string m(kCAKeyMagic);
  m.resize(kMagicSize, '\0');
  return m;
}

struct PEMBlock {
  std::string type;
  std::string bytes;
};

// The first PEM block of the text, if any. Anything after it is ignored.
std::optional<PEMBlock> firstPEMBlock(std::string_view text) {
  BioPtr bio = MemBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // A failed read leaves an entry in the thread's OpenSSL error queue; dropping it keeps a later
    // OpenSSLError call from reporting it.
    ERR_clear_error();
    return std::nullopt;
  }
  PEMBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // The buffer may hold a private key, so it is wiped before being freed. Wiping the copy inside
  // the block is the caller's job.
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return block;
}

Result<Certificate> parseCACertPEM(std::string_view text, std::string_view file) {
  auto block = firstPEMBlock(text);
  if (!block || block->type != "CERTIFICATE") {
    return Unexpected(Errorf("{}: {}: PEM block not CERTIFICATE", kErrInvalidCAStorage, file));
  }
  auto cert = Certificate::FromDER(block->bytes);
  if (!cert) {
    return Unexpected(Errorf("{}: parse {}: {}", kErrInvalidCAStorage, file, cert.error()));
  }
  return cert;
}

Result<PrivateKey> parseCAKeyPEM(std::string_view text, std::string_view file) {
  auto block = firstPEMBlock(text);
  if (!block || block->type != "PRIVATE KEY") {
    // A block with another label may still be a private key in another encoding, so it is wiped
    // too.
    if (block) OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
    return Unexpected(Errorf("{}: {}: PEM block not PRIVATE KEY", kErrInvalidCAStorage, file));
  }
  auto key = PrivateKey::ParsePKCS8(block->bytes);
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (!key) {
    return Unexpected(Errorf("{}: parse {}: {}", kErrInvalidCAStorage, file, key.error()));
  }
  // Key-agreement keys such as X25519 parse well as PKCS#8 but cannot sign certificates, so they
  // are refused here rather than at the first issue.
  if (!key->CanSign()) {
    return Unexpected(Errorf("{}: {}: key is not a signing key ({})", kErrInvalidCAStorage, file,
                             key->Algorithm()));
  }
  return key;
}

}  // namespace

// ---- the envelope ----

Result<std::string> SealCAKey(std::string_view pem, const masterkey::Key& key) {
  // GCM must not see the same nonce twice under one key, so it is drawn anew here and a failing
  // random source ends the call.
  std::array<uint8_t, kNonceSize> nonce{};
  if (!FillRandom(nonce.data(), nonce.size())) {
    return Unexpected(Errorf("{}: envelope nonce: {}", kErrInvalidCAStorage,
                             OpenSSLError("random source failed")));
  }
  std::string out = magicBytes();
  out.push_back(static_cast<char>(kVersion));
  auto fp = key.FingerprintBytes();
  out.append(reinterpret_cast<const char*>(fp.data()), fp.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  // The size so far is the 37-byte header. The string then grows by the text and the tag, and the
  // cipher writes straight into that tail: a 241-byte PEM gives 37 + 241 + 16 = 294 bytes.
  size_t header = out.size();
  out.resize(header + pem.size() + kTagSize);
  auto bytes = key.Bytes();
  auto st = SealAESGCM(bytes, nonce, pem, std::span<char>(out).subspan(header));
  // The local key bytes are wiped before the status is looked at, so the failure path is covered
  // as well.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!st) return Unexpected(Errorf("{}: {}", kErrInvalidCAStorage, st.error()));
  return out;
}

Result<std::string> OpenCAKey(std::string_view data, const masterkey::Key& key) {
  // The length test comes first because the fixed offsets below rely on 37 bytes being present.
  // Both cases give the bare error, which EncryptedFileCAStorage::openKey matches to recognise a
  // plain PEM file.
  if (data.size() < kCAKeyHeaderSize || data.substr(0, kMagicSize) != magicBytes()) {
    return Unexpected(Error(kErrNotEncryptedCAKey));
  }
  auto version = static_cast<uint8_t>(data[kVersionOffset]);
  if (version != kVersion) {
    return Unexpected(
        Errorf("{}: unsupported CA envelope version 0x{:02x}", kErrInvalidCAStorage, version));
  }
  auto fp = key.FingerprintBytes();
  std::string_view stored = data.substr(kFingerprintOffset, masterkey::kFingerprintSize);
  // Comparing fingerprints before decrypting tells a wrong master key from damaged data, which
  // would otherwise both end as an authentication failure. The message shows both fingerprints in
  // hex.
  if (stored != std::string_view(reinterpret_cast<const char*>(fp.data()), fp.size())) {
    std::string stored_hex;
    for (unsigned char c : stored) stored_hex += fmt::format("{:02x}", c);
    return Unexpected(Errorf("{}: master key fingerprint mismatch (file {}, key {})",
                             kErrInvalidCAStorage, stored_hex, key.Fingerprint()));
  }
  const auto* nonce = reinterpret_cast<const uint8_t*>(data.data() + kNonceOffset);
  auto bytes = key.Bytes();
  auto plain = OpenAESGCM(bytes, std::span<const uint8_t>(nonce, kNonceSize),
                          data.substr(kCAKeyHeaderSize));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!plain) {
    if (Is(plain.error(), kErrGCMAuth)) {
      return Unexpected(
          Errorf("{}: decrypt CA key: message authentication failed", kErrInvalidCAStorage));
    }
    return Unexpected(Errorf("{}: {}", kErrInvalidCAStorage, plain.error()));
  }
  return plain;
}

// ---- the directory ----

std::string DirectoryCAStorage::path(std::string_view file) const {
  // Adds a slash only where one is needed: "ca" and "ca/" both give "ca/root-key.pem", and an
  // empty directory gives the bare file name.
  std::string p = dir_;
  if (!p.empty() && p.back() != '/') p += '/';
  p += file;
  return p;
}

Result<bool> DirectoryCAStorage::hasPair(std::string_view cert_file, std::string_view key_file) {
  for (std::string_view file : {cert_file, key_file}) {
    struct stat st {};
    if (::stat(path(file).c_str(), &st) != 0) {
      int err = errno;
      // Only ENOENT counts as absent. Another failure, such as a denied permission, is an error,
      // because a caller told "absent" may generate a new pair over the existing one.
      if (err == ENOENT) return false;
      return Unexpected(Errorf("{}: stat {}: {}", kErrInvalidCAStorage, file, ErrnoText(err)));
    }
  }
  return true;
}

Result<CAPair> DirectoryCAStorage::loadPair(std::string_view cert_file, std::string_view key_file) {
  auto readOne = [&](std::string_view file) -> Result<std::string> {
    auto data = ReadFile(path(file));
    if (!data) {
      // A missing file gets its own error, so callers can tell "nothing stored" from "stored but
      // unreadable".
      if (IsNotExist(data.error())) {
        return Unexpected(Errorf("{}: {}", kErrCAStorageNotFound, file));
      }
      return Unexpected(Errorf("{}: read {}: {}", kErrInvalidCAStorage, file, data.error()));
    }
    return data;
  };
  auto cert_text = readOne(cert_file);
  if (!cert_text) return Unexpected(cert_text.error());
  // Both files are read before either is parsed, so a missing key is reported as not found even
  // when the certificate is malformed.
  auto key_data = readOne(key_file);
  if (!key_data) return Unexpected(key_data.error());
  auto cert = parseCACertPEM(*cert_text, cert_file);
  if (!cert) {
    OPENSSL_cleanse(key_data->data(), key_data->size());
    return Unexpected(cert.error());
  }
  auto key_pem = openKey(*key_data, key_file);
  // The raw bytes are wiped on success and failure alike; with plain storage they are the key
  // itself. The same goes for the opened PEM text below.
  OPENSSL_cleanse(key_data->data(), key_data->size());
  if (!key_pem) return Unexpected(key_pem.error());
  auto key = parseCAKeyPEM(*key_pem, key_file);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!key) return Unexpected(key.error());
  // Both files are replaced one after the other; a save cut short between
  // the two leaves a certificate next to a key it does not belong to, which
  // would sign certificates nobody can verify.
  if (!cert->PublicKey().Equal(key->Public())) {
    return Unexpected(Errorf(
        "{}: {} does not match {}: the certificate's public key is not the key's (a save was "
        "interrupted?); restore both files, or remove both to have the pair regenerated",
        kErrInvalidCAStorage, key_file, cert_file));
  }
  return CAPair{std::move(*cert), std::move(*key)};
}

Status DirectoryCAStorage::savePair(std::string_view cert_file, std::string_view key_file,
                                    const Certificate& cert, const PrivateKey& key) {
  if (!cert) return Unexpected(Errorf("{}: cert is nil", kErrInvalidCAStorage));
  if (!key) return Unexpected(Errorf("{}: key is nil", kErrInvalidCAStorage));
  // The same comparison that loadPair makes, done before anything is written, so a mismatched pair
  // cannot replace a good one.
  if (!cert.PublicKey().Equal(key.Public())) {
    return Unexpected(Errorf("{}: key does not match cert", kErrInvalidCAStorage));
  }
  auto key_pem = key.MarshalPKCS8PEM();
  if (!key_pem) {
    return Unexpected(Errorf("{}: marshal key: {}", kErrInvalidCAStorage, key_pem.error()));
  }
  // Sealing happens before the first file is touched; if it fails, the stored pair is still the
  // old one.
  auto sealed = sealKey(*key_pem);
  OPENSSL_cleanse(key_pem->data(), key_pem->size());
  if (!sealed) return Unexpected(sealed.error());
  if (auto st = AtomicReplace(path(cert_file), cert.PEM(), kCertMode); !st) {
    OPENSSL_cleanse(sealed->data(), sealed->size());
    return Unexpected(Errorf("{}: write {}: {}", kErrInvalidCAStorage, cert_file, st.error()));
  }
  // When this second write fails, the new certificate is already in place. Next to an old key,
  // loadPair reports the mismatch; with no key file, hasPair answers false.
  auto st = AtomicReplace(path(key_file), *sealed, kKeyMode);
  OPENSSL_cleanse(sealed->data(), sealed->size());
  if (!st) {
    return Unexpected(Errorf("{}: write {}: {}", kErrInvalidCAStorage, key_file, st.error()));
  }
  return Ok();
}

Result<bool> DirectoryCAStorage::HasRootCA() { return hasPair(kRootCertFile, kRootKeyFile); }
Result<bool> DirectoryCAStorage::HasSigningCA() {
  return hasPair(kSigningCertFile, kSigningKeyFile);
}
Result<CAPair> DirectoryCAStorage::LoadRootCA() { return loadPair(kRootCertFile, kRootKeyFile); }
Result<CAPair> DirectoryCAStorage::LoadSigningCA() {
  return loadPair(kSigningCertFile, kSigningKeyFile);
}
Status DirectoryCAStorage::SaveRootCA(const Certificate& cert, const PrivateKey& key) {
  return savePair(kRootCertFile, kRootKeyFile, cert, key);
}
Status DirectoryCAStorage::SaveSigningCA(const Certificate& cert, const PrivateKey& key) {
  return savePair(kSigningCertFile, kSigningKeyFile, cert, key);
}

Result<std::string> EncryptedFileCAStorage::sealKey(const std::string& pem) {
  return SealCAKey(pem, key_);
}

Result<std::string> EncryptedFileCAStorage::openKey(const std::string& data,
                                                    std::string_view file) {
  auto pem = OpenCAKey(data, key_);
  // The envelope code does not know the file name, so the bare error is turned into a message that
  // names the file and the migration command. Other errors pass through unchanged.
  if (!pem && Is(pem.error(), kErrNotEncryptedCAKey)) {
    return Unexpected(
        Errorf("{}: {} is not encrypted (plaintext PEM); migrate with `qmhub-identity ca encrypt`",
               kErrInvalidCAStorage, file));
  }
  return pem;
}

// ---- construction ----

namespace {

Status makeDir(const std::string& dir) {
  if (auto st = MakeDirs(dir, kDirMode); !st) {
    return Unexpected(Errorf("{}: mkdir {}: {}", kErrInvalidCAStorage, dir, st.error()));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<FileCAStorage>> NewFileCAStorage(const std::string& dir) {
  if (dir.empty()) return Unexpected(Errorf("{}: directory is required", kErrInvalidCAStorage));
  if (auto st = makeDir(dir); !st) return Unexpected(st.error());
  return std::make_unique<FileCAStorage>(dir);
}

Result<std::unique_ptr<EncryptedFileCAStorage>> NewEncryptedFileCAStorage(
    const std::string& dir, const masterkey::Key& key) {
  if (dir.empty()) return Unexpected(Errorf("{}: directory is required", kErrInvalidCAStorage));
  // The key is checked before the directory is made, so a refused call leaves nothing behind on
  // disk.
  if (key.IsZero()) return Unexpected(Errorf("{}: master key is required", kErrInvalidCAStorage));
  if (auto st = makeDir(dir); !st) return Unexpected(st.error());
  return std::make_unique<EncryptedFileCAStorage>(dir, key);
}

Result<std::unique_ptr<CAStorage>> NewCAStorage(const CAStorageOptions& options,
                                                logging::Logger logger) {
  if (options.EncryptionKey.empty()) {
    auto plain = NewFileCAStorage(options.StoragePath);
    if (!plain) return Unexpected(plain.error());
    return std::unique_ptr<CAStorage>(std::move(*plain));
  }
  auto key = masterkey::Resolve(options.EncryptionKey);
  // This error keeps the resolver's own chain and is not wrapped in kErrInvalidCAStorage, unlike
  // the errors of the storages themselves.
  if (!key) return Unexpected(Errorf("resolve encryption key: {}", key.error()));
  std::string fp = key->Fingerprint();
  if (options.EncryptionKey.starts_with("inline:")) {
    logger.Warn(
        "identity CA encryption key resolved from an inline: source — not recommended for "
        "production",
        logging::Str("fingerprint", fp));
  }
  logger.Info("identity CA encryption-at-rest enabled", logging::Str("key_fingerprint", fp));
  auto sealed = NewEncryptedFileCAStorage(options.StoragePath, *key);
  if (!sealed) return Unexpected(sealed.error());
  return std::unique_ptr<CAStorage>(std::move(*sealed));
}

}  // namespace qmhub::identity
