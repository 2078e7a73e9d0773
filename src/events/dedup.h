#pragma once

// De-duplication by event id: a replaying subscription remembers the ids
// of the last N events it handed over (the replay's, then the live ones),
// and a live event whose id it remembers is acknowledged without being
// handed over. Bounded: an id N distinct ids back is forgotten. What a
// replay window of any size handed over is kept apart, for its span only
// (replay_span.h).
//
//   IDDedup seen(1000);
//   if (seen.SeenAndAdd(e.ID)) return;  // handed over already

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qmhub::events {

// Remembers the last N distinct ids (N <= 0 gives 1000).
class IDDedup {
 public:
  explicit IDDedup(int64_t size);
  // True when id is remembered; otherwise remembers it, forgetting the
  // oldest when full, and returns false.
  bool SeenAndAdd(std::string_view id);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> set_;
  std::vector<std::string> ring_;
  std::size_t next_ = 0;
};

}  // namespace qmhub::events
