/*
 * Keeps named values in a locked map and offers them through the module interfaces, so callers can
 * check, apply and test states without a real system behind them. Check and Apply first work out
 * the wanted value and then hold the host's lock for the whole look-up, so each call sees one
 * consistent state. Nothing is held between two calls: another instance may change a value after a
 * Check and before the Apply.
 */
#pragma once

// A small module over an in-memory "host" (a map of resource name to value)
// for the engine's own tests, which link no real module. Instances made by
// one factory share one host.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/text.h"
#include "statemgmt/module.h"
#include "statemgmt/registry.h"

namespace qmhub::statemgmt::testing {

// mu guards values; code that looks into the map while modules are at work has to take it as well.
struct StandinHost {
  std::mutex mu;
  std::map<std::string, std::string> values;
};

class StandinModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  StandinModule(std::string name, std::shared_ptr<StandinHost> host)
      : name_(std::move(name)), host_(std::move(host)) {}

  ApplyReply Apply(const Context&, const Declaration& d) override {
    auto want = wanted(d);
    std::lock_guard lock(host_->mu);
    auto it = host_->values.find(d.Name);
    const bool present = it != host_->values.end();
    StateResult r;
    r.Success = true;
    if (d.State == "absent") {
      r.Changed = present;
      if (present) host_->values.erase(it);
    } else {
      // The old value must be compared before the next line overwrites it. With "a" stored and "b"
      // wanted, Changed is true and a second call gives false. Any state but absent ends up here.
      r.Changed = !present || it->second != want;
      host_->values[d.Name] = want;
    }
    r.Comment = r.Changed ? "applied" : "already converged";
    return {r, {}};
  }

  Result<std::optional<ModuleCheckResult>> Check(const Context&, const Declaration& d) override {
    auto want = wanted(d);
    std::lock_guard lock(host_->mu);
    auto it = host_->values.find(d.Name);
    const bool present = it != host_->values.end();
    if (d.State == "absent") return ModuleCheckResult{!present, present ? "present → absent" : ""};
    // The missing name is dealt with first, as the comparison after it reads through the iterator.
    if (!present) return ModuleCheckResult{false, "absent → present"};
    if (it->second != want) return ModuleCheckResult{false, "value " + it->second + " → " + want};
    return ModuleCheckResult{true, ""};
  }

  std::string Name() const override { return name_; }

  Result<bool> Test(const Context& ctx, const Declaration& d) override {
    // Check takes the lock itself and the mutex is not recursive, so Test must not hold it here.
    auto c = Check(ctx, d);
    if (!c) return Unexpected(c.error());
    return c->has_value() && (*c)->Matches;
  }

  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }

  Status Validate(const Declaration& d) const override {
    for (const auto& [k, v] : d.Params) {
      // severity is let through but does not affect the stored value; it must be a text like
      // value.
      if (k != "value" && k != "severity") {
        return Unexpected(Errorf("unknown param {} (allowed: value, severity)", Quote(k)));
      }
      if (!v.IsString()) return Unexpected(Errorf("{}: expected string, got {}", k, v.TypeName()));
    }
    return Ok();
  }

  // The return type is qualified because the method's own name hides the enum inside the class.
  statemgmt::DriftSeverity DriftSeverity(const Declaration&,
                                         const ModuleCheckResult& check) const override {
    return check.Matches ? DriftSeverity::kNone : DriftSeverity::kLow;
  }

  ModuleDoc Doc() const {
    return ModuleDoc{
        .Summary = "Keeps a value under a name in memory",
        .Category = "testing",
        .States = {{"present", "the name holds the value"}, {"absent", "the name is unset"}},
        .Params = {{"value", "string", false, "", "the value to hold"}},
        .Examples = {{"A value", "",
                      std::string(name_) + ":\n  greeting:\n    state: present\n    value: hello\n"}},
        .Notes = {},
    };
  }

 private:
  // A missing value counts as the empty text, which is still different from a name that is not
  // set.
  static std::string wanted(const Declaration& d) {
    auto it = d.Params.find("value");
    return it != d.Params.end() && it->second.IsString() ? it->second.AsString() : "";
  }

  std::string name_;
  std::shared_ptr<StandinHost> host_;
};

// The default host is made anew on each call of this function, so two factories share one only
// when it is passed in. Factory and modules own it jointly, so it lives as long as the last of
// them.
inline Factory StandinFactory(std::string name,
                              std::shared_ptr<StandinHost> host = std::make_shared<StandinHost>()) {
  return [name = std::move(name), host = std::move(host)] {
    return std::make_unique<StandinModule>(name, host);
  };
}

}  // namespace qmhub::statemgmt::testing
