/*
 * Runs a thread that sleeps a jittered interval and then has the store delete old events. Options
 * edit a RetentionConfig, NewRetentionEnforcer checks it, and the enforcer owns the result. An
 * enforcer serves one Start: after Stop it cannot be started again. Stop cancels the task's
 * context, waits for run to set done_, then joins. The figures of past passes are atomics, so they
 * can be read while a pass runs.
 */
#include "events/retention.h"

#include <cmath>
#include <random>
#include <utility>

namespace qmhub::events {

bool AlwaysLeader() { return true; }

RetentionPolicy DefaultRetentionPolicy() { return {EventType(), 168 * kHour, 1000000}; }

RetentionOption WithRetentionStore(EventStore* store) {
  return [store](RetentionConfig& c) { c.store = store; };
}
RetentionOption WithRetentionPolicies(std::vector<RetentionPolicy> policies) {
  return [policies = std::move(policies)](RetentionConfig& c) { c.policies = policies; };
}
RetentionOption WithRetentionInterval(Duration interval) {
  return [interval](RetentionConfig& c) {
    if (interval > Duration::zero()) c.interval = interval;
  };
}
RetentionOption WithRetentionJitter(double jitter) {
  return [jitter](RetentionConfig& c) {
    // The upper bound keeps a wait at half the interval or more. NaN fails both comparisons and is
    // ignored.
    if (jitter >= 0 && jitter <= 0.5) c.jitter = jitter;
  };
}
RetentionOption WithRetentionLogger(std::optional<logging::Logger> logger) {
  return [logger = std::move(logger)](RetentionConfig& c) {
    if (logger) c.logger = *logger;
  };
}
RetentionOption WithRetentionLeaderCheck(LeaderCheck check) {
  return [check = std::move(check)](RetentionConfig& c) {
    if (check) c.leaderCheck = check;
  };
}
RetentionOption WithRetentionClock(std::function<Time()> now) {
  return [now = std::move(now)](RetentionConfig& c) {
    if (now) c.now = now;
  };
}
RetentionOption WithRetentionRandom(RandomSource random) {
  return [random = std::move(random)](RetentionConfig& c) {
    if (random) c.random = random;
  };
}

Result<std::unique_ptr<RetentionEnforcer>> NewRetentionEnforcer(
    const std::vector<RetentionOption>& options) {
  RetentionConfig cfg;
  // Options apply in order, so a later one overrides an earlier one; empty functions are skipped.
  for (const auto& opt : options) {
    if (opt) opt(cfg);
  }
  if (cfg.store == nullptr) {
    return Unexpected(Error("events: retention: store is required (use WithRetentionStore)"));
  }
  if (cfg.policies.empty()) cfg.policies = {DefaultRetentionPolicy()};
  return std::make_unique<RetentionEnforcer>(std::move(cfg));
}

RetentionEnforcer::RetentionEnforcer(RetentionConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.policies.empty()) cfg_.policies = {DefaultRetentionPolicy()};
  if (!cfg_.random) {
    // Shared because std::function copies its target: copies of the source then advance one
    // generator.
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    cfg_.random = [gen] { return (*gen)(); };
  }
}

RetentionEnforcer::~RetentionEnforcer() {
  (void)Stop(Context::Background());  // a destructor has nobody to tell
  // Needed after a Stop that ran out of time: started_ is already false, so the Stop above returns
  // at once, and destroying a joinable thread would terminate the process.
  if (task_.joinable()) task_.join();
}

Duration RetentionEnforcer::NextWait() {
  if (cfg_.jitter <= 0) return cfg_.interval;
  uint64_t bits;
  {
    std::lock_guard lk(random_mu_);
    bits = cfg_.random();
  }
  // The top 53 bits, as many as a double holds exactly, give u in [0, 1). With an interval of 1 h
  // and jitter 0.1 the wait runs from 54 up to 66 minutes; u = 0.5 gives 1 h.
  const double u = static_cast<double>(bits >> 11) * 0x1p-53;
  const double interval = static_cast<double>(cfg_.interval.count());
  const double wait = interval + interval * cfg_.jitter * (2 * u - 1);
  const auto ns = static_cast<int64_t>(std::trunc(wait));
  // An interval of 1 ns can truncate to 0; the plain interval is used then, so the loop does not
  // spin.
  if (ns <= 0) return cfg_.interval;
  return Duration(ns);
}

Status RetentionEnforcer::Start(const Context& /*ctx*/) {
  bool expected = false;
  if (!used_.compare_exchange_strong(expected, true)) {
    return Unexpected(Error("events: retention: already started"));
  }
  // Set before started_, since a Stop that sees started_ calls cancel_.
  std::tie(task_ctx_, cancel_) = WithCancel(Context::Background());
  started_.store(true);
  task_ = std::thread([this] { run(); });
  return Ok();
}

Status RetentionEnforcer::Stop(const Context& ctx) {
  bool expected = true;
  if (!started_.compare_exchange_strong(expected, false)) return Ok();
  cancel_();
  {
    auto wake = ctx.OnDone([this] {
      // Taking the lock keeps the wake-up from falling between the waiter's check and its sleep.
      std::lock_guard lk(done_mu_);
      done_cv_.notify_all();
    });
    std::unique_lock lk(done_mu_);
    done_cv_.wait(lk, [&] { return done_ || ctx.Done(); });
    if (!done_) return Unexpected(ctx.Err());
  }
  if (task_.joinable()) task_.join();
  return Ok();
}

void RetentionEnforcer::run() {
  const auto policy_count = static_cast<int64_t>(cfg_.policies.size());
  while (!task_ctx_.Done()) {
    {
      auto [wait, release] = WithTimeout(task_ctx_, NextWait());
      (void)wait.Wait();
      release();
    }
    // The wait ends by timeout or by cancellation; only a timeout leads to a pass.
    if (task_ctx_.Done()) break;
    auto r = RunOnce(task_ctx_);
    if (!r.ok()) {
      cfg_.logger.Warn("events: retention pass failed", logging::Int("policy_count", policy_count),
                       logging::Err("error", r.Err));
    } else if (r.Count > 0) {
      cfg_.logger.Info("events: retention pass", logging::Int("deleted", r.Count),
                       logging::Int("policy_count", policy_count));
    }
  }
  std::lock_guard lk(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

state::PartialCount RetentionEnforcer::RunOnce(const Context& ctx) {
  // A skipped pass leaves LastRunAt and the counters untouched.
  if (!cfg_.leaderCheck()) return {};
  state::PartialCount r = cfg_.store->ApplyRetention(ctx, cfg_.policies);
  // Stored before ran_, so a reader that sees ran_ set finds a real time. Failed passes count as
  // runs too.
  last_run_ns_.store(cfg_.now().UnixNano());
  ran_.store(true);
  if (!r.ok()) {
    runs_failed_.fetch_add(1);
    return r;
  }
  last_deleted_.store(r.Count);
  total_deleted_.fetch_add(r.Count);
  return r;
}

Time RetentionEnforcer::LastRunAt() const {
  if (!ran_.load()) return Time();
  return Time::FromUnixNano(last_run_ns_.load());
}

}  // namespace qmhub::events
