#pragma once

// The ClusterService over a running cluster: its health monitor, elector
// (leader and leader watch), membership, shard manager (rebalancer) and shard
// store, the runtime's member eviction, its cluster name and configuration
// JSON. Registered only when clustering runs:
//
//   if (*cluster_rt) services.cluster = ClusterServiceTable(*cluster_rt);

#include <memory>

#include "grpcserver/server.h"

namespace qmhub::app {

class clusterRuntime;

// rt must not be null; the table keeps it alive.
grpcserver::ServiceTable ClusterServiceTable(const std::shared_ptr<clusterRuntime>& rt);

}  // namespace qmhub::app
