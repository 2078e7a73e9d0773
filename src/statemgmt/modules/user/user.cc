/*
 * Turns one user declaration into the steps that compare and change a Linux account. StepsFor
 * hands skel::ReadSteps a chain: parseParams types the raw values, validate judges them, the
 * provider looks the account up, diffCheck words the differences, and the apply step adds, removes
 * or modifies. diffCheck and scalarDiff test the same scalar fields under the same conditions and
 * must change together, or a reported difference would have no change behind it. Fields that were
 * not declared are left alone on an existing account.
 */
#include "statemgmt/modules/user/user.h"

#include <algorithm>

#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/accounts/coerce.h"
#include "statemgmt/modules/accounts/names.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::user {

namespace {

// The highest uid or gid that validate accepts: 2147483647 passes, 2147483648 is refused as out of
// range.
constexpr int64_t kMaxID = 2147483647;

// For the text fields an empty string means not declared, so home: "" asks for nothing. UID and
// GID are optional instead, because 0 is an id that can be asked for.
struct params {
  std::string Name;
  std::string State;
  std::optional<int64_t> UID;
  std::optional<int64_t> GID;
  std::string Group;
  std::string Home;
  std::string Shell;
  std::string Comment;
  std::vector<std::string> Groups;
  // Tells a missing groups key from an empty list: groups: [] sets it and asks for no
  // supplementary groups, while a missing key leaves the live groups alone.
  bool HasGroups = false;
  bool System = false;
  bool CreateHome = false;
  bool RemoveHome = false;
};

// The result points into decl.Params, so it is good only while the declaration stands unchanged;
// nullptr means the key is missing.
const Dynamic* param(const Declaration& decl, std::string_view key) {
  auto it = decl.Params.find(key);
  return it == decl.Params.end() ? nullptr : &it->second;
}

// Stops at the first problem and judges names and types only; ranges and combinations wait for
// validate. Unknown names are reported before any value is read.
Result<params> parseParams(const Declaration* decl) {
  if (decl == nullptr) return Unexpected(Error("nil declaration"));
  // The same names are spelled out in the error text below and, except for severity, in Doc; a new
  // parameter has to be added to all of them.
  static const std::vector<std::string_view> allowed = {
      "uid",    "gid",    "group",       "home",        "shell",   "comment",
      "groups", "system", "create_home", "remove_home", "severity"};
  for (const auto& [key, value] : decl->Params) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return Unexpected(Errorf(
          "unknown param {} (allowed: uid, gid, group, home, shell, comment, groups, system, "
          "create_home, remove_home, severity)",
          Quote(key)));
    }
  }
  params p;
  p.Name = decl->Name;
  p.State = decl->State;
  for (auto [key, field] : {std::pair{"uid", &p.UID}, std::pair{"gid", &p.GID}}) {
    if (const Dynamic* v = param(*decl, key)) {
      auto n = accounts::coerceInt(*v);
      if (!n) return Unexpected(Errorf("{}: {}", key, n.error()));
      *field = *n;
    }
  }
  // Nothing is converted to text here, so a numeric primary group has to arrive as a string, such
  // as "1500".
  for (auto [key, field] : {std::pair{"group", &p.Group}, std::pair{"home", &p.Home},
                            std::pair{"shell", &p.Shell}, std::pair{"comment", &p.Comment}}) {
    if (const Dynamic* v = param(*decl, key)) {
      if (!v->IsString()) {
        return Unexpected(Errorf("{}: expected string, got {}", key, v->TypeName()));
      }
      *field = v->AsString();
    }
  }
  if (const Dynamic* v = param(*decl, "groups")) {
    const Dynamic::List* list = v->IfList();
    if (list == nullptr) {
      return Unexpected(Errorf("groups: expected list, got {}", v->TypeName()));
    }
    p.HasGroups = true;
    for (size_t i = 0; i < list->size(); ++i) {
      const Dynamic& g = (*list)[i];
      if (!g.IsString()) {
        return Unexpected(Errorf("groups[{}]: expected string, got {}", i, g.TypeName()));
      }
      p.Groups.push_back(g.AsString());
    }
  }
  for (auto [key, field] : {std::pair{"system", &p.System},
                            std::pair{"create_home", &p.CreateHome},
                            std::pair{"remove_home", &p.RemoveHome}}) {
    if (const Dynamic* v = param(*decl, key)) {
      if (!v->IsBool()) return Unexpected(Errorf("{}: expected bool, got {}", key, v->TypeName()));
      *field = v->AsBool();
    }
  }
  return p;
}

