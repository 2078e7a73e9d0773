/*
 * Applies a list of declarations as the steps of one saga and turns the outcome into a run report.
 * Each step's action calls the runner's runOne and stores the result by declaration ID; its
 * compensation finds that entry, asks lookupPriorDecl for the last stored form and applies it. The
 * shared results map is thus filled going forward, marked while rolling back, and read into the
 * report only after the coordinator has returned. A declaration with no entry left by then is
 * reported as skipped.
 */
#include "statemgmt/saga_runner.h"

#include <map>
#include <memory>

#include "kit/text.h"
#include "saga/saga.h"
#include "statemgmt/records.h"

namespace qmhub::statemgmt {

namespace {

inline const Sentinel kErrSagaNeedsHistory{"statemgmt: RunSaga requires SagaConfig.History"};

// Puts one completed declaration back as the newest completed run that
// mentions it declared it; results keyed by declaration identifier.
Status compensate(const Context& ctx, const SagaConfig& cfg, const statemgmt::Registry& registry,
                  std::map<std::string, DeclarationResult>& results, const std::string& declID) {
  auto it = results.find(declID);
  if (it == results.end()) return Ok();
  DeclarationResult& r = it->second;
  // Set before the look-up, so the flag tells that a rollback was tried: it stays true when no
  // earlier declaration is found and when the rollback fails.
  r.Compensated = true;
  auto fail = [&r](qmhub::Error err) -> Status {
    r.CompensateError = err;
    return Unexpected(std::move(err));
  };

  auto prior = lookupPriorDecl(ctx, *cfg.History, cfg.AgentID, cfg.ClusterID, declID);
  if (!prior) return fail(Wrap(prior.error(), "lookup prior state"));
  if (!*prior) return Ok();

  auto module = registry.Get((*prior)->Module);
  if (!module)
    return fail(Errorf("rollback module {}: {}", Quote((*prior)->Module), module.error()));
  ApplyReply applied = (*module)->Apply(ctx, *moduleView(*prior));
  if (!applied.ok()) return fail(Wrap(applied.Err, "rollback apply"));
  return Ok();
}

}  // namespace

Result<DeclarationPtr> lookupPriorDecl(const Context& ctx, state::StateHistoryStore& history,
                                       std::string_view agentID, std::string_view clusterID,
                                       std::string_view declID) {
  state::StateRunFilter filter;
  filter.AgentID = std::string(agentID);
  filter.Status = "completed";
  // The limit counts runs of every cluster, since the cluster is compared only in the loop below:
  // with 150 of the 200 belonging to other clusters, 50 are left to search.
  filter.Limit = kPriorRunLookback;
  filter.SortColumn = "started_at";
  filter.SortDesc = true;
  auto runs = history.ListStateRuns(ctx, filter);
  if (!runs) return Unexpected(runs.error());
  for (const auto& run : *runs) {
    if (!clusterID.empty() && run.ClusterID != clusterID) continue;
    if (run.DeclarationsJSON.empty()) continue;
    auto decls = unmarshalDeclarations(run.DeclarationsJSON);
    if (!decls) continue;
    for (const auto& d : *decls) {
      if (d && d->ID == declID) return d;
    }
  }
  return DeclarationPtr();
}

std::pair<std::optional<RunReport>, qmhub::Error> RunSaga(const Runner& runner, const Context& ctx,
                                                          const std::vector<DeclarationPtr>& decls,
                                                          const SagaConfig& cfg) {
  if (cfg.History == nullptr) return {std::nullopt, kErrSagaNeedsHistory};
  RunObserver& observer = runner.Observer != nullptr ? *runner.Observer : noopObserver();
  const statemgmt::Registry& registry =
      runner.Registry != nullptr ? *runner.Registry : DefaultRegistry();

  RunReport report;
  report.Mode = std::string(kRunModeApply);
  report.StartedAt = Time::Now();

  // Written by the actions and read by the compensations, all on this
  // thread (the coordinator runs both on the caller's thread).
  std::map<std::string, DeclarationResult> results;
  std::vector<saga::Step> steps;
  for (const auto& decl : decls) {
    if (!decl) continue;
    saga::Step step;
    step.Name = decl->ID;
    // decl is captured by value because the loop variable is gone when the coordinator runs the
    // step; the locals taken by reference live until RunSaga returns, which is after
    // coordinator.Run.
    step.Action = [&, decl](const Context& c, const saga::Data&) -> Result<saga::Data> {
      DeclarationResult r = runner.runOne(c, decl, kRunModeApply, registry, observer);
      const bool failed = r.Outcome == Outcome::kFailed;
      qmhub::Error err = r.Error;
      // Stored before the failure is returned, so the failing step also has an entry and is
      // reported as failed with its details, not as skipped.
      results.insert_or_assign(decl->ID, std::move(r));
      if (failed) return Unexpected(std::move(err));
      return saga::Data();
    };
    step.Compensate = [&, id = decl->ID](const Context& c, const saga::Data&) -> Status {
      return compensate(c, cfg, registry, results, id);
    };
    steps.push_back(std::move(step));
  }

  saga::Coordinator coordinator;
  saga::RunResult run = coordinator.Run(ctx, std::string(kSagaName), steps, saga::Data());
  const qmhub::Error& sagaErr = run.execution->Error;

  for (const auto& decl : decls) {
    if (!decl) continue;
    DeclarationResult r;
    if (auto it = results.find(decl->ID); it != results.end()) {
      r = it->second;
      results.erase(it);
    } else {
      r.DeclID = decl->ID;
      r.Module = decl->Module;
      r.Outcome = Outcome::kSkipped;
      r.Error = sagaErr;
      observer.Skip(ctx, *decl, sagaErr);
    }
    // The outcome is that of the forward run; a rollback leaves it alone. If a is changed, b fails
    // and c is not reached, the counts are Changed 1, Failed 1 and Skipped 1, though a has been
    // compensated.
    switch (r.Outcome) {
      case Outcome::kUnchanged:
      case Outcome::kNoOp:
        ++report.Unchanged;
        break;
      case Outcome::kChanged:
        ++report.Changed;
        break;
      case Outcome::kFailed:
        ++report.Failed;
        break;
      case Outcome::kSkipped:
        ++report.Skipped;
        break;
      case Outcome::kDriftDetected:
        ++report.Drifted;
        break;
    }
    report.Results.push_back(std::move(r));
  }

  report.EndedAt = Time::Now();
  report.Total = static_cast<int64_t>(report.Results.size());
  qmhub::Error err = run.status ? qmhub::Error() : run.status.error();
  return {std::move(report), std::move(err)};
}

}  // namespace qmhub::statemgmt
