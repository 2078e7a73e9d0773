#pragma once

// The user key of a NATS user-credentials file, for the embedded broker:
// it cannot check the file's JWT (it trusts no operator), so it is told the
// user's public key instead and the server's own client proves it holds the
// matching seed by signing the broker's nonce.
//
// Internal to the nats component.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/error.h"

namespace qmhub::nats {

struct UserNKey {
  std::string public_key;          // "U..." in the key encoding
  std::array<uint8_t, 32> seed{};  // the raw Ed25519 private seed
};

// Reads the seed from a credentials file (the block after "BEGIN USER NKEY
// SEED") or a bare seed file (a line starting with "SU").
Result<UserNKey> LoadUserNKey(const std::string& path);

// Parses one encoded user seed ("SU...").
Result<UserNKey> ParseUserSeed(std::string_view encoded);

// The Ed25519 signature of data with the seed (64 bytes).
Result<std::string> SignWithSeed(const std::array<uint8_t, 32>& seed, std::string_view data);

// The key encoding: base32 (RFC 4648, no padding) of the bytes followed by
// their CRC-16 (polynomial 0x1021, little-endian). Exposed for tests.
std::string EncodeKey(std::string_view raw);

}  // namespace qmhub::nats
