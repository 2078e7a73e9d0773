#include "health/health.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace qmhub::health {

namespace {

constexpr qmhub::Duration kDefaultCheckTimeout = 2 * kSecond;
constexpr qmhub::Duration kDefaultStartupGrace = 30 * kSecond;
// How long a snapshot waits past a check's time-out for the check to give
// up on its own before it reports the check and stops waiting for it.
constexpr qmhub::Duration kReturnSlack = 250 * kMillisecond;

std::shared_ptr<Checker> probeChecker(std::string name, CheckFunc fn) {
  if (!fn) {
    const std::string text = name + ": no backend configured";
    fn = [text](const qmhub::Context&) -> qmhub::Status { return Unexpected(qmhub::Error(text)); };
  }
  return NewPingChecker(std::move(name), qmhub::Duration(0), std::move(fn));
}

// What one snapshot shares with its check tasks. A task that outlives the
// snapshot keeps this alive and writes only into it.
struct Batch {
  std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;
  std::vector<Result> results;
  std::vector<bool> done;
  std::vector<std::optional<qmhub::Time>> started;
};

}  // namespace

// ---- checks ----

PingChecker::PingChecker(std::string name, qmhub::Duration interval, CheckFunc check)
    : name_(std::move(name)), interval_(interval), check_(std::move(check)) {}

qmhub::Status PingChecker::Check(const qmhub::Context& ctx) {
  if (!check_) return Ok();
  return check_(ctx);
}

std::shared_ptr<PingChecker> NewPingChecker(std::string name, qmhub::Duration interval,
                                            CheckFunc check) {
  return std::make_shared<PingChecker>(std::move(name), interval, std::move(check));
}

qmhub::Status JetStreamPingerFunc::Check(const qmhub::Context& ctx) {
  if (!fn_) return Ok();
  return fn_(ctx);
}

std::shared_ptr<Checker> NewDBChecker(std::shared_ptr<DBPinger> pinger) {
  CheckFunc fn;
  if (pinger) fn = [p = std::move(pinger)](const qmhub::Context& ctx) { return p->Ping(ctx); };
  return probeChecker("db", std::move(fn));
}

std::shared_ptr<Checker> NewNATSChecker(std::shared_ptr<NATSPinger> pinger) {
  CheckFunc fn;
  if (pinger) fn = [p = std::move(pinger)](const qmhub::Context& ctx) { return p->Health(ctx); };
  return probeChecker("nats", std::move(fn));
}

std::shared_ptr<Checker> NewJetStreamChecker(std::shared_ptr<JetStreamPinger> pinger) {
  CheckFunc fn;
  if (pinger) fn = [p = std::move(pinger)](const qmhub::Context& ctx) { return p->Check(ctx); };
  return probeChecker("jetstream", std::move(fn));
}

std::string_view ToString(Status status) {
  return status == Status::kHealthy ? "healthy" : "unhealthy";
}

// ---- registry ----

Registry::Registry(qmhub::Duration check_timeout, qmhub::Duration startup_grace,
                   qmhub::Time started_at, Clock clock, logging::Logger logger)
    : check_timeout_(check_timeout > qmhub::Duration(0) ? check_timeout : kDefaultCheckTimeout),
      startup_grace_(startup_grace > qmhub::Duration(0) ? startup_grace : kDefaultStartupGrace),
      clock_(clock ? std::move(clock) : Clock([] { return qmhub::Time::Now(); })),
      logger_(std::move(logger)) {
  started_at_ = started_at.IsZero() ? clock_() : started_at;
}

std::unique_ptr<Registry> NewRegistry(qmhub::Duration check_timeout, qmhub::Duration startup_grace,
                                      qmhub::Time started_at, Clock clock, logging::Logger logger) {
  return std::make_unique<Registry>(check_timeout, startup_grace, started_at, std::move(clock),
                                    std::move(logger));
}

void Registry::Register(std::initializer_list<std::shared_ptr<Checker>> checkers) {
  std::unique_lock lock(mu_);
  for (const auto& c : checkers) {
    if (c) checkers_.push_back(c);
  }
}

void Registry::Register(const std::vector<std::shared_ptr<Checker>>& checkers) {
  std::unique_lock lock(mu_);
  for (const auto& c : checkers) {
    if (c) checkers_.push_back(c);
  }
}

