/*
 * Turns a master key source string into a 32-byte Key, and gives a Key its fingerprint, comparison
 * and printed form. Resolve cuts the source at its first colon and hands the rest to the env, file
 * or inline step. Text material goes through decodeKeyMaterial, while a file of exactly 32 bytes
 * skips it; both ways end in FromBytes, which checks the size and fills the Key. The steps hold
 * the material in WipedString and WipedBuffer objects, which clear their bytes on scope exit, and
 * keyError builds the errors on one sentinel.
 */
#include "masterkey/masterkey.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ostream>

#include "kit/encoding.h"
#include "kit/files.h"
#include "kit/text.h"

namespace qmhub::masterkey {
namespace {

// A byte string that is wiped when it goes away. Only ever grown through
// append(), which wipes the old buffer before letting go of it.
class WipedString {
 public:
  WipedString() = default;
  explicit WipedString(std::string s) : s_(std::move(s)) {}
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { wipe(s_); }

  void reserve(size_t n) { s_.reserve(n); }
  // Growth is done by hand because std::string would free its old buffer with the bytes still in
  // it. With capacity 100, size 90 and n 30, the 120 bytes don't fit, so the new buffer reserves
  // max(200, 120) = 200.
  void append(const char* p, size_t n) {
    if (s_.size() + n > s_.capacity()) {
      std::string bigger;
      bigger.reserve(std::max(s_.capacity() * 2, s_.size() + n));
      bigger.append(s_);
      wipe(s_);
      s_.swap(bigger);  // the wiped old buffer is freed with `bigger`
    }
    s_.append(p, n);
  }
  std::string_view view() const { return s_; }
  size_t size() const { return s_.size(); }

