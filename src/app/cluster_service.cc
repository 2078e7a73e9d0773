/*
 * Assembles the gRPC cluster service from the parts of a running clusterRuntime and returns it as
 * a service table.
 */
#include "app/cluster_service.h"

#include "app/cluster_startup.h"
#include "cluster/grpc_service.h"

namespace qmhub::app {

grpcserver::ServiceTable ClusterServiceTable(const std::shared_ptr<clusterRuntime>& rt) {
  // Each part is held through the runtime, which thereby outlives the service.
  cluster::ClusterGRPCServer s = cluster::ClusterGRPCServerOver({
      .Health = std::shared_ptr<cluster::HealthMonitor>(rt, &rt->Health()),
      .Elector = std::shared_ptr<cluster::LeaderElector>(rt, &rt->Elector()),
      .Membership = std::shared_ptr<cluster::MembershipManager>(rt, &rt->Membership()),
      .Shards = rt->Shards(),
      .Store = rt->ShardStore(),
  });
  // The callback holds its own reference to rt, so an eviction can still reach the runtime after
  // the caller has dropped its pointer.
  s.Evictor = [rt](const Context& ctx, std::string_view id) { return rt->evict(ctx, id); };
  s.ClusterName = rt->ClusterName();
  s.ConfigJSON = rt->ConfigJSON();
  return cluster::NewClusterServiceTable(std::move(s));
}

}  // namespace qmhub::app
