#pragma once

// What the scheduling, file, storage, network and firewall modules share:
// reading a declaration's loose parameters into typed fields with the
// common messages, the Check/Apply/Test steps around a module's own
// comparison and action, the drift-severity forms, the documentation
// categories and the tool look-up that picks a module's provider.
//
//   static const skel::KeySet kAllowed{"command", "schedule", "user"};
//   skel::ParamReader in(decl, kAllowed);          // "nil declaration", unknown keys
//   in.String("command", &p.Command);               // "command: expected string, got int"
//   in.Int("depth", &p.Depth);                       // "depth: expected a whole number, got 3.5"
//   if (!in.ok()) return Unexpected(in.error());
//
//   return skel::Apply(ctx, [&](const Context& c) -> Result<skel::Plan> { ... });

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "statemgmt/declaration.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::skel {

// ---- parameters ----

// A module's allowed keys, in the order its message names them; "severity"
// is always added last.
class KeySet {
 public:
  KeySet(std::initializer_list<std::string_view> keys);
  bool Has(std::string_view key) const;
  // "command, schedule, user, severity".
  const std::string& Text() const { return text_; }

 private:
  std::vector<std::string> keys_;
  std::string text_;
};

// How a text counts as an integer.
enum class IntText {
  kExact,    // the whole text is a decimal integer with an optional sign
  kTrimmed,  // the same after white space at both ends is removed
  kRefused,  // texts are not integers
};

// A YAML integer as it is; a float without a fractional part; a text by
// `text`. Errors: "expected a whole number, got 3.5", "expected an integer,
// got \" 12\"", "expected an integer, got bool".
Result<int64_t> ToInt(const Dynamic& v, IntText text = IntText::kExact);

// Reads one declaration's parameters. The first failure is kept and every
// later read does nothing, so a parser reads its keys in order and asks
// once at the end.
class ParamReader {
 public:
  // Fails with "nil declaration" without one, and with "unknown param "x"
  // (allowed: <keys>)" for the first key not in `allowed`.
  ParamReader(const Declaration* decl, const KeySet& allowed);

  // Each leaves *out alone when the key is absent and sets *given (when
  // asked) when it is present and good.
  ParamReader& String(std::string_view key, std::string* out, bool* given = nullptr);
  ParamReader& Bool(std::string_view key, bool* out, bool* given = nullptr);
  ParamReader& Int(std::string_view key, int64_t* out, IntText text = IntText::kExact,
                   bool* given = nullptr);
  // The value itself, for the module's own kinds (lists, word sets).
  const Dynamic* Find(std::string_view key) const;

  bool ok() const { return err_.empty(); }
  const Error& error() const { return err_; }
  Status status() const;

 private:
  const Declaration* decl_;
  Error err_;
};

// The params a state refuses: fails with "state=<state> cannot carry <kind>
// params: [a b]" naming the ones given, in the order listed; Ok when none is.
Status RefuseParams(std::string_view state, std::string_view kind,
                    std::initializer_list<std::pair<std::string_view, bool>> given);

// Whether s is a name of ASCII letters, digits, "_" and "-", one at least
// (a zone, service or chain name).
bool PlainName(std::string_view s);

// ---- the operations ----

// What a module's comparison found on the host.
struct Plan {
  // The host already is as declared.
  bool Matches = false;
  // What differs (empty when matching).
  std::string Diff;
  // The actions that make the host as declared, in order.
  std::vector<std::function<Status(const Context&)>> Actions;
};

// Parses, validates, reads the host and compares; any error ends the
// operation with no result.
using Planner = std::function<Result<Plan>(const Context&)>;

// Check: Matches and Diff of the plan.
Result<std::optional<ModuleCheckResult>> Check(const Context& ctx, const Planner& plan);

// Apply: "already converged" when the plan matches; otherwise the actions in
// order, stopping at the first failure, which gives Success false, Changed
// false and the duration (with the plan's Diff when diffOnFailure) beside
// the error; all done: Success, Changed, the plan's Diff, "applied".
ApplyReply Apply(const Context& ctx, const Planner& plan, bool diffOnFailure = false);

inline constexpr std::string_view kConverged = "already converged";
inline constexpr std::string_view kApplied = "applied";

// The steps of a module that reads the host as part of an applied run: a
// failed reading still leaves a result (Success false and the duration)
// beside the error, where Apply above leaves none.
struct Steps {
  // Parses and validates the declaration, keeping what the others use;
  // a failure ends every operation with no result.
  std::function<Status()> prepare;
  // Reads the host and compares it with the declaration.
  std::function<Result<ModuleCheckResult>()> compare;
  // Makes the host as declared.
  std::function<Status(const Context&)> act;
  // Whether a failed comparison still leaves a result in Apply; without,
  // it ends Apply with no result, as a refused declaration does.
  bool resultOnFailedCompare = true;
};

