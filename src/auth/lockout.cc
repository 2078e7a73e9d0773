#include "auth/lockout.h"

#include <algorithm>
#include <limits>

namespace qmhub::auth {

RateLimiter::RateLimiter(RateLimitConfig cfg, Clock clock) : cfg_(cfg), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return Time::Now(); };
}

Status RateLimiter::Allow(std::string_view client) {
  const Time now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  // A client without state may try; no entry is made for it, which is the
  // same as an empty one.
  auto it = clients_.find(std::string(client));
  if (it == clients_.end()) return Ok();
  const Time& until = it->second.locked_until;
  if (!until.IsZero() && now.Before(until)) return Unexpected(kErrRateLimited);
  return Ok();
}

Duration RateLimiter::lockoutFor(int64_t level) const {
  const int64_t initial = cfg_.InitialLockout.count();
  const int64_t cap = cfg_.MaxLockout.count();
  if (level < 0 || level >= 63 || initial <= 0) return cfg_.MaxLockout;
  const uint64_t shifted = static_cast<uint64_t>(initial) << level;
  if ((shifted >> level) != static_cast<uint64_t>(initial) ||
      shifted > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      static_cast<int64_t>(shifted) > cap) {
    return cfg_.MaxLockout;
  }
  return Duration(static_cast<int64_t>(shifted));
}

void RateLimiter::RecordFailure(std::string_view client) {
  const Time now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  ClientState& st = clients_[std::string(client)];

  // The window excludes its start: a failure exactly FailureWindow old no
  // longer counts.
  const Time window_start = now - cfg_.FailureWindow;
  std::erase_if(st.failures, [&](const Time& t) { return !t.After(window_start); });
  st.failures.push_back(now);

  if (static_cast<int64_t>(st.failures.size()) >= cfg_.MaxFailuresPerWindow) {
    const int64_t level = st.lockout_level;
    ++st.lockout_level;
    st.locked_until = now + lockoutFor(level);
    st.failures.clear();
  }

  if (clients_.size() >= next_sweep_at_) sweepLocked(now);
}

void RateLimiter::RecordSuccess(std::string_view client) {
  std::lock_guard<std::mutex> lock(mu_);
  // Forgetting everything leaves nothing worth keeping.
  clients_.erase(std::string(client));
}

size_t RateLimiter::TrackedClients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

// Drops clients that no longer matter: no failure left inside the window and
// either no lockout history at all (the same as a fresh entry) or a last
// lockout that ended more than kForgetLockoutsAfter ago. Run when the map has
// doubled since the last sweep, so its cost stays constant per failure on
// average and guessing from many addresses cannot grow the map without bound.
void RateLimiter::sweepLocked(const Time& now) {
  const Time window_start = now - cfg_.FailureWindow;
  std::erase_if(clients_, [&](const auto& entry) {
    const ClientState& st = entry.second;
    if (std::any_of(st.failures.begin(), st.failures.end(),
                    [&](const Time& t) { return t.After(window_start); })) {
      return false;
    }
    if (st.lockout_level == 0) return st.locked_until.IsZero() || !now.Before(st.locked_until);
    return !st.locked_until.IsZero() && !now.Before(st.locked_until + kForgetLockoutsAfter);
  });
  next_sweep_at_ = std::max<size_t>(1024, clients_.size() * 2);
}

}  // namespace qmhub::auth
