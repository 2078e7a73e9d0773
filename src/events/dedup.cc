/*
 * Answers lookups from a set, while a fixed-size ring keeps insertion order, so the slot about to
 * be overwritten names the id to forget.
 */
#include "events/dedup.h"

namespace qmhub::events {
namespace {

constexpr int64_t kDefaultDedupSize = 1000;

}  // namespace

IDDedup::IDDedup(int64_t size)
    : ring_(static_cast<std::size_t>(size > 0 ? size : kDefaultDedupSize)) {}

bool IDDedup::SeenAndAdd(std::string_view id) {
  std::lock_guard lk(mu_);
  std::string key(id);
  // A hit does not renew the id's age.
  if (set_.contains(key)) return true;
  std::string& slot = ring_[next_];
  if (!slot.empty()) set_.erase(slot);
  slot = key;
  set_.insert(std::move(key));
  next_ = (next_ + 1) % ring_.size();
  return false;
}

}  // namespace qmhub::events
