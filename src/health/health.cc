/*
 * Runs dependency checks and folds their results into one readiness report. Snapshot starts a
 * detached thread per checker and collects the answers in a shared Batch until a deadline. Start
 * instead gives each checker a looping thread that keeps its last result in a slot, and Latest
 * reads those slots. Both kinds of thread co-own the state they write, so a check that ignores its
 * context may outlive the call or the registry. Registry::mu_ guards the checker list and shutdown
 * reason, Background::mu the slots and threads; code that holds both takes mu_ first.
 */
#include "health/health.h"

#include <chrono>
#include <condition_variable>
#include <exception>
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

// PingChecker treats an empty function as healthy, so a missing backend has to be turned into a
// function that fails. The interval of 0 makes the background loop fall back to
// kDefaultCheckInterval.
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
  // Equals the number of false entries in done; the snapshot's wait ends early when it reaches 0.
  size_t pending = 0;
  std::vector<Result> results;
  // Entry i is set by whichever settles check i first: its task, a failed thread start, or the
  // snapshot giving up. Once set, results[i] is final. vector<bool> packs its flags together, so
  // writes to different indexes need mu too.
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
  // An adapter around an empty function counts as healthy, whereas a null pinger passed to
  // NewJetStreamChecker gives a checker that fails.
  if (!fn_) return Ok();
  return fn_(ctx);
}

