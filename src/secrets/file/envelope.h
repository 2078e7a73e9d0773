#pragma once

// The encrypted secrets file: its byte layout, sealing and opening, the atomic
// replacement on every change and the two preparations run at start.
//
//   offset  length  content
//   0       16      "QMHUB-SECRETS" and three NUL bytes
//   16      1       format version 0x01
//   17      8       the first 8 bytes of SHA-256 over the raw master key
//   25      12      AES-256-GCM nonce, fresh for every write
//   37      4       N, the sealed length, unsigned 32-bit big-endian
//   41      N       the sealed JSON document: ciphertext, then the 16-byte tag
//
// No additional data is authenticated; the header is guarded by the checks of
// decode. Every error wraps kErrInvalidBackend first and, where there is one,
// the file sentinel below second.

#include <cstddef>
#include <string>
#include <string_view>

#include "kit/error.h"
#include "masterkey/masterkey.h"

namespace qmhub::secrets::file {

inline const Sentinel kErrEnvelopeTooShort{"file: envelope is too short"};
inline const Sentinel kErrEnvelopeMagic{
    "file: envelope magic mismatch (not a QMHUB-SECRETS file)"};
inline const Sentinel kErrEnvelopeVersion{"file: envelope format version is unsupported"};
inline const Sentinel kErrKeyFingerprint{
    "file: master key fingerprint mismatch (wrong key or rotated key)"};
inline const Sentinel kErrEnvelopeLength{
    "file: envelope ciphertext length overflows the available bytes"};
inline const Sentinel kErrDecryptionFailed{
    "file: decryption failed (corrupted or tampered ciphertext)"};

inline constexpr std::string_view kMagic = "QMHUB-SECRETS";
inline constexpr size_t kMagicSize = 16;
inline constexpr uint8_t kFormatVersion = 0x01;
inline constexpr size_t kNonceOffset = 25;
inline constexpr size_t kLengthOffset = 37;
inline constexpr size_t kHeaderSize = 41;

// The file bytes for plaintext, in one buffer of its final size.
Result<std::string> encode(std::string_view plaintext, const masterkey::Key& key);
// The plaintext of a file, or the first refusal: too short, magic, version,
// key fingerprint, length, decryption.
Result<std::string> decode(std::string_view data, const masterkey::Key& key);

// Replaces the file at path through "<path>.tmp" (mode 0600, written, flushed
// to disk, renamed over path; the temporary removed when a later step fails).
Status writeAtomic(const std::string& path, std::string_view data);
// Removes a "<path>.tmp" left by an interrupted write; true when one was found.
Result<bool> cleanupStaleTemp(const std::string& path);
// Makes the lexical parent of path and its missing ancestors with mode 0700;
// nothing for a bare file name.
Status ensureParentDir(const std::string& path);

}  // namespace qmhub::secrets::file
