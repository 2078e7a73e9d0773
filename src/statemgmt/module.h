#pragma once

// The contract of every state module, the records modules hand back and
// their documentation record.
//
// A module may also offer two capabilities, which the engine asks each
// instance for at run time: ValidatableModule (parameter checks before
// anything runs) and DriftSeverityModule (how serious a found difference
// is). AsValidatable and AsDriftSeverity answer whether an instance does.
// The engine always hands modules the moduleView of a declaration.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "kit/time.h"
#include "statemgmt/declaration.h"

namespace qmhub::statemgmt {

// How serious a drifted declaration is, from least to most severe.
enum class DriftSeverity : int { kNone = 0, kLow = 1, kMedium = 2, kHigh = 3, kCritical = 4 };
// "none", "low", "medium", "high", "critical"; other values print as
// "DriftSeverity(7)".
std::string ToString(DriftSeverity s);

struct ModuleCheckResult {
  // True when the resource already is as declared.
  bool Matches = false;
  // What differs, for people; may be empty.
  std::string Diff;
};

struct StateResult {
  bool Success = false;
  // True when Apply changed the host.
  bool Changed = false;
  std::string Diff;
  std::string Comment;
  qmhub::Duration Duration{0};
};

// What Apply answers: a result, an error, or both (a failed change reports
// Success false together with its error). No result and no error: nothing
// was done.
struct ApplyReply {
  std::optional<StateResult> Result;
  Error Err;

  bool ok() const { return Err.empty(); }
};

class Module {
 public:
  virtual ~Module() = default;

  // Brings the resource to the declared state.
  virtual ApplyReply Apply(const Context& ctx, const Declaration& decl) = 0;
  // Compares the resource with the declared state, changing nothing. No
  // result (and no error) counts as not matching.
  virtual Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                         const Declaration& decl) = 0;
  // The registered name.
  virtual std::string Name() const = 0;
  // Whether the resource now is as declared (asked after Apply).
  virtual Result<bool> Test(const Context& ctx, const Declaration& decl) = 0;
  // The accepted states, in the module's own order.
  virtual std::vector<std::string> ValidStates() const = 0;
};

class ValidatableModule {
 public:
  virtual ~ValidatableModule() = default;
  // Checks the declaration's parameters before anything runs.
  virtual Status Validate(const Declaration& decl) const = 0;
};

class DriftSeverityModule {
 public:
  virtual ~DriftSeverityModule() = default;
  virtual statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                                 const ModuleCheckResult& check) const = 0;
};

// The capability of an instance, or nullptr when it does not offer it.
inline const ValidatableModule* AsValidatable(const Module& m) {
  return dynamic_cast<const ValidatableModule*>(&m);
}
inline const DriftSeverityModule* AsDriftSeverity(const Module& m) {
  return dynamic_cast<const DriftSeverityModule*>(&m);
}

// ---- documentation (offered by every built-in module as Doc(); no engine
// operation reads it) ----

struct StateDoc {
  std::string Name;
  std::string Desc;
};

struct ParamDoc {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Default;
  std::string Desc;
};

struct ModuleExample {
  std::string Title;
  std::string Desc;
  // A state-file fragment.
  std::string YAML;
};

struct ModuleDoc {
  std::string Summary;
  std::string Category;
  std::vector<StateDoc> States;
  std::vector<ParamDoc> Params;
  std::vector<ModuleExample> Examples;
  std::vector<std::string> Notes;
};

}  // namespace qmhub::statemgmt
