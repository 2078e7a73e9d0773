/*
 * Maps keys to members through a sorted array of hash points. Add and Remove change the member set
 * under the exclusive lock and recompute the whole array from it, while lookups take the shared
 * lock and binary-search the result. points_ and owners_ run in parallel, and the owner pointers
 * lead into the strings held by members_, so a change and its rebuild must share one exclusive
 * lock.
 */
#include "cluster/hash_ring.h"

#include <algorithm>
#include <unordered_map>

namespace qmhub::cluster {

uint64_t hashKey(std::string_view key) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

HashRing::HashRing(int vnodes) : vnodes_(vnodes <= 0 ? kDefaultVirtualNodes : vnodes) {}

void HashRing::Add(std::string_view member) {
  std::unique_lock g(mu_);
  if (members_.contains(member)) return;
  members_.emplace(member);
  rebuild();
}

void HashRing::Remove(std::string_view member) {
  std::unique_lock g(mu_);
  auto it = members_.find(member);
  if (it == members_.end()) return;
  // The owner pointers to this string dangle from here until rebuild replaces them; the lock keeps
  // readers out meanwhile.
  members_.erase(it);
  rebuild();
}

void HashRing::rebuild() {
  // members_ is sorted byte-wise, so the first claim of a point is the one
  // the collision rule keeps.
  std::vector<std::pair<uint64_t, const std::string*>> claims;
  claims.reserve(members_.size() * static_cast<size_t>(vnodes_));
  std::unordered_map<uint64_t, bool> seen;
  seen.reserve(claims.capacity());
  std::string label;
  for (const std::string& m : members_) {
    for (int k = 0; k < vnodes_; ++k) {
      label.assign(m).append("#").append(std::to_string(k));
      uint64_t h = hashKey(label);
      if (seen.emplace(h, true).second) claims.emplace_back(h, &m);
    }
  }
  std::sort(claims.begin(), claims.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // With the last member gone both arrays become empty, which lookupLocked answers with nullptr.
  points_.resize(claims.size());
  owners_.resize(claims.size());
  for (size_t i = 0; i < claims.size(); ++i) {
    points_[i] = claims[i].first;
    owners_[i] = claims[i].second;
  }
}

const std::string* HashRing::lookupLocked(std::string_view key) const {
  if (points_.empty()) return nullptr;
  uint64_t h = hashKey(key);
  auto it = std::lower_bound(points_.begin(), points_.end(), h);
  // With points 10, 20 and 30, a hash of 15 picks index 1, 30 picks index 2, and 31 wraps to index
  // 0.
  size_t i = it == points_.end() ? 0 : static_cast<size_t>(it - points_.begin());
  return owners_[i];
}

std::pair<std::string, bool> HashRing::Get(std::string_view key) const {
  std::shared_lock g(mu_);
  const std::string* owner = lookupLocked(key);
  if (owner == nullptr) return {"", false};
  return {*owner, true};
}

std::vector<std::string> HashRing::Members() const {
  std::shared_lock g(mu_);
  return {members_.begin(), members_.end()};
}

bool HashRing::Has(std::string_view member) const {
  std::shared_lock g(mu_);
  return members_.contains(member);
}

size_t HashRing::Len() const {
  std::shared_lock g(mu_);
  return members_.size();
}

size_t HashRing::Points() const {
  std::shared_lock g(mu_);
  return points_.size();
}

}  // namespace qmhub::cluster
