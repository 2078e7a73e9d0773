/*
 * Turns one policy and one input into a decision by compiling the policy's Rego module, evaluating
 * it and reading the resulting package object. Evaluate is the exception barrier around evaluate,
 * which gets a compiled query from prepared, builds the input with opaInput, runs the query, and
 * reads the answer through packageObject, extractViolations and extractWarnings. Compiled queries
 * are shared between threads through cache_ under mu_. The timeout and the hooks are read without
 * a lock, so they must be set before the evaluator is shared. A missing or non-boolean decision is
 * a successful result that denies, while compile and evaluation failures are errors.
 */
#include "policy/opa_evaluator.h"

#include <chrono>
#include <exception>

#include "kit/text.h"
#include "kit/time.h"
#include "policy/cache_key.h"

namespace qmhub::policy {

namespace {

// The query is this package name behind "data.", so the two constants must change together; a
// module in another package would leave "allow" undefined and be denied.
constexpr std::string_view kPackage = "quillmar.policy";
constexpr std::string_view kQuery = "data.quillmar.policy";
constexpr qmhub::Duration kDefaultEvalTimeout = std::chrono::seconds(5);

audit::Violation decisionViolation(std::string rule, std::string message,
                                   audit::Severity severity) {
  audit::Violation v;
  v.Rule = std::move(rule);
  v.Message = std::move(message);
  v.Severity = severity;
  return v;
}

// A field that is absent or holds something other than text reads as empty, so a malformed
// violation object still yields a violation.
std::string stringField(const Dynamic::Map& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->second.IsString()) return {};
  return it->second.AsString();
}

}  // namespace

namespace opa {

// The first two prefixes end in a dot and so match whole namespaces; "opa.runtime" has none, so
// the bare name matches too.
bool isDeniedBuiltin(std::string_view name) {
  return name.starts_with("http.") || name.starts_with("net.") ||
         name.starts_with("opa.runtime");
}

// Compilation gets this reduced table, so a module that calls a removed built-in fails in
// prepared, before anything is evaluated.
rego::Capabilities restrictedCapabilities() {
  rego::Capabilities caps = rego::Capabilities::Full();
  caps.RemoveIf([](const rego::BuiltinDecl& b) { return isDeniedBuiltin(b.name); });
  caps.allow_net = std::vector<std::string>{};
  return caps;
}

Dynamic opaInput(const EvaluationInput& input) {
  Dynamic::Map doc;
  // Only an absent resource or context is null; an empty one the caller
  // gave is an empty object.
  auto member = [](const Dynamic::Map& m, bool given) {
    return m.empty() && !given ? Dynamic() : Dynamic(m);
  };
  doc.emplace("resource", member(input.Resource, input.ResourceGiven));
  doc.emplace("action", input.Action);
  doc.emplace("user", input.User);
  doc.emplace("context", member(input.Context, input.ContextGiven));
  // Converted to UTC first, so policies see the same text for the same instant whatever zone the
  // caller used.
  doc.emplace("timestamp", FormatRFC3339Nano(input.Timestamp.UTC()));
  return Dynamic(std::move(doc));
}

// The query is a single expression, so only the first one matters. The empty object returned
// otherwise has no "allow", which evaluate turns into a denial.
Dynamic packageObject(const rego::ResultSet& rs) {
  if (!rs.empty() && !rs.front().expressions.empty() && rs.front().expressions.front().IsMap()) {
    return rs.front().expressions.front();
  }
  return Dynamic(Dynamic::Map{});
}

std::vector<std::string> extractWarnings(const Dynamic* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->IsList()) return out;
  for (const auto& item : value->AsList()) {
    if (item.IsString()) out.push_back(item.AsString());
  }
  return out;
}

