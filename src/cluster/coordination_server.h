#pragma once

// CoordinationGRPCServer: this node's side of the server-to-server channel.
// It answers other control-plane servers of the cluster about this node's
// health, the leader it sees, its NATS link and the membership and shard
// data it can read; none of its operations changes anything. It is served
// only on the coordination listener, which demands and verifies client
// certificates; every operation additionally requires that the caller's
// verified certificate names a server identity of this trust domain.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/membership.h"
#include "cluster/shard_store.h"
#include "grpcserver/coordination.h"
#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::cluster {

inline constexpr std::string_view kCoordNoPeerAuth = "coordination: mTLS required (no peer auth)";
inline constexpr std::string_view kCoordClientCertRequired =
    "coordination: mTLS client certificate required";

class coordHealth {
 public:
  virtual ~coordHealth() = default;
  virtual std::string Quorum() const = 0;
  virtual std::string Status() const = 0;
};

class coordLeader {
 public:
  virtual ~coordLeader() = default;
  virtual bool IsLeader() const = 0;
  virtual Result<std::string> LeaderID(const Context& ctx) const = 0;
};

class coordMembers {
 public:
  virtual ~coordMembers() = default;
  virtual Result<std::vector<Member>> LoadMembers(const Context& ctx) = 0;
};

class coordShards {
 public:
  virtual ~coordShards() = default;
  virtual Result<std::vector<ShardAssignment>> List(const Context& ctx) = 0;
};

class coordNATS {
 public:
  virtual ~coordNATS() = default;
  virtual bool Connected() const = 0;
  virtual std::string Detail() const = 0;
};

class HealthMonitor;
class LeaderElector;
class MembershipManager;
// Views over the running components (not owned).
std::shared_ptr<coordHealth> NewCoordHealth(const HealthMonitor* monitor);
std::shared_ptr<coordLeader> NewCoordLeader(const LeaderElector* elector);
std::shared_ptr<coordMembers> NewCoordMembers(MembershipManager* membership);
std::shared_ptr<coordShards> NewCoordShards(std::shared_ptr<ShardStore> store);
std::shared_ptr<coordNATS> NewCoordNATS(std::function<bool()> connected,
                                        std::function<std::string()> detail);

class CoordinationGRPCServer final : public grpcserver::UnimplementedCoordinationServiceServer {
 public:
  std::shared_ptr<coordHealth> Health;
  std::shared_ptr<coordLeader> Leader;
  std::shared_ptr<coordMembers> Members;
  std::shared_ptr<coordShards> Shards;
  std::shared_ptr<coordNATS> NATS;  // absent without a NATS manager
  std::function<Status(const Context&, std::string_view kind, std::string_view snapshot)>
      Propagate;
  std::string SelfID;
  std::string SelfVersion;  // default: the server's version
  std::string TrustDomain;

  CoordinationGRPCServer();

  grpcserver::RpcResult<quillmar::hub::v1::ClusterHealthResponse> ClusterHealth(
      const Context& ctx, const quillmar::hub::v1::ClusterHealthRequest& req) override;
  grpcserver::RpcResult<quillmar::hub::v1::LookupLeaderResponse> LookupLeader(
      const Context& ctx, const quillmar::hub::v1::LookupLeaderRequest& req) override;
  grpcserver::RpcResult<quillmar::hub::v1::NATSStatusResponse> NATSStatus(
      const Context& ctx, const quillmar::hub::v1::NATSStatusRequest& req) override;
  grpcserver::RpcResult<quillmar::hub::v1::RecoveryCoordinateResponse> RecoveryCoordinate(
      const Context& ctx, const quillmar::hub::v1::RecoveryCoordinateRequest& req) override;
  grpcserver::RpcResult<quillmar::hub::v1::NodeHeartbeatResponse> NodeHeartbeat(
      const Context& ctx, const quillmar::hub::v1::NodeHeartbeatRequest& req) override;
  grpcserver::RpcResult<quillmar::hub::v1::PropagateStateResponse> PropagateState(
      const Context& ctx, const quillmar::hub::v1::PropagateStateRequest& req) override;

  // OK, or Unauthenticated with one of the two texts above.
  grpcserver::RpcStatus requireMTLS(const Context& ctx) const;

 private:
  std::string leaderID(const Context& ctx) const;
};

}  // namespace qmhub::cluster
