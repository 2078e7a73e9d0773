#pragma once

// The ClusterService of the API listener: cluster status, member listing and
// look-up, the leader and its hand-over, rebalancing, backup and restore, and
// two server streams of membership and leadership changes. It keeps no state
// of its own: every call reads or drives the cluster parts through the narrow
// views below, each of which may be absent (every RPC tests for the one it
// needs). Kept apart from the cluster core so that it alone pulls in the
// serving layer and the API messages.
//
//   services.cluster = cluster::NewClusterServiceTable(
//       cluster::ClusterGRPCServerOver({.Health = ..., .Elector = ..., ...}));
//
// Roles and fencing are the API host's; nothing is logged here.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/election.h"
#include "cluster/etcd_client.h"
#include "cluster/membership.h"
#include "cluster/shard_store.h"
#include "grpcserver/server.h"
#include "kit/channel.h"
#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::cluster {

class HealthMonitor;
class ShardManager;
struct ShardMove;

// This member's health as the status call reads it.
class coordHealth {
 public:
  virtual ~coordHealth() = default;
  virtual std::string Quorum() const = 0;  // "quorum" or "minority"
  virtual std::string Status() const = 0;
};

class clusterLeader {
 public:
  virtual ~clusterLeader() = default;
  virtual bool IsLeader() const = 0;
  // The leading member's id; kErrNoLeader (or an empty id) when none leads.
  virtual Result<std::string> LeaderID(const Context& ctx) const = 0;
  virtual Status TransferLeadership(const Context& ctx) = 0;
};

class clusterMembers {
 public:
  virtual ~clusterMembers() = default;
  // Failures for an unknown id wrap kErrMemberNotFound.
  virtual Result<Member> GetMember(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<Member>> LoadMembers(const Context& ctx) = 0;
  // Events until ctx ends, then the channel is closed.
  virtual Result<std::shared_ptr<Channel<MemberEvent>>> WatchMembers(const Context& ctx) = 0;
};

class clusterRebalancer {
 public:
  virtual ~clusterRebalancer() = default;
  virtual Result<std::vector<ShardMove>> Rebalance(const Context& ctx) = 0;
};

class clusterShardStore : public shardRestorer {
 public:
  virtual Result<std::vector<ShardAssignment>> List(const Context& ctx) = 0;
};

class clusterLeaderWatch {
 public:
  virtual ~clusterLeaderWatch() = default;
  virtual void AddObserver(std::shared_ptr<LeadershipObserver> observer) = 0;
  virtual void RemoveObserver(const std::shared_ptr<LeadershipObserver>& observer) = 0;
};

// Removes a member's record; a record that does not exist is no error.
using MemberEvictor = std::function<Status(const Context& ctx, std::string_view member_id)>;

struct ClusterGRPCServer {
  std::shared_ptr<coordHealth> Health;
  std::shared_ptr<clusterLeader> Leader;
  std::shared_ptr<clusterMembers> Members;
  std::shared_ptr<clusterRebalancer> Rebalancer;
  std::shared_ptr<clusterShardStore> ShardStore;
  std::shared_ptr<clusterLeaderWatch> LeaderWatch;
  MemberEvictor Evictor;
  std::string ClusterName;
  std::string ConfigJSON;
};

// Room of each leadership stream; events beyond it are dropped.
inline constexpr std::size_t kLeaderStreamBuffer = 32;

// The observer of one leadership stream: hands each event to its channel
// without waiting, and drops it when the channel is full.
class leaderStreamObserver final : public LeadershipObserver {
 public:
  explicit leaderStreamObserver(std::shared_ptr<Channel<LeadershipEvent>> ch)
      : ch_(std::move(ch)) {}
  void OnLeadershipChange(const LeadershipEvent& event) override { (void)ch_->TrySend(event); }

 private:
  std::shared_ptr<Channel<LeadershipEvent>> ch_;
};

// The cluster's own parts behind the views; an absent part leaves its view
// absent. The service keeps each part alive while it serves.
struct ClusterParts {
  std::shared_ptr<HealthMonitor> Health;
  std::shared_ptr<LeaderElector> Elector;  // leader and leader watch
  std::shared_ptr<MembershipManager> Membership;
  std::shared_ptr<ShardManager> Shards;  // rebalancer
  std::shared_ptr<ShardStore> Store;
};

// The views over parts; Evictor, ClusterName and ConfigJSON are left to the
// caller.
ClusterGRPCServer ClusterGRPCServerOver(ClusterParts parts);

// The handlers in a table for the cluster slot of grpcserver::APIServices.
// Each unary call may spend its budget on etcd in all (reads: status,
// members, one member, the leader; writes: the others); past it the call
// answers Unavailable "cluster: etcd did not answer within 3s". The watch
// streams run for as long as their caller keeps them.
grpcserver::ServiceTable NewClusterServiceTable(ClusterGRPCServer server,
                                                Duration read_budget = kAPIReadDeadline,
                                                Duration write_budget = kAPIWriteDeadline);

}  // namespace qmhub::cluster
