#pragma once

// Clustering at start-up (cluster.enabled): the etcd client, membership,
// leader election, the leader-only task manager, shards, the health monitor
// with its checks, fencing and the coordination channel, started in that
// order and kept together until the process ends.
//
//   auto rt = startCluster(ctx, provider, nats.get(), {storage, nats}, log, cfg.Cluster);
//   opts.Fencer = clusterFencer(*rt);      // null without clustering
//   ... ctx.Wait() ...
//   (*rt)->gracefulShutdown(bg, cfg.Cluster.Shutdown.Timeout);
//   (*rt)->stop(bg);

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/election.h"
#include "cluster/etcd_client.h"
#include "cluster/fencing.h"
#include "cluster/health.h"
#include "cluster/membership.h"
#include "cluster/shard_manager.h"
#include "cluster/shard_store.h"
#include "cluster/shutdown.h"
#include "identity/provider.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"
#include "server/fencing.h"

namespace qmhub::cluster {
class CoordinationClient;
}  // namespace qmhub::cluster
namespace qmhub::config {
struct ClusterConfig;
}  // namespace qmhub::config
namespace qmhub::nats {
class Manager;
}  // namespace qmhub::nats
namespace qmhub::state {
class Store;
}  // namespace qmhub::state

namespace qmhub::app {

class coordinationRuntime;

// Without clustering this node always leads.
bool alwaysLeader();

// The cluster section as JSON: the record's field names in order, durations
// as integer nanoseconds, unset lists as null.
Result<std::string> clusterConfigJSON(const config::ClusterConfig& cfg);

class clusterRuntime {
 public:
  ~clusterRuntime();

  // Stop accepting, "leaving", transfer when leading, drain, deregister;
  // a time-out of zero or less means 30 s.
  Status gracefulShutdown(const Context& ctx, Duration timeout);
  // Stops every part in order; failures are warnings.
  void stop(const Context& ctx);
  // Removes a member's record; a missing one is no error.
  Status evict(const Context& ctx, std::string_view member_id);

  std::function<bool()> leaderCheck() const;
  std::shared_ptr<server::Fencer> fencer() const;

  const std::string& MemberID() const { return member_id_; }
  const std::string& ClusterName() const { return cluster_name_; }
  const std::string& ConfigJSON() const { return config_json_; }
  cluster::LeaderElector& Elector() { return *elector_; }
  cluster::MembershipManager& Membership() { return *membership_; }
  cluster::HealthMonitor& Health() { return *health_; }
  const std::shared_ptr<cluster::ShardStore>& ShardStore() const { return shard_store_; }
  const std::shared_ptr<cluster::ShardManager>& Shards() const { return shards_; }
  // The coordination channel's client; null without the channel.
  cluster::CoordinationClient* Coordination() const;

 private:
  friend Result<std::unique_ptr<clusterRuntime>> startCluster(
      const Context&, std::shared_ptr<identity::EmbeddedProvider>, nats::Manager*,
      std::vector<std::shared_ptr<cluster::HealthChecker>>, const logging::Logger&,
      const config::ClusterConfig&);
  clusterRuntime() = default;
  Status stopAccepting(const Context& ctx);

  logging::Logger log_;
  std::unique_ptr<cluster::EtcdClient> etcd_;
  std::unique_ptr<cluster::MembershipManager> membership_;
  std::unique_ptr<cluster::LeaderElector> elector_;
  std::unique_ptr<cluster::SingletonTaskManager> tasks_;
  std::shared_ptr<cluster::ShardStore> shard_store_;
  std::shared_ptr<cluster::ShardManager> shards_;
  std::unique_ptr<cluster::HealthMonitor> health_;
  std::shared_ptr<cluster::FencingManager> fencing_;
  std::string member_id_;
  std::string cluster_name_;
  std::string members_prefix_;
  std::string config_json_;
  std::unique_ptr<coordinationRuntime> coord_;
};

// Null without cluster.enabled. checks are appended to "etcd" and
// "heartbeat" ("storage" and "nats" from the server).
Result<std::unique_ptr<clusterRuntime>> startCluster(
    const Context& ctx, std::shared_ptr<identity::EmbeddedProvider> provider,
    nats::Manager* nats, std::vector<std::shared_ptr<cluster::HealthChecker>> checks,
    const logging::Logger& log, const config::ClusterConfig& cfg);

// The server's use of the above. startClusterWithChecks adds "storage" (the
// store's Ping) and "nats" (the manager's JetStream). Each accepts a null
// runtime: no fencer, alwaysLeader, no drain.
Result<std::shared_ptr<clusterRuntime>> startClusterWithChecks(
    const Context& ctx, std::shared_ptr<identity::EmbeddedProvider> provider,
    std::shared_ptr<nats::Manager> nats, std::shared_ptr<state::Store> store,
    const logging::Logger& log, const config::ClusterConfig& cfg);
std::shared_ptr<server::Fencer> clusterFencer(const std::shared_ptr<clusterRuntime>& rt);
std::function<bool()> clusterLeaderCheck(const std::shared_ptr<clusterRuntime>& rt);
// Runs the graceful shutdown within cluster.shutdown.timeout; a failure is a
// warning "cluster graceful shutdown".
void clusterGracefulShutdown(const std::shared_ptr<clusterRuntime>& rt, const logging::Logger& log,
                             const config::ClusterConfig& cfg);

}  // namespace qmhub::app