// Check: prepare, then the comparison as it is.
Result<std::optional<ModuleCheckResult>> Check(const Steps& steps);
// Apply: a failed comparison ends with a result (Success false and the
// duration) unless resultOnFailedCompare is false; "already converged" when
// the comparison matches; otherwise the
// action, whose failure keeps the comparison's Diff beside the error; done:
// Success, Changed, Diff, "applied".
ApplyReply Apply(const Context& ctx, const Steps& steps);
// The comparison of a declaration with whether its item is on the host:
// for the state "absent" a match when it is not (else the diff extra), for
// any other a match when it is (else the diff missing).
std::optional<ModuleCheckResult> PresenceCheck(std::string_view state, bool present,
                                               std::string extra, std::string missing);
// Test: a check that matches.
Result<bool> Matches(const Result<std::optional<ModuleCheckResult>>& check);

// The result of a failed apply: only the time it took since started.
StateResult DurationOnly(Time started);
// The reply of an apply that found the host as declared: Success,
// "already converged" and the time taken since started.
ApplyReply Converged(Time started);
// The reply of an apply that changed the host: Success, Changed, the diff,
// "applied" and the time taken since started.
ApplyReply Changed(std::string diff, Time started);
// The reply of an apply whose work gave o (Changed and Diff) since started:
// its error beside the duration, Converged or Changed.
template <class Outcome>
ApplyReply ReplyOf(const Result<Outcome>& o, Time started) {
  if (!o) return {DurationOnly(started), o.error()};
  if (!o->Changed) return Converged(started);
  return Changed(o->Diff, started);
}

// The steps over one parsed declaration and what the host holds for it:
// parse(&decl) gives a P (or the error), validate(p) checks it, read(p)
// gives the host's L (or the error), compare(p, live) judges them and
// act(ctx, p, live) uses the reading the comparison judged.
template <class P, class L, class Parse, class Validate, class Read, class Compare, class Act>
Steps ReadSteps(const Declaration& decl, Parse parse, Validate validate, Read read, Compare compare,
                Act act) {
  struct State {
    P p{};
    L live{};
  };
  auto st = std::make_shared<State>();
  return {
      [&decl, st, parse, validate]() -> Status {
        auto parsed = parse(&decl);
        if (!parsed) return Unexpected(parsed.error());
        st->p = std::move(*parsed);
        return validate(st->p);
      },
      [st, read, compare]() -> Result<ModuleCheckResult> {
        auto live = read(st->p);
        if (!live) return Unexpected(live.error());
        st->live = std::move(*live);
        return compare(st->p, st->live);
      },
      [st, act](const Context& ctx) -> Status { return act(ctx, st->p, st->live); },
  };
}

// The steps over one parsed declaration: parse(&decl) gives a P (or the
// error), validate(p) checks it, compare(p) and act(ctx, p) use it.
template <class P, class Parse, class Validate, class Compare, class Act>
Steps StepsOf(const Declaration& decl, Parse parse, Validate validate, Compare compare, Act act) {
  return ReadSteps<P, ModuleCheckResult>(
      decl, parse, validate,
      [compare](const P& p) -> Result<ModuleCheckResult> { return compare(p); },
      [](const P&, const ModuleCheckResult& r) { return r; },
      [act](const Context& ctx, const P& p, const ModuleCheckResult&) -> Status {
        return act(ctx, p);
      });
}

// The steps of a module whose declaration gives one wanted text that the
// provider reads with Current() and changes with Set(ctx, text):
// compare(want, current) judges them.
template <class Provider, class Parse, class Validate, class Compare>
Steps CurrentValueSteps(const Declaration& decl, Provider& provider, Parse parse, Validate validate,
                        Compare compare) {
  using Current = typename decltype(provider.Current())::value_type;
  return ReadSteps<std::string, Current>(
      decl, parse, validate, [&provider](const std::string&) { return provider.Current(); },
      compare,
      [&provider](const Context& ctx, const std::string& want, const Current&) {
        return provider.Set(ctx, want);
      });
}

// A module made of Steps: Validate, Check, Test and Apply are the shared
// ones; the module gives its steps for a declaration.
class SteppedModule : public Module, public ValidatableModule {
 public:
  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  Status Validate(const Declaration& decl) const override;

 protected:
  virtual Steps StepsFor(const Declaration& decl) const = 0;
};

// A module made of one plan per operation: Check, Test and Apply are the
// shared ones over the planner the module gives for a declaration, told
// whether it is for an apply (a plan's Diff may say what was done rather
// than what differs). Apply keeps the plan's Diff beside a failed action
// when the module is made with diffOnFailure.
class PlannedModule : public Module, public ValidatableModule {
 public:
  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;

 protected:
  explicit PlannedModule(bool diffOnFailure = false) : diffOnFailure_(diffOnFailure) {}
  virtual Planner PlannerFor(const Declaration& decl, bool forApply) const = 0;

