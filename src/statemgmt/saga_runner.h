#pragma once

// The all-or-nothing form of an apply run. Every declaration is one step of
// a saga; when one fails, the declarations that had completed are put back,
// newest first, by applying again the declaration of the same identifier
// from the newest completed run stored for the agent (and cluster). A
// declaration with no stored predecessor is left as it is.
//
//   SagaConfig cfg{.History = store.get(), .AgentID = "web-1"};
//   auto [report, err] = RunSaga(runner, ctx, ordered, cfg);
//   // report is set whenever cfg.History is; err as the saga left it

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "state/store.h"
#include "statemgmt/declaration.h"
#include "statemgmt/runner.h"

namespace qmhub::statemgmt {

inline constexpr std::string_view kSagaName = "statemgmt-run";
// How many of the agent's newest completed runs a compensation looks at.
inline constexpr int64_t kPriorRunLookback = 200;

struct SagaConfig {
  // Required: where the earlier runs are read from.
  state::StateHistoryStore* History = nullptr;
  std::string AgentID;
  // Empty: a run of any cluster may serve.
  std::string ClusterID;
};

// Runs decls with the runner's registry and observer (its metrics and
// declaration limit as for runOne). Without cfg.History: no report and
// "statemgmt: RunSaga requires SagaConfig.History". Otherwise the report
// (mode "apply") and the saga's error: empty on success, else the failing
// step's error joined with every compensation failure.
std::pair<std::optional<RunReport>, qmhub::Error> RunSaga(const Runner& runner, const Context& ctx,
                                                          const std::vector<DeclarationPtr>& decls,
                                                          const SagaConfig& cfg);

// The declaration named declID in the newest of the agent's 200 newest
// completed runs that mentions it (runs of other clusters passed over when
// clusterID is set; runs whose declarations cannot be read passed over).
// None and no error when no run mentions it; a listing failure as it is.
Result<DeclarationPtr> lookupPriorDecl(const Context& ctx, state::StateHistoryStore& history,
                                       std::string_view agentID, std::string_view clusterID,
                                       std::string_view declID);

}  // namespace qmhub::statemgmt
