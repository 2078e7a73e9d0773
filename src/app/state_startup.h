#pragma once

// The state engine at start-up: the built-in modules registered into the
// process-wide module registry, and the StateService over that registry.
//
//   auto metrics = statemgmt::NewMetrics(&registry);                  // step 1
//   auto table = startStateService(cfg, store, fan_out_or_null, *metrics);  // steps 21, 22
//   services.state = std::move(*table);

#include <memory>
#include <string>
#include <vector>

#include "grpcserver/server.h"
#include "kit/error.h"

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
// system clock, the auditor (none: no audit entries) and the metric set.
// The environment variables that the settings name as master-key sources
// are kept from every host tool the modules run.
Result<grpcserver::ServiceTable> startStateService(
    const config::Config& cfg, std::shared_ptr<state::StateHistoryStore> store,
    std::shared_ptr<audit::Auditor> auditor, std::shared_ptr<const statemgmt::Metrics> metrics);

// The variable names of the settings' "env:NAME" master-key sources.
std::vector<std::string> masterKeyVariables(const config::Config& cfg);

}  // namespace qmhub::app
