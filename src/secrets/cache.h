#pragma once

// Recently read secrets, kept sealed: every entry rests under AES-256-GCM
// with its own nonce, under a key drawn at random when the cache is made,
// held only in memory, never written or logged, and wiped when the cache goes.
// A secret is in the clear only in the record a hit hands to its caller.
// Entries live DefaultTTL from their last Put; beyond MaxEntries the least
// recently used one is evicted; an optional sweeper drops expired entries.

#include <array>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "kit/aes_gcm.h"
#include "kit/context.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "secrets/background_loop.h"
#include "secrets/secret.h"

namespace qmhub::secrets {

struct SecretCacheConfig {
  qmhub::Duration DefaultTTL{0};     // 0: 5 minutes
  int64_t MaxEntries = 0;            // 0: 10000
  qmhub::Duration SweepInterval{0};  // 0: 30 seconds
  std::function<Time()> Clock{};     // absent: the current UTC time
  std::optional<logging::Logger> Logger{};  // absent: the process logger
};

inline constexpr qmhub::Duration kDefaultCacheTTL = 5 * kMinute;
inline constexpr int64_t kDefaultCacheMaxEntries = 10000;
inline constexpr qmhub::Duration kDefaultSweepInterval = 30 * kSecond;
// Accounted per entry beside its path, nonce and ciphertext.
inline constexpr int64_t kCacheEntryOverhead = 96;

class SecretCache final : public Cache {
 public:
  ~SecretCache() override;
  SecretCache(const SecretCache&) = delete;
  SecretCache& operator=(const SecretCache&) = delete;

  // A new record on a hit; expired entries are dropped on the way.
  std::optional<Secret> Get(std::string_view path) override;
  void InvalidatePath(std::string_view path) override;
  // Plain byte prefix; an empty prefix removes nothing.
  void InvalidatePrefix(std::string_view prefix) override;
  // A sealed copy; nothing for an empty path.
  void Put(std::string_view path, const Secret& secret) override;
  CacheStats Stats() override;
  // Drops every entry and zeroes the counters.
  void Clear();

  // The sweeper. Start runs once; Stop waits for it as long as ctx allows.
  Status Start(const Context& ctx);
  Status Stop(const Context& ctx);

  // One sweep pass now (what the sweeper does on each tick).
  void Sweep();
  // The bytes stored for path (nonce, then sealed data), for inspection.
  std::optional<std::string> SealedEntry(std::string_view path);

 private:
  friend Result<std::unique_ptr<SecretCache>> NewSecretCache(SecretCacheConfig cfg);
  struct Entry {
    std::string path;
    std::array<uint8_t, kGCMNonceSize> nonce{};
    std::string ciphertext;
    Time expires_at;
    int64_t size = 0;
  };
  using List = std::list<Entry>;

  explicit SecretCache(SecretCacheConfig cfg);
  void removeLocked(List::iterator it);
  Result<Entry> seal(std::string_view path, const Secret& s);
  Result<Secret> openLocked(const Entry& e);

  SecretCacheConfig cfg_;
  std::array<uint8_t, kAESKeySize> key_{};
  std::function<Time()> clock_;
  logging::Logger logger_;

  std::mutex mu_;
  std::unordered_map<std::string_view, List::iterator> items_;  // keys view into lru_
  List lru_;  // most recently used first
  uint64_t hits_ = 0;
  uint64_t misses_ = 0;
  uint64_t evictions_ = 0;
  uint64_t expired_ = 0;
  int64_t bytes_ = 0;

  BackgroundLoop sweeper_{"SecretCache"};
};

// Refuses negative settings (DefaultTTL, MaxEntries, SweepInterval, in that
// order) and draws the key. Every error wraps kErrInvalidBackend.
Result<std::unique_ptr<SecretCache>> NewSecretCache(SecretCacheConfig cfg);

}  // namespace qmhub::secrets
