#pragma once

// Where the certificate authority keeps its two pairs (root and signing):
// a directory of PEM files.
//
//   root-cert.pem     root-key.pem
//   signing-cert.pem  signing-key.pem
//
// Certificates are one "CERTIFICATE" PEM block, mode 0644. Keys are one
// "PRIVATE KEY" (PKCS#8) PEM block, mode 0600; with EncryptedFileCAStorage
// each key file instead holds that PEM text sealed in the encrypted CA key
// file format under the 32-byte master key:
//
//   offset  length  content
//   0       16      "QMHUB-CA-KEY", NUL-padded to 16 bytes
//   16      1       format version 0x01
//   17      8       master-key fingerprint (first 8 bytes of SHA-256 of the key)
//   25      12      AES-GCM nonce, fresh for every write
//   37      n+16    AES-256-GCM ciphertext of the PEM text and its 16-byte tag
//
// The directory is made with mode 0700. Every file is replaced atomically
// (a temporary file renamed over the old one), and a pair whose key does not
// belong to its certificate is refused at load, so an interrupted save is
// reported rather than used.
//
// Errors wrap kErrInvalidCAStorage, except a missing file on load
// (kErrCAStorageNotFound) and OpenCAKey's not-an-envelope answer
// (kErrNotEncryptedCAKey itself).

#include <memory>
#include <string>
#include <string_view>

#include "identity/crypto.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "masterkey/masterkey.h"

namespace qmhub::identity {

inline constexpr std::string_view kRootCertFile = "root-cert.pem";
inline constexpr std::string_view kRootKeyFile = "root-key.pem";
inline constexpr std::string_view kSigningCertFile = "signing-cert.pem";
inline constexpr std::string_view kSigningKeyFile = "signing-key.pem";

// One CA certificate with its private key.
struct CAPair {
  Certificate Cert;
  PrivateKey Key;
};

class CAStorage {
 public:
  virtual ~CAStorage() = default;
  // Whether both files of the pair exist; a pair with one file is absent.
  virtual Result<bool> HasRootCA() = 0;
  virtual Result<bool> HasSigningCA() = 0;
  virtual Result<CAPair> LoadRootCA() = 0;
  virtual Result<CAPair> LoadSigningCA() = 0;
  virtual Status SaveRootCA(const Certificate& cert, const PrivateKey& key) = 0;
  virtual Status SaveSigningCA(const Certificate& cert, const PrivateKey& key) = 0;
};

// The pair operations shared by both storages; subclasses choose how a key
// file's content is made from the key PEM text and read back.
class DirectoryCAStorage : public CAStorage {
 public:
  Result<bool> HasRootCA() override;
  Result<bool> HasSigningCA() override;
  Result<CAPair> LoadRootCA() override;
  Result<CAPair> LoadSigningCA() override;
  Status SaveRootCA(const Certificate& cert, const PrivateKey& key) override;
  Status SaveSigningCA(const Certificate& cert, const PrivateKey& key) override;

  const std::string& Dir() const { return dir_; }

 protected:
  explicit DirectoryCAStorage(std::string dir) : dir_(std::move(dir)) {}
  // The key file's bytes for the key PEM text.
  virtual Result<std::string> sealKey(const std::string& pem) = 0;
  // The key PEM text from the key file's bytes.
  virtual Result<std::string> openKey(const std::string& data, std::string_view file) = 0;

 private:
  Result<bool> hasPair(std::string_view cert_file, std::string_view key_file);
  Result<CAPair> loadPair(std::string_view cert_file, std::string_view key_file);
  Status savePair(std::string_view cert_file, std::string_view key_file, const Certificate& cert,
                  const PrivateKey& key);
  std::string path(std::string_view file) const;

  std::string dir_;
};

// Plain PKCS#8 PEM key files.
class FileCAStorage final : public DirectoryCAStorage {
 public:
  explicit FileCAStorage(std::string dir) : DirectoryCAStorage(std::move(dir)) {}

 protected:
  Result<std::string> sealKey(const std::string& pem) override { return pem; }
  Result<std::string> openKey(const std::string& data, std::string_view) override { return data; }
};

// Key files sealed under the master key. A plain PEM key file is refused
// (never read) with a migration hint.
class EncryptedFileCAStorage final : public DirectoryCAStorage {
 public:
  EncryptedFileCAStorage(std::string dir, const masterkey::Key& key)
      : DirectoryCAStorage(std::move(dir)), key_(key) {}

 protected:
  Result<std::string> sealKey(const std::string& pem) override;
  Result<std::string> openKey(const std::string& data, std::string_view file) override;

 private:
  masterkey::Key key_;
};

// Makes the directory (mode 0700, with missing parents) and the storage.
Result<std::unique_ptr<FileCAStorage>> NewFileCAStorage(const std::string& dir);
// The same with sealed key files; an all-zero key is refused.
Result<std::unique_ptr<EncryptedFileCAStorage>> NewEncryptedFileCAStorage(
    const std::string& dir, const masterkey::Key& key);

// The encrypted CA key file format: the header size and the magic.
inline constexpr size_t kCAKeyHeaderSize = 37;
inline constexpr std::string_view kCAKeyMagic = "QMHUB-CA-KEY";

// Seals the key PEM text under the master key (a fresh nonce each time);
// the result is exactly 53 bytes longer than the text.
Result<std::string> SealCAKey(std::string_view pem, const masterkey::Key& key);
// Opens a sealed key file. Not an envelope (short, or no magic):
// kErrNotEncryptedCAKey itself; other failures wrap kErrInvalidCAStorage.
Result<std::string> OpenCAKey(std::string_view data, const masterkey::Key& key);

// The identity settings that choose and open the CA storage.
struct CAStorageOptions {
  // The CA directory.
  std::string StoragePath = "./data/identity";
  // A master-key source ("env:NAME", "file:/path", "inline:TEXT"); set means
  // encrypted key files.
  std::string EncryptionKey;
};

// Plain storage when no encryption key is configured; otherwise the master
// key is resolved ("resolve encryption key: ...") and the key files are
// sealed under it. Logs the key's fingerprint (never the key), with a
// warning for an inline source.
Result<std::unique_ptr<CAStorage>> NewCAStorage(const CAStorageOptions& options,
                                                logging::Logger logger = {});

}  // namespace qmhub::identity