// The name is checked for both states. absent then returns early, so the range, path and
// exclusivity rules further down do not reach it. An unknown state is refused later, by diffCheck
// and the apply step.
Status validate(const params& p) {
  if (!accounts::ValidName(p.Name)) {
    return Unexpected(
        Errorf("invalid user name {} (must match {})", Quote(p.Name), accounts::kNamePattern));
  }
  if (p.State == "absent") {
    // Gathers the offending parameters so that one message names them all. The tests look at
    // values, not at keys: system: false or home: "" passes, while uid: 0 and groups: [] are
    // refused.
    std::vector<std::string> set;
    if (p.UID) set.emplace_back("uid");
    if (p.GID) set.emplace_back("gid");
    if (!p.Group.empty()) set.emplace_back("group");
    if (!p.Home.empty()) set.emplace_back("home");
    if (!p.Shell.empty()) set.emplace_back("shell");
    if (!p.Comment.empty()) set.emplace_back("comment");
    if (p.HasGroups) set.emplace_back("groups");
    if (p.System) set.emplace_back("system");
    if (p.CreateHome) set.emplace_back("create_home");
    if (!set.empty()) {
      return Unexpected(Errorf(
          "state=absent cannot carry attribute params: {} (remove_home + severity are allowed)",
          FormatList(set)));
    }
    return Ok();
  }
  if (p.UID && (*p.UID < 0 || *p.UID > kMaxID)) {
    return Unexpected(Errorf("uid: out of range, got {}", *p.UID));
  }
  if (p.GID && (*p.GID < 0 || *p.GID > kMaxID)) {
    return Unexpected(Errorf("gid: out of range, got {}", *p.GID));
  }
  // Both set the primary group, and scalarDiff relies on at most one being present: a numeric
  // group is written to the same GID field that gid uses.
  if (p.GID && !p.Group.empty()) {
    return Unexpected(Error("gid and group are mutually exclusive; pick one"));
  }
  if (!p.Home.empty() && !p.Home.starts_with('/')) {
    return Unexpected(Errorf("home must be an absolute path; got {}", Quote(p.Home)));
  }
  if (!p.Shell.empty() && !p.Shell.starts_with('/')) {
    return Unexpected(Errorf("shell must be an absolute path; got {}", Quote(p.Shell)));
  }
  if (p.RemoveHome) return Unexpected(Error("remove_home is only valid with state=absent"));
  // addgroup takes each supplementary group as an argument of its own.
  for (const auto& g : p.Groups) {
    if (auto st = host::RefuseOptionLike("group", g); !st) return st;
  }
  return Ok();
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Order does not count: [wheel, docker] equals [docker, wheel].
bool groupsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() == b.size() && sorted(a) == sorted(b);
}

