/*
 * Turns a declaration's loosely typed parameters into checked fields, then runs a shared check or
 * apply sequence around the code a module supplies. A Planner reads and compares in one call and
 * hands back the actions to run, while Steps split the work into prepare, compare and act, called
 * in that order because the later ones may use what the earlier ones stored. SteppedModule and
 * PlannedModule build a new Steps or Planner for each operation, so an apply does its own
 * comparison and does not rely on an earlier check. Actions run only when that comparison finds a
 * difference.
 */
#include "statemgmt/modules/skel/skel.h"

#include <cmath>

#include "kit/process.h"
#include "kit/text.h"
#include "kit/time.h"

namespace qmhub::statemgmt::skel {

// The joined text is built once here, so Text() can hand out a reference and its order matches the
// order of the keys.
KeySet::KeySet(std::initializer_list<std::string_view> keys) {
  for (auto k : keys) keys_.emplace_back(k);
  keys_.emplace_back("severity");
  for (const auto& k : keys_) {
    if (!text_.empty()) text_ += ", ";
    text_ += k;
  }
}

bool KeySet::Has(std::string_view key) const {
  for (const auto& k : keys_) {
    if (k == key) return true;
  }
  return false;
}

Result<int64_t> ToInt(const Dynamic& v, IntText text) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsFloat()) {
    const double d = v.AsFloat();
    // 2^63 as a double: the first value past the int64 range.
    constexpr double kLimit = 9223372036854775808.0;
    // The cast is defined only for values that fit, so NaN, infinities and out-of-range values are
    // turned away first. The bounds differ because -2^63 fits in int64 and 2^63 does not. 3.0
    // gives 3, while 3.5 fails the trunc comparison.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -kLimit && d < kLimit) {
      return static_cast<int64_t>(d);
    }
    return Unexpected(Errorf("expected a whole number, got {}", v.Plain()));
  }
  // With kRefused a text skips this block and ends in the last error, which names its type instead
  // of quoting it.
  if (v.IsString() && text != IntText::kRefused) {
    std::string_view s = v.AsString();
    if (text == IntText::kTrimmed) s = TrimSpace(s);
    bool digits = !s.empty();
    for (size_t i = 0; i < s.size() && digits; ++i) {
      const char c = s[i];
      // A sign counts only in first place and with something after it: "-5" passes, "-" and "1-2"
      // do not.
      digits = (c >= '0' && c <= '9') || (i == 0 && (c == '+' || c == '-') && s.size() > 1);
    }
    if (digits) {
      // A text of digits too large for 64 bits fails here and falls through to the same error as a
      // malformed one.
      if (auto n = ParseInt(s, 10, 64)) return *n;
    }
    // Quotes the text as given, before trimming, so stray white space shows in the message.
    return Unexpected(Errorf("expected an integer, got {}", Quote(v.AsString())));
  }
  return Unexpected(Errorf("expected an integer, got {}", v.TypeName()));
}

// Keeps the pointer, not a copy, so the declaration must outlive the reader. Unknown keys are
// refused before any read, which makes the later reads do nothing.
ParamReader::ParamReader(const Declaration* decl, const KeySet& allowed) : decl_(decl) {
  if (decl == nullptr) {
    err_ = Error("nil declaration");
    return;
  }
  for (const auto& [key, value] : decl->Params) {
    if (!allowed.Has(key)) {
      err_ = Errorf("unknown param {} (allowed: {})", Quote(key), allowed.Text());
      return;
    }
  }
}

// Does not look at the kept error, so it still finds values after a failed read. The pointer leads
// into the declaration's own Params; null means the key is absent or there is no declaration.
const Dynamic* ParamReader::Find(std::string_view key) const {
  if (decl_ == nullptr) return nullptr;
  auto it = decl_->Params.find(key);
  return it == decl_->Params.end() ? nullptr : &it->second;
}

ParamReader& ParamReader::String(std::string_view key, std::string* out, bool* given) {
  if (!ok()) return *this;
  const Dynamic* v = Find(key);
  if (v == nullptr) return *this;
  // A value of the wrong kind sets the error and leaves both *out and *given as they were.
  if (!v->IsString()) {
    err_ = Errorf("{}: expected string, got {}", key, v->TypeName());
    return *this;
  }
  *out = v->AsString();
  if (given != nullptr) *given = true;
  return *this;
}

