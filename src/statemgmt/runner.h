#pragma once

// The runner: executes an ordered list of declarations one after another on
// the calling thread. In apply mode every resource is brought to its
// declared state with the module's Check, Apply and Test; in check mode it is
// only compared. Every step is told to a RunObserver while the run goes on;
// the first failure ends all work and every later declaration is skipped
// with that failure's error.
//
//   Runner r = NewRunner(&registry);
//   r.DeclTimeout = 30 * kSecond;
//   auto [report, err] = r.Run(ctx, ordered);
//   if (!err.empty()) ...  // report is complete all the same

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "metrics/metrics.h"
#include "statemgmt/declaration.h"
#include "statemgmt/module.h"
#include "statemgmt/registry.h"

namespace qmhub::metrics {
class Registry;
}  // namespace qmhub::metrics

namespace qmhub::statemgmt {

// "apply" or "check".
using RunMode = std::string;
inline constexpr std::string_view kRunModeApply = "apply";
inline constexpr std::string_view kRunModeCheck = "check";

enum class Outcome : int {
  kUnchanged = 0,
  kChanged = 1,
  kNoOp = 2,
  kFailed = 3,
  kDriftDetected = 4,
  kSkipped = 5,
};
// "unchanged", "changed", "no-op", "failed", "drift-detected", "skipped";
// any other value "Outcome(<n>)".
std::string ToString(Outcome o);

inline const Sentinel kErrTestReturnedFalse{"post-apply Test returned false"};

struct DeclarationResult {
  std::string DeclID;
  std::string Module;
  statemgmt::Outcome Outcome = Outcome::kUnchanged;
  std::optional<ModuleCheckResult> Check;
  std::optional<StateResult> Apply;
  std::optional<bool> Test;
  // Why the declaration failed or was skipped; empty otherwise.
  qmhub::Error Error;
  // The zero time for a declaration the runner skipped.
  Time StartedAt;
  qmhub::Duration Duration{0};
  // Saga runs only.
  bool Compensated = false;
  qmhub::Error CompensateError;
};

struct RunReport {
  RunMode Mode;
  Time StartedAt;
  Time EndedAt;
  std::vector<DeclarationResult> Results;
  int64_t Total = 0;
  int64_t Changed = 0;
  // Counts both unchanged and no-op results.
  int64_t Unchanged = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  int64_t Drifted = 0;
};

// Told about every step of a run, on the run's thread; each call receives
// the run's context and the declaration itself (never the module view).
// Per declaration: Start, then Drift if any, then Change if any, then Done;
// or Skip alone.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  virtual void Change(const Context& ctx, const Declaration& decl, const StateResult& result) = 0;
  virtual void Done(const Context& ctx, const DeclarationResult& result) = 0;
  virtual void Drift(const Context& ctx, const Declaration& decl,
                     const ModuleCheckResult& check) = 0;
  virtual void Skip(const Context& ctx, const Declaration& decl, const qmhub::Error& err) = 0;
  virtual void Start(const Context& ctx, const Declaration& decl) = 0;
};

// The observer that does nothing; used when a runner has none.
RunObserver& noopObserver();

// Label values of the apply counter.
using ApplyResult = std::string_view;
inline constexpr ApplyResult kApplySuccess = "success";
inline constexpr ApplyResult kApplyFailed = "failed";
inline constexpr ApplyResult kApplyNoChange = "no_change";

inline constexpr std::string_view kStateApplyTotal = "qmhub_state_apply_total";
inline constexpr std::string_view kStateDriftDetectedTotal = "qmhub_state_drift_detected_total";

// The engine's counters: apply results and detections that found drift.
class Metrics {
 public:
  Metrics(metrics::Counter apply, metrics::Counter drift)
      : apply_(std::move(apply)), drift_(std::move(drift)) {}
  void RecordApply(ApplyResult result) const;
  // An empty severity name counts nothing.
  void RecordDrift(std::string_view severity) const;

 private:
  metrics::Counter apply_;
  metrics::Counter drift_;
};

// Registers both counters. With no registry: no metrics and no error.
Result<std::shared_ptr<Metrics>> NewMetrics(metrics::Registry* registry);

class Runner {
 public:
  // Where modules are looked up; null means DefaultRegistry().
  const statemgmt::Registry* Registry = nullptr;
  // Told about every step; null means noopObserver().
  RunObserver* Observer = nullptr;
  // Limit of each single module call; 0 or less means none.
  qmhub::Duration DeclTimeout{0};
  // Apply-result counters; null counts nothing.
  std::shared_ptr<const statemgmt::Metrics> Metrics;

  // The report is always complete; the error is why the run stopped (the
  // first failed declaration's error or the context's error), else empty.
  std::pair<RunReport, qmhub::Error> Run(const Context& ctx,
                                         const std::vector<DeclarationPtr>& decls) const;
  std::pair<RunReport, qmhub::Error> Check(const Context& ctx,
                                           const std::vector<DeclarationPtr>& decls) const;

  // One declaration's steps, without counting; for runners built on this
  // one (the saga runner). decl must be present.
  DeclarationResult runOne(const Context& ctx, const DeclarationPtr& decl, std::string_view mode,
                           const statemgmt::Registry& registry, RunObserver& observer) const;

 private:
  // runOne with the context its module calls get (the run's, with the
  // run's shared look-ups) apart from the one the observer gets.
  DeclarationResult runDecl(const Context& ctx, const Context& modules,
                            const DeclarationPtr& decl, std::string_view mode,
                            const statemgmt::Registry& registry, RunObserver& observer) const;
  std::pair<RunReport, qmhub::Error> execute(const Context& ctx,
                                             const std::vector<DeclarationPtr>& decls,
                                             std::string_view mode) const;
};

// A runner with only the registry set.
Runner NewRunner(const statemgmt::Registry* registry);

}  // namespace qmhub::statemgmt
