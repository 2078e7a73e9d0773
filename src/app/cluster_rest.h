#pragma once

// The cluster REST resource as the server mounts it: the five providers of
// cluster::Handler over the running cluster, or none without clustering (the
// routes then answer 503, adding a member 501). Each provider call runs with
// a fresh context bounded by 30 s, so a stuck etcd cannot hold a request
// thread for longer.
//
//   opts.Resources.cluster = ClusterRESTResource(*cluster_rt);   // null: none

#include <memory>

#include "cluster/rest.h"
#include "server/http_handler.h"

namespace qmhub::app {

class clusterRuntime;

inline constexpr Duration kClusterRESTCallBudget = 30 * kSecond;

// All five over rt; all null when rt is null.
cluster::ClusterProviders clusterRESTProviders(const std::shared_ptr<clusterRuntime>& rt);
server::RouteRegistrar ClusterRESTResource(const std::shared_ptr<clusterRuntime>& rt);

}  // namespace qmhub::app
