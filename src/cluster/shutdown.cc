/*
 * Takes the member out of the cluster step by step and, separately, ties a set of tasks to this
 * node's leadership. Shutdown announces a phase before each group of steps; failures ahead of
 * deregistration are logged and passed over, so the member record is still removed after a failed
 * drain. SingletonTaskManager hears of leadership changes through its observer, and apply turns
 * them into task starts or stops. Tasks are registered before Start, and a stopped manager can't
 * be started again.
 */
#include "cluster/shutdown.h"

#include "cluster/errors.h"

namespace qmhub::cluster {

Result<std::unique_ptr<GracefulShutdown>> GracefulShutdown::New(GracefulShutdownConfig config) {
  if (!config.Membership) return Unexpected(Errorf("{}: Membership is required", kErrInvalidConfig));
  if (config.Timeout <= Duration{0}) config.Timeout = kDefaultShutdownTimeout;
  return std::unique_ptr<GracefulShutdown>(new GracefulShutdown(std::move(config)));
}

GracefulShutdown::GracefulShutdown(GracefulShutdownConfig config)
    : config_(std::move(config)),
      log_(config_.Logger) {}

std::string GracefulShutdown::Phase() const {
  std::lock_guard g(mu_);
  return phase_;
}

void GracefulShutdown::AddObserver(std::shared_ptr<ShutdownObserver> observer) {
  if (!observer) return;
  std::unique_lock g(obs_mu_);
  observers_.push_back(std::move(observer));
}

// Stores the phase before telling the observers, so one that calls Phase sees the new value. The
// list is copied and both locks are released first, which lets an observer call Phase or
// AddObserver without deadlock; one added in a callback hears from the next phase on. A slow
// callback holds up the whole sequence.
void GracefulShutdown::setPhase(std::string_view phase, std::optional<Error> err) {
  {
    std::lock_guard g(mu_);
    phase_ = std::string(phase);
  }
  std::vector<std::shared_ptr<ShutdownObserver>> obs;
  {
    std::shared_lock g(obs_mu_);
    obs = observers_;
  }
  ShutdownEvent ev{std::string(phase), std::move(err)};
  for (const auto& o : obs) o->OnShutdown(ev);
}

Status GracefulShutdown::Shutdown(const Context& ctx) {
  {
    std::lock_guard g(mu_);
    // The flag is never reset: a second call fails while the first is still running, and also
    // after the first has failed.
    if (ran_) return Unexpected(Errorf("{}: shutdown already run", kErrAlreadyStarted));
    ran_ = true;
  }
  setPhase(kPhaseInitiated);
  setPhase(kPhaseDraining);
  if (config_.StopAccepting) {
    if (auto st = config_.StopAccepting(ctx); !st) {
      log_.Warn("graceful shutdown: stop-accepting failed", logging::Err(st.error()));
    }
  }
  if (auto st = config_.Membership->SetStatus(ctx, "leaving"); !st) {
    log_.Warn("graceful shutdown: set LEAVING failed", logging::Err(st.error()));
  }
  setPhase(kPhaseTransferring);
  if (config_.Leadership && config_.Leadership->IsLeader()) {
    if (auto st = config_.Leadership->TransferLeadership(ctx); !st) {
      log_.Warn("graceful shutdown: leadership transfer failed", logging::Err(st.error()));
    }
  }
  setPhase(kPhaseDeregistering);
  if (config_.Drainer) {
    auto [dctx, cancel] = WithTimeout(ctx, config_.Timeout);
    auto st = config_.Drainer->Drain(dctx);
    cancel();
    if (!st) {
      log_.Warn("graceful shutdown: in-flight drain incomplete; deregistering anyway",
                logging::Err(st.error()));
    }
  }
  // A fresh timeout, so a drain that used up its own doesn't shorten this one: at 30 s the two
  // limits add up to 60 s, unless ctx ends sooner. The earlier steps get ctx as it came.
  auto [rctx, cancel] = WithTimeout(ctx, config_.Timeout);
  auto st = config_.Membership->Deregister(rctx);
  cancel();
  if (st) {
    setPhase(kPhaseCompleted);
    log_.Info("graceful shutdown completed");
    return {};
  }
  Error cause = Wrap(st.error(), "deregister");
  Error result = Errorf("graceful shutdown failed in {}: {}", kPhaseDeregistering, cause);
  setPhase(kPhaseFailed, result);
  log_.Warn("graceful shutdown failed", logging::Str("phase", kPhaseDeregistering),
            logging::Err(cause));
  return Unexpected(result);
}

namespace {

// The elector must outlive this object and also the functions from LeaderCheck, which keep the
// source alive but not the elector behind it.
class electorSource final : public leadershipSource {
 public:
  explicit electorSource(LeaderElector* e) : e_(e) {}
  void AddObserver(std::shared_ptr<LeadershipObserver> o) override { e_->AddObserver(std::move(o)); }
  bool IsLeader() const override { return e_->IsLeader(); }
  void RemoveObserver(const std::shared_ptr<LeadershipObserver>& o) override {
    e_->RemoveObserver(o);
  }

