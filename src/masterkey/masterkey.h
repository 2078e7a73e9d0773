#pragma once

// The 256-bit master key that encrypts the certificate authority's key files
// and the encrypted secret file. It is configured as a source string:
//   "env:NAME"      the value of an environment variable
//   "file:/path"    a file: exactly 32 bytes are the raw key, anything else
//                   is text material
//   "inline:TEXT"   the material itself
// Text material is 64 hex digits or base64 of 32 bytes (standard or URL
// alphabet, with or without padding).
//
// Key material never appears in an error, a log line or a printed value: a
// key prints as "master-key(fp=<16 hex digits>)". The bytes are wiped when a
// Key is destroyed.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub::masterkey {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kFingerprintSize = 8;

// Every error of this component wraps it: "masterkey: invalid master key: <detail>".
inline const Sentinel kErrInvalidMasterKey{"masterkey: invalid master key"};

class Key {
 public:
  // The zero key (32 zero bytes).
  Key() = default;
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key();

  // A copy of the 32 key bytes. The caller owns the copy and should wipe it
  // (OPENSSL_cleanse) once done with it.
  std::array<uint8_t, kKeySize> Bytes() const { return key_; }
  // The first 8 bytes of SHA-256 over the key, as 16 lower-case hex digits.
  std::string Fingerprint() const;
  std::array<uint8_t, kFingerprintSize> FingerprintBytes() const;
  // "master-key(fp=<fingerprint>)".
  std::string String() const;
  bool IsZero() const;

  // Constant-time comparison.
  friend bool operator==(const Key& a, const Key& b);

 private:
  friend Result<Key> FromBytes(std::span<const uint8_t> data);
  std::array<uint8_t, kKeySize> key_{};
};

// Exactly 32 bytes, copied into a new key.
Result<Key> FromBytes(std::span<const uint8_t> data);
Result<Key> FromBytes(std::string_view data);

// Reads the key a source string names (see the top of this file).
Result<Key> Resolve(std::string_view source);

// Streams and test frameworks print the fingerprint form, never the bytes.
std::ostream& operator<<(std::ostream& os, const Key& key);
void PrintTo(const Key& key, std::ostream* os);

}  // namespace qmhub::masterkey

template <>
struct fmt::formatter<qmhub::masterkey::Key> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qmhub::masterkey::Key& k, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(k.String(), ctx);
  }
};
