/*
 * Turns the text of a user seed into a key pair and signs with it. LoadUserNKey picks the seed
 * line out of a file and hands it to ParseUserSeed, which undoes the base32, checks the checksum
 * and the key kind, and has OpenSSL derive the public key that EncodeKey writes back as text.
 * SignWithSeed needs only the raw seed from that result, so the calls share no state.
 */
#include "nats/nkey.h"

#include <openssl/evp.h>

#include <memory>

#include "kit/files.h"

namespace qmhub::nats {

namespace {

// Each prefix fills the top five bits of a byte, so the first base32 character of an encoded key
// is its letter: 18 << 3 is 144, whose top five bits index 'S'.
constexpr uint8_t kPrefixSeed = 18 << 3;  // 'S'
constexpr uint8_t kPrefixUser = 20 << 3;  // 'U'
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Works from the high bit down, starting at 0: the single byte 0x01 enters as 0x0100, reaches
// 0x8000 after seven shifts and becomes 0x1021 on the eighth.
uint16_t crc16(std::string_view data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string base32Encode(std::string_view raw) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (unsigned char b : raw) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buf >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += kAlphabet[(buf << (5 - bits)) & 31];
  return out;
}

Result<std::string> base32Decode(std::string_view text) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= '2' && c <= '7') {
      v = c - '2' + 26;
    } else {
      return Unexpected(Error("nats: nkey: not a key encoding"));
    }
    buf = (buf << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Bits short of a full byte are dropped: the 58 characters of a seed carry 290 bits, which give
  // 36 bytes and 2 bits left over.
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Holds null when OpenSSL refuses the key; both callers test for that before use.
PKey privateKey(const std::array<uint8_t, 32>& seed) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
              &EVP_PKEY_free);
}

}  // namespace

std::string EncodeKey(std::string_view raw) {
  std::string data(raw);
  const uint16_t c = crc16(data);
  data += static_cast<char>(c & 0xff);
  data += static_cast<char>(c >> 8);
  return base32Encode(data);
}

Result<UserNKey> ParseUserSeed(std::string_view encoded) {
  auto raw = base32Decode(trim(encoded));
  // Two prefix bytes, 32 seed bytes and two checksum bytes; the fixed size makes every index below
  // valid.
  if (!raw || raw->size() != 2 + 32 + 2) return Unexpected(Error("nats: nkey: not a user seed"));
  const std::string_view body = std::string_view(*raw).substr(0, 34);
  const auto lo = static_cast<uint8_t>((*raw)[34]);
  const auto hi = static_cast<uint8_t>((*raw)[35]);
  if (crc16(body) != static_cast<uint16_t>(lo | (hi << 8))) {
    return Unexpected(Error("nats: nkey: seed checksum mismatch"));
  }
  const auto b0 = static_cast<uint8_t>(body[0]);
  const auto b1 = static_cast<uint8_t>(body[1]);
  // The two prefixes are packed at five bits each across two bytes: 'S' then 'U' gives 0x95 0x00,
  // so kind is (5 << 5) | 0 = 160, which is kPrefixUser.
  const auto kind = static_cast<uint8_t>(((b0 & 7) << 5) | ((b1 & 0xf8) >> 3));
  if ((b0 & 0xf8) != kPrefixSeed || kind != kPrefixUser) {
    return Unexpected(Error("nats: nkey: not a user seed"));
  }
  UserNKey key;
  for (std::size_t i = 0; i < 32; ++i) key.seed[i] = static_cast<uint8_t>(body[2 + i]);
  PKey pk = privateKey(key.seed);
  uint8_t pub[32];
  std::size_t pub_len = sizeof pub;
  if (!pk || EVP_PKEY_get_raw_public_key(pk.get(), pub, &pub_len) != 1 || pub_len != 32) {
    return Unexpected(Error("nats: nkey: cannot derive the public key"));
  }
  std::string pub_raw(1, static_cast<char>(kPrefixUser));
  pub_raw.append(reinterpret_cast<const char*>(pub), 32);
  key.public_key = EncodeKey(pub_raw);
  return key;
}

Result<UserNKey> LoadUserNKey(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Unexpected(Errorf("nats: credentials: {}", content.error()));
  std::string_view rest = *content;
  // Stays set across blank lines, so the first non-empty line after the marker is taken as the
  // seed, whatever it begins with.
  bool after_marker = false;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("BEGIN USER NKEY SEED") != std::string_view::npos) {
      after_marker = true;
      continue;
    }
    if ((after_marker && !line.empty()) || line.starts_with("SU")) {
      auto key = ParseUserSeed(line);
      if (!key) return Unexpected(Errorf("nats: credentials {}: {}", path, key.error()));
      return key;
    }
  }
  return Unexpected(Errorf("nats: credentials {}: no user seed found", path));
}

Result<std::string> SignWithSeed(const std::array<uint8_t, 32>& seed, std::string_view data) {
  PKey pk = privateKey(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 hashes internally, so no digest is named and the data goes in with one call; len
  // enters as the buffer size and leaves as the signature length.
  if (!pk || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Unexpected(Error("nats: nkey: signing failed"));
  }
  sig.resize(len);
  return sig;
}

}  // namespace qmhub::nats
