#pragma once

// ObserverList<T>: a thread-safe list of observers, for example
// std::function<void(const Event&)> or std::shared_ptr<Listener>.
//
// Notification copies the observers under the lock and calls them outside
// it, so an observer may add or remove observers (itself included) and may
// take its own locks. An observer removed while a notification is under way
// can still be called by that notification.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qmhub {

template <class T>
class ObserverList {
 public:
  using ID = std::uint64_t;  // never 0

  ObserverList() = default;
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  // Adds an observer; observers are called in the order they were added.
  ID Add(T observer) {
    std::lock_guard lock(mu_);
    ID id = ++last_id_;
    entries_.emplace_back(id, std::move(observer));
    return id;
  }

  // Removes the observer; false when id is unknown (or already removed).
  bool Remove(ID id) {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == id) {
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Removes the first entry equal to observer (the same observer may have
  // been added more than once); false when there is none.
  bool RemoveFirst(const T& observer) requires std::equality_comparable<T> {
    std::vector<T> removed;  // released after the lock, as in Clear
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second == observer) {
        removed.push_back(std::move(it->second));
        entries_.erase(it);
        return true;
      }
    }
    return false;
  }

  void Clear() {
    std::vector<std::pair<ID, T>> old;
    {
      std::lock_guard lock(mu_);
      old.swap(entries_);
    }
    // old's observers are released here, outside the lock.
  }

  // A copy of the current observers, in order.
  std::vector<T> Snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.second);
    return out;
  }

  // Calls f(observer) for each observer of a snapshot, without the lock.
  template <class F>
  void ForEach(F&& f) const {
    for (const T& obs : Snapshot()) std::invoke(f, obs);
  }

  // Calls each observer with args (for callable observers).
  template <class... Args>
  requires std::invocable<const T&, const Args&...>
  void Notify(const Args&... args) const {
    for (const T& obs : Snapshot()) {
      if constexpr (requires { static_cast<bool>(obs); }) {
        if (!static_cast<bool>(obs)) continue;  // empty function / null pointer
      }
      std::invoke(obs, args...);
    }
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  bool Empty() const { return Size() == 0; }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<ID, T>> entries_;
  ID last_id_ = 0;
};

}  // namespace qmhub
