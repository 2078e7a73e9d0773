#pragma once

// A small thread-safe finite state machine over a state type S and an event
// type E, declared once with a Builder and driven with Fire:
//
//   auto m = NewBuilder<std::string, std::string>()
//                .Initial("pending")
//                .Transition("pending", "start", "running")
//                .Transition("running", "succeed", "succeeded")
//                .OnEnter("running", on_running)
//                .MustBuild();
//   Status st = m->Fire(ctx, "start");
//
// S and E must compare for equality, hash with std::hash and format with
// fmt (they appear in error messages).
//
// One lock per machine is held through every operation, including all
// guards, callbacks and checkpointer calls of that operation. It is not
// re-entrant: a guard, callback or checkpointer must never call back into
// the same machine. Unless NDEBUG is defined, such a call is detected and
// stops the process with a message naming the operation, instead of hanging.

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::statemachine {

inline const Sentinel kErrNoInitialState{"statemachine: no initial state defined"};
inline const Sentinel kErrDuplicateTransition{
    "statemachine: duplicate transition for (state,event)"};
inline const Sentinel kErrEventNotDefined{"statemachine: event not defined in any transition"};
inline const Sentinel kErrNoTransition{"statemachine: no transition from current state for event"};
inline const Sentinel kErrGuardRejected{"statemachine: guard rejected transition"};
inline const Sentinel kErrUnknownState{"statemachine: state not known to machine"};
inline const Sentinel kErrNoCheckpointer{"statemachine: no checkpointer configured"};

template <class T>
concept MachineValue = std::equality_comparable<T> && std::copy_constructible<T> &&
    fmt::is_formattable<T>::value && requires(const T& v) {
  { std::hash<T>{}(v) } -> std::convertible_to<size_t>;
};

// The transition being attempted, as guards and callbacks see it.
template <class S, class E>
struct Transition {
  S From;
  S To;
  E Event;
};

// A transition that happened; At is the clock's time after its callbacks.
template <class S, class E>
struct Record {
  S From;
  S To;
  E Event;
  Time At;

  friend bool operator==(const Record&, const Record&) = default;
};

template <class S, class E>
struct Snapshot {
  S State;
  std::vector<Record<S, E>> History;
};

struct MetricsSnapshot {
  uint64_t Transitions = 0;
  uint64_t GuardRejections = 0;
  uint64_t NoTransition = 0;
  uint64_t UnknownEvent = 0;

  friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
};

// May refuse a transition by returning an error.
template <class S, class E>
using Guard = std::function<Status(const Context&, const Transition<S, E>&)>;
// Runs after the decision; an error is reported but undoes nothing.
template <class S, class E>
using Callback = std::function<Status(const Context&, const Transition<S, E>&)>;

// What Checkpointer::Load found. status may fail with found set either way;
// the machine passes both through.
template <class S, class E>
struct LoadResult {
  Snapshot<S, E> snapshot;
  bool found = false;
  Status status;
};

// Persistence of a machine's state and history, supplied by its user. Called
// with the machine's lock held.
template <class S, class E>
class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  virtual LoadResult<S, E> Load(const Context& ctx) = 0;
  virtual Status Save(const Context& ctx, const Snapshot<S, E>& snapshot) = 0;
};

struct RestoreResult {
  bool restored = false;  // a checkpoint was found (also when it was refused)
  Status status;
};

