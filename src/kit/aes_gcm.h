#pragma once

// The one AES-256-GCM seal of the server (the CA key file, the encrypted
// secrets file and the in-memory secret cache all use it): a 32-byte key, a
// 12-byte nonce, no additional data, and the sealed form "ciphertext then
// 16-byte tag". Callers draw the nonce (FillRandom in kit/ids.h) and frame the
// result in their own format.
//
// Working copies of key material made here are wiped before returning.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub {

inline constexpr size_t kAESKeySize = 32;
inline constexpr size_t kGCMNonceSize = 12;
inline constexpr size_t kGCMTagSize = 16;

// Opening failed: wrong key or tag, damaged ciphertext or nonce, or sealed
// data shorter than a tag.
inline const Sentinel kErrGCMAuth{"message authentication failed"};

// Seals plain into out, which must be exactly plain.size() + kGCMTagSize
// bytes long. Errors read "aes cipher: <cause>" (a key that is not 32 bytes,
// or no cipher) or "gcm: <cause>" (nonce or sealing failures).
Status SealAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                  std::string_view plain, std::span<char> out);
// The same, answering a new buffer.
Result<std::string> SealAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::string_view plain);

// Opens what SealAESGCM sealed. Authentication failures are kErrGCMAuth
// itself; setup failures read like SealAESGCM's.
Result<std::string> OpenAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::string_view sealed);

}  // namespace qmhub
