#pragma once

// Channel<T>: a bounded, closable queue between threads.
//
//  - Capacity is at least 1; a capacity of 0 is taken as 1 (there is no
//    rendezvous mode: a send completes once the item is queued).
//  - Close() takes effect once. After it, sends fail with kErrChannelClosed,
//    receives hand out what is still queued and then fail with
//    kErrChannelClosed.
//  - Send and Receive block while the channel is full (empty) and return
//    promptly with the context's error when the context ends. An operation
//    that can complete without waiting completes, whatever the context's
//    state.
//  - Any number of threads may send and receive at once.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/context.h"
#include "kit/error.h"

namespace qmhub {

inline const Sentinel kErrChannelClosed{"channel: closed"};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 1) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues value unless the channel is full or closed; false then (and value
  // is dropped).
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }

  // Queues value, waiting for room. kErrChannelClosed when the channel is or
  // becomes closed; the context's error when it ends first.
  Status Send(const Context& ctx, T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Unexpected(kErrChannelClosed);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return Ok();
      }
    }
    // The registration is made without the lock: a done context runs the
    // callback at once, and the callback takes the lock.
    auto reg = ctx.OnDone([this] { wakeAll(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Unexpected(kErrChannelClosed);
      if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
        not_empty_.notify_one();
        return Ok();
      }
      if (ctx.Done()) return Unexpected(ctx.Err());
      wait(not_full_, lock, ctx);
    }
  }

  // The next item, waiting for one. After Close, the remaining items and
  // then kErrChannelClosed; the context's error when it ends first.
  Result<T> Receive(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) return popLocked();
      if (closed_) return Unexpected(kErrChannelClosed);
    }
    auto reg = ctx.OnDone([this] { wakeAll(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) return popLocked();
      if (closed_) return Unexpected(kErrChannelClosed);
      if (ctx.Done()) return Unexpected(ctx.Err());
      wait(not_empty_, lock, ctx);
    }
  }

  // The next item if one is queued (also after Close).
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Closes the channel; true for the call that closed it.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  void wakeAll() {
    std::lock_guard lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Waits for a notification; with a deadline, also wakes at it on its own.
  static void wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   const Context& ctx) {
    if (auto remaining = ctx.Remaining(); remaining && *remaining < std::chrono::hours(1)) {
      cv.wait_for(lock, *remaining + std::chrono::milliseconds(1));
    } else {
      cv.wait(lock);
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qmhub