 private:
  LeaderElector* e_;
};

}  // namespace

std::shared_ptr<leadershipSource> NewLeadershipSource(LeaderElector* elector) {
  return std::make_shared<electorSource>(elector);
}

class SingletonTaskManager::observer final : public LeadershipObserver {
 public:
  explicit observer(SingletonTaskManager* m) : m_(m) {}
  void OnLeadershipChange(const LeadershipEvent& event) override { m_->apply(event.self); }

 private:
  SingletonTaskManager* m_;
};

Result<std::unique_ptr<SingletonTaskManager>> SingletonTaskManager::New(
    SingletonTaskManagerConfig config) {
  if (!config.Leadership) {
    return Unexpected(Errorf("{}: Leadership source is required", kErrInvalidConfig));
  }
  return std::unique_ptr<SingletonTaskManager>(new SingletonTaskManager(std::move(config)));
}

SingletonTaskManager::SingletonTaskManager(SingletonTaskManagerConfig config)
    : config_(std::move(config)),
      log_(config_.Logger),
      observer_(std::make_shared<observer>(this)) {}

// a destructor has nobody to tell
SingletonTaskManager::~SingletonTaskManager() { (void)Stop(Context::Background()); }

Status SingletonTaskManager::Register(std::shared_ptr<SingletonTask> task) {
  std::lock_guard g(mu_);
  if (state_ != 0) return Unexpected(Errorf("{}: register tasks before Start", kErrAlreadyStarted));
  if (task) tasks_.push_back(std::move(task));
  return {};
}

Status SingletonTaskManager::Start(const Context&) {
  std::size_t n;
  {
    std::lock_guard g(mu_);
    if (state_ == 1) return Unexpected(Error(kErrAlreadyStarted));
    if (state_ == 2) return Unexpected(Error(kErrAlreadyStopped));
    state_ = 1;
    n = tasks_.size();
  }
  // Registered before the first reading, because a change between a reading and a later
  // registration would go unnoticed. If the observer reports the same value too, apply drops the
  // repeat.
  config_.Leadership->AddObserver(observer_);
  apply(config_.Leadership->IsLeader());
  log_.Info("singleton task manager started", logging::Int("tasks", static_cast<int64_t>(n)));
  return {};
}

// A manager that was never started is just marked stopped, and a later Start then fails. A
// repeated call returns at once, even if the first is still stopping tasks.
Status SingletonTaskManager::Stop(const Context&) {
  {
    std::lock_guard g(mu_);
    if (state_ != 1) {
      state_ = 2;
      return {};
    }
    state_ = 2;
  }
  config_.Leadership->RemoveObserver(observer_);
  {
    // Waits for a round of apply in progress; later ones see state_ 2 and return. Without the
    // wait, tasks could be stopped while their starts were still running.
    std::lock_guard tx(tx_mu_);
    bool ran;
    std::vector<std::shared_ptr<SingletonTask>> tasks;
    {
      std::lock_guard g(mu_);
      ran = running_;
      running_ = false;
      tasks = tasks_;
    }
    if (ran) runAll(tasks, false);
  }
  log_.Info("singleton task manager stopped");
  return {};
}

std::function<bool()> SingletonTaskManager::LeaderCheck() const {
  auto src = config_.Leadership;
  return [src] { return src->IsLeader(); };
}

bool SingletonTaskManager::IsRunning() const {
  std::lock_guard g(mu_);
  return running_;
}

// tx_mu_ is held while the tasks run, so a task must not call Stop on the manager from its own
// Start or Stop. running_ flips first, so IsRunning can be true while tasks are still starting.
void SingletonTaskManager::apply(bool leader) {
  std::lock_guard tx(tx_mu_);
  std::vector<std::shared_ptr<SingletonTask>> tasks;
  {
    std::lock_guard g(mu_);
    if (state_ != 1 || leader == running_) return;
    running_ = leader;
    tasks = tasks_;
  }
  runAll(tasks, leader);
}

void SingletonTaskManager::runAll(const std::vector<std::shared_ptr<SingletonTask>>& tasks,
                                  bool start) {
  auto ctx = Context::Background();
  // One failure doesn't keep the remaining tasks from their turn. running_ stays as set, so a
  // failed start isn't retried until leadership is lost and regained, and that task still gets its
  // Stop call.
  for (const auto& t : tasks) {
    auto st = start ? t->Start(ctx) : t->Stop(ctx);
    if (!st) {
      log_.Warn(start ? "singleton task start failed" : "singleton task stop failed",
                logging::Str("task", t->Name()), logging::Err(st.error()));
    } else {
      log_.Info(start ? "singleton task started" : "singleton task stopped",
                logging::Str("task", t->Name()));
    }
  }
}

}  // namespace qmhub::cluster