// Elements that are neither objects nor text are skipped. For example, [{"rule": "r1"}, "too
// open", 7] gives two violations: one with Rule "r1", one with only Message "too open", both at
// the default severity.
std::vector<audit::Violation> extractViolations(const Dynamic* value,
                                                audit::Severity default_severity) {
  std::vector<audit::Violation> out;
  if (value == nullptr || !value->IsList()) return out;
  for (const auto& item : value->AsList()) {
    if (const auto* obj = item.IfMap()) {
      audit::Violation v;
      v.Rule = stringField(*obj, "rule");
      v.Message = stringField(*obj, "message");
      v.Severity = default_severity;
      if (std::string sev = stringField(*obj, "severity"); !sev.empty()) {
        // A severity text that does not parse keeps the default set above instead of dropping the
        // violation.
        if (auto parsed = audit::ParseSeverity(sev)) v.Severity = *parsed;
      }
      v.Path = stringField(*obj, "path");
      v.Expected = stringField(*obj, "expected");
      v.Actual = stringField(*obj, "actual");
      v.Remediation = stringField(*obj, "remediation");
      out.push_back(std::move(v));
    } else if (item.IsString()) {
      audit::Violation v;
      v.Message = item.AsString();
      v.Severity = default_severity;
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Several internal kinds share one Rego name, so the text put in the non-bool message speaks the
// policy writer's language.
std::string_view regoTypeName(const Dynamic& value) {
  switch (value.kind()) {
    case Dynamic::Kind::kNull:
      return "null";
    case Dynamic::Kind::kBool:
      return "boolean";
    case Dynamic::Kind::kInt:
    case Dynamic::Kind::kFloat:
    case Dynamic::Kind::kBigInt:
      return "number";
    case Dynamic::Kind::kString:
      return "string";
    case Dynamic::Kind::kList:
      return "array";
    case Dynamic::Kind::kMap:
    case Dynamic::Kind::kMapping:
      return "object";
  }
  return "null";
}

}  // namespace opa

OPAOption WithEvalTimeout(qmhub::Duration timeout) {
  return [timeout](OPAEvaluator& e) { e.eval_timeout_ = timeout; };
}

OPAEvaluator::OPAEvaluator()
    : eval_timeout_(kDefaultEvalTimeout), caps_(opa::restrictedCapabilities()) {}

std::shared_ptr<OPAEvaluator> NewOPAEvaluator(std::vector<OPAOption> options) {
  // The constructor is private and open only to this friend, which is why std::make_shared cannot
  // be used.
  std::shared_ptr<OPAEvaluator> e(new OPAEvaluator());
  for (const auto& opt : options) {
    // Calling an empty std::function would throw, so empty options are passed over.
    if (opt) opt(*e);
  }
  return e;
}

size_t OPAEvaluator::CacheSizeForTesting() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

// Only the look-up and the insertion take the lock; a compilation runs
// outside it, so it holds up no evaluation of another policy. Of two
// compilations of one policy at once the first inserted is kept and used by
// both. Only successful ones are kept.
Result<std::shared_ptr<const rego::PreparedQuery>> OPAEvaluator::prepared(const Context& ctx,
                                                                          const Policy& policy) {
  // The key covers the code as well as the id, so an edited policy under the same id is compiled
  // afresh and never served by the old query.
  auto key = CacheKey(policy.ID, policy.Code);
  if (!key) return Unexpected(key.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(*key); it != cache_.end()) return it->second;
  }

  if (compile_hook_) compile_hook_(policy);
  rego::CompileOptions options;
  options.capabilities = caps_;
  auto q = rego::Prepare(ctx, kQuery, rego::Module{policy.ID + ".rego", policy.Code}, options);
  if (!q) {
    return Unexpected(
        Errorf("{}: opa compile {}: {}", kErrInvalidPolicy, Quote(policy.ID), q.error()));
  }
  auto entry = std::make_shared<const rego::PreparedQuery>(std::move(*q));
  std::lock_guard lock(mu_);
  auto [it, inserted] = cache_.try_emplace(std::move(*key), std::move(entry));
  // Counts insertions, not compilation attempts: two threads racing on one policy add 1 in total.
  if (inserted) compiles_.fetch_add(1);
  return it->second;
}

Result<EvaluationResult> OPAEvaluator::evaluate(const Context& ctx, const Policy& policy,
                                                const EvaluationInput& input) {
  // Wall time stamps the result; the steady clock measures the duration, so clock adjustments
  // cannot distort it. Both start before prepared, so a first evaluation's Duration includes the
  // compilation.
  const Time started = Time::Now();
  const auto clock = std::chrono::steady_clock::now();
  // Runs under the caller's context, before the deadline below is set, so compiling does not use
  // up the evaluation timeout.
  auto query = prepared(ctx, policy);
  if (!query) return Unexpected(query.error());

  Context eval_ctx = ctx;
  CancelFunc cancel;
  if (eval_timeout_ > qmhub::Duration::zero()) {
    std::tie(eval_ctx, cancel) = WithTimeout(ctx, eval_timeout_);
  }
  // Calls cancel on every way out, including a throw from the hook or the engine. It is declared
  // after cancel, so it is destroyed first and its reference stays valid; cancel is empty when no
  // timeout was set.
  struct Release {
    CancelFunc& f;
    ~Release() {
      if (f) f();
    }
  } release{cancel};

  if (hook_) hook_();
  auto rs = (*query)->Eval(eval_ctx, opa::opaInput(input));
  if (!rs) {
    return Unexpected(
        Errorf("{}: opa eval {}: {}", kErrInvalidPolicy, Quote(policy.ID), rs.error()));
  }

  EvaluationResult r;
  r.PolicyID = policy.ID;
  r.PolicyName = policy.Name;
  r.Duration =
      std::chrono::duration_cast<qmhub::Duration>(std::chrono::steady_clock::now() - clock);
  r.EvaluatedAt = started;

  const Dynamic doc = opa::packageObject(*rs);
  const Dynamic* allow = doc.Find("allow");
  // An undefined "allow" denies, with a violation at the policy's own severity to tell the caller
  // why.
  if (allow == nullptr) {
    r.Allowed = false;
    r.Violations.push_back(decisionViolation(
        "opa.no-decision",
        fmt::format("policy {} did not define data.{}.allow; treated as deny", Quote(policy.ID),
                    kPackage),
        policy.Severity));
    return r;
  }
  // There is no truthiness: an "allow" of "yes" is denied and reported as "string, want bool".
  if (!allow->IsBool()) {
    r.Allowed = false;
    r.Violations.push_back(decisionViolation(
        "opa.non-bool-allow",
        fmt::format("policy {} data.{}.allow is {}, want bool; treated as deny", Quote(policy.ID),
                    kPackage, opa::regoTypeName(*allow)),
        policy.Severity));
    return r;
  }
  // The decision comes from "allow" alone; violations listed beside a true "allow" are returned
  // but do not turn it into a denial.
  r.Allowed = allow->AsBool();
  r.Violations = opa::extractViolations(doc.Find("violations"), policy.Severity);
  r.Warnings = opa::extractWarnings(doc.Find("warnings"));
  return r;
}

Result<EvaluationResult> OPAEvaluator::Evaluate(const Context& ctx, const Policy& policy,
                                                const EvaluationInput& input) {
  // Callers see a thrown exception as an ordinary error. No lock stays held, since prepared uses
  // lock guards.
  try {
    return evaluate(ctx, policy, input);
  } catch (const std::exception& e) {
    return Unexpected(Errorf("{}: opa evaluate panic: {}", kErrInvalidPolicy, e.what()));
  } catch (...) {
    return Unexpected(Errorf("{}: opa evaluate panic: unknown exception", kErrInvalidPolicy));
  }
}

}  // namespace qmhub::policy
