/*
 * Builds the key a compiled rule is cached under: the policy id, a colon and the SHA-256 of the
 * code in hex, so that changed code leads to a different key.
 */
#include "policy/cache_key.h"

#include <openssl/evp.h>

#include <array>

#include "kit/encoding.h"
#include "policy/policy.h"

namespace qmhub::policy {

Result<std::string> CacheKey(std::string_view policy_id, std::string_view code) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (EVP_Digest(code.data(), code.size(), md.data(), &n, EVP_sha256(), nullptr) != 1) {
    return Unexpected(Errorf("{}: cache key: sha256 digest failed", kErrInvalidPolicy));
  }
  std::string key;
  // One byte for the colon and two hex digits per digest byte: an id of 8 bytes gives 8 + 1 + 64 =
  // 73.
  key.reserve(policy_id.size() + 1 + 2 * n);
  key.append(policy_id);
  key += ':';
  key += HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), n));
  return key;
}

}  // namespace qmhub::policy
