/*
 * Spaces out retries of failed events, and tells repeats from new events by one high-water mark
 * plus the set of failed sequences.
 */
#include "events/redelivery.h"

#include <algorithm>

namespace qmhub::events {
namespace {

// Sequences whose handler failed, remembered per subscription for its
// redeliveries, at most.
constexpr std::size_t kRetryingKept = 4096;

}  // namespace

Duration RedeliveryDelay(std::optional<uint64_t> delivered) {
  if (!delivered || *delivered <= 1) return 1 * kSecond;
  if (*delivered == 2) return 5 * kSecond;
  return 15 * kSecond;
}

bool HandedSequences::Before(uint64_t seq) {
  std::lock_guard lk(mu_);
  return seq <= through_ && !retrying_.contains(seq);
}

void HandedSequences::Note(uint64_t seq, bool ok) {
  std::lock_guard lk(mu_);
  // A redelivery never lowers the mark: noting 7 after 10 leaves 10.
  through_ = std::max(through_, seq);
  if (ok) {
    retrying_.erase(seq);
    return;
  }
  retrying_.insert(seq);
  // The set is ordered, so the lowest sequence goes, possibly the one just added; Before then
  // returns true for it.
  if (retrying_.size() > kRetryingKept) retrying_.erase(retrying_.begin());
}

}  // namespace qmhub::events
