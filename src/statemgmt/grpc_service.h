#pragma once

// The StateService over the serving layer: applies, checks and drift-checks
// YAML state files on the server's own host, re-applies a stored run
// ("rollback") and answers questions about stored runs. Every run is kept in
// the state history from before its first module call to its end. The
// request's agent and cluster identifiers only label the stored run.
//
//   auto svc = NewStateGRPCServer({.Store = store, .Auditor = fan_out});
//   services.state = (*svc)->Table();
//
// Concurrent calls are not serialised: two runs may work on the host at
// the same time.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "grpcserver/server.h"
#include "kit/error.h"
#include "kit/time.h"
#include "logging/logger.h"
#include "state/store.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

namespace qmhub::audit {
class Auditor;
}  // namespace qmhub::audit

namespace qmhub::statemgmt {

// How long the writes that close a run (result records, the finalize) may
// take once the caller has gone away.
inline constexpr qmhub::Duration kRunRecordWriteBudget = 30 * kSecond;

// The error text of a run, and of each of its unfinished declarations,
// that its server stopped during (a crash, a kill): written when that
// server starts again.
inline constexpr std::string_view kServerStoppedDuringRun = "server stopped during the run";

struct StateGRPCServerOptions {
  // Module registry; null means DefaultRegistry().
  const statemgmt::Registry* Registry = nullptr;
  // Required: run and result records.
  std::shared_ptr<state::StateHistoryStore> Store;
  // Time of run start and end; empty means Time::Now.
  std::function<Time()> Clock;
  // When set, ApplyState writes one audit entry per declaration.
  std::shared_ptr<audit::Auditor> Auditor;
  // When set, apply runs count into qmhub_state_apply_total and drift
  // detections into qmhub_state_drift_detected_total.
  std::shared_ptr<const statemgmt::Metrics> Metrics;
  // The server (cluster member) that runs this service's runs, written
  // into every run record; empty without clustering.
  std::string NodeID;
  // Where a run end that could not be written is told; default: the
  // process default logger.
  logging::Logger Logger{};
};

class StateGRPCServer {
 public:
  explicit StateGRPCServer(StateGRPCServerOptions opts);
  ~StateGRPCServer();
  StateGRPCServer(const StateGRPCServer&) = delete;
  StateGRPCServer& operator=(const StateGRPCServer&) = delete;

  // The service's six handlers, holding this server's state alive.
  grpcserver::ServiceTable Table() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// "statemgmt: StateGRPCServer requires a Store".
Result<std::unique_ptr<StateGRPCServer>> NewStateGRPCServer(StateGRPCServerOptions opts);

}  // namespace qmhub::statemgmt
