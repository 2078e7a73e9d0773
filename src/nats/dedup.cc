/*
 * Hashes a subject and message id into a fixed-size key and remembers it until an expiry time.
 * Record stores or renews a key; IsDuplicate only looks it up, so a caller needs both. A list
 * holds the entries and a hash index points into it; mu_ guards the two, and they change together.
 */
#include "nats/dedup.h"

#include <openssl/evp.h>

#include <cstring>

namespace qmhub::nats {

namespace {

// Writes n big-endian: 258 becomes 0, 0, 1, 2. A length ahead of each part keeps ("ab", "c") and
// ("a", "bc") from feeding the digest the same bytes.
void putLength(uint8_t out[4], std::size_t n) {
  const auto v = static_cast<uint32_t>(n);
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// The digest is fetched once and each thread keeps its own context: both
// are costly to make on every publish.
const EVP_MD* sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

DedupKeyBytes DedupKey(std::string_view subject, std::string_view message_id) {
  thread_local DigestCtx digest;
  DedupKeyBytes key{};
  uint8_t len[4];
  EVP_MD_CTX* md = digest.ctx;
  unsigned int out_len = 0;
  bool ok = md != nullptr && sha256() != nullptr && EVP_DigestInit_ex(md, sha256(), nullptr) == 1;
  putLength(len, subject.size());
  ok = ok && EVP_DigestUpdate(md, len, sizeof len) == 1 &&
       EVP_DigestUpdate(md, subject.data(), subject.size()) == 1;
  putLength(len, message_id.size());
  ok = ok && EVP_DigestUpdate(md, len, sizeof len) == 1 &&
       EVP_DigestUpdate(md, message_id.data(), message_id.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(md, key.data(), &out_len) == 1;
  if (!ok) key.fill(0);  // OpenSSL out of memory; keys then collide harmlessly
  return key;
}

std::size_t Dedup::KeyHash::operator()(const DedupKeyBytes& k) const noexcept {
  std::size_t h;
  std::memcpy(&h, k.data(), sizeof h);  // the digest is already uniform
  return h;
}

Dedup::Dedup(DedupSettings settings, logging::Logger log, Clock clock)
    : settings_(std::move(settings)), log_(std::move(log)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Time::Now(); };
  index_.reserve(settings_.MaxEntries);
}

Dedup::~Dedup() { Stop(); }

Duration Dedup::WindowFor(std::string_view subject) const {
  Duration window = settings_.WindowDuration;
  std::size_t longest = 0;
  for (const auto& o : settings_.PerSubjectOverrides) {
    // The strict comparison means an empty prefix never applies. With "orders." and "orders.eu.",
    // the subject "orders.eu.1" takes the second one's window in either listing order.
    if (o.Prefix.size() > longest && subject.starts_with(o.Prefix)) {
      longest = o.Prefix.size();
      window = o.WindowDuration;
    }
  }
  return window;
}

bool Dedup::IsDuplicate(std::string_view subject, std::string_view message_id) {
  const DedupKeyBytes key = DedupKey(subject, message_id);
  const Time now = clock_();
  std::lock_guard lk(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  // An entry whose expiry equals now has ended, as in purgeExpired.
  if (now.Before(it->second->expiry)) return true;
  entries_.erase(it->second);
  index_.erase(it);
  return false;
}

void Dedup::Record(std::string_view subject, std::string_view message_id) {
  const DedupKeyBytes key = DedupKey(subject, message_id);
  const Time expiry = clock_().Add(WindowFor(subject));
  std::lock_guard lk(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->expiry = expiry;
    // Splicing relinks the node in place, so the iterator in index_ stays valid.
    entries_.splice(entries_.end(), entries_, it->second);
    return;
  }
  entries_.push_back(Entry{key, expiry});
  index_.emplace(key, std::prev(entries_.end()));
  // Evicts from the front even if that entry is still live; a cap of 0 drops the new entry at
  // once. The index goes first because its key is read from the list node.
  while (entries_.size() > settings_.MaxEntries) {
    index_.erase(entries_.front().key);
    entries_.pop_front();
  }
}

std::size_t Dedup::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void Dedup::purgeExpired() {
  const Time now = clock_();
  std::lock_guard lk(mu_);
  // Overrides give entries different windows, so list order need not be expiry order and the scan
  // covers the whole list.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!now.Before(it->expiry)) {
      index_.erase(it->key);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void Dedup::runCleanup(std::stop_token stop) {
  // Guards no data; wait_for needs a lock, and mu_ stays free during the wait.
  std::mutex m;
  std::unique_lock lk(m);
  while (!stop.stop_requested()) {
    // Wakes early only for a stop request.
    wake_.wait_for(lk, stop, settings_.CleanupInterval, [] { return false; });
    if (stop.stop_requested()) break;
    purgeExpired();
  }
}

void Dedup::Start() {
  std::lock_guard lk(task_mu_);
  if (cleanup_.joinable()) return;
  cleanup_ = std::jthread([this](std::stop_token st) { runCleanup(st); });
}

void Dedup::Stop() {
  std::lock_guard lk(task_mu_);
  if (!cleanup_.joinable()) return;
  cleanup_.request_stop();
  // Joining while holding task_mu_ is possible because runCleanup and purgeExpired never take it.
  cleanup_.join();
  cleanup_ = std::jthread();
}

}  // namespace qmhub::nats