ParamReader& ParamReader::Bool(std::string_view key, bool* out, bool* given) {
  if (!ok()) return *this;
  const Dynamic* v = Find(key);
  if (v == nullptr) return *this;
  if (!v->IsBool()) {
    err_ = Errorf("{}: expected bool, got {}", key, v->TypeName());
    return *this;
  }
  *out = v->AsBool();
  if (given != nullptr) *given = true;
  return *this;
}

ParamReader& ParamReader::Int(std::string_view key, int64_t* out, IntText text, bool* given) {
  if (!ok()) return *this;
  const Dynamic* v = Find(key);
  if (v == nullptr) return *this;
  auto n = ToInt(*v, text);
  if (!n) {
    err_ = Wrap(n.error(), key);
    return *this;
  }
  *out = *n;
  if (given != nullptr) *given = true;
  return *this;
}

Status ParamReader::status() const {
  if (ok()) return Ok();
  return Unexpected(err_);
}

bool PlainName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status RefuseParams(std::string_view state, std::string_view kind,
                    std::initializer_list<std::pair<std::string_view, bool>> given) {
  // Gathers the refused params first, so one error names them together instead of one per attempt.
  std::vector<std::string> set;
  for (const auto& [key, isGiven] : given) {
    if (isGiven) set.emplace_back(key);
  }
  if (set.empty()) return Ok();
  return Unexpected(Errorf("state={} cannot carry {} params: {}", state, kind, FormatList(set)));
}

// Only compares: the plan's Actions are dropped without being run.
Result<std::optional<ModuleCheckResult>> Check(const Context& ctx, const Planner& plan) {
  auto p = plan(ctx);
  if (!p) return Unexpected(p.error());
  ModuleCheckResult r;
  r.Matches = p->Matches;
  if (!p->Matches) r.Diff = p->Diff;
  return std::optional<ModuleCheckResult>(std::move(r));
}

ApplyReply Apply(const Context& ctx, const Planner& plan, bool diffOnFailure) {
  const Time started = Time::Now();
  auto p = plan(ctx);
  if (!p) return {std::nullopt, p.error()};
  StateResult r;
  if (p->Matches) {
    r.Success = true;
    r.Comment = std::string(kConverged);
    r.Duration = Time::Now() - started;
    return {r, {}};
  }
  // Actions done before the failing one are not undone, though Changed stays false in the reply.
  for (const auto& act : p->Actions) {
    if (auto st = act(ctx); !st) {
      if (diffOnFailure) r.Diff = p->Diff;
      r.Duration = Time::Now() - started;
      return {r, st.error()};
    }
  }
  r.Success = true;
  r.Changed = true;
  r.Diff = p->Diff;
  r.Comment = std::string(kApplied);
  r.Duration = Time::Now() - started;
  return {r, {}};
}

Result<std::optional<ModuleCheckResult>> Check(const Steps& steps) {
  // Must come before compare, which may use what prepare parsed; steps made by ReadSteps share one
  // state this way.
  if (auto st = steps.prepare(); !st) return Unexpected(st.error());
  auto c = steps.compare();
  if (!c) return Unexpected(c.error());
  return std::optional<ModuleCheckResult>(std::move(*c));
}

ApplyReply Apply(const Context& ctx, const Steps& steps) {
  const Time started = Time::Now();
  if (auto st = steps.prepare(); !st) return {std::nullopt, st.error()};
  StateResult r;
  // Captures r by reference and copies it into the reply when called, so the result's other fields
  // must be set before the call.
  auto finish = [&](Error err) {
    r.Duration = Time::Now() - started;
    return ApplyReply{r, std::move(err)};
  };
  auto c = steps.compare();
  if (!c) {
    if (!steps.resultOnFailedCompare) return {std::nullopt, c.error()};
    return finish(c.error());
  }
  if (c->Matches) {
    r.Success = true;
    r.Comment = std::string(kConverged);
    return finish(Error());
  }
  // Set before acting, so a failed action still reports what differed.
  r.Diff = c->Diff;
  if (auto st = steps.act(ctx); !st) return finish(st.error());
  r.Success = true;
  r.Changed = true;
  r.Comment = std::string(kApplied);
  return finish(Error());
}

