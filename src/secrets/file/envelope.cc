/*
 * Seals a plaintext under a master key into one byte string with a fixed header, opens such a
 * string again, and looks after the file, its temporary and its parent directory. encode and
 * decode share the same offsets, so a change to one needs the same change in the other. decode
 * tests the header fields before it decrypts, and the first failing test names the refusal. Errors
 * about content or key wrap kErrInvalidBackend, those from the file system kErrBackendUnavailable,
 * and callers that map errors to status codes tell the two apart.
 */
#include "secrets/file/envelope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kit/aes_gcm.h"
#include "kit/files.h"
#include "kit/ids.h"
#include "kit/text.h"
#include "secrets/errors.h"

namespace qmhub::secrets::file {

namespace {

// The magic fills bytes 0 to 15, the version takes byte 16, and the fingerprint runs from 17 to
// 24, right up to kNonceOffset. Moving one of these makes files already written unreadable.
constexpr size_t kVersionOffset = 16;
constexpr size_t kFingerprintOffset = 17;

// kMagic has 13 characters, and resize pads it with NULs to 16, so decode compares the padding
// too. The string is static because the returned view points into it.
std::string_view magicBytes() {
  static const std::string m = [] {
    std::string s(kMagic);
    s.resize(kMagicSize, '\0');
    return s;
  }();
  return m;
}

std::string hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Wipes the key bytes of a working copy when it goes out of scope.
struct KeyBytes {
  explicit KeyBytes(const masterkey::Key& k) : bytes(k.Bytes()) {}
  // explicit_bzero is kept by the compiler, where a plain memset on a dying object may be dropped.
  ~KeyBytes() { explicit_bzero(bytes.data(), bytes.size()); }
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  std::array<uint8_t, masterkey::kKeySize> bytes;
};

// The choice rests on the text of the cause: one that starts with "aes cipher: " already names its
// layer, others get "aes-gcm: " put in front.
Error sealError(const Error& cause) {
  if (cause.message().starts_with("aes cipher: ")) {
    return Errorf("{}: {}", kErrInvalidBackend, cause);
  }
  return Errorf("{}: aes-gcm: {}", kErrInvalidBackend, cause);
}

}  // namespace

Result<std::string> encode(std::string_view plaintext, const masterkey::Key& key) {
  // The sealed length must fit the four-byte field, tag included: the longest plaintext is
  // 4294967295 - 16 = 4294967279 bytes.
  if (plaintext.size() > UINT32_MAX - kGCMTagSize) {
    return Unexpected(Errorf("{}: aes-gcm: document of {} bytes is too large", kErrInvalidBackend,
                             plaintext.size()));
  }
  std::array<uint8_t, kGCMNonceSize> nonce{};
  // A nonce repeated under one key breaks AES-GCM, so a failed draw ends the call instead of
  // sealing with the zeroed array.
  if (auto st = FillRandom(nonce.data(), nonce.size()); !st) {
    return Unexpected(Errorf("{}: nonce: {}", kErrInvalidBackend, st.error()));
  }
  const size_t n = plaintext.size() + kGCMTagSize;
  std::string out(kHeaderSize + n, '\0');
  std::memcpy(out.data(), magicBytes().data(), kMagicSize);
  out[kVersionOffset] = static_cast<char>(kFormatVersion);
  auto fp = key.FingerprintBytes();
  std::memcpy(out.data() + kFingerprintOffset, fp.data(), fp.size());
  std::memcpy(out.data() + kNonceOffset, nonce.data(), nonce.size());
  // Most significant byte first: a plaintext of 284 bytes gives n = 300 (0x12c), stored as 00 00
  // 01 2c.
  for (int i = 0; i < 4; ++i) {
    out[kLengthOffset + i] = static_cast<char>((n >> (8 * (3 - i))) & 0xff);
  }
  KeyBytes k(key);
  auto st = SealAESGCM(k.bytes, nonce, plaintext, std::span<char>(out).subspan(kHeaderSize));
  if (!st) return Unexpected(sealError(st.error()));
  return out;
}

Result<std::string> decode(std::string_view data, const masterkey::Key& key) {
  // Has to come first, since the steps below read fixed header offsets without a further bounds
  // check.
  if (data.size() < kHeaderSize) {
    return Unexpected(Errorf("{}: {} (have {} bytes, need at least {})", kErrInvalidBackend,
                             kErrEnvelopeTooShort, data.size(), kHeaderSize));
  }
  if (data.substr(0, kMagicSize) != magicBytes()) {
    return Unexpected(Errorf("{}: {}", kErrInvalidBackend, kErrEnvelopeMagic));
  }
  auto version = static_cast<uint8_t>(data[kVersionOffset]);
  if (version != kFormatVersion) {
    return Unexpected(Errorf("{}: {} (have 0x{:02x}, want 0x{:02x})", kErrInvalidBackend,
                             kErrEnvelopeVersion, version, kFormatVersion));
  }
  auto fp = key.FingerprintBytes();
  std::string_view stored = data.substr(kFingerprintOffset, masterkey::kFingerprintSize);
  // Tested before decryption because GCM reports a wrong key and damaged content alike, as a
  // failed authentication.
  if (stored != std::string_view(reinterpret_cast<const char*>(fp.data()), fp.size())) {
    return Unexpected(Errorf("{}: {} (file fp={}, key fp={})", kErrInvalidBackend,
                             kErrKeyFingerprint, hex(stored), key.Fingerprint()));
  }
  uint32_t n = 0;
  for (size_t i = 0; i < 4; ++i) {
    // The cast keeps a byte from 0x80 up from being sign-extended and overwriting the bits already
    // gathered.
    n = (n << 8) | static_cast<unsigned char>(data[kLengthOffset + i]);
  }
  // Both sides as unsigned 32-bit numbers.
  auto remain = static_cast<uint32_t>(data.size() - kHeaderSize);
  if (n != remain) {
    return Unexpected(Errorf("{}: {} (header says {}, {} remain)", kErrInvalidBackend,
                             kErrEnvelopeLength, n, remain));
  }
  KeyBytes k(key);
  auto nonce = std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(data.data() + kNonceOffset), kGCMNonceSize);
  auto plain = OpenAESGCM(k.bytes, nonce, data.substr(kHeaderSize));
  if (!plain) {
    // Only a failed authentication gets the kErrDecryptionFailed sentinel; other cipher errors
    // take the same form as in encode.
    if (Is(plain.error(), kErrGCMAuth)) {
      return Unexpected(Errorf("{}: {}: {}", kErrInvalidBackend, kErrDecryptionFailed,
                               plain.error()));
    }
    return Unexpected(sealError(plain.error()));
  }
  return plain;
}

