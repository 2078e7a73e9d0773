/*
 * Converts certificates and private keys to PEM text, and reads the first certificate of a PEM
 * chain back into its fingerprint, expiry and SPIFFE id. Both encoders share one helper that
 * writes a block into an in-memory OpenSSL BIO.
 */
#include "bootstrap/pem.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "kit/encoding.h"

namespace qmhub::bootstrap {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Writes one PEM block of the given type around der.
Result<std::string> pemBlock(const char* type, std::string_view der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Unexpected(Error("out of memory"));
  if (PEM_write_bio(bio.get(), type, "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    return Unexpected(Error("PEM_write_bio failed"));
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, which has no terminator to rely on; the string copies n
  // bytes before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

bool hasSpiffeScheme(std::string_view uri) {
  constexpr std::string_view kScheme = "spiffe:";
  if (uri.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = uri[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::string> EncodeCertificatesPEM(const std::vector<identity::Certificate>& certs) {
  if (certs.empty()) return Unexpected(Error("empty cert slice"));
  std::string out;
  for (size_t i = 0; i < certs.size(); ++i) {
    // Null entries are skipped but still counted, so an error names the position in the input.
    if (certs[i].IsNull()) continue;
    auto block = pemBlock("CERTIFICATE", certs[i].DER());
    if (!block) return Unexpected(Errorf("pem encode cert[{}]: {}", i, block.error()));
    out += *block;
  }
  // Catches a list holding nothing but null certificates, which leaves out empty.
  if (!out.starts_with("-----BEGIN CERTIFICATE-----")) {
    return Unexpected(Error("encoded chain has no CERTIFICATE blocks"));
  }
  return out;
}

Result<std::string> EncodePrivateKeyPEM(const identity::PrivateKey& key) {
  if (key.IsNull()) return Unexpected(Error("nil private key"));
  auto der = key.MarshalPKCS8();
  if (!der) return Unexpected(Wrap(der.error(), "marshal pkcs8"));
  auto block = pemBlock("PRIVATE KEY", *der);
  // The DER holds the key: wipe our copy once it is encoded.
  OPENSSL_cleanse(der->data(), der->size());
  // Tested after the wipe, so the DER is cleared on failure too.
  if (!block) return Unexpected(Wrap(block.error(), "pem encode key"));
  return block;
}

// Reads just the first block, so the leaf must come first in the chain.
Result<LeafMetadata> ReadLeafMetadata(std::string_view chain_pem) {
  BioPtr bio(BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  if (!bio) return Unexpected(Error("out of memory"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) <= 0) {
    // Empties the thread's OpenSSL error queue, so a later call does not find this stale entry.
    ERR_clear_error();
    return Unexpected(Error("no PEM CERTIFICATE block"));
  }
  // Copied so that OpenSSL's three buffers can be freed here, ahead of the returns below.
  std::string der(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  auto cert = identity::Certificate::FromDER(der);
  if (!cert) return Unexpected(Wrap(cert.error(), "parse leaf"));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1) {
    return Unexpected(Error("parse leaf: sha256 failed"));
  }
  LeafMetadata m;
  // SHA-256 over the whole DER: 32 bytes, so 64 hex digits.
  m.Fingerprint = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), digest_len));
  m.NotAfter = cert->NotAfter();
  for (const auto& uri : cert->URIs()) {
    // The first match wins; without one the SPIFFE id stays unset and the read still succeeds.
    if (hasSpiffeScheme(uri)) {
      m.SPIFFEID = uri;
      break;
    }
  }
  return m;
}

}  // namespace qmhub::bootstrap
