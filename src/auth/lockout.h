#pragma once

// The failed-authentication lockout: failures are counted per client key in
// a sliding window; a client that reaches the threshold is refused for a
// time that doubles with every further lockout up to a cap; a success
// forgives everything. State lives in memory only.
//
// Not to be confused with qmhub::RateLimiter (the kit's token bucket), which
// paces work; this one only locks out guessers.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auth/auth.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::auth {

struct RateLimitConfig {
  int64_t MaxFailuresPerWindow = 5;
  Duration FailureWindow = std::chrono::seconds(60);
  Duration InitialLockout = std::chrono::seconds(1);
  Duration MaxLockout = std::chrono::minutes(15);
};

// The values the server runs with: 5 failures per 60 s, 1 s first lockout,
// 15 min longest.
inline RateLimitConfig DefaultRateLimitConfig() { return RateLimitConfig{}; }

class RateLimiter {
 public:
  // clock: the system clock when empty.
  explicit RateLimiter(RateLimitConfig cfg = DefaultRateLimitConfig(), Clock clock = {});

  // Ok while the client may try; kErrRateLimited while it is locked out
  // (until strictly before the lockout's end).
  Status Allow(std::string_view client);
  // One failed authentication; the failure that brings the count inside the
  // window (which excludes its start) to the threshold starts a lockout of
  // InitialLockout << level, at most MaxLockout.
  void RecordFailure(std::string_view client);
  // Forgets the client's failures and lockout history.
  void RecordSuccess(std::string_view client);

  // Number of clients the limiter holds state for. A success drops the
  // client at once; clients without failures in the window whose lockout
  // history is empty, or whose last lockout ended more than
  // kForgetLockoutsAfter ago, are dropped by an occasional sweep.
  size_t TrackedClients() const;

  static constexpr Duration kForgetLockoutsAfter = std::chrono::hours(24);

 private:
  struct ClientState {
    std::vector<Time> failures;
    Time locked_until;
    int64_t lockout_level = 0;
  };

  Duration lockoutFor(int64_t level) const;
  void sweepLocked(const Time& now);

  RateLimitConfig cfg_;
  Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, ClientState> clients_;
  size_t next_sweep_at_ = 1024;
};

}  // namespace qmhub::auth
