#pragma once

// HashRing: consistent hashing of agent ids onto cluster members, with a
// fixed number of virtual nodes per member. The points of member m are the
// 64-bit FNV-1a hashes of "m#0" ... "m#<vnodes-1>"; a key belongs to the
// owner of the first point at or after its own hash, wrapping around past
// the highest point. Where two labels hash alike, the member that sorts
// first (then the lower k) keeps the point, so the mapping depends only on
// the member set, never on the order of the changes.
//
// Safe for concurrent use; lookups share a reader lock and allocate nothing.

#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qmhub::cluster {

inline constexpr int kDefaultVirtualNodes = 150;

// 64-bit FNV-1a; "" hashes to the offset basis.
uint64_t hashKey(std::string_view key);

class HashRing {
 public:
  // vnodes <= 0: 150.
  explicit HashRing(int vnodes = kDefaultVirtualNodes);

  void Add(std::string_view member);
  void Remove(std::string_view member);
  // The owner, or ("", false) on an empty ring.
  std::pair<std::string, bool> Get(std::string_view key) const;
  // The same without copying: f(owner) runs under the reader lock (so it
  // must not call back into the ring); false on an empty ring.
  template <class F>
  bool With(std::string_view key, F&& f) const {
    std::shared_lock g(mu_);
    const std::string* owner = lookupLocked(key);
    if (owner == nullptr) return false;
    f(*owner);
    return true;
  }

  std::vector<std::string> Members() const;
  bool Has(std::string_view member) const;
  size_t Len() const;
  int VNodes() const { return vnodes_; }
  size_t Points() const;

 private:
  void rebuild();
  const std::string* lookupLocked(std::string_view key) const;

  const int vnodes_;
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> members_;
  std::vector<uint64_t> points_;
  std::vector<const std::string*> owners_;  // into members_
};

}  // namespace qmhub::cluster
