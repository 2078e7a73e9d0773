/*
 * Keeps sealed copies of secrets in a list ordered by last use, with a hash index from path to
 * list node. Put seals before it takes the lock and then replaces or inserts; Get checks expiry,
 * moves the entry to the front and opens it. One mutex guards the list, the index, the counters
 * and the byte total, and the helpers named Locked expect it held. Once started, a background loop
 * runs Sweep after each interval.
 */
#include "secrets/cache.h"

#include <cstring>
#include <vector>

#include "kit/ids.h"

namespace qmhub::secrets {

namespace {

// explicit_bzero is not optimised away as a plain memset on a dying buffer may be. It must run
// before clear, which sets the size to zero.
void wipe(std::string& s) {
  explicit_bzero(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<std::unique_ptr<SecretCache>> NewSecretCache(SecretCacheConfig cfg) {
  if (cfg.DefaultTTL.count() < 0) {
    return Unexpected(Errorf("{}: SecretCache: DefaultTTL must be non-negative", kErrInvalidBackend));
  }
  if (cfg.MaxEntries < 0) {
    return Unexpected(Errorf("{}: SecretCache: MaxEntries must be non-negative", kErrInvalidBackend));
  }
  if (cfg.SweepInterval.count() < 0) {
    return Unexpected(
        Errorf("{}: SecretCache: SweepInterval must be non-negative", kErrInvalidBackend));
  }
  // Zero picks the default, so no setting turns expiry or the limit off. MaxEntries is at least 1
  // from here on, which keeps Put from evicting the entry it has just added.
  if (cfg.DefaultTTL.count() == 0) cfg.DefaultTTL = kDefaultCacheTTL;
  if (cfg.MaxEntries == 0) cfg.MaxEntries = kDefaultCacheMaxEntries;
  if (cfg.SweepInterval.count() == 0) cfg.SweepInterval = kDefaultSweepInterval;
  std::unique_ptr<SecretCache> c(new SecretCache(std::move(cfg)));
  if (auto st = FillRandom(c->key_.data(), c->key_.size()); !st) {
    return Unexpected(
        Errorf("{}: SecretCache: generate at-rest key: {}", kErrInvalidBackend, st.error()));
  }
  // Proves the cipher is there before the first Put needs it.
  std::array<uint8_t, kGCMNonceSize> nonce{};
  if (auto probe = SealAESGCM(c->key_, nonce, ""); !probe) {
    return Unexpected(Errorf("{}: SecretCache: {}", kErrInvalidBackend, probe.error()));
  }
  return c;
}

// clock_ and logger_ are built from cfg_, so cfg_ must stay declared before them.
SecretCache::SecretCache(SecretCacheConfig cfg)
    : cfg_(std::move(cfg)),
      clock_(cfg_.Clock ? cfg_.Clock : std::function<Time()>([] { return Time::Now(); })),
      logger_(cfg_.Logger ? *cfg_.Logger : logging::Logger()) {
  // The cap keeps a huge limit from allocating its buckets up front: 10000 reserves 10000, a
  // million reserves 65536 and the index grows from there.
  items_.reserve(static_cast<size_t>(std::min<int64_t>(cfg_.MaxEntries, 1 << 16)));
}

SecretCache::~SecretCache() {
  // The loop works on this object's list, so it is halted before the entries are wiped without the
  // lock.
  sweeper_.Halt();
  for (Entry& e : lru_) wipe(e.ciphertext);
  explicit_bzero(key_.data(), key_.size());
}

// ---- sealing ----

Result<SecretCache::Entry> SecretCache::seal(std::string_view path, const Secret& s) {
  // Reads no member but key_, which stays fixed while the cache lives, so Put can call this
  // without mu_.
  JsonWriter w;
  WriteJSON(w, s);
  auto doc = w.Finish();
  if (!doc) return Unexpected(Errorf("marshal: {}", doc.error()));
  Entry e;
  e.path = std::string(path);
  // Every sealing draws a new nonce, also when a path is replaced: GCM loses its protection if a
  // nonce repeats under one key.
  if (auto st = FillRandom(e.nonce.data(), e.nonce.size()); !st) {
    wipe(*doc);
    return Unexpected(Errorf("nonce: {}", st.error()));
  }
  auto sealed = SealAESGCM(key_, e.nonce, *doc);
  wipe(*doc);
  if (!sealed) return Unexpected(Errorf("aead: {}", sealed.error()));
  e.ciphertext = std::move(*sealed);
  // A 20-byte path with 216 sealed bytes counts as 20 + 216 + 96 = 332, plus the nonce size.
  e.size = static_cast<int64_t>(e.path.size() + kGCMNonceSize + e.ciphertext.size()) +
           kCacheEntryOverhead;
  return e;
}

Result<Secret> SecretCache::openLocked(const Entry& e) {
  auto plain = OpenAESGCM(key_, e.nonce, e.ciphertext);
  if (!plain) return Unexpected(Errorf("aead: {}", plain.error()));
  auto s = ParseOwnSecretJSON(*plain);
  wipe(*plain);
  if (!s) return Unexpected(Errorf("unmarshal: {}", s.error()));
  return s;
}

// ---- the contract ----

void SecretCache::removeLocked(List::iterator it) {
  // The index key is a view of it->path, so it has to go before the list node that owns the
  // string.
  items_.erase(std::string_view(it->path));
  bytes_ -= it->size;
  if (bytes_ < 0) bytes_ = 0;
  wipe(it->ciphertext);
  lru_.erase(it);
}

void SecretCache::Put(std::string_view path, const Secret& secret) {
  if (path.empty()) return;
  auto e = seal(path, secret);
  if (!e) {
    logger_.Error("secret cache: at-rest encryption failed (skipping put)",
                  logging::Str("path", path), logging::Err(e.error()));
    return;
  }
  e->expires_at = clock_() + cfg_.DefaultTTL;
  std::lock_guard lock(mu_);
  // Replacing in place keeps the node and its path, so the index key and iterator stay valid;
  // splice moves the node without invalidating them either.
  if (auto it = items_.find(path); it != items_.end()) {
    List::iterator el = it->second;
    bytes_ -= el->size;
    wipe(el->ciphertext);
    el->nonce = e->nonce;
    el->ciphertext = std::move(e->ciphertext);
    el->expires_at = e->expires_at;
    el->size = e->size;
    bytes_ += el->size;
    lru_.splice(lru_.begin(), lru_, el);
    return;
  }
  // The entry is moved into the list first so that the key views the stored path and not the
  // caller's string.
  lru_.push_front(std::move(*e));
  items_.emplace(std::string_view(lru_.front().path), lru_.begin());
  bytes_ += lru_.front().size;
  // Eviction goes by use alone: an unexpired tail entry can leave while an expired one nearer the
  // front stays.
  while (static_cast<int64_t>(lru_.size()) > cfg_.MaxEntries) {
    removeLocked(std::prev(lru_.end()));
    ++evictions_;
  }
}

std::optional<Secret> SecretCache::Get(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end()) {
    ++misses_;
    return std::nullopt;
  }
  List::iterator el = it->second;
  // An entry is still served at the very instant it expires; Sweep draws the same boundary.
  if (clock_().After(el->expires_at)) {
    removeLocked(el);
    ++misses_;
    ++expired_;
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, el);
  auto s = openLocked(*el);
  if (!s) {
    logger_.Error("secret cache: at-rest decryption failed", logging::Str("path", path),
                  logging::Err(s.error()));
    // An entry that does not open is dropped and reported as a plain miss, so the caller can fetch
    // the secret again.
    removeLocked(el);
    ++misses_;
    return std::nullopt;
  }
  ++hits_;
  return std::move(*s);
}

void SecretCache::InvalidatePath(std::string_view path) {
  std::lock_guard lock(mu_);
  if (auto it = items_.find(path); it != items_.end()) removeLocked(it->second);
}

void SecretCache::InvalidatePrefix(std::string_view prefix) {
  if (prefix.empty()) return;
  std::lock_guard lock(mu_);
  // The index is hashed, so a prefix needs a full walk. The prefix "app/db" also removes
  // "app/db2". The next position is taken first because removal invalidates the current one.
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (std::string_view(it->path).starts_with(prefix)) removeLocked(it);
    it = next;
  }
}

CacheStats SecretCache::Stats() {
  std::lock_guard lock(mu_);
  return CacheStats{.Hits = hits_,
                    .Misses = misses_,
                    .Evictions = evictions_,
                    .Expired = expired_,
                    .Entries = static_cast<int64_t>(lru_.size()),
                    .MemoryBytes = bytes_};
}

void SecretCache::Clear() {
  std::lock_guard lock(mu_);
  // The index is emptied first so that no key is left viewing a freed path.
  items_.clear();
  for (Entry& e : lru_) wipe(e.ciphertext);
  lru_.clear();
  hits_ = misses_ = evictions_ = expired_ = 0;
  bytes_ = 0;
}

void SecretCache::Sweep() {
  std::lock_guard lock(mu_);
  const Time now = clock_();
  for (auto it = lru_.begin(); it != lru_.end();) {
    auto next = std::next(it);
    if (it->expires_at.Before(now)) {
      removeLocked(it);
      ++expired_;
    }
    it = next;
  }
}

// Leaves the use order and the counters alone and does not check expiry.
std::optional<std::string> SecretCache::SealedEntry(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = items_.find(path);
  if (it == items_.end()) return std::nullopt;
  const Entry& e = *it->second;
  return std::string(reinterpret_cast<const char*>(e.nonce.data()), e.nonce.size()) + e.ciphertext;
}

// ---- the sweeper ----

Status SecretCache::Start(const Context& ctx) {
  // The first sweep comes one interval after the start, and mu_ is held only during a pass, not
  // while waiting.
  return sweeper_.Start(ctx, [this](const Context& loop_ctx) {
    while (!loop_ctx.WaitFor(cfg_.SweepInterval)) Sweep();
  });
}

Status SecretCache::Stop(const Context& ctx) { return sweeper_.Stop(ctx); }

}  // namespace qmhub::secrets