std::optional<ModuleCheckResult> PresenceCheck(std::string_view state, bool present,
                                               std::string extra, std::string missing) {
  // For "absent", a present item gives no match and the diff extra; for another state, a missing
  // item gives no match and the diff missing. A match leaves Diff empty.
  ModuleCheckResult r;
  if (state == "absent") {
    r.Matches = !present;
    if (present) r.Diff = std::move(extra);
  } else {
    r.Matches = present;
    if (!present) r.Diff = std::move(missing);
  }
  return r;
}

Result<bool> Matches(const Result<std::optional<ModuleCheckResult>>& check) {
  if (!check) return Unexpected(check.error());
  // A check that succeeded but holds no result counts as not matching.
  return check->has_value() && (*check)->Matches;
}

ApplyReply SteppedModule::Apply(const Context& ctx, const Declaration& decl) {
  // The steps may refer to decl by reference, as those of ReadSteps do; that holds because they
  // are used up before this call returns.
  return skel::Apply(ctx, StepsFor(decl));
}

Result<std::optional<ModuleCheckResult>> SteppedModule::Check(const Context&,
                                                              const Declaration& decl) {
  return skel::Check(StepsFor(decl));
}

Result<bool> SteppedModule::Test(const Context& ctx, const Declaration& decl) {
  // Goes through the virtual Check, so a module that overrides Check changes Test as well.
  return Matches(Check(ctx, decl));
}

// Stops after prepare; compare and act are not called.
Status SteppedModule::Validate(const Declaration& decl) const { return StepsFor(decl).prepare(); }

ApplyReply PlannedModule::Apply(const Context& ctx, const Declaration& decl) {
  // The flag tells the planner that its plan is for an apply; Check passes false, and Test follows
  // Check.
  return skel::Apply(ctx, PlannerFor(decl, true), diffOnFailure_);
}

Result<std::optional<ModuleCheckResult>> PlannedModule::Check(const Context& ctx,
                                                              const Declaration& decl) {
  return skel::Check(ctx, PlannerFor(decl, false));
}

Result<bool> PlannedModule::Test(const Context& ctx, const Declaration& decl) {
  return Matches(Check(ctx, decl));
}

DriftSeverity SeverityByState(const Declaration* decl) {
  if (decl != nullptr && decl->State == "absent") return DriftSeverity::kHigh;
  return DriftSeverity::kMedium;
}

DriftSeverity SeverityAlwaysHigh(const Declaration* decl) {
  return decl != nullptr ? DriftSeverity::kHigh : DriftSeverity::kMedium;
}

std::string FindTool(const host::Host& host, std::string_view name) {
  // An unset path is passed on as nullopt, distinct from one that is set but empty. A failed
  // look-up becomes an empty string, which Tool::found() reads as missing.
  auto p = LookPath(name, host.path ? std::optional<std::string_view>(*host.path) : std::nullopt);
  return p ? *p : std::string();
}

// The path was looked up when the Tool was built, so a tool installed later is not noticed by the
// same object. The error is read through a pointer, so the Sentinel must outlive the Tool.
Status Tool::Need() const {
  if (found()) return Ok();
  return Unexpected(*missing);
}

// ReplyOf uses this for a failed outcome, and Converged or Changed for a good one. The caller
// takes started before the work begins, or the duration comes out too short.
StateResult DurationOnly(Time started) {
  StateResult r;
  r.Duration = Time::Now() - started;
  return r;
}

ApplyReply Converged(Time started) {
  StateResult r;
  r.Success = true;
  r.Comment = std::string(kConverged);
  r.Duration = Time::Now() - started;
  return {r, {}};
}

ApplyReply Changed(std::string diff, Time started) {
  StateResult r;
  r.Success = true;
  r.Changed = true;
  r.Diff = std::move(diff);
  r.Comment = std::string(kApplied);
  r.Duration = Time::Now() - started;
  return {r, {}};
}

}  // namespace qmhub::statemgmt::skel
