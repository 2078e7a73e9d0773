#pragma once

// The drift detector: whether the host still matches a list of declarations,
// and how badly it does not. It runs them in check mode, turns each result
// into a DriftStatus, gives every drifted declaration a severity (from its
// own "severity" parameter, else from its module, else medium) and keeps the
// highest one as the run's aggregate.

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
#include "statemgmt/module.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

namespace qmhub::statemgmt {

// The text with surrounding white space removed, lower-cased, must be one of
// "none", "low", "medium", "high", "critical".
std::optional<DriftSeverity> parseDriftSeverity(std::string_view text);

enum class DriftState : int { kInSync = 0, kDrifted = 1, kError = 2, kSkipped = 3 };

struct DriftStatus {
  std::string DeclID;
  std::string Module;
  DriftState State = DriftState::kInSync;
  // Set for a drifted declaration only.
  std::optional<DriftSeverity> Severity;
  // The check result's difference text, also in sync; empty without one.
  std::string Diff;
  qmhub::Error Error;
  Time StartedAt;
  qmhub::Duration Duration{0};
};

struct DriftReport {
  Time StartedAt;
  Time EndedAt;
  std::vector<DriftStatus> Statuses;
  // The highest severity among drifted statuses; none when nothing drifted.
  DriftSeverity AggregateSeverity = DriftSeverity::kNone;
  int64_t TotalChecked = 0;
  int64_t InSync = 0;
  int64_t Drifted = 0;
  int64_t Errors = 0;
  int64_t Skipped = 0;
};

class SeverityResolver {
 public:
  virtual ~SeverityResolver() = default;
  // decl and module may be null.
  virtual DriftSeverity Resolve(const Declaration* decl, const Module* module,
                                const ModuleCheckResult& check) const = 0;
};

// The declaration's "severity" text parameter when it names a severity, else
// the module's answer when it offers one, else medium.
const SeverityResolver& defaultSeverityResolver();

class Detector {
 public:
  // null means DefaultRegistry().
  const statemgmt::Registry* Registry = nullptr;
  RunObserver* Observer = nullptr;
  // null means defaultSeverityResolver().
  const SeverityResolver* Severity = nullptr;
  qmhub::Duration DeclTimeout{0};
  std::shared_ptr<const statemgmt::Metrics> Metrics;

  // The report is always complete; the error is the check run's stop reason.
  std::pair<DriftReport, qmhub::Error> Detect(const Context& ctx,
                                              const std::vector<DeclarationPtr>& decls) const;
};

// The severity of the i-th declaration's drift; medium when there is none.
DriftSeverity resolveSeverity(const Registry& registry, const SeverityResolver& resolver,
                              const std::vector<DeclarationPtr>& decls, size_t i,
                              const ModuleCheckResult& check);

}  // namespace qmhub::statemgmt