Status writeAtomic(const std::string& path, std::string_view data) {
  if (auto st = AtomicReplace(path, data, 0600); !st) {
    return Unexpected(Errorf("{}: replace {}: {}", kErrBackendUnavailable, Quote(path), st.error()));
  }
  return Ok();
}

Result<bool> cleanupStaleTemp(const std::string& path) {
  const std::string tmp = path + ".tmp";
  struct stat st {};
  // lstat looks at the entry itself, so a dangling symbolic link is found as well, and unlink then
  // removes the link and not its target.
  if (::lstat(tmp.c_str(), &st) != 0) {
    // Copied at once, because later calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) return false;
    return Unexpected(
        Errorf("{}: stat tmp {}: {}", kErrBackendUnavailable, Quote(tmp), PathError("lstat", tmp, err)));
  }
  if (::unlink(tmp.c_str()) != 0) {
    int err = errno;
    return Unexpected(Errorf("{}: remove stale tmp {}: {}", kErrBackendUnavailable, Quote(tmp),
                             PathError("remove", tmp, err)));
  }
  return true;
}

Status ensureParentDir(const std::string& path) {
  // "a/b/secrets" gives "a/b"; a path without a slash lies in the working directory and needs
  // nothing made.
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return Ok();
  std::string dir = path.substr(0, slash);
  // "/x" has the root as its parent, which exists.
  if (dir.empty() || dir == ".") return Ok();
  if (auto st = MakeDirs(dir, 0700); !st) {
    return Unexpected(Errorf("{}: mkdir parent {}: {}", kErrBackendUnavailable, Quote(dir), st.error()));
  }
  return Ok();
}

}  // namespace qmhub::secrets::file
