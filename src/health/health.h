#pragma once

// The health-check registry: the server's dependency checks (database, NATS,
// JetStream), each under a per-check time-out, folded into one report.
//
// Two ways to get a report:
//   - Snapshot runs every check now and waits for them (bounded by the
//     time-out);
//   - once Start has been called, the checks run in the background, each at
//     its interval, and Latest reports their last results at once without
//     running or waiting for anything, however many callers ask. This is
//     what the readiness endpoint serves: a probe never waits behind a slow
//     check or behind other probes.
//
//   auto reg = health::NewRegistry(2 * kSecond, 30 * kSecond, {}, nullptr, logger);
//   reg->Register({health::NewDBChecker(store), health::NewNATSChecker(nats)});
//   reg->Start();
//   health::HealthReport r = reg->Latest();
//   ...
//   reg->Stop(ctx);

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::health {

// ---- checks ----

// One dependency check.
class Checker {
 public:
  virtual ~Checker() = default;
  // Ok means healthy. Must return promptly once ctx is done.
  virtual qmhub::Status Check(const qmhub::Context& ctx) = 0;
  virtual qmhub::Duration Interval() const = 0;
  virtual std::string Name() const = 0;
};

using CheckFunc = std::function<qmhub::Status(const qmhub::Context&)>;

// A checker over a plain function; without a function it is always healthy.
class PingChecker : public Checker {
 public:
  PingChecker(std::string name, qmhub::Duration interval, CheckFunc check);
  qmhub::Status Check(const qmhub::Context& ctx) override;
  qmhub::Duration Interval() const override { return interval_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  qmhub::Duration interval_;
  CheckFunc check_;
};

std::shared_ptr<PingChecker> NewPingChecker(std::string name, qmhub::Duration interval,
                                            CheckFunc check);

// The probes the built-in checkers wrap.
class DBPinger {
 public:
  virtual ~DBPinger() = default;
  virtual qmhub::Status Ping(const qmhub::Context& ctx) = 0;
};
class NATSPinger {
 public:
  virtual ~NATSPinger() = default;
  virtual qmhub::Status Health(const qmhub::Context& ctx) = 0;
};
class JetStreamPinger {
 public:
  virtual ~JetStreamPinger() = default;
  virtual qmhub::Status Check(const qmhub::Context& ctx) = 0;
};
// Adapts a plain function to JetStreamPinger.
class JetStreamPingerFunc : public JetStreamPinger {
 public:
  explicit JetStreamPingerFunc(CheckFunc fn) : fn_(std::move(fn)) {}
  qmhub::Status Check(const qmhub::Context& ctx) override;

 private:
  CheckFunc fn_;
};

// "db", checking with Ping; without a pinger it always fails with
// "db: no backend configured".
std::shared_ptr<Checker> NewDBChecker(std::shared_ptr<DBPinger> pinger);
// "nats", checking with Health; without a pinger it always fails with
// "nats: no backend configured".
std::shared_ptr<Checker> NewNATSChecker(std::shared_ptr<NATSPinger> pinger);
// "jetstream", checking with Check; without a pinger it always fails with
// "jetstream: no backend configured".
std::shared_ptr<Checker> NewJetStreamChecker(std::shared_ptr<JetStreamPinger> pinger);

// ---- reports ----

enum class Status : uint8_t { kHealthy, kUnhealthy };
// "healthy" or "unhealthy".
std::string_view ToString(Status status);

// One check's outcome.
struct Result {
  std::string Name;
  health::Status Status = health::Status::kHealthy;
  qmhub::Duration Latency{0};  // by the registry's clock
  qmhub::Error Err;            // empty when healthy
};

struct HealthReport {
  bool Ready = false;
  bool InGrace = false;
  qmhub::Time StartedAt;
  qmhub::Duration Uptime{0};
  std::vector<Result> Results;  // one per checker, in registration order
  // Set once the shutdown began (BeginShutdown): the server is draining and
  // not ready, whatever the checks say.
  std::string ShutdownReason;
};

// ---- registry ----

using Clock = std::function<qmhub::Time()>;

// How often a background check runs when its checker's Interval is 0 or
// less (the built-in checkers').
inline constexpr qmhub::Duration kDefaultCheckInterval = 1 * kSecond;

class Registry {
 public:
  Registry(qmhub::Duration check_timeout, qmhub::Duration startup_grace, qmhub::Time started_at,
           Clock clock, logging::Logger logger);
  // Stops the background checks (without waiting for one that ignores its
  // context).
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Appends checkers in the given order (names need not be unique). After
  // Start, each new checker gets its background runs too.
  void Register(std::initializer_list<std::shared_ptr<Checker>> checkers);
  void Register(const std::vector<std::shared_ptr<Checker>>& checkers);

  // Runs every check in the background, each on a thread of its own, again
  // and again: the check under the check time-out, then a pause of its
  // checker's Interval (kDefaultCheckInterval when 0 or less). Returns once
  // every check has a first result, or once the check time-out (and a
  // moment) has passed. A failing check is logged when it begins to fail or
  // its error changes, and its recovery once. Effective once; a registry
  // that was stopped does not start again.
  void Start();
  // Ends the background checks: cancels their contexts and waits for them
  // until ctx ends; a check that ignores its context is left to finish on
  // its own. Effective once; Latest keeps reporting the last results.
  qmhub::Status Stop(const qmhub::Context& ctx);

  // The report from the background checks' last results, computed from
  // what is kept: it runs nothing and waits on no check. A check that has
  // been running for longer than the check time-out is reported unhealthy
  // with kErrDeadlineExceeded whatever its last result; one with no result
  // yet (registered after Start) is unhealthy with "health: not checked
  // yet". Before Start this is a Snapshot.
  HealthReport Latest() const;

  // Runs every registered check at once, each under its own time-out, and
  // reports. Returns shortly after the time-out even when a check ignores
  // its context: such a check is reported unhealthy with the context's error
  // and left to finish on its own.
  HealthReport Snapshot(const qmhub::Context& ctx) const;

  // From now on every report is not ready and carries reason: the server
  // is shutting down and its listeners drain, so a load balancer that polls
  // readiness stops sending before the ports close. The first reason stays.
  void BeginShutdown(std::string reason);

  std::vector<std::string> Names() const;
  qmhub::Time StartedAt() const { return started_at_; }
  qmhub::Duration CheckTimeout() const { return check_timeout_; }
  qmhub::Duration StartupGrace() const { return startup_grace_; }

 private:
  qmhub::Duration check_timeout_;
  qmhub::Duration startup_grace_;
  qmhub::Time started_at_;
  Clock clock_;
  logging::Logger logger_;
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Checker>> checkers_;
  std::string shutdown_reason_;  // under mu_

  // The background checks and their last results; shared with the check
  // threads, which may outlive the registry when a check ignores its
  // context.
  struct Background;
  HealthReport report(std::vector<Result> results) const;
  HealthReport report(qmhub::Duration uptime, std::vector<Result> results) const;
  std::shared_ptr<Background> bg_;
};

// A time-out of 0 or less becomes 2 s, a grace of 0 or less 30 s; an absent
// clock is the system clock, a zero start time the clock's current time.
// A default-constructed logger is the process default logger.
std::unique_ptr<Registry> NewRegistry(qmhub::Duration check_timeout, qmhub::Duration startup_grace,
                                      qmhub::Time started_at = {}, Clock clock = nullptr,
                                      logging::Logger logger = {});

}  // namespace qmhub::health
