#pragma once

// The crypto library's objects as the crypto and token built-ins share
// them: owning pointers, keys from PEM text and from JSON Web Keys, keys
// back to JSON Web Keys, digests and HMACs. Included by the built-in
// sources only.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rego/value.h"

namespace qmhub::rego::internal::ssl {

template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;

// A text with more PEM blocks or DER items than this is refused.
inline constexpr size_t kMaxItems = 1000;

// The first certificate's public key, or a "PUBLIC KEY" block's key, in PEM
// text; null when there is neither.
PkeyPtr PublicKeyFromPEM(std::string_view pem);
// Every private key of the PEM text (PKCS #8, PKCS #1 and SEC 1 blocks;
// encrypted ones are refused, never prompted for); nullopt when a block is
// not a readable key.
std::optional<std::vector<PkeyPtr>> PrivateKeysFromPEM(std::string_view pem);
// Every certificate of the PEM text, in order; nullopt when a block is not a
// readable certificate.
std::optional<std::vector<X509Ptr>> CertificatesFromPEM(std::string_view pem);

// A JSON Web Key of type RSA, EC (P-256, P-384, P-521) or OKP (Ed25519) as
// a key: the private key when "d" is present, else the public key.
PkeyPtr KeyFromJWK(const Value& jwk);
// The JSON Web Key of a key (RSA, EC or Ed25519); the private members only
// when include_private and the key has them.
std::optional<Value> JWKFromKey(EVP_PKEY* key, bool include_private);

// Raw digest and HMAC bytes; nullopt on a library failure.
std::optional<std::string> Digest(const EVP_MD* md, std::string_view data);
std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data);
// Equality of two byte strings in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The object member under a text key, or nullptr.
const Value* Member(const Value& obj, std::string_view key);

}  // namespace qmhub::rego::internal::ssl
