#pragma once

// Context: a cheap copyable handle carrying cancellation, an optional deadline
// and request values. Safe to wait on from many threads at once.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>

#include "kit/error.h"

namespace qmhub {

inline const Sentinel kErrCanceled{"context canceled"};
inline const Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

// Key of a request value; declare one per value kind:
//   inline const ContextKey<std::string> kCorrelationIDKey{"correlation_id"};
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline, no values.
  static Context Background();
  Context();  // same as Background()

  // Cancelled, or past its deadline.
  bool Done() const;
  // Empty while not done; else kErrCanceled or kErrDeadlineExceeded
  // (whichever ended it first).
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nullopt without one; may be negative).
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Blocks until done or the duration elapses; true when done.
  bool WaitFor(std::chrono::nanoseconds d) const;
  // Blocks until done; returns Err().
  Error Wait() const;

  // Calls fn once when this context is done (at once, on this thread, if it
  // already is). The returned handle unregisters on destruction; fn is never
  // called after the handle is destroyed returns. fn must not block. It runs
  // on the thread that ends the context: the canceller, or, at a deadline,
  // the process's shared deadline timer thread (Done() itself turns true
  // exactly at the deadline, whether or not the timer has come round yet).
  //
  // The rule for every caller: call OnDone, and destroy its Registration,
  // with none of the locks fn takes held. fn may run inside OnDone itself
  // (an ended context), and destroying the Registration waits for an fn
  // running on another thread; either under such a lock is a deadlock.
  // Register first, then lock:
  //   auto wake = ctx.OnDone([this] { std::lock_guard g(mu_); cv_.notify_all(); });
  //   std::unique_lock lk(mu_);
  //   cv_.wait(lk, [&] { return done_ || ctx.Done(); });
  class Registration {
   public:
    Registration();  // empty: registers nothing
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key));
  }

  struct State;   // cancellation state, shared with children
  struct Values;  // immutable linked list of request values

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  friend Context withValueImpl(const Context&, const void*, std::shared_ptr<const void>);

  const void* lookup(const void* key) const;
  // The child behind WithCancel (deadline nullopt) and WithDeadline.
  static std::pair<Context, std::function<void()>> derive(
      const Context& parent, std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> state_;          // null: never cancelled
  std::shared_ptr<const Values> values_;  // null: no values
};

using CancelFunc = std::function<void()>;

// A child cancelled when cancel is called or the parent is done.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child also done at the deadline (the earlier of its own and the parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
// Keeps the parent's values, drops its cancellation and deadline.
Context WithoutCancel(const Context& parent);

Context withValueImpl(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return withValueImpl(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace qmhub
