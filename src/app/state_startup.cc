#include "app/state_startup.h"

#include <utility>

#include "audit/auditor.h"
#include "state/store.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/modules/stdlib.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

namespace qmhub::app {

Result<grpcserver::ServiceTable> startStateService(
    std::shared_ptr<state::StateHistoryStore> store, std::shared_ptr<audit::Auditor> auditor,
    std::shared_ptr<const statemgmt::Metrics> metrics) {
  // A second server in one process (tests) finds the modules there already.
  if (auto st = statemgmt::stdlib::RegisterAll(nullptr);
      !st && !Is(st.error(), statemgmt::kErrModuleAlreadyRegistered)) {
    return Unexpected(Wrap(st.error(), "stdlib register"));
  }
  auto svc = statemgmt::NewStateGRPCServer({.Registry = nullptr,
                                            .Store = std::move(store),
                                            .Clock = [] { return Time::Now(); },
                                            .Auditor = std::move(auditor),
                                            .Metrics = std::move(metrics)});
  if (!svc) return Unexpected(Wrap(svc.error(), "state service"));
  return (*svc)->Table();
}

}  // namespace qmhub::app
