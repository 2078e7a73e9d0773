#pragma once

// ShardManager: decides which member owns each agent. Its ring follows the
// members that are "healthy" or "degraded"; after each membership change
// (no more often than the cooldown) the leader moves every shard record
// whose ring owner changed, by compare-and-set, so a record written by
// someone else meanwhile is left to the next pass. Followers never write.
//
// Threads: one rebalance loop while started. Membership events arrive on
// the membership's thread and only update the ring and raise a signal that
// holds at most one pending pass, so a burst of events costs one extra pass.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cluster/errors.h"
#include "cluster/hash_ring.h"
#include "cluster/membership.h"
#include "cluster/shard_store.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/observer_list.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::cluster {

inline constexpr Duration kDefaultRebalanceCooldown = 5 * kSecond;

class membershipSource {
 public:
  virtual ~membershipSource() = default;
  virtual void AddObserver(std::shared_ptr<MembershipObserver> observer) = 0;
  virtual Result<std::vector<Member>> LoadMembers(const Context& ctx) = 0;
  virtual void RemoveObserver(const std::shared_ptr<MembershipObserver>& observer) = 0;
};

// The source over a membership manager (not owned).
std::shared_ptr<membershipSource> NewMembershipSource(MembershipManager* membership);

struct ShardMove {
  std::string AgentID;
  std::string From;
  std::string To;
  bool operator==(const ShardMove&) const = default;
};

class RebalanceObserver {
 public:
  virtual ~RebalanceObserver() = default;
  virtual void OnRebalance(const std::vector<ShardMove>& moves) = 0;
};

struct ShardManagerConfig {
  std::shared_ptr<membershipSource> Membership;  // required
  std::shared_ptr<shardAccess> Store;            // required (a ShardStore)
  int VNodes = 0;                                // <= 0: 150
  Duration RebalanceCooldown = kDefaultRebalanceCooldown;  // negative: 0
  std::function<bool()> LeaderCheck;                       // absent: always true
  logging::Logger Logger;
};

class ShardManager final : public MembershipObserver,
                           public std::enable_shared_from_this<ShardManager> {
 public:
  static Result<std::shared_ptr<ShardManager>> New(ShardManagerConfig config);
  ~ShardManager() override;
  ShardManager(const ShardManager&) = delete;
  ShardManager& operator=(const ShardManager&) = delete;

  Status Start(const Context& ctx);
  Status Stop(const Context& ctx);

  void OnMembershipChange(const MemberEvent& event) override;
  // One pass now, regardless of the cooldown.
  Result<std::vector<ShardMove>> Rebalance(const Context& ctx);
  // The stored owner, else the ring owner (not stored).
  Result<std::string> Owner(const Context& ctx, std::string_view agent);
  // The stored owner, else the ring owner, stored when this node leads.
  Result<std::string> AssignAgent(const Context& ctx, std::string_view agent);
  std::vector<std::string> Members() const { return ring_.Members(); }
  const HashRing& Ring() const { return ring_; }
  // The passes run so far (by the loop and on demand).
  int64_t Passes() const;

  void AddObserver(std::shared_ptr<RebalanceObserver> observer);
  void RemoveObserver(const std::shared_ptr<RebalanceObserver>& observer);

 private:
  explicit ShardManager(ShardManagerConfig config);
  void signal();
  void loop(Context worker, std::shared_ptr<Channel<int>> sig, std::shared_ptr<Channel<int>> done);
  bool waitCooldown(const Context& worker);
  Result<std::vector<ShardMove>> doRebalance(const Context& ctx);
  Result<std::string> ringOwner(std::string_view agent) const;

  ShardManagerConfig config_;
  logging::Logger log_;
  HashRing ring_;

  mutable std::mutex mu_;
  Lifecycle lifecycle_;
  Time last_rebalance_;
  int64_t passes_ = 0;
  CancelFunc cancel_worker_ = [] {};
  std::shared_ptr<Channel<int>> sig_;
  std::shared_ptr<Channel<int>> done_;
  std::thread loop_thread_;

  ObserverList<std::shared_ptr<RebalanceObserver>> observers_;
};

}  // namespace qmhub::cluster
