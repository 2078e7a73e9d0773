#pragma once

// A module whose every answer is written into the declaration it is given,
// and an observer that writes down every call, for the runner and detector
// suites.
//
//   "check": "match" (default), "diff", "none" (no result), "fail"
//   "apply": "changed" (default), "same", "none" (no result), "fail"
//   "test":  "true" (default), "false", "fail"
//   "diff":  the difference text of the check result

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "statemgmt/declaration.h"
#include "statemgmt/module.h"
#include "statemgmt/registry.h"
#include "statemgmt/runner.h"

namespace qmhub::statemgmt::testing {

inline const Sentinel kErrFakeFailure{"fake failure"};

// What the module saw, shared by every instance the factory makes.
struct FakeLog {
  std::vector<std::string> calls;  // "Check a", "Apply a", "Test a"
  // The contexts and the instants each call began, by call.
  std::vector<Context> contexts;
  std::vector<Context::Clock::time_point> began;
  // Whether the module was handed parameters with requisite keys.
  bool sawRequisite = false;
};

class FakeModule : public Module {
 public:
  FakeModule(std::string name, std::shared_ptr<FakeLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}

  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx, const Declaration& d) override {
    note("Check", ctx, d);
    auto how = param(d, "check", "match");
    if (how == "fail") return Unexpected(kErrFakeFailure);
    if (how == "none") return std::optional<ModuleCheckResult>();
    return std::optional<ModuleCheckResult>(ModuleCheckResult{how == "match", param(d, "diff", "")});
  }

  ApplyReply Apply(const Context& ctx, const Declaration& d) override {
    note("Apply", ctx, d);
    auto how = param(d, "apply", "changed");
    if (how == "fail") return {std::nullopt, kErrFakeFailure};
    if (how == "none") return {std::nullopt, {}};
    StateResult r;
    r.Success = true;
    r.Changed = how == "changed";
    r.Diff = "applied " + d.Name;
    r.Comment = "done";
    return {r, {}};
  }

  Result<bool> Test(const Context& ctx, const Declaration& d) override {
    note("Test", ctx, d);
    auto how = param(d, "test", "true");
    if (how == "fail") return Unexpected(kErrFakeFailure);
    return how == "true";
  }

  std::string Name() const override { return name_; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }

 private:
  static std::string param(const Declaration& d, const std::string& key, const std::string& dflt) {
    auto it = d.Params.find(key);
    return it != d.Params.end() && it->second.IsString() ? it->second.AsString() : dflt;
  }
  void note(const char* op, const Context& ctx, const Declaration& d) {
    log_->began.push_back(Context::Clock::now());
    log_->calls.push_back(std::string(op) + " " + d.Name);
    log_->contexts.push_back(ctx);
    for (const auto& [k, v] : d.Params) {
      if (IsRequisiteKey(k)) log_->sawRequisite = true;
    }
  }

  std::string name_;
  std::shared_ptr<FakeLog> log_;
};

// A fake module that also answers a drift severity.
class SeverityFakeModule : public FakeModule, public DriftSeverityModule {
 public:
  SeverityFakeModule(std::string name, std::shared_ptr<FakeLog> log, statemgmt::DriftSeverity sev)
      : FakeModule(std::move(name), std::move(log)), sev_(sev) {}
  statemgmt::DriftSeverity DriftSeverity(const Declaration&,
                                         const ModuleCheckResult&) const override {
    return sev_;
  }

 private:
  statemgmt::DriftSeverity sev_;
};

class RecordingObserver : public RunObserver {
 public:
  std::vector<std::string> calls;
  std::vector<qmhub::Duration> doneDurations;

  void Change(const Context&, const Declaration& d, const StateResult&) override {
    calls.push_back("Change " + d.Name);
  }
  void Done(const Context&, const DeclarationResult& r) override {
    calls.push_back("Done " + r.DeclID + " " + ToString(r.Outcome));
    doneDurations.push_back(r.Duration);
  }
  void Drift(const Context&, const Declaration& d, const ModuleCheckResult&) override {
    calls.push_back("Drift " + d.Name);
  }
  void Skip(const Context&, const Declaration& d, const qmhub::Error& err) override {
    calls.push_back("Skip " + d.Name + ": " + err.message());
  }
  void Start(const Context&, const Declaration& d) override {
    // Observers see the declaration itself, requisites included.
    calls.push_back("Start " + d.Name + (d.Params.contains("require") ? " +require" : ""));
  }
};

// A declaration of the fake module: fake("b", {{"apply", "fail"}}).
inline DeclarationPtr fake(const std::string& name, Params params = {}) {
  return NewDeclaration("fake", name, "present", std::move(params));
}

}  // namespace qmhub::statemgmt::testing
