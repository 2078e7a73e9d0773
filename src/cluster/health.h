#pragma once

// HealthMonitor: checks this server's cluster dependencies at a steady
// interval and derives this member's status ("healthy", "degraded",
// "unhealthy") and the quorum state ("quorum", "minority") from the results.
// Status changes are written into the member record one rung of the ladder
// at a time; observers hear of every change of status or quorum.
//
// Every call the loop makes into etcd (each check, the member load, each
// status write) is bounded by one Interval, so an etcd that stops answering
// turns the quorum to "minority" within an evaluation or two instead of
// stalling the loop on its first call.
//
// Threads: one loop thread per started monitor performs the checks, the
// status writes and the observer calls, one after another.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cluster/errors.h"
#include "cluster/membership.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/observer_list.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::cluster {

class EtcdClient;

inline constexpr std::string_view kQuorumOK = "quorum";
inline constexpr std::string_view kQuorumMinority = "minority";

// The key the etcd checker reads; a missing key is success.
inline constexpr std::string_view kHealthProbeKey = "/qmhub/health/probe";

inline constexpr Duration kDefaultHealthInterval = 5 * kSecond;
inline constexpr int kDefaultFailureThreshold = 3;
inline constexpr int kDefaultLatencyWindow = 100;

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  // No error: healthy.
  virtual Status Check(const Context& ctx) = 0;
  virtual std::string Name() const = 0;
};

// A checker made of a name and a function.
class checkerFunc : public HealthChecker {
 public:
  checkerFunc(std::string name, std::function<Status(const Context&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  Status Check(const Context& ctx) override { return fn_(ctx); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::function<Status(const Context&)> fn_;
};

// "etcd": a plain read of kHealthProbeKey.
std::shared_ptr<HealthChecker> NewEtcdChecker(EtcdClient* etcd);
// "heartbeat": fails with "membership lease keepalive failing" on a check in
// which the client's keep-alive failure count grew since the previous check.
std::shared_ptr<HealthChecker> NewHeartbeatChecker(EtcdClient* etcd);
// The same over any failure counter.
std::shared_ptr<HealthChecker> NewHeartbeatChecker(std::function<int64_t()> failures);

// One peer's standing on the coordination channel, as the peers check
// reads it.
struct PeerCheckState {
  bool passing = true;
  std::string error;  // why not, when not
};

// "peers": fails while this server has peers on the coordination channel
// and none of them passes its check (every handshake refused, for one when
// this server's certificate is of another root than the cluster's), so
// that the member shows "degraded" instead of a healthy member nobody can
// reach. A single peer failing does not fail it: that peer shows it in its
// own record. Passes until a source is attached (the channel starts after
// the monitor) and while there is no peer.
class PeerChecker final : public HealthChecker {
 public:
  using Source = std::function<std::map<std::string, PeerCheckState>()>;
  void Attach(Source source);
  Status Check(const Context& ctx) override;
  std::string Name() const override { return "peers"; }

 private:
  std::mutex mu_;
  Source source_;
};

// Where the monitor reads the members and writes this member's status.
class memberStatusSink {
 public:
  virtual ~memberStatusSink() = default;
  virtual Result<std::vector<Member>> LoadMembers(const Context& ctx) = 0;
  virtual Status SetStatus(const Context& ctx, std::string_view status) = 0;
};

// The sink over a membership manager (not owned).
std::shared_ptr<memberStatusSink> NewMembershipSink(MembershipManager* membership);

struct HealthEvent {
  std::string Status;
  std::string Quorum;
  std::vector<std::string> Failing;  // in checker order
};

class HealthObserver {
 public:
  virtual ~HealthObserver() = default;
  virtual void OnHealthChange(const HealthEvent& event) = 0;
};

struct HealthMonitorConfig {
  std::shared_ptr<memberStatusSink> Membership;  // required
  std::vector<std::shared_ptr<HealthChecker>> Checkers;
  // Absent: {"etcd"}. An empty list stays empty.
  std::optional<std::vector<std::string>> CriticalCheckers;
  Duration Interval{0};      // <= 0: 5 s
  int FailureThreshold = 0;  // <= 0: 3
  int LatencyWindow = 0;     // <= 0: 100
  logging::Logger Logger;
};

// A fixed ring of the most recent check durations.
class latencyRing {
 public:
  explicit latencyRing(int size) : buf_(static_cast<size_t>(size), Duration::zero()) {}
  void add(Duration d);
  // Nearest-rank percentile, p in whole percent; 0 without samples.
  Duration percentile(int p) const;

 private:
  mutable std::mutex mu_;
  std::vector<Duration> buf_;
  size_t next_ = 0;
  size_t n_ = 0;
};

class HealthMonitor {
 public:
  static Result<std::unique_ptr<HealthMonitor>> New(HealthMonitorConfig config);
  ~HealthMonitor();
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  qmhub::Status Start(const Context& ctx);
  // Waits for the loop as long as ctx allows; harmless when not started.
  qmhub::Status Stop(const Context& ctx);

  std::string Status() const;
  std::string Quorum() const;
  // p50 and p99 of the named checker's recent durations; (0, 0) for an
  // unknown name or no samples.
  std::pair<Duration, Duration> Latency(std::string_view name) const;

  void AddObserver(std::shared_ptr<HealthObserver> observer);
  void RemoveObserver(const std::shared_ptr<HealthObserver>& observer);

  // One evaluation under ctx (the loop passes its own context). Runs on the
  // caller's thread; never call it while the loop runs.
  void evaluate(const Context& ctx);

  const HealthMonitorConfig& config() const { return config_; }

 private:
  struct checkerState {
    int consecutive = 0;
    bool failing = false;
    std::unique_ptr<latencyRing> lat;
  };

  explicit HealthMonitor(HealthMonitorConfig config);
  void loop(Context worker, std::shared_ptr<Channel<int>> done);
  void reconcile(const Context& ctx, const std::string& target, const std::string& quorum,
                 const std::vector<std::string>& failing);
  void dispatch(const HealthEvent& event);

  HealthMonitorConfig config_;
  logging::Logger log_;
  std::set<std::string, std::less<>> critical_;
  std::map<std::string, checkerState, std::less<>> checkers_;

  mutable std::mutex mu_;
  Lifecycle lifecycle_;
  std::string cur_status_{kStatusHealthy};
  std::string cur_quorum_{kQuorumOK};
  CancelFunc cancel_worker_ = [] {};
  std::shared_ptr<Channel<int>> done_;
  std::thread loop_thread_;

  ObserverList<std::shared_ptr<HealthObserver>> observers_;
};

}  // namespace qmhub::cluster
