#pragma once

// The state engine at start-up: the runs a previous run of this server left
// "running" ended, the built-in modules registered into the process-wide
// module registry, and the StateService over that registry.
//
//   auto metrics = statemgmt::NewMetrics(&registry);                  // step 1
//   finishInterruptedStateRuns(ctx, *store, stateRunNode(cluster_rt), log, Time::Now());
//   auto table = startStateService(cfg, store, fan_out_or_null, *metrics, node_id);  // 21, 22
//   services.state = std::move(*table);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grpcserver/server.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"

namespace qmhub::config {
struct Config;
}  // namespace qmhub::config
namespace qmhub::audit {
class Auditor;
}  // namespace qmhub::audit
namespace qmhub::state {
class StateHistoryStore;
}  // namespace qmhub::state
namespace qmhub::statemgmt {
class Metrics;
}  // namespace qmhub::statemgmt

namespace qmhub::app {

// Registers the built-in modules (a module already registered is no
// failure; any other is "stdlib register: <cause>") and builds the
// StateService over the process-wide registry, the store's run records, the
// system clock, the auditor (none: no audit entries) and the metric set;
// its runs are stored as runs of node_id (this server's cluster member id,
// empty without clustering). The environment variables that the settings
// name as master-key sources are kept from every host tool the modules run.
Result<grpcserver::ServiceTable> startStateService(
    const config::Config& cfg, std::shared_ptr<state::StateHistoryStore> store,
    std::shared_ptr<audit::Auditor> auditor, std::shared_ptr<const statemgmt::Metrics> metrics,
    std::string node_id = "", logging::Logger log = {});

// Ends the state runs that a previous run of this server left "running"
// (it crashed or was killed during them): each ends "failed" at now, it and
// its unfinished declarations with the error "server stopped during the
// run". Runs execute in the process of the server that started them, so
// none of them can still be going on. node is this server's cluster member
// id, and only its own runs end (another member may be running its own);
// none without clustering, when the server is alone on its database and
// every run is its own. Run once before the StateService serves. The count
// is logged ("statemgmt: finished interrupted state runs"); a failure is a
// warning, and what is left ends at the next start. Returns the count.
int64_t finishInterruptedStateRuns(const Context& ctx, state::StateHistoryStore& store,
                                   const std::optional<std::string>& node,
                                   const logging::Logger& log, Time now);

// The variable names of the settings' "env:NAME" master-key sources.
std::vector<std::string> masterKeyVariables(const config::Config& cfg);

}  // namespace qmhub::app
