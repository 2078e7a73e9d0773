#pragma once

// FencingManager: the split-brain guard. This node is fenced while its health
// monitor reports a minority quorum, or while it believes it leads although
// another node has written a higher leadership epoch than its own. Every
// guarded request asks Guard first and releases the handle it got when done;
// the in-flight count lets the graceful shutdown wait for them (Drain).
//
// The epoch lives at <prefix>/fence/epoch as decimal text, without a lease;
// each node that becomes leader raises it by one with a compare-and-set.
//
// Threads: the epoch watch runs on a thread of its own. Observers are told
// on the thread that caused the change, with no lock held.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/election.h"
#include "cluster/errors.h"
#include "cluster/etcd_client.h"
#include "cluster/health.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/observer_list.h"
#include "logging/logger.h"

namespace qmhub::cluster {

inline constexpr std::string_view kFenceStrict = "strict";
inline constexpr std::string_view kFenceReadOnly = "read_only";
inline constexpr std::string_view kFenceGraceful = "graceful";

inline constexpr int kEpochBumpAttempts = 5;
inline constexpr Duration kDrainPoll = 20 * kMillisecond;

// kHandOver: a hand-over of leadership. It writes none of the data that
// fencing protects and is the one operation that ends an epoch fence (the
// node that gives leadership up is unfenced by that very event), so it is
// admitted while started, fenced or not, in every mode.
enum class OpType : int { kRead = 0, kWrite = 1, kHandOver = 2 };

// Exactly "strict", "read_only" or "graceful".
Result<std::string> ParseFenceMode(std::string_view mode);

// The inputs of the manager; the health monitor, the elector and the etcd
// client stand behind them at run time.
class fencingQuorum {
 public:
  virtual ~fencingQuorum() = default;
  virtual void AddObserver(std::shared_ptr<HealthObserver> observer) = 0;
  virtual std::string Quorum() const = 0;
  virtual void RemoveObserver(const std::shared_ptr<HealthObserver>& observer) = 0;
};

class fencingLeadership {
 public:
  virtual ~fencingLeadership() = default;
  virtual void AddObserver(std::shared_ptr<LeadershipObserver> observer) = 0;
  virtual void RemoveObserver(const std::shared_ptr<LeadershipObserver>& observer) = 0;
};

class fencingEtcd {
 public:
  virtual ~fencingEtcd() = default;
  virtual Result<GetResult> Get(const Context& ctx, std::string_view key,
                                const OpOptions& opts = {}) = 0;
  // One transaction: the compares, the operations run when they hold.
  virtual Result<TxnResult> Txn(const Context& ctx, std::vector<Compare> compares,
                                std::vector<Op> then) = 0;
  virtual Result<std::unique_ptr<WatchStream>> Watch(const Context& ctx, std::string_view key,
                                                     const OpOptions& opts = {}) = 0;
};

// The inputs over the real components (not owned).
std::shared_ptr<fencingQuorum> NewFencingQuorum(HealthMonitor* monitor);
std::shared_ptr<fencingLeadership> NewFencingLeadership(LeaderElector* elector);
std::shared_ptr<fencingEtcd> NewFencingEtcd(EtcdClient* etcd);

class FenceObserver {
 public:
  virtual ~FenceObserver() = default;
  virtual void OnFence(bool fenced) = 0;
};

struct FencingManagerConfig {
  std::shared_ptr<fencingQuorum> Quorum;
  std::shared_ptr<fencingLeadership> Leadership;
  std::shared_ptr<fencingEtcd> Etcd;
  std::string KeyPrefix;  // required
  std::string Mode;       // default "read_only"
  logging::Logger Logger;
};

// Called once after an admitted operation; later calls do nothing.
using FenceRelease = std::function<void()>;

class FencingManager final : public HealthObserver,
                             public LeadershipObserver,
                             public std::enable_shared_from_this<FencingManager> {
 public:
  static Result<std::shared_ptr<FencingManager>> New(FencingManagerConfig config);
  ~FencingManager() override;
  FencingManager(const FencingManager&) = delete;
  FencingManager& operator=(const FencingManager&) = delete;

  Status Start(const Context& ctx);
  Status Stop(const Context& ctx);

  Result<FenceRelease> Guard(OpType op);
  // Waits until nothing admitted is still in flight, or ctx ends.
  Status Drain(const Context& ctx);

  int64_t CurrentEpoch() const;
  bool ValidEpoch(int64_t epoch) const;
  bool Fenced() const;
  std::string Mode() const { return config_.Mode; }

  void OnHealthChange(const HealthEvent& event) override;
  void OnLeadershipChange(const LeadershipEvent& event) override;

  void AddObserver(std::shared_ptr<FenceObserver> observer);
  void RemoveObserver(const std::shared_ptr<FenceObserver>& observer);

  const std::string& EpochKey() const { return epoch_key_; }

  // Raises the epoch by one with a compare-and-set; the new epoch.
  Result<int64_t> bumpEpoch(const Context& ctx);

 private:
  explicit FencingManager(FencingManagerConfig config);
  Result<int64_t> readEpoch(const Context& ctx);
  // Under mu_: whether fenced_ changed.
  bool recomputeLocked();
  void notify(bool fenced);
  void watchEpoch(Context ctx, std::shared_ptr<Channel<int>> done);
  void release();

  FencingManagerConfig config_;
  logging::Logger log_;
  std::string epoch_key_;
  bool read_only_;

  mutable std::mutex mu_;
  Lifecycle lifecycle_;
  bool fenced_quorum_ = false;
  bool fenced_epoch_ = false;
  bool fenced_ = false;
  bool believe_leader_ = false;
  int64_t epoch_ = 0;
  int64_t my_epoch_ = 0;
  int64_t inflight_ = 0;
  CancelFunc cancel_watch_ = [] {};
  std::shared_ptr<Channel<int>> done_;
  std::thread watch_thread_;

  ObserverList<std::shared_ptr<FenceObserver>> observers_;
};

}  // namespace qmhub::cluster