 private:
  bool diffOnFailure_;
};

// A parsed declaration that validate accepts: the parse's error, else
// validate's, else the declaration.
template <class P, class Validate>
Result<P> Validated(Result<P> parsed, Validate validate) {
  if (!parsed) return parsed;
  if (auto st = validate(*parsed); !st) return Unexpected(st.error());
  return parsed;
}

// A parsed declaration's status: the parse's error, or, when it parsed,
// what validate (when given) says of it.
template <class T>
Status ParsedStatus(const Result<T>& parsed) {
  if (!parsed) return Unexpected(parsed.error());
  return Ok();
}
template <class T, class Validate>
Status ParsedStatus(const Result<T>& parsed, Validate validate) {
  if (!parsed) return Unexpected(parsed.error());
  return validate(*parsed);
}

// ---- drift severity ----

// High for the state "absent", medium otherwise and without a declaration.
DriftSeverity SeverityByState(const Declaration* decl);
// High for every declaration, medium without one.
DriftSeverity SeverityAlwaysHigh(const Declaration* decl);

// ---- documentation ----

inline constexpr std::string_view kCategoryScheduled = "Scheduled tasks";
inline constexpr std::string_view kCategoryFiles = "Files & VCS";
inline constexpr std::string_view kCategorySecurity = "SSH & security";
inline constexpr std::string_view kCategoryCertificates = "Certificates";
inline constexpr std::string_view kCategoryStorage = "Storage";
inline constexpr std::string_view kCategoryNetwork = "Network (base)";
inline constexpr std::string_view kCategoryFirewall = "Firewall (base)";

// ---- providers ----

// The absolute path of a tool on the host's search path, as a provider keeps
// it; empty when the tool is not there.
std::string FindTool(const host::Host& host, std::string_view name);

// A tool of a provider that is tested per operation: every operation that
// needs it first asks Need, which fails with the module's not-found error
// when the tool was missing at New.
struct Tool {
  std::string path;
  const Sentinel* missing = nullptr;

  Tool(const host::Host& host, std::string_view name, const Sentinel& notFound)
      : path(FindTool(host, name)), missing(&notFound) {}
  bool found() const { return !path.empty(); }
  Status Need() const;
};

// The modules' fixed not-found errors, one text per module (or per tool
// family), each beginning with the module's registry name.
inline const Sentinel kErrNoAt{
    "at: the `at` binary was not found on PATH (install the `at` package)"};
inline const Sentinel kErrNoSystemd{
    "systemd_timer: systemd not found on this host (systemctl not on PATH)"};
inline const Sentinel kErrNoGit{"git: the git binary was not found on PATH (install git first)"};
inline const Sentinel kErrNoMount{"mount: the `mount`/`umount` binaries were not found on PATH"};
inline const Sentinel kErrNoSwap{"swap: the mkswap/swapon/swapoff binaries were not found on PATH"};
inline const Sentinel kErrNoIPBond{"bond: the ip (iproute2) binary was not found on PATH"};
inline const Sentinel kErrNoIPBridge{"bridge: the ip (iproute2) binary was not found on PATH"};
inline const Sentinel kErrNoIPNetwork{"network: the ip (iproute2) binary was not found on PATH"};
inline const Sentinel kErrNoIPRoute{"route: the ip (iproute2) binary was not found on PATH"};
inline const Sentinel kErrNoIPVLAN{"vlan: the ip (iproute2) binary was not found on PATH"};
inline const Sentinel kErrNoFirewallCmd{"firewalld: the firewall-cmd binary was not found on PATH"};
inline const Sentinel kErrNoIptables{
    "iptables: the iptables/ip6tables binary was not found on PATH"};
inline const Sentinel kErrNoNft{"nftables: the nft binary was not found on PATH"};
inline const Sentinel kErrNoFirewallBackend{
    "firewall: no firewall backend found on PATH (firewall-cmd, iptables, or nft)"};
inline const Sentinel kErrNoBlkid{"disk: the blkid binary was not found on PATH"};
inline const Sentinel kErrNoWipefs{"disk: the wipefs binary was not found on PATH"};
inline const Sentinel kErrNoMkfs{"disk: an mkfs binary was not found on PATH"};
inline const Sentinel kErrNoResizeTool{"disk: a filesystem-resize tool was not found on PATH"};
inline const Sentinel kErrNoLVMTool{"lvm: an LVM tool was not found on PATH"};
inline const Sentinel kErrNoPip{"langpkg: the pip binary was not found on PATH"};
inline const Sentinel kErrNoNpm{"langpkg: the npm binary was not found on PATH"};
inline const Sentinel kErrNoGem{"langpkg: the gem binary was not found on PATH"};
inline const Sentinel kErrNoSELinux{"security: SELinux tools or config not available"};
inline const Sentinel kErrNoAppArmor{"security: AppArmor tools or status not available"};

}  // namespace qmhub::statemgmt::skel