std::vector<std::string> Registry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(checkers_.size());
  for (const auto& c : checkers_) names.push_back(c->Name());
  return names;
}

HealthReport Registry::Snapshot(const qmhub::Context& ctx) const {
  std::vector<std::shared_ptr<Checker>> checkers;
  {
    std::shared_lock lock(mu_);
    checkers = checkers_;
  }
  const qmhub::Time now = clock_();
  const qmhub::Duration uptime = now - started_at_;

  const size_t n = checkers.size();
  auto batch = std::make_shared<Batch>();
  batch->pending = n;
  batch->results.resize(n);
  batch->done.assign(n, false);
  batch->started.resize(n);

  std::vector<qmhub::Context> check_ctxs;
  std::vector<CancelFunc> cancels;
  check_ctxs.reserve(n);
  cancels.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [cctx, cancel] = WithTimeout(ctx, check_timeout_);
    check_ctxs.push_back(cctx);
    cancels.push_back(cancel);
    batch->results[i].Name = checkers[i]->Name();
  }
  // The latest moment any check context ends; past it plus the slack, a
  // check still running is reported without its own answer.
  auto give_up = Context::Clock::now() + check_timeout_;
  for (const auto& c : check_ctxs) {
    if (auto d = c.Deadline(); d && *d > give_up) give_up = *d;
  }
  give_up += kReturnSlack;

  for (size_t i = 0; i < n; ++i) {
    auto task = [batch, i, checker = checkers[i], cctx = check_ctxs[i], clock = clock_] {
      const qmhub::Time start = clock();
      {
        std::lock_guard lock(batch->mu);
        batch->started[i] = start;
      }
      qmhub::Status st = checker->Check(cctx);
      const qmhub::Time end = clock();
      std::lock_guard lock(batch->mu);
      if (!batch->done[i]) {
        Result& r = batch->results[i];
        r.Latency = end - start;
        if (st) {
          r.Status = Status::kHealthy;
        } else {
          r.Status = Status::kUnhealthy;
          r.Err = st.error();
        }
        batch->done[i] = true;
        --batch->pending;
      }
      batch->cv.notify_all();
    };
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error& e) {
      std::lock_guard lock(batch->mu);
      Result& r = batch->results[i];
      r.Status = Status::kUnhealthy;
      r.Err = qmhub::Error(std::string("health: cannot start check: ") + e.what());
      batch->done[i] = true;
      --batch->pending;
    }
  }

  std::vector<Result> results;
  {
    std::unique_lock lock(batch->mu);
    batch->cv.wait_until(lock, give_up, [&] { return batch->pending == 0; });
    if (batch->pending > 0) {
      // Checks that ignore their context: report them now, the late answer
      // is dropped when it comes.
      const qmhub::Time end = clock_();
      for (size_t i = 0; i < n; ++i) {
        if (batch->done[i]) continue;
        Result& r = batch->results[i];
        r.Status = Status::kUnhealthy;
        r.Err = check_ctxs[i].Err();
        if (r.Err.empty()) r.Err = qmhub::Error(kErrDeadlineExceeded);
        r.Latency = end - batch->started[i].value_or(now);
        batch->done[i] = true;
        --batch->pending;
      }
    }
    results = batch->results;
  }
  for (auto& cancel : cancels) cancel();

  for (const Result& r : results) {
    if (r.Status == Status::kHealthy) continue;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Latency).count();
    logger_.Warn("health: check failed", logging::Str("component", r.Name),
                 logging::Int("latency_ms", ms), logging::Err(r.Err));
  }

  HealthReport report;
  report.InGrace = uptime < startup_grace_;
  bool all_healthy = true;
  for (const Result& r : results) all_healthy = all_healthy && r.Status == Status::kHealthy;
  report.Ready = all_healthy && uptime >= startup_grace_;
  {
    std::shared_lock lock(mu_);
    report.ShutdownReason = shutdown_reason_;
  }
  if (!report.ShutdownReason.empty()) report.Ready = false;
  report.StartedAt = started_at_;
  report.Uptime = uptime;
  report.Results = std::move(results);
  return report;
}

void Registry::BeginShutdown(std::string reason) {
  if (reason.empty()) reason = "shutting down";
  std::unique_lock lock(mu_);
  if (shutdown_reason_.empty()) shutdown_reason_ = std::move(reason);
}

}  // namespace qmhub::health