namespace detail {

[[noreturn]] void AbortReentrant(const char* op);
[[noreturn]] void AbortBuild(const Error& err);

template <class S, class E>
struct TransitionKey {
  S from;
  E event;
  friend bool operator==(const TransitionKey&, const TransitionKey&) = default;
};

template <class S, class E>
struct TransitionKeyHash {
  size_t operator()(const TransitionKey<S, E>& k) const {
    size_t h = std::hash<S>{}(k.from);
    return h ^ (std::hash<E>{}(k.event) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

template <class S, class E>
struct TransitionDef {
  S to;
  std::vector<Guard<S, E>> guards;
  std::vector<Callback<S, E>> on_transition;
};

template <class S, class E>
struct Tables {
  std::unordered_set<S> states;
  std::unordered_set<E> events;
  std::unordered_map<TransitionKey<S, E>, TransitionDef<S, E>, TransitionKeyHash<S, E>> transitions;
  std::unordered_map<S, std::vector<Callback<S, E>>> on_enter;
  std::unordered_map<S, std::vector<Callback<S, E>>> on_exit;
  std::vector<Callback<S, E>> on_transition;
};

}  // namespace detail

// Edits a transition's definition while Builder::Transition declares it.
template <class S, class E>
using TransitionOption = std::function<void(detail::TransitionDef<S, E>&)>;

// Appends a guard to the transition.
template <class S, class E>
TransitionOption<S, E> WithGuard(Guard<S, E> guard) {
  return [g = std::move(guard)](detail::TransitionDef<S, E>& def) { def.guards.push_back(g); };
}

// Appends a callback that runs only for this transition.
template <class S, class E>
TransitionOption<S, E> WithOnTransition(Callback<S, E> cb) {
  return [c = std::move(cb)](detail::TransitionDef<S, E>& def) { def.on_transition.push_back(c); };
}

template <class S, class E>
requires MachineValue<S> && MachineValue<E>
class Builder;

template <class S, class E>
requires MachineValue<S> && MachineValue<E>
class Machine {
 public:
  using TransitionT = statemachine::Transition<S, E>;
  using RecordT = Record<S, E>;

  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Takes the transition declared for (current state, event), if its guards
  // allow it. Refusals change nothing but their counter. Once the guards
  // pass, the transition stands: exit callbacks of the current state, then
  // enter callbacks of the target, the machine-wide callbacks and the
  // transition's own all run, and their errors come back joined.
  Status Fire(const Context& ctx, const E& event) {
    Lock lock(*this, "Fire");
    auto it = tables_.transitions.find(detail::TransitionKey<S, E>{current_, event});
    if (it == tables_.transitions.end()) {
      if (tables_.events.contains(event)) {
        ++metrics_.NoTransition;
        return Unexpected(Errorf("{}: state={} event={}", kErrNoTransition, current_, event));
      }
      ++metrics_.UnknownEvent;
      return Unexpected(Errorf("{}: event={}", kErrEventNotDefined, event));
    }
    const detail::TransitionDef<S, E>& def = it->second;
    const TransitionT tr{current_, def.to, event};

    for (const auto& guard : def.guards) {
      if (!guard) continue;
      Status st = guard(ctx, tr);
      if (!st) {
        ++metrics_.GuardRejections;
        return Unexpected(
            Errorf("{}: state={} event={}: {}", kErrGuardRejected, current_, event, st.error()));
      }
    }

    std::vector<Error> errs;
    auto run = [&](const std::vector<Callback<S, E>>& list) {
      for (const auto& cb : list) {
        if (!cb) continue;
        if (Status st = cb(ctx, tr); !st) errs.push_back(st.error());
      }
    };
    if (auto ex = tables_.on_exit.find(tr.From); ex != tables_.on_exit.end()) run(ex->second);
    current_ = tr.To;
    if (auto en = tables_.on_enter.find(tr.To); en != tables_.on_enter.end()) run(en->second);
    run(tables_.on_transition);
    run(def.on_transition);
    history_.push_back(RecordT{tr.From, tr.To, tr.Event, now()});
    ++metrics_.Transitions;

    if (errs.empty()) return Ok();
    return Unexpected(Join(std::move(errs)));
  }

  // Whether a transition is declared from the current state for event;
  // guards are not consulted.
  bool Can(const E& event) const {
    Lock lock(*this, "Can");
    return tables_.transitions.contains(detail::TransitionKey<S, E>{current_, event});
  }

  S Current() const {
    Lock lock(*this, "Current");
    return current_;
  }

  // Every known state, in no particular order.
  std::vector<S> States() const {
    Lock lock(*this, "States");
    return std::vector<S>(tables_.states.begin(), tables_.states.end());
  }

  // Oldest first.
  std::vector<RecordT> History() const {
    Lock lock(*this, "History");
    return history_;
  }

  MetricsSnapshot Metrics() const {
    Lock lock(*this, "Metrics");
    return metrics_;
  }

  // Saves the current state and a copy of the history through the
  // checkpointer; its error comes back unchanged.
  Status Checkpoint(const Context& ctx) {
    Lock lock(*this, "Checkpoint");
    if (!cp_) return Unexpected(Error(kErrNoCheckpointer));
    return cp_->Save(ctx, Snapshot<S, E>{current_, history_});
  }

  // Loads a checkpoint and, when its state is known, takes over its state and
  // history. Counters are kept and no callback runs.
  RestoreResult RestoreFrom(const Context& ctx) {
    Lock lock(*this, "RestoreFrom");
    if (!cp_) return RestoreResult{false, Unexpected(Error(kErrNoCheckpointer))};
    LoadResult<S, E> loaded = cp_->Load(ctx);
    if (!loaded.status) return RestoreResult{loaded.found, std::move(loaded.status)};
    if (!loaded.found) return RestoreResult{false, Ok()};
    if (!tables_.states.contains(loaded.snapshot.State)) {
      return RestoreResult{true,
                           Unexpected(Errorf("{}: {}", kErrUnknownState, loaded.snapshot.State))};
    }
    current_ = std::move(loaded.snapshot.State);
    history_ = std::move(loaded.snapshot.History);
    return RestoreResult{true, Ok()};
  }

 private:
  friend class Builder<S, E>;

  Machine(S initial, detail::Tables<S, E>&& tables, std::function<Time()> clock,
          std::shared_ptr<statemachine::Checkpointer<S, E>> cp)
      : current_(std::move(initial)),
        tables_(std::move(tables)),
        clock_(std::move(clock)),
        cp_(std::move(cp)) {}

  Time now() const { return clock_ ? clock_() : Time::Now(); }

  // The machine's lock, with the re-entrancy check in front of it.
  class Lock {
   public:
    Lock(const Machine& m, const char* op) : m_(m) {
#ifndef NDEBUG
      if (m_.owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        detail::AbortReentrant(op);
      }
#else
      (void)op;
#endif
      m_.mu_.lock();
      m_.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Lock() {
      m_.owner_.store(std::thread::id(), std::memory_order_relaxed);
      m_.mu_.unlock();
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    const Machine& m_;
  };

  mutable std::mutex mu_;
  // The thread holding mu_, or no thread.
  mutable std::atomic<std::thread::id> owner_{};
  S current_;
  detail::Tables<S, E> tables_;
  std::vector<RecordT> history_;
  MetricsSnapshot metrics_;
  std::function<Time()> clock_;
  std::shared_ptr<statemachine::Checkpointer<S, E>> cp_;
};

// Declares a machine. Meant for one thread, before Build; every declaring
// call returns the builder so calls chain.
template <class S, class E>
requires MachineValue<S> && MachineValue<E>
class Builder {
 public:
  using MachineT = Machine<S, E>;

  // Sets the initial state (a later call replaces it); it becomes known.
  Builder& Initial(S state) {
    tables_.states.insert(state);
    initial_ = std::move(state);
    has_initial_ = true;
    return *this;
  }

  template <class... States>
  Builder& State(States&&... states) {
    (tables_.states.insert(S(std::forward<States>(states))), ...);
    return *this;
  }

  // Declares from --event--> to. A second declaration of the same (from,
  // event) makes Build fail; only the first such error is kept. Both states
  // and the event become known either way.
  template <class... Options>
  Builder& Transition(S from, E event, S to, Options&&... options) {
    tables_.states.insert(from);
    tables_.states.insert(to);
    tables_.events.insert(event);
    detail::TransitionKey<S, E> key{std::move(from), std::move(event)};
    if (tables_.transitions.contains(key)) {
      if (err_.empty()) {
        err_ = Errorf("{}: from={} event={}", kErrDuplicateTransition, key.from, key.event);
      }
      return *this;
    }
    detail::TransitionDef<S, E> def{std::move(to), {}, {}};
    (applyOption(def, std::forward<Options>(options)), ...);
    tables_.transitions.emplace(std::move(key), std::move(def));
    return *this;
  }

  Builder& OnEnter(S state, Callback<S, E> cb) {
    tables_.states.insert(state);
    tables_.on_enter[std::move(state)].push_back(std::move(cb));
    return *this;
  }

  Builder& OnExit(S state, Callback<S, E> cb) {
    tables_.states.insert(state);
    tables_.on_exit[std::move(state)].push_back(std::move(cb));
    return *this;
  }

  // A callback for every transition of the machine.
  Builder& OnTransition(Callback<S, E> cb) {
    tables_.on_transition.push_back(std::move(cb));
    return *this;
  }

  // The time source of history records (absent: the system clock).
  Builder& Clock(std::function<Time()> clock) {
    clock_ = std::move(clock);
    return *this;
  }

  Builder& Checkpointer(std::shared_ptr<statemachine::Checkpointer<S, E>> cp) {
    cp_ = std::move(cp);
    return *this;
  }

  // The machine, in the initial state with no history; no enter callback
  // runs. Hands the declared tables over: the builder is spent afterwards.
  Result<std::unique_ptr<MachineT>> Build() {
    if (!err_.empty()) return Unexpected(err_);
    if (!has_initial_) return Unexpected(Error(kErrNoInitialState));
    return std::unique_ptr<MachineT>(
        new MachineT(std::move(initial_), std::move(tables_), std::move(clock_), std::move(cp_)));
  }

  // Build for machines declared by fixed code: a build error is a
  // programming error and stops the process with its text.
  std::unique_ptr<MachineT> MustBuild() {
    auto m = Build();
    if (!m) detail::AbortBuild(m.error());
    return std::move(*m);
  }

 private:
  static void applyOption(detail::TransitionDef<S, E>& def, const TransitionOption<S, E>& opt) {
    if (opt) opt(def);
  }

  S initial_{};
  bool has_initial_ = false;
  detail::Tables<S, E> tables_;
  std::function<Time()> clock_;
  std::shared_ptr<statemachine::Checkpointer<S, E>> cp_;
  Error err_;
};

template <class S, class E>
requires MachineValue<S> && MachineValue<E> Builder<S, E> NewBuilder() { return Builder<S, E>(); }

}  // namespace qmhub::statemachine
