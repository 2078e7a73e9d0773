#pragma once

// Publish de-duplication: remembers (subject, message id) pairs for a window
// after they were published, so the same message is not sent twice.
//
// Entries are kept in recording order with an index by key; the oldest
// recorded entry is forgotten first once the cap is reached. A background
// task removes expired entries every cleanup interval.
//
// Every operation accepts an absent Dedup (a null pointer through the free
// helpers at the end) and then does nothing.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::nats {

struct DedupOverride {
  std::string Prefix;  // plain byte prefix of a subject
  Duration WindowDuration{0};
};

struct DedupSettings {
  Duration WindowDuration{5 * kMinute};
  std::size_t MaxEntries = 100000;
  Duration CleanupInterval{30 * kSecond};
  std::vector<DedupOverride> PerSubjectOverrides;
};

using DedupKeyBytes = std::array<uint8_t, 32>;

// SHA-256 over: u32be(len(subject)) subject u32be(len(id)) id.
DedupKeyBytes DedupKey(std::string_view subject, std::string_view message_id);

class Dedup {
 public:
  using Clock = std::function<Time()>;

  // clock empty: the system clock.
  explicit Dedup(DedupSettings settings, logging::Logger log = {}, Clock clock = nullptr);
  ~Dedup();
  Dedup(const Dedup&) = delete;
  Dedup& operator=(const Dedup&) = delete;

  // Starts the cleanup task; does nothing while one runs.
  void Start();
  // Stops the cleanup task and waits for it; does nothing when none runs.
  void Stop();

  // Whether the pair was recorded and its window has not ended yet. An
  // expired entry met here is removed. Never changes an entry's order.
  bool IsDuplicate(std::string_view subject, std::string_view message_id);
  // Records the pair (or refreshes it) as the most recent entry.
  void Record(std::string_view subject, std::string_view message_id);
  // Entries held, expired ones included until they are removed.
  std::size_t Size() const;

  // The window that applies to subject: the longest matching override
  // prefix (the first listed among equals), else the default.
  Duration WindowFor(std::string_view subject) const;

 private:
  struct KeyHash {
    std::size_t operator()(const DedupKeyBytes& k) const noexcept;
  };
  struct Entry {
    DedupKeyBytes key;
    Time expiry;
  };

  void runCleanup(std::stop_token stop);
  void purgeExpired();

  DedupSettings settings_;
  logging::Logger log_;
  Clock clock_;

  mutable std::mutex mu_;
  std::list<Entry> entries_;  // least recently recorded first
  std::unordered_map<DedupKeyBytes, std::list<Entry>::iterator, KeyHash> index_;

  std::mutex task_mu_;  // serialises Start and Stop
  std::condition_variable_any wake_;
  std::jthread cleanup_;
};

inline bool IsDuplicate(Dedup* d, std::string_view subject, std::string_view id) {
  return d != nullptr && d->IsDuplicate(subject, id);
}
inline void Record(Dedup* d, std::string_view subject, std::string_view id) {
  if (d != nullptr) d->Record(subject, id);
}
inline std::size_t Size(const Dedup* d) { return d == nullptr ? 0 : d->Size(); }

}  // namespace qmhub::nats
