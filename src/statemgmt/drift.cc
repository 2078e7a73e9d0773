/*
 * Detects drift by running the declarations through Runner::Check and translating each outcome
 * into a drift status and a counter. Drifted results also pass through resolveSeverity, which
 * finds the declaration and its module and asks the resolver for a rating. The highest rating
 * becomes the report's aggregate and labels the metric. Results are matched to declarations by
 * position, so the two lists must stay aligned.
 */
#include "statemgmt/drift.h"

#include <fmt/format.h>


namespace qmhub::statemgmt {

std::optional<DriftSeverity> parseDriftSeverity(std::string_view text) {
  std::string s;
  // Lower-cases ASCII letters only, independent of the locale.
  for (char c : text) s.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  const auto first = s.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) return std::nullopt;
  const auto last = s.find_last_not_of(" \t\n\v\f\r");
  // For " High " first is 1 and last is 4, so the length is 4 - 1 + 1 = 4 and the word is "high".
  const std::string_view word = std::string_view(s).substr(first, last - first + 1);
  for (auto sev : {DriftSeverity::kNone, DriftSeverity::kLow, DriftSeverity::kMedium,
                   DriftSeverity::kHigh, DriftSeverity::kCritical}) {
    if (word == ToString(sev)) return sev;
  }
  return std::nullopt;
}

namespace {

class DefaultResolver final : public SeverityResolver {
 public:
  DriftSeverity Resolve(const Declaration* decl, const Module* module,
                        const ModuleCheckResult& check) const override {
    if (decl != nullptr) {
      if (auto it = decl->Params.find("severity");
          it != decl->Params.end() && it->second.IsString()) {
        // A text that names no severity is not an error; the search goes on with the module.
        if (auto sev = parseDriftSeverity(it->second.AsString())) return *sev;
      }
    }
    if (module != nullptr) {
      if (const auto* ds = AsDriftSeverity(*module)) {
        if (decl != nullptr) {
          // moduleView needs a shared pointer and only a raw one is at hand, hence the copy. The
          // module sees no requisite keys, but "severity" stays in its parameters.
          auto shared = std::make_shared<const Declaration>(*decl);
          return ds->DriftSeverity(*moduleView(shared), check);
        }
        return ds->DriftSeverity(Declaration{}, check);
      }
    }
    return DriftSeverity::kMedium;
  }
};

}  // namespace

const SeverityResolver& defaultSeverityResolver() {
  // Built once, on first use; it has no fields, so all callers can share it.
  static DefaultResolver resolver;
  return resolver;
}

DriftSeverity resolveSeverity(const Registry& registry, const SeverityResolver& resolver,
                              const std::vector<DeclarationPtr>& decls, size_t i,
                              const ModuleCheckResult& check) {
  if (i >= decls.size() || !decls[i]) return DriftSeverity::kMedium;
  auto module = registry.Get(decls[i]->Module);
  // An unregistered module is passed as null, so the declaration's own "severity" still counts
  // before the medium fallback.
  const Module* m = module ? module->get() : nullptr;
  return resolver.Resolve(decls[i].get(), m, check);
}

std::pair<DriftReport, qmhub::Error> Detector::Detect(
    const Context& ctx, const std::vector<DeclarationPtr>& decls) const {
  const statemgmt::Registry& registry = Registry != nullptr ? *Registry : DefaultRegistry();
  const SeverityResolver& resolver = Severity != nullptr ? *Severity : defaultSeverityResolver();

  Runner runner;
  runner.Registry = &registry;
  runner.Observer = Observer;
  runner.DeclTimeout = DeclTimeout;
  auto [run, err] = runner.Check(ctx, decls);

  // Results skip absent entries; the positions of the present declarations
  // are those of the results.
  std::vector<DeclarationPtr> present;
  for (const auto& d : decls) {
    if (d) present.push_back(d);
  }

  DriftReport report;
  report.StartedAt = run.StartedAt;
  report.EndedAt = run.EndedAt;
  for (size_t i = 0; i < run.Results.size(); ++i) {
    const DeclarationResult& r = run.Results[i];
    DriftStatus s;
    s.DeclID = r.DeclID;
    s.Module = r.Module;
    s.Error = r.Error;
    s.StartedAt = r.StartedAt;
    s.Duration = r.Duration;
    if (r.Check) s.Diff = r.Check->Diff;
    switch (r.Outcome) {
      case Outcome::kUnchanged:
        s.State = DriftState::kInSync;
        ++report.InSync;
        break;
      case Outcome::kFailed:
        s.State = DriftState::kError;
        ++report.Errors;
        break;
      case Outcome::kDriftDetected: {
        s.State = DriftState::kDrifted;
        // Indexes present, not decls: with decls {A, null, B}, result 1 belongs to B, which is
        // decls[2].
        const DriftSeverity sev = resolveSeverity(registry, resolver, present, i,
                                                  r.Check.value_or(ModuleCheckResult{}));
        s.Severity = sev;
        ++report.Drifted;
        // Relies on the enumerators rising from none to critical.
        if (sev > report.AggregateSeverity) report.AggregateSeverity = sev;
        break;
      }
      case Outcome::kSkipped:
        s.State = DriftState::kSkipped;
        ++report.Skipped;
        break;
      // Outcomes not expected from a check count as errors, keeping an error the result already
      // has. Each result thus raises exactly one counter, and the four add up to TotalChecked.
      default:
        s.State = DriftState::kError;
        if (s.Error.empty()) {
          s.Error = Errorf("unexpected Outcome {} from Runner.Check", ToString(r.Outcome));
        }
        ++report.Errors;
        break;
    }
    report.Statuses.push_back(std::move(s));
  }
  report.TotalChecked = static_cast<int64_t>(report.Statuses.size());
  // Recorded once per run with the aggregate, not once per drifted declaration.
  if (report.Drifted > 0 && Metrics) Metrics->RecordDrift(ToString(report.AggregateSeverity));
  return {std::move(report), std::move(err)};
}

}  // namespace qmhub::statemgmt
