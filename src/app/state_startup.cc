/*
 * Prepares the state engine for serving: it closes runs left open by an earlier process, registers
 * the built-in modules and builds the service table. Interrupted runs have to be finished before
 * the service accepts new ones, since a run just started would also look unfinished. Failing to
 * finish them is only logged, whereas a failed registration or service construction is returned to
 * the caller.
 */
#include "app/state_startup.h"

#include <utility>

#include "audit/auditor.h"
#include "config/config.h"
#include "state/store.h"
#include "statemgmt/grpc_service.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/stdlib.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

namespace qmhub::app {

namespace {

constexpr std::string_view kEnvSource = "env:";

}  // namespace

std::vector<std::string> masterKeyVariables(const config::Config& cfg) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view source) {
    // The size check drops a bare "env:", which names no variable. "env:HUB_KEY" yields "HUB_KEY",
    // and a source without the prefix adds nothing.
    if (source.starts_with(kEnvSource) && source.size() > kEnvSource.size()) {
      out.emplace_back(source.substr(kEnvSource.size()));
    }
  };
  add(cfg.Identity.EncryptionKey);
  // The identity key comes first, then the file backends in configured order; a variable named
  // twice is listed twice.
  for (const auto& b : cfg.Secrets.Backends) {
    if (b.File) add(b.File->MasterKey);
  }
  return out;
}

// The key variables are hidden before any module is registered, so no state run can start a host
// tool that still sees them. Store, auditor and metrics are shared with the service, which
// receives its own references.
Result<grpcserver::ServiceTable> startStateService(
    const config::Config& cfg, std::shared_ptr<state::StateHistoryStore> store,
    std::shared_ptr<audit::Auditor> auditor, std::shared_ptr<const statemgmt::Metrics> metrics,
    std::string node_id, logging::Logger log) {
  // Host tools (at keeps the environment in its spool; package tools run
  // downloaded code) never see the key material.
  for (auto& name : masterKeyVariables(cfg)) statemgmt::host::HideFromChildren(std::move(name));
  // A second server in one process (tests) finds the modules there already.
  if (auto st = statemgmt::stdlib::RegisterAll(nullptr);
      !st && !Is(st.error(), statemgmt::kErrModuleAlreadyRegistered)) {
    return Unexpected(Wrap(st.error(), "stdlib register"));
  }
  auto svc = statemgmt::NewStateGRPCServer({.Registry = nullptr,
                                            .Store = std::move(store),
                                            .Clock = [] { return Time::Now(); },
                                            .Auditor = std::move(auditor),
                                            .Metrics = std::move(metrics),
                                            .NodeID = std::move(node_id),
                                            .Logger = std::move(log)});
  if (!svc) return Unexpected(Wrap(svc.error(), "state service"));
  return (*svc)->Table();
}

int64_t finishInterruptedStateRuns(const Context& ctx, state::StateHistoryStore& store,
                                   const std::optional<std::string>& node,
                                   const logging::Logger& log, Time now) {
  // With a node set, only that member's runs are ended; without one the store is given no node to
  // filter by.
  auto ended = store.FailInterruptedStateRuns(
      ctx, {.NodeID = node,
            .EndedAt = now,
            .ErrorMessage = std::string(statemgmt::kServerStoppedDuringRun)});
  // A failure counts as 0 runs and does not hold up the start.
  if (!ended) {
    log.Warn("statemgmt: finishing interrupted state runs failed", logging::Err(ended.error()));
    return 0;
  }
  // A start with nothing to finish logs nothing.
  if (!ended->empty()) {
    log.Info("statemgmt: finished interrupted state runs",
             logging::Int("count", static_cast<int64_t>(ended->size())),
             logging::Strs("run_ids", *ended));
  }
  return static_cast<int64_t>(ended->size());
}

}  // namespace qmhub::app