// The declared primary group as a number, when it is written as one.
std::optional<int64_t> groupNumber(const std::string& group) {
  // A ParseInt error only means that the group is a name: "1500" gives 1500, "docker" gives
  // nothing, and the callers then compare names.
  auto n = ParseInt(group, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

// Returns whether the account matches and, if not, the differences joined with "; ". A live uid of
// 1001 and shell /bin/sh against 1500 and /bin/bash give "uid 1001 → 1500; shell /bin/sh →
// /bin/bash". system and create_home are not compared, as they only matter at creation.
ModuleCheckResult diffCheck(const host::Host& h, const params& p,
                            const std::optional<UserInfo>& live) {
  if (p.State == "absent") {
    if (live) {
      return {false, fmt::format("user {} exists (uid={}); want absent", live->Name, live->UID)};
    }
    return {true, ""};
  }
  if (p.State != "present") return {false, "unknown state"};
  // Has to come before the field comparisons, which read live without testing it.
  if (!live) return {false, fmt::format("user {} missing; want present", p.Name)};
  std::vector<std::string> lines;
  if (p.UID && *p.UID != live->UID) lines.push_back(fmt::format("uid {} → {}", live->UID, *p.UID));
  if (p.GID && *p.GID != live->GID) lines.push_back(fmt::format("gid {} → {}", live->GID, *p.GID));
  // A numeric group is compared by id, a name with the name found for the live gid. When that gid
  // cannot be resolved the two cannot be shown equal, so it counts as a difference.
  if (!p.Group.empty()) {
    if (auto n = groupNumber(p.Group)) {
      if (*n != live->GID) {
        lines.push_back(fmt::format("gid {} → {} (via group={})", live->GID, *n, p.Group));
      }
    } else if (auto name = groupNameForGID(h, live->GID); !name) {
      lines.push_back(fmt::format("group → {} (live gid {} unresolved)", p.Group, live->GID));
    } else if (*name != p.Group) {
      lines.push_back(fmt::format("group {} → {}", *name, p.Group));
    }
  }
  if (!p.Home.empty() && p.Home != live->Home) {
    lines.push_back(fmt::format("home {} → {}", live->Home, p.Home));
  }
  if (!p.Shell.empty() && p.Shell != live->Shell) {
    lines.push_back(fmt::format("shell {} → {}", live->Shell, p.Shell));
  }
  if (!p.Comment.empty() && p.Comment != live->Comment) {
    lines.push_back(fmt::format("comment {} → {}", Quote(live->Comment), Quote(p.Comment)));
  }
  if (p.HasGroups && !groupsEqual(p.Groups, live->Groups)) {
    lines.push_back(
        fmt::format("groups {} → {}", FormatList(live->Groups), FormatList(sorted(p.Groups))));
  }
  std::string diff;
  for (const auto& l : lines) diff += (diff.empty() ? "" : "; ") + l;
  return {lines.empty(), diff};
}

// The scalar changes of an existing account; Name alone when none.
ModOptions scalarDiff(const host::Host& h, const params& p, const UserInfo& live) {
  ModOptions m;
  m.Name = p.Name;
  if (p.UID && *p.UID != live.UID) m.UID = p.UID;
  if (p.GID && *p.GID != live.GID) m.GID = p.GID;
  if (!p.Group.empty()) {
    // A numeric group goes out as GID and a name as Group. A live gid without a resolvable name
    // leads to a change, as in diffCheck.
    if (auto n = groupNumber(p.Group)) {
      if (*n != live.GID) m.GID = *n;
    } else if (auto name = groupNameForGID(h, live.GID); !name || *name != p.Group) {
      m.Group = p.Group;
    }
  }
  if (!p.Home.empty() && p.Home != live.Home) m.Home = p.Home;
  if (!p.Shell.empty() && p.Shell != live.Shell) m.Shell = p.Shell;
  if (!p.Comment.empty() && p.Comment != live.Comment) m.Comment = p.Comment;
  return m;
}

// Name is left out because scalarDiff always fills it in. UID and GID are tested for presence, not
// value, so a change to uid 0 still counts.
bool anyChange(const ModOptions& m) {
  return m.UID || m.GID || !m.Group.empty() || !m.Home.empty() || !m.Shell.empty() ||
         !m.Comment.empty();
}

}  // namespace

UserModule::UserModule(std::shared_ptr<Provider> provider, std::shared_ptr<const host::Host> h)
    : provider_(std::move(provider)), host_(std::move(h)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  auto provider = detectProvider(h);
  return std::make_unique<UserModule>(std::move(provider), std::move(h));
}

// The lambdas capture this, so the returned steps must not outlive the module.
skel::Steps UserModule::StepsFor(const Declaration& decl) const {
  auto steps = skel::ReadSteps<params, std::optional<UserInfo>>(
      decl, parseParams, validate, [this](const params& p) { return provider_->Lookup(p.Name); },
      [this](const params& p, const std::optional<UserInfo>& live) {
        return diffCheck(*host_, p, live);
      },
      [this](const Context& ctx, const params& p, const std::optional<UserInfo>& live) -> Status {
        if (p.State == "absent") {
          // remove_home has an effect only here. When the account is already gone nothing is run,
          // and a home directory left behind stays.
          if (live) return provider_->Del(ctx, p.Name, p.RemoveHome);
          return Ok();
        }
        if (p.State != "present") {
          return Unexpected(Errorf("apply: unknown state {}", Quote(p.State)));
        }
        // A new account gets all its attributes in one Add, with no Mod or SetGroups after it.
        // System and CreateHome are used here alone, so changing them for an existing account has
        // no effect.
        if (!live) {
          AddOptions a;
          a.Name = p.Name;
          a.UID = p.UID;
          a.GID = p.GID;
          a.Group = p.Group;
          a.Home = p.Home;
          a.Shell = p.Shell;
          a.Comment = p.Comment;
          a.Groups = sorted(p.Groups);
          a.System = p.System;
          a.CreateHome = p.CreateHome;
          return provider_->Add(ctx, a);
        }
        ModOptions m = scalarDiff(*host_, p, *live);
        // Mod is skipped when only the groups differ, so such a change does not need a backend
        // that can alter scalar fields. A failed Mod returns before the groups are touched; a
        // failed SetGroups does not undo the scalar changes.
        if (anyChange(m)) {
          if (auto st = provider_->Mod(ctx, m); !st) return st;
        }
        if (p.HasGroups && !groupsEqual(p.Groups, live->Groups)) {
          return provider_->SetGroups(ctx, p.Name, sorted(p.Groups));
        }
        return Ok();
      });
  // A failed look-up is no applied run.
  steps.resultOnFailedCompare = false;
  return steps;
}

statemgmt::DriftSeverity UserModule::DriftSeverity(const Declaration& decl,
                                                   const ModuleCheckResult&) const {
  // Depends on the declared state alone: an account that should be gone ranks above one that is
  // missing or differs.
  return decl.State == "absent" ? DriftSeverity::kHigh : DriftSeverity::kMedium;
}

// Descriptive text only. The rules it states are enforced in parseParams and validate, so a change
// there has to be repeated here.
ModuleDoc UserModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a Linux user account — its UID/GID, primary group, home directory, login shell, "
      "GECOS comment, and supplementary groups. Idempotent: re-applying an unchanged declaration "
      "reports no change.";
  d.Category = "System & core";
  d.States = {
      {"present", "The user exists with the declared scalar fields and supplementary groups."},
      {"absent",
       "The user does not exist; an existing account is removed (and its home directory too "
       "when `remove_home` is set)."}};
  d.Params = {
      {"uid", "int", false, "", "Numeric UID (state `present`)."},
      {"gid", "int", false, "",
       "Numeric primary GID (state `present`). Mutually exclusive with `group`."},
      {"group", "string", false, "",
       "Primary group name (state `present`). Mutually exclusive with `gid`."},
      {"home", "string", false, "", "Home directory; must be an absolute path (state `present`)."},
      {"shell", "string", false, "", "Login shell; must be an absolute path (state `present`)."},
      {"comment", "string", false, "", "GECOS comment field (state `present`)."},
      {"groups", "list", false, "",
       "Supplementary group names; the declared set replaces the live set (state `present`)."},
      {"system", "bool", false, "false",
       "Create the account as a system user (state `present`)."},
      {"create_home", "bool", false, "false",
       "Create the home directory on account creation (state `present`)."},
      {"remove_home", "bool", false, "false",
       "Delete the home directory when removing the account (state `absent` only)."},
  };
  d.Examples = {
      {"Create a user with a shell and supplementary groups", "",
       "user:\n"
       "  alice:\n"
       "    state: present\n"
       "    uid: 1500\n"
       "    home: /home/alice\n"
       "    shell: /bin/bash\n"
       "    comment: Alice\n"
       "    groups: [wheel, docker]\n"
       "    create_home: true\n"},
      {"System user with an explicit primary group",
       "Use `group` or `gid` for the primary group, never both.",
       "user:\n"
       "  svc-myapp:\n"
       "    state: present\n"
       "    system: true\n"
       "    group: myapp\n"
       "    home: /var/lib/myapp\n"
       "    shell: /usr/sbin/nologin\n"},
      {"Remove a user and its home directory", "",
       "user:\n"
       "  alice:\n"
       "    state: absent\n"
       "    remove_home: true\n"},
  };
  d.Notes = {
      "Linux only for the full Check/Apply pipeline; mutating Apply on other operating systems "
      "returns ErrUnsupportedOS.",
      "On Linux the backend is auto-detected: shadow-utils (useradd/usermod/userdel) by default, "
      "BusyBox (adduser/deluser) on Alpine.",
      "BusyBox ships no usermod, so changing an existing account's scalar fields is unsupported "
      "there; creation and removal work.",
      "`gid` and `group` are mutually exclusive on a `present` user.",
      "`state: absent` may carry only `remove_home` (plus `severity`); attribute params are "
      "rejected.",
      "Out of scope for v0.1: macOS via dscl, password / SSH-key management, account expiration "
      "(chage), sudoers, and skeleton-dir overrides.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::user