std::shared_ptr<Checker> NewDBChecker(std::shared_ptr<DBPinger> pinger) {
  CheckFunc fn;
  // With a null pinger fn stays empty, which is what makes probeChecker install the failing
  // function. Otherwise the lambda keeps a share of the pinger.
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

struct Registry::Background {
  // State of one background check. checker and name are set before the thread starts and then read
  // without the lock; Latest uses the stored name and so makes no call into the checker.
  struct Slot {
    std::shared_ptr<Checker> checker;
    std::string name;
    std::optional<Result> last;  // the last finished check
    bool running = false;
    // When the check in progress began, by the steady clock (for the
    // overdue test) and by the registry's clock (for its latency).
    std::chrono::steady_clock::time_point since_steady;
    qmhub::Time since;
    // The error last logged; empty while healthy.
    std::string logged;
  };

  // The fields down to cancel are set by the Registry constructor before any check thread exists
  // and not assigned again, so they are read without mu.
  qmhub::Duration timeout;
  Clock clock;
  logging::Logger logger;
  qmhub::Context life;
  CancelFunc cancel;

  std::mutex mu;  // guards what follows and every slot's state
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;
  int loops = 0;                             // check threads still running
  std::vector<std::shared_ptr<Slot>> slots;  // in registration order
  std::vector<std::thread> threads;

  // Under mu: a slot and its thread for each checker.
  void add(const std::shared_ptr<Background>& self,
           const std::vector<std::shared_ptr<Checker>>& checkers) {
    for (const auto& c : checkers) {
      auto slot = std::make_shared<Slot>();
      slot->checker = c;
      slot->name = c->Name();
      slots.push_back(slot);
      try {
        threads.emplace_back([self, slot] { loop(self, slot); });
        // The new thread cannot have lowered loops before this: the caller holds mu, which loop
        // must take first.
        ++loops;
      } catch (const std::system_error& e) {
        // The failed start becomes the slot's lasting result, which also keeps Start from waiting
        // on a check that has no thread.
        Result r;
        r.Name = slot->name;
        r.Status = Status::kUnhealthy;
        r.Err = qmhub::Error(std::string("health: cannot start check: ") + e.what());
        slot->last = std::move(r);
      }
    }
  }

  // One checker's cycle: mark the slot running under mu, check without the lock, store the result,
  // log, pause. The stopped flag ends it before a check, the life context during a pause. The
  // pause begins after the check ends, so a 300 ms check with a 1 s interval starts about every
  // 1.3 s.
  static void loop(const std::shared_ptr<Background>& bg, const std::shared_ptr<Slot>& slot) {
    for (;;) {
      qmhub::Time start;
      {
        std::lock_guard lk(bg->mu);
        if (bg->stopped) break;
        slot->running = true;
        slot->since_steady = std::chrono::steady_clock::now();
        slot->since = start = bg->clock();
      }
      auto [cctx, cancel] = WithTimeout(bg->life, bg->timeout);
      qmhub::Status st = Ok();
      // An exception leaving a thread's function would end the process through std::terminate, so
      // a throwing check is turned into an ordinary failure.
      try {
        st = slot->checker->Check(cctx);
      } catch (const std::exception& e) {
        st = Unexpected(qmhub::Error(std::string("health: check failed: ") + e.what()));
      } catch (...) {
        st = Unexpected(qmhub::Error("health: check failed: unknown exception"));
      }
      cancel();
      Result r;
      r.Name = slot->name;
      r.Latency = bg->clock() - start;
      if (!st) {
        r.Status = Status::kUnhealthy;
        r.Err = st.error();
      }
      // What changed since the last log line: a new failure, another error,
      // or the recovery.
      bool log_failure = false, log_recovery = false;
      {
        std::lock_guard lk(bg->mu);
        const std::string now = st ? std::string() : r.Err.message();
        // For the outcomes ok, "refused", "refused", "timeout", ok this logs a warning, nothing, a
        // second warning and then the recovery. After Stop nothing is logged, since the failure
        // may come from the cancellation itself.
        if (!bg->stopped && now != slot->logged) {
          log_failure = !now.empty();
          log_recovery = now.empty();
          slot->logged = now;
        }
        slot->last = r;
        slot->running = false;
        bg->cv.notify_all();
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Latency).count();
      // Logging happens after mu is released, so a slow log sink does not hold up Latest or the
      // other loops.
      if (log_failure) {
        bg->logger.Warn("health: check failed", logging::Str("component", r.Name),
                        logging::Int("latency_ms", ms), logging::Err(r.Err));
      } else if (log_recovery) {
        bg->logger.Info("health: check recovered", logging::Str("component", r.Name),
                        logging::Int("latency_ms", ms));
      }
      qmhub::Duration interval = slot->checker->Interval();
      if (interval <= qmhub::Duration(0)) interval = kDefaultCheckInterval;
      // Waiting on life rather than sleeping lets Stop cut the pause short.
      if (bg->life.WaitFor(interval)) break;
    }
    std::lock_guard lk(bg->mu);
    --bg->loops;
    bg->cv.notify_all();
  }
};

Registry::Registry(qmhub::Duration check_timeout, qmhub::Duration startup_grace,
                   qmhub::Time started_at, Clock clock, logging::Logger logger)
    : check_timeout_(check_timeout > qmhub::Duration(0) ? check_timeout : kDefaultCheckTimeout),
      startup_grace_(startup_grace > qmhub::Duration(0) ? startup_grace : kDefaultStartupGrace),
      clock_(clock ? std::move(clock) : Clock([] { return qmhub::Time::Now(); })),
      logger_(std::move(logger)),
      bg_(std::make_shared<Background>()) {
  // Assigned here because started_at_ is declared before clock_: in the initializer list it would
  // be initialized first and call a clock that does not exist yet.
  started_at_ = started_at.IsZero() ? clock_() : started_at;
  bg_->timeout = check_timeout_;
  bg_->clock = clock_;
  bg_->logger = logger_;
  auto [life, cancel] = WithCancel(qmhub::Context::Background());
  bg_->life = life;
  bg_->cancel = cancel;
}

// Gives the check threads about 250 ms (kReturnSlack) to end, then detaches them. After an earlier
// Stop the call below returns at once.
Registry::~Registry() {
  // A check that ignores its context keeps only the shared state alive.
  auto [ctx, cancel] = WithTimeout(qmhub::Context::Background(), kReturnSlack);
  (void)Stop(ctx);
  cancel();
}

std::unique_ptr<Registry> NewRegistry(qmhub::Duration check_timeout, qmhub::Duration startup_grace,
                                      qmhub::Time started_at, Clock clock, logging::Logger logger) {
  return std::make_unique<Registry>(check_timeout, startup_grace, started_at, std::move(clock),
                                    std::move(logger));
}

void Registry::Register(std::initializer_list<std::shared_ptr<Checker>> checkers) {
  Register(std::vector<std::shared_ptr<Checker>>(checkers));
}

void Registry::Register(const std::vector<std::shared_ptr<Checker>>& checkers) {
  std::vector<std::shared_ptr<Checker>> added;
  for (const auto& c : checkers) {
    if (c) added.push_back(c);
  }
  // Both locks are held across the insert and the add, so a concurrent Start either finds the new
  // checkers in checkers_ or has already set started. Either way a checker gets one slot, not two
  // or none.
  std::unique_lock lock(mu_);
  checkers_.insert(checkers_.end(), added.begin(), added.end());
  std::lock_guard bg(bg_->mu);
  if (bg_->started && !bg_->stopped) bg_->add(bg_, added);
}

void Registry::Start() {
  {
    std::unique_lock lock(mu_);
    std::lock_guard bg(bg_->mu);
    if (bg_->started || bg_->stopped) return;
    bg_->started = true;
    bg_->add(bg_, checkers_);
  }
  // The first round, so that the first report is a real one.
  const auto give_up = std::chrono::steady_clock::now() + check_timeout_ + kReturnSlack;
  std::unique_lock lk(bg_->mu);
  // With the default time-out the wait lasts at most 2.25 s (2 s plus 250 ms). Without slots it
  // ends at once.
  bg_->cv.wait_until(lk, give_up, [&] {
    for (const auto& slot : bg_->slots) {
      if (!slot->last) return false;
    }
    return true;
  });
}

qmhub::Status Registry::Stop(const qmhub::Context& ctx) {
  {
    std::lock_guard lk(bg_->mu);
    if (bg_->stopped) return Ok();
    // Set before life is cancelled, so a check that fails because of the cancellation finds the
    // flag and is not logged as a new failure.
    bg_->stopped = true;
  }
  bg_->cancel();
  // The wait below sleeps on bg_->cv, which does not notice ctx ending by itself. Taking mu before
  // notifying keeps the wake-up from falling between the wait's test of ctx.Done() and its going
  // to sleep, where it would be lost.
  auto wake = ctx.OnDone([bg = bg_] {
    std::lock_guard lk(bg->mu);
    bg->cv.notify_all();
  });
  std::vector<std::thread> threads;
  bool all_done;
  {
    std::unique_lock lk(bg_->mu);
    bg_->cv.wait(lk, [&] { return bg_->loops == 0 || ctx.Done(); });
    all_done = bg_->loops == 0;
    // Taken out under mu and joined or detached without it. Background must not keep joinable
    // threads: its last owner may be a detached loop, and destroying a joinable std::thread
    // terminates the process.
    threads.swap(bg_->threads);
  }
  for (auto& t : threads) {
    // One unfinished loop means that the whole set is detached, finished threads included, because
    // a join on the unfinished one could block past ctx.
    if (all_done) {
      t.join();
    } else {
      t.detach();  // a check that ignores its context; it ends on its own
    }
  }
  if (!all_done) {
    return Unexpected(Errorf("health: stop: checks still running: {}", ctx.Err()));
  }
  return Ok();
}

HealthReport Registry::Latest() const {
  std::vector<Result> results;
  {
    std::unique_lock lk(bg_->mu);
    if (!bg_->started) {
      // Nothing runs in the background yet.
      lk.unlock();
      // The lock is dropped first because Snapshot waits for checks and takes mu_; holding bg_->mu
      // here would reverse the lock order of Register and Start and could deadlock.
      return Snapshot(qmhub::Context::Background());
    }
    const auto now = std::chrono::steady_clock::now();
    const auto overdue = check_timeout_ + kReturnSlack;
    results.reserve(bg_->slots.size());
    for (const auto& slot : bg_->slots) {
      // With the default time-out the limit is 2.25 s: a check running for 3 s is reported as
      // timed out even if its last result was healthy, while one running for 1 s still shows that
      // last result.
      if (slot->running && now - slot->since_steady > overdue) {
        Result r;
        r.Name = slot->name;
        r.Status = Status::kUnhealthy;
        r.Err = qmhub::Error(kErrDeadlineExceeded);
        r.Latency = clock_() - slot->since;
        results.push_back(std::move(r));
      } else if (slot->last) {
        results.push_back(*slot->last);
      } else {
        Result r;
        r.Name = slot->name;
        r.Status = Status::kUnhealthy;
        r.Err = qmhub::Error("health: not checked yet");
        results.push_back(std::move(r));
      }
    }
  }
  return report(std::move(results));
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
    // Working on a copy keeps mu_ free while the checks run, so Register and BeginShutdown need
    // not wait for them.
    checkers = checkers_;
  }
  const qmhub::Time now = clock_();
  // Fixed before the checks run, so their duration does not count: a snapshot begun at 29.5 s with
  // a 30 s grace is still in grace when it returns a second later.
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
    // Filled in before any thread exists, so no lock is needed and a check given up on still
    // carries its name.
    batch->results[i].Name = checkers[i]->Name();
  }
  // The latest moment any check context ends; past it plus the slack, a
  // check still running is reported without its own answer.
  auto give_up = Context::Clock::now() + check_timeout_;
  for (const auto& c : check_ctxs) {
    if (auto d = c.Deadline(); d && *d > give_up) give_up = *d;
  }
  // give_up only moves later than now plus the time-out. A nearer deadline in the caller's ctx
  // does not shorten it; the wait then ends early only if the checks return.
  give_up += kReturnSlack;

  for (size_t i = 0; i < n; ++i) {
    // Captures copies and not this, because the detached thread may still be running after the
    // registry is destroyed.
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
      // No task will answer for this index, so without the decrement the wait below would last
      // until give_up.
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
        // A thread that has not begun to run has no start time, so the snapshot's own is used:
        // with now at 10 s and end at 12.25 s, a check started at 10.5 s shows 1.75 s, an
        // unstarted one 2.25 s.
        r.Latency = end - batch->started[i].value_or(now);
        batch->done[i] = true;
        --batch->pending;
      }
    }
    results = batch->results;
  }
  // Done after the results are taken, since cancelling earlier could turn checks still in progress
  // into failures.
  for (auto& cancel : cancels) cancel();

  // Unlike the background loop, a snapshot logs a failure each time it sees it, not just when it
  // changes.
  for (const Result& r : results) {
    if (r.Status == Status::kHealthy) continue;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.Latency).count();
    logger_.Warn("health: check failed", logging::Str("component", r.Name),
                 logging::Int("latency_ms", ms), logging::Err(r.Err));
  }

  return report(uptime, std::move(results));
}

HealthReport Registry::report(std::vector<Result> results) const {
  return report(clock_() - started_at_, std::move(results));
}

HealthReport Registry::report(qmhub::Duration uptime, std::vector<Result> results) const {
  HealthReport report;
  report.InGrace = uptime < startup_grace_;
  bool all_healthy = true;
  for (const Result& r : results) all_healthy = all_healthy && r.Status == Status::kHealthy;
  // With a 30 s grace, 29.9 s of uptime is in grace and not ready whatever the checks say; from
  // exactly 30 s on the results decide. Without checkers all_healthy stays true.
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
  // An empty reason means "no shutdown" to report() and to the first-reason test below, so it is
  // replaced by a default text.
  if (reason.empty()) reason = "shutting down";
  std::unique_lock lock(mu_);
  if (shutdown_reason_.empty()) shutdown_reason_ = std::move(reason);
}

}  // namespace qmhub::health
