#pragma once

// Shared pieces of the registry tests: a settable clock, a captured JSON log,
// a store wrapper that counts writes and can fail chosen operations, and an
// event publisher that keeps what it is given.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/connection_manager.h"
#include "kit/json_value.h"
#include "logging/logger.h"
#include "state/store.h"
#include "logging/capture_testing.h"

namespace qmhub::controlplane::testing {

using qmhub::testing::CapturedLog;

class FakeClock {
 public:
  explicit FakeClock(Time start = Time::Date(2026, 3, 1, 12, 0, 0)) : now_(start) {}
  Time Now() const {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Time passes: both clocks move.
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
    mono_ += d;
  }
  // The wall clock is set (forward or back); no time passes.
  void Step(Duration d) {
    std::lock_guard lk(mu_);
    now_ = now_.Add(d);
  }
  controlplane::Clock AsClock() {
    return [this] { return Now(); };
  }
  controlplane::MonotonicClock AsMonotonic() {
    return [this] {
      std::lock_guard lk(mu_);
      return mono_;
    };
  }

 private:
  mutable std::mutex mu_;
  Time now_;
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
};

inline const Sentinel kErrInjected{"test: injected store failure"};

// Passes everything to the real store; counts the writes, fails the
// operations marked with FailOp, and after each successful write runs the
// hook (if any) and then pauses for up to the write delay, which widens the window
// between a store write and the caller's next step.
class CountingStore : public state::AgentStore {
 public:
  explicit CountingStore(state::AgentStore& inner) : inner_(inner) {}

  int Writes() const { return writes_.load(); }
  void SetWriteDelay(Duration d) { delay_ns_ = d.count(); }
  // Called with the operation's name; set before the registry is used.
  std::function<void(std::string_view op)> after_write;
  void FailOp(const std::string& op, bool fail) {
    std::lock_guard lk(mu_);
    fail_[op] = fail;
  }

  Status CreateAgent(const Context& ctx, const state::AgentRecord* rec) override {
    if (auto st = check("CreateAgent"); !st) return st;
    ++writes_;
    return wrote("CreateAgent", inner_.CreateAgent(ctx, rec));
  }
  Status DeleteAgent(const Context& ctx, std::string_view id) override {
    if (auto st = check("DeleteAgent"); !st) return st;
    ++writes_;
    return wrote("DeleteAgent", inner_.DeleteAgent(ctx, id));
  }
  Result<state::AgentRecord> GetAgent(const Context& ctx, std::string_view id) override {
    if (auto st = check("GetAgent"); !st) return Unexpected(st.error());
    return inner_.GetAgent(ctx, id);
  }
  Result<std::vector<state::AgentRecord>> ListAgents(const Context& ctx,
                                                     const state::AgentFilter& f) override {
    if (auto st = check("ListAgents"); !st) return Unexpected(st.error());
    return inner_.ListAgents(ctx, f);
  }
  Status UpdateAgent(const Context& ctx, const state::AgentRecord* rec) override {
    if (auto st = check("UpdateAgent"); !st) return st;
    ++writes_;
    return wrote("UpdateAgent", inner_.UpdateAgent(ctx, rec));
  }
  Status UpdateAgentHeartbeat(const Context& ctx, std::string_view id, Time at) override {
    if (auto st = check("UpdateAgentHeartbeat"); !st) return st;
    ++writes_;
    return wrote("UpdateAgentHeartbeat", inner_.UpdateAgentHeartbeat(ctx, id, at));
  }
  Status UpdateAgentStatus(const Context& ctx, std::string_view id,
                           std::string_view status) override {
    if (auto st = check("UpdateAgentStatus"); !st) return st;
    ++writes_;
    return wrote("UpdateAgentStatus", inner_.UpdateAgentStatus(ctx, id, status));
  }

 private:
  Status wrote(std::string_view op, Status st) {
    if (!st) return st;
    if (after_write) after_write(op);
    if (auto ns = delay_ns_.load(); ns > 0) {
      // Anywhere up to the delay, so that overlapping writers finish in
      // either order.
      thread_local std::mt19937_64 rng(std::hash<std::thread::id>()(std::this_thread::get_id()));
      std::this_thread::sleep_for(
          Duration(static_cast<int64_t>(rng() % static_cast<uint64_t>(ns))));
    }
    return st;
  }
  Status check(const std::string& op) {
    std::lock_guard lk(mu_);
    auto it = fail_.find(op);
    if (it != fail_.end() && it->second) return Unexpected(kErrInjected);
    return Ok();
  }

  state::AgentStore& inner_;
  std::atomic<int> writes_{0};
  std::atomic<int64_t> delay_ns_{0};
  std::mutex mu_;
  std::map<std::string, bool> fail_;
};

class RecordingEventPublisher : public EventPublisher {
 public:
  Result<Event> NewEvent(std::string_view type, std::string_view source) override {
    if (fail_new.load()) return Unexpected(Error("events: invalid event type"));
    Event ev;
    ev.ID = "ev-" + std::to_string(++made_);
    ev.Type = std::string(type);
    ev.Source = std::string(source);
    ev.Timestamp = Time::Now();
    ev.Severity = 2;
    return ev;
  }
  Status Publish(const Context&, const Event& event) override {
    std::lock_guard lk(mu_);
    if (fail_publish.load()) return Unexpected(Error("events: publisher not started"));
    published_.push_back(event);
    return Ok();
  }
  std::vector<Event> Published() const {
    std::lock_guard lk(mu_);
    return published_;
  }

  std::atomic<bool> fail_new{false};
  std::atomic<bool> fail_publish{false};

 private:
  mutable std::mutex mu_;
  std::vector<Event> published_;
  std::atomic<int> made_{0};
};

}  // namespace qmhub::controlplane::testing
