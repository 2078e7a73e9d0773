#pragma once

// Two coordinators of a clustered server's life.
//
// GracefulShutdown takes this member out of the cluster when the process is
// asked to stop: stop accepting work, announce "leaving", hand leadership
// over when leading, wait for guarded requests in flight, remove the member
// record. Only the last step can fail the sequence; it runs once.
//
//   auto gs = GracefulShutdown::New({.Membership = m, .Leadership = e, ...});
//   auto st = (*gs)->Shutdown(deadline_ctx);
//
// SingletonTaskManager runs registered tasks only while this node leads and
// supplies the process-wide leader check.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/election.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::cluster {

inline constexpr Duration kDefaultShutdownTimeout = 30 * kSecond;

class shutdownMembership {
 public:
  virtual ~shutdownMembership() = default;
  virtual Status Deregister(const Context& ctx) = 0;
  virtual Status SetStatus(const Context& ctx, std::string_view status) = 0;
};

class shutdownLeadership {
 public:
  virtual ~shutdownLeadership() = default;
  virtual bool IsLeader() const = 0;
  virtual Status TransferLeadership(const Context& ctx) = 0;
};

class shutdownDrainer {
 public:
  virtual ~shutdownDrainer() = default;
  virtual Status Drain(const Context& ctx) = 0;
};

inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseInitiated = "initiated";
inline constexpr std::string_view kPhaseDraining = "draining";
inline constexpr std::string_view kPhaseTransferring = "transferring";
inline constexpr std::string_view kPhaseDeregistering = "deregistering";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseFailed = "failed";

struct ShutdownEvent {
  std::string Phase;
  std::optional<Error> Err;  // only with "failed"
};

class ShutdownObserver {
 public:
  virtual ~ShutdownObserver() = default;
  virtual void OnShutdown(const ShutdownEvent& event) = 0;
};

struct GracefulShutdownConfig {
  std::shared_ptr<shutdownMembership> Membership;  // required
  std::shared_ptr<shutdownLeadership> Leadership;
  std::shared_ptr<shutdownDrainer> Drainer;
  std::function<Status(const Context&)> StopAccepting;
  Duration Timeout{0};  // <= 0: 30 s
  logging::Logger Logger;  // default: the process logger
};

class GracefulShutdown {
 public:
  static Result<std::unique_ptr<GracefulShutdown>> New(GracefulShutdownConfig config);

  Status Shutdown(const Context& ctx);
  std::string Phase() const;
  void AddObserver(std::shared_ptr<ShutdownObserver> observer);

 private:
  explicit GracefulShutdown(GracefulShutdownConfig config);
  void setPhase(std::string_view phase, std::optional<Error> err = std::nullopt);

  GracefulShutdownConfig config_;
  logging::Logger log_;
  mutable std::mutex mu_;
  std::string phase_{kPhaseRunning};
  bool ran_ = false;
  mutable std::shared_mutex obs_mu_;
  std::vector<std::shared_ptr<ShutdownObserver>> observers_;
};

class SingletonTask {
 public:
  virtual ~SingletonTask() = default;
  virtual std::string Name() const = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
};

class leadershipSource {
 public:
  virtual ~leadershipSource() = default;
  virtual void AddObserver(std::shared_ptr<LeadershipObserver> observer) = 0;
  virtual bool IsLeader() const = 0;
  virtual void RemoveObserver(const std::shared_ptr<LeadershipObserver>& observer) = 0;
};

// The elector as a leadership source (not owned).
std::shared_ptr<leadershipSource> NewLeadershipSource(LeaderElector* elector);

struct SingletonTaskManagerConfig {
  std::shared_ptr<leadershipSource> Leadership;  // required
  logging::Logger Logger;  // default: the process logger
};

class SingletonTaskManager {
 public:
  static Result<std::unique_ptr<SingletonTaskManager>> New(SingletonTaskManagerConfig config);
  ~SingletonTaskManager();

  Status Register(std::shared_ptr<SingletonTask> task);
  Status Start(const Context& ctx);
  Status Stop(const Context& ctx);
  // Asks the leadership source on every call.
  std::function<bool()> LeaderCheck() const;
  bool IsRunning() const;

 private:
  class observer;
  explicit SingletonTaskManager(SingletonTaskManagerConfig config);
  void apply(bool leader);
  void runAll(const std::vector<std::shared_ptr<SingletonTask>>& tasks, bool start);

  SingletonTaskManagerConfig config_;
  logging::Logger log_;
  mutable std::mutex mu_;
  int state_ = 0;  // new, started, stopped
  std::vector<std::shared_ptr<SingletonTask>> tasks_;
  bool running_ = false;
  std::mutex tx_mu_;
  std::shared_ptr<observer> observer_;
};

}  // namespace qmhub::cluster
