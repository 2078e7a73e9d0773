/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Sealing and
 * opening both get a fresh context from one helper, which checks the key and nonce sizes, then run
 * update and final over the data in a single pass. The sealed form is the ciphertext followed by
 * the tag, so sealing appends the tag last and opening splits it off first. Nothing is kept
 * between calls except OpenSSL's per-thread error queue, which the failure paths drain or clear.
 */
#include "kit/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace qmhub {

namespace {

// EVP lengths are ints.
constexpr size_t kMaxMessage = static_cast<size_t>(INT_MAX) - 2 * kGCMTagSize;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Pops the thread's whole error queue, oldest first, joined by "; ", so a later failure does not
// report these entries again. The fallback is used when OpenSSL queued nothing.
std::string opensslCause(std::string_view fallback) {
  std::string out;
  unsigned long code = 0;
  while ((code = ERR_get_error()) != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

// A context keyed and given its nonce, for sealing or opening.
Result<CtxPtr> newContext(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                          bool seal) {
  // EVP takes bare pointers and reads as many bytes as the cipher needs, so a shorter span would
  // be read past its end.
  if (key.size() != kAESKeySize) {
    return Unexpected(Errorf("aes cipher: invalid key size {}", key.size()));
  }
  if (nonce.size() != kGCMNonceSize) {
    return Unexpected(Errorf("gcm: nonce size = {}, want {}", nonce.size(), kGCMNonceSize));
  }
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  bool ok = ctx != nullptr;
  if (ok) {
    // Setup takes two steps: the nonce length can be set only once the cipher is chosen, and must
    // be set before the nonce is handed over.
    ok = (seal ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
               : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) == 1;
  }
  if (!ok) return Unexpected(Errorf("aes cipher: {}", opensslCause("cipher unavailable")));
  // OpenSSL copies the key into its own schedule; the span is the caller's.
  ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGCMNonceSize),
                           nullptr) == 1 &&
       (seal ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data())
             : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data())) == 1;
  if (!ok) return Unexpected(Errorf("gcm: {}", opensslCause("setup failed")));
  return ctx;
}

}  // namespace

Status SealAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                  std::string_view plain, std::span<char> out) {
  if (out.size() != plain.size() + kGCMTagSize) {
    return Unexpected(Errorf("gcm: output buffer of {} bytes, want {}", out.size(),
                             plain.size() + kGCMTagSize));
  }
  // Keeps the casts to int below exact, and the running total plus the tag within int.
  if (plain.size() > kMaxMessage) return Unexpected(Error("gcm: message too large"));
  auto ctx = newContext(key, nonce, true);
  if (!ctx) return Unexpected(ctx.error());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n = 0;
  int total = 0;
  // Empty input skips the update and leaves n at 0, so the tag lands at the start of out. With 10
  // bytes of plain, out has 26: ciphertext in 0 to 9, tag in 10 to 25.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx->get(), dst, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    return Unexpected(Errorf("gcm: {}", opensslCause("encrypt")));
  }
  total = n;
  // Final completes the tag, so it must run before the tag is fetched, even though GCM has no
  // padding to flush.
  if (EVP_EncryptFinal_ex(ctx->get(), dst + total, &n) != 1) {
    return Unexpected(Errorf("gcm: {}", opensslCause("encrypt")));
  }
  total += n;
  if (static_cast<size_t>(total) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGCMTagSize),
                          dst + total) != 1) {
    return Unexpected(Errorf("gcm: {}", opensslCause("tag")));
  }
  return Ok();
}

Result<std::string> SealAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::string_view plain) {
  std::string out(plain.size() + kGCMTagSize, '\0');
  // The string converts to a span over its own buffer, which selects the overload that writes in
  // place.
  if (auto st = SealAESGCM(key, nonce, plain, out); !st) return Unexpected(st.error());
  return out;
}

Result<std::string> OpenAESGCM(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                               std::string_view sealed) {
  if (sealed.size() < kGCMTagSize) return Unexpected(Error(kErrGCMAuth));
  if (sealed.size() > kMaxMessage) return Unexpected(Error("gcm: message too large"));
  auto ctx = newContext(key, nonce, false);
  if (!ctx) return Unexpected(ctx.error());
  std::string_view cipher = sealed.substr(0, sealed.size() - kGCMTagSize);
  // A copy, because the ctrl call takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kGCMTagSize));
  std::string plain(cipher.size(), '\0');
  // Update writes plaintext before the tag has been checked, so a failed open wipes it and returns
  // only the sentinel. Clearing the queue keeps these errors out of a later opensslCause.
  auto fail = [&] {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return Unexpected(Error(kErrGCMAuth));
  };
  int n = 0;
  int total = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                        reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1) {
    return fail();
  }
  total = n;
  // Final compares the tag set here with the computed one, so the order matters. A sealed input of
  // exactly 16 bytes has no ciphertext but still goes through this check.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGCMTagSize),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), reinterpret_cast<unsigned char*>(plain.data()) + total,
                          &n) != 1) {
    return fail();
  }
  total += n;
  plain.resize(static_cast<size_t>(total));
  return plain;
}

}  // namespace qmhub
