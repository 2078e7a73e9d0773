/*
 * Holds each replayed id in a set under one mutex until its live copy removes it; once the span
 * ends, Add stores nothing.
 */
#include "events/replay_span.h"

namespace qmhub::events {

void ReplaySpan::Add(std::string_view id) {
  std::lock_guard lk(mu_);
  if (!ended_) ids_.emplace(id);
}

void ReplaySpan::Close(const Result<uint64_t>& through) {
  std::lock_guard lk(mu_);
  if (through) through_ = *through;
}

bool ReplaySpan::Repeats(std::optional<uint64_t> seq, std::string_view id) {
  std::lock_guard lk(mu_);
  if (ended_) return false;
  // With through_ at 50, sequence 50 is still looked up and 51 ends the span.
  if (seq && through_ && *seq > *through_) {
    ended_ = true;
    ids_ = {};
    return false;
  }
  auto it = ids_.find(std::string(id));
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

}  // namespace qmhub::events