 private:
  static void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
  std::string s_;
};

// A fixed-size buffer wiped on scope exit.
template <size_t N>
struct WipedBuffer {
  unsigned char data[N];
  ~WipedBuffer() { OPENSSL_cleanse(data, N); }
};

// The sentinel fills the first placeholder, so a format string has to start with a {} for it: "{}:
// master key must be {} bytes, got {}" has three placeholders but is called with two arguments.
template <class... Args>
Error keyError(fmt::format_string<const Sentinel&, Args...> f, Args&&... args) {
  return Errorf(f, kErrInvalidMasterKey, std::forward<Args>(args)...);
}

// ---- resolution steps ----

Result<Key> keyFromDecoded(Result<std::string>& decoded) {
  // decoded must hold a value, which both callers check first. FromBytes copies the bytes out
  // before holder is wiped on return.
  WipedString holder(std::move(*decoded));
  return FromBytes(holder.view());
}

Result<Key> decodeKeyMaterial(std::string_view material, std::string_view label) {
  material = TrimSpace(material);
  if (material.empty()) return Unexpected(keyError("{}: {}: master key material is empty", label));

  // Hex has to come first: 64 hex digits are also valid base64, which would decode to 48 bytes and
  // be refused for its size.
  if (auto hex = HexDecode(material); hex) {
    if (hex->size() != kKeySize) {
      size_t got = hex->size();
      WipedString wipe(std::move(*hex));
      return Unexpected(
          keyError("{}: {}: hex-encoded key is {} bytes, want {}", label, got, kKeySize));
    }
    return keyFromDecoded(hex);
  }

  for (Base64Variant variant :
       {Base64Variant::kStd, Base64Variant::kRawStd, Base64Variant::kURL, Base64Variant::kRawURL}) {
    // The first variant that decodes settles the result: a wrong size is an error at once, and the
    // later variants aren't tried.
    auto b64 = Base64Decode(material, variant);
    if (!b64) continue;
    if (b64->size() != kKeySize) {
      size_t got = b64->size();
      WipedString wipe(std::move(*b64));
      return Unexpected(
          keyError("{}: {}: base64-encoded key is {} bytes, want {}", label, got, kKeySize));
    }
    return keyFromDecoded(b64);
  }
  return Unexpected(keyError("{}: {}: master key material is not valid hex or base64", label));
}

Result<Key> resolveEnv(std::string_view name) {
  if (name.empty()) return Unexpected(keyError("{}: env: scheme requires a variable name"));
  const std::string var(name);
  const char* value = std::getenv(var.c_str());
  if (value == nullptr) return Unexpected(keyError("{}: env var {} is not set", Quote(var)));
  if (*value == '\0') return Unexpected(keyError("{}: env var {} is empty", Quote(var)));
  WipedString material{std::string(value)};
  return decodeKeyMaterial(material.view(), "env:" + var);
}

// A key file is a few dozen bytes; refusing anything far larger keeps a
// mistaken source such as a device or a log file from being read whole.
constexpr size_t kMaxKeyFileSize = 1 << 20;

// Reads the whole file into out; on failure not_exist tells a missing file
// from every other error.
Status readKeyFile(const std::string& path, WipedString& out, bool& not_exist) {
  not_exist = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = PathError("open", path, errno);
    not_exist = IsNotExist(err);
    return Unexpected(std::move(err));
  }
  struct stat st {};
  // The file size is only a hint for reserving the buffer once. It is ignored for anything but a
  // regular file, and the limit itself is enforced while reading.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<size_t>(st.st_size) <= kMaxKeyFileSize) {
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  WipedBuffer<4096> buf;
  Status result = Ok();
  for (;;) {
    ssize_t n = ::read(fd, buf.data, sizeof buf.data);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Unexpected(PathError("read", path, errno));
      break;
    }
    if (n == 0) break;
    // Checked before the append, so out never holds more than 1048576 bytes; a file of just that
    // size still passes.
    if (out.size() + static_cast<size_t>(n) > kMaxKeyFileSize) {
      result = Unexpected(Errorf("read {}: file is larger than {} bytes", path, kMaxKeyFileSize));
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data), static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

Result<Key> resolveFile(std::string_view path_view) {
  if (path_view.empty()) return Unexpected(keyError("{}: file: scheme requires a path"));
  const std::string path(path_view);
  WipedString content;
  bool not_exist = false;
  if (auto st = readKeyFile(path, content, not_exist); !st) {
    if (not_exist)
      return Unexpected(keyError("{}: master key file {} does not exist", Quote(path)));
    return Unexpected(
        keyError("{}: read master key file {}: {}", Quote(path), st.error().message()));
  }
  // The untrimmed size decides: 32 bytes are taken as the raw key even if they look like text,
  // while 64 hex digits and a newline make 65 bytes and go on to be trimmed and decoded.
  if (content.size() == kKeySize) return FromBytes(content.view());
  return decodeKeyMaterial(TrimSpace(content.view()), "file:" + path);
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die. Each copy of a Key wipes its own array.
Key::~Key() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::array<uint8_t, kFingerprintSize> Key::FingerprintBytes() const {
  WipedBuffer<EVP_MAX_MD_SIZE> digest;
  unsigned int len = 0;
  std::array<uint8_t, kFingerprintSize> out{};
  // SHA-256 yields 32 bytes, of which the first 8 are kept. If the digest call fails, out stays
  // all zero.
  if (EVP_Digest(key_.data(), key_.size(), digest.data, &len, EVP_sha256(), nullptr) == 1 &&
      len >= kFingerprintSize) {
    std::copy_n(digest.data, kFingerprintSize, out.begin());
  }
  return out;
}

std::string Key::Fingerprint() const {
  auto fp = FingerprintBytes();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(fp.data()), fp.size()));
}

std::string Key::String() const { return "master-key(fp=" + Fingerprint() + ")"; }

bool Key::IsZero() const {
  unsigned char acc = 0;
  // The loop has no early exit, so its length doesn't depend on where the first nonzero byte sits.
  for (uint8_t b : key_) acc |= b;
  return acc == 0;
}

bool operator==(const Key& a, const Key& b) {
  return CRYPTO_memcmp(a.key_.data(), b.key_.data(), kKeySize) == 0;
}

Result<Key> FromBytes(std::span<const uint8_t> data) {
  if (data.size() != kKeySize) {
    return Unexpected(keyError("{}: master key must be {} bytes, got {}", kKeySize, data.size()));
  }
  Key k;
  std::copy(data.begin(), data.end(), k.key_.begin());
  return k;
}

Result<Key> FromBytes(std::string_view data) {
  return FromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<Key> Resolve(std::string_view source) {
  if (source.empty()) return Unexpected(keyError("{}: master key source is required"));
  // Only the first colon splits, so file:/a:b names the path /a:b. A source such as :abc has an
  // empty scheme and is reported like one without a colon.
  size_t colon = source.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Unexpected(
        keyError("{}: master key source is missing its scheme (expected env:, file:, or inline:)"));
  }
  std::string_view scheme = source.substr(0, colon);
  std::string_view rest = source.substr(colon + 1);
  if (scheme == "env") return resolveEnv(rest);
  if (scheme == "file") return resolveFile(rest);
  if (scheme == "inline") return decodeKeyMaterial(rest, "inline");
  if (scheme == "aws-kms" || scheme == "gcp-kms" || scheme == "azure-kv") {
    return Unexpected(keyError(
        "{}: master key scheme {} is v2.x+ (cloud KMS); v1.0 supports env, file, inline schemes",
        Quote(scheme)));
  }
  return Unexpected(keyError("{}: unknown master key scheme {} (expected env:, file:, or inline:)",
                             Quote(scheme)));
}

std::ostream& operator<<(std::ostream& os, const Key& key) { return os << key.String(); }
void PrintTo(const Key& key, std::ostream* os) { *os << key.String(); }

}  // namespace qmhub::masterkey
