/*
 * Keeps one Unix group present, optionally with a fixed GID, or absent. StepsFor ties a run
 * together: parseParams and validate turn the declaration into params, the provider looks the
 * group up by name, diffCheck compares the two, and the last step adds, modifies or deletes
 * through the provider. Comparison and change both take the looked-up group as an argument and do
 * no look-up of their own. The module holds no state besides its provider.
 */
#include "statemgmt/modules/group/group.h"

#include <algorithm>

#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/accounts/coerce.h"
#include "statemgmt/modules/accounts/names.h"

namespace qmhub::statemgmt::group {

namespace {

// The largest signed 32-bit value, itself still accepted by validate.
constexpr int64_t kMaxGID = 2147483647;

struct params {
  std::string Name;
  std::string State;
  // Empty means that no GID was declared, which differs from 0: a declared 0 is a real GID and is
  // enforced.
  std::optional<int64_t> GID;
  bool System = false;
};

Result<params> parseParams(const Declaration* decl) {
  static const skel::KeySet kAllowed{"gid", "system"};
  skel::ParamReader in(decl, kAllowed);
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Name = decl->Name;
  p.State = decl->State;
  // Only the conversion to a number happens here; the range is left to validate. Without gid the
  // optional stays empty and an existing group keeps its number.
  if (const Dynamic* v = in.Find("gid")) {
    auto n = accounts::coerceInt(*v);
    if (!n) return Unexpected(Errorf("gid: {}", n.error()));
    p.GID = *n;
  }
  if (!in.Bool("system", &p.System).ok()) return Unexpected(in.error());
  return p;
}

// The name is tested for every state, because a removal hands it to the provider too. An unknown
// state passes here and is turned down by diffCheck and by the apply step.
Status validate(const params& p) {
  if (!accounts::ValidName(p.Name)) {
    return Unexpected(
        Errorf("invalid group name {} (must match {})", Quote(p.Name), accounts::kNamePattern));
  }
  if (p.GID && *p.GID < 0) return Unexpected(Errorf("gid: must be non-negative, got {}", *p.GID));
  // The comparison is done in 64 bits, so 2147483648 is seen as it is and refused.
  if (p.GID && *p.GID > kMaxGID) return Unexpected(Errorf("gid: out of range, got {}", *p.GID));
  if (p.State == "absent") {
    // Any declared gid is refused, 0 included. system: false cannot be told from an omitted one
    // and passes.
    return skel::RefuseParams(p.State, "attribute",
                              {{"gid", p.GID.has_value()}, {"system", p.System}});
  }
  return Ok();
}

// Compares existence first and the GID second. system is not compared, since it matters only when
// the group is created.
ModuleCheckResult diffCheck(const params& p, const std::optional<GroupInfo>& live) {
  if (p.State == "absent") {
    if (live) {
      return {false, fmt::format("group {} exists (gid={}); want absent", live->Name, live->GID)};
    }
    return {true, ""};
  }
  if (p.State != "present") return {false, "unknown state"};
  if (!live) return {false, fmt::format("group {} missing; want present", p.Name)};
  // A pinned 1500 against a live 1400 gives "gid 1400 → 1500". With no pinned GID, any live number
  // matches.
  if (p.GID && *p.GID != live->GID) {
    return {false, fmt::format("gid {} → {}", live->GID, *p.GID)};
  }
  return {true, ""};
}

}  // namespace

GroupModule::GroupModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<GroupModule>(defaultProvider(std::move(h)));
}

skel::Steps GroupModule::StepsFor(const Declaration& decl) const {
  // The lambdas below capture this plain reference and do not share ownership, so the steps must
  // not outlive the module.
  Provider& provider = *provider_;
  auto steps = skel::ReadSteps<params, std::optional<GroupInfo>>(
      decl, parseParams, validate, [&provider](const params& p) { return provider.Lookup(p.Name); },
      diffCheck,
      [&provider](const Context& ctx, const params& p,
                  const std::optional<GroupInfo>& live) -> Status {
        // These conditions mirror diffCheck: nothing is changed where it reports a match. A new
        // compared attribute has to be added in both places.
        if (p.State == "absent") {
          if (live) return provider.Del(ctx, p.Name);
          return Ok();
        }
        if (p.State == "present") {
          // An empty GID is passed on as such, leaving the choice of number to the provider. This
          // is the only use of System, so changing it later does not affect an existing group.
          if (!live) return provider.Add(ctx, p.Name, p.GID, p.System);
          if (p.GID && *p.GID != live->GID) return provider.Mod(ctx, p.Name, *p.GID);
          return Ok();
        }
        return Unexpected(Errorf("apply: unknown state {}", Quote(p.State)));
      });
  // A failed look-up is no applied run.
  steps.resultOnFailedCompare = false;
  return steps;
}

statemgmt::DriftSeverity GroupModule::DriftSeverity(const Declaration& decl,
                                                    const ModuleCheckResult&) const {
  // A group that should be gone ranks high; a missing group or a differing GID ranks medium. The
  // check result is not consulted.
  return decl.State == "absent" ? DriftSeverity::kHigh : DriftSeverity::kMedium;
}

ModuleDoc GroupModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a Unix group, optionally pinning its numeric GID. Idempotent: re-applying an "
      "unchanged declaration reports no change.";
  d.Category = "System & core";
  d.States = {{"present",
               "The group exists with the declared GID (when `gid` is set); otherwise any "
               "existing GID is left untouched."},
              {"absent", "The group does not exist; an existing group of that name is removed."}};
  // The rules stated here repeat what validate and the apply step do, so a change there needs one
  // here as well.
  d.Params = {
      {"gid", "int", false, "",
       "Numeric GID to pin. When set, an existing group with a different GID is modified to "
       "match. Not allowed with state `absent`."},
      {"system", "bool", false, "false",
       "Create as a system group (allocates from the system GID range). Honored only on group "
       "creation; not allowed with state `absent`."},
  };
  d.Examples = {
      {"Ensure a group exists", "",
       "group:\n"
       "  developers:\n"
       "    state: present\n"},
      {"Pin a numeric GID", "",
       "group:\n"
       "  developers:\n"
       "    state: present\n"
       "    gid: 1500\n"},
      {"System group, then removal of another", "",
       "group:\n"
       "  app-runtime:\n"
       "    state: present\n"
       "    system: true\n"
       "  legacy:\n"
       "    state: absent\n"},
  };
  d.Notes = {
      "Linux has the full Check / Apply / Test pipeline. On macOS / BSD only the read-only lookup "
      "works; mutating applies return ErrUnsupportedOS.",
      "On Linux the backend is auto-detected: shadow-utils (groupadd/groupmod/groupdel) when "
      "`groupadd` is present, otherwise BusyBox (addgroup/delgroup) on Alpine.",
      "BusyBox ships no groupmod, so changing an existing group's GID is unsupported on the "
      "BusyBox backend (ErrModUnsupported); creation and removal work.",
      "`gid` and `system` cannot be set when state is `absent`.",
      "Out of scope for v0.1: macOS via `dscl`, forced deletion of a user's primary group, "
      "`members:` (use `user.groups:`), NIS/LDAP/SSSD mutations, and Windows.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::group
