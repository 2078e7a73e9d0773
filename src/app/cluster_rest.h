#pragma once

// The cluster REST resource as the server mounts it: the five providers of
// cluster::Handler over the running cluster, or none without clustering (the
// routes then answer 503, adding a member 501). The provider calls of one
// request share its context, bounded by the handler's etcd budget (3 s for
// reads, 10 s for writes), so a stalled etcd answers 503 instead of holding
// a request thread.
//
//   opts.Resources.cluster = ClusterRESTResource(*cluster_rt);   // null: none

#include <memory>

#include "cluster/rest.h"
#include "server/http_handler.h"

namespace qmhub::app {

class clusterRuntime;

// All five over rt; all null when rt is null.
cluster::ClusterProviders clusterRESTProviders(const std::shared_ptr<clusterRuntime>& rt);
server::RouteRegistrar ClusterRESTResource(const std::shared_ptr<clusterRuntime>& rt);

}  // namespace qmhub::app
