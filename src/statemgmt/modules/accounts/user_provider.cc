/*
 * Builds account data from the host's databases and turns account changes into tool command lines.
 * osLookup combines the user record, the group list and the shell read from etc/passwd into one
 * UserInfo, and the providers share it for reading. The shadow-utils provider makes each change
 * with a single command. The BusyBox one may need several, and its SetGroups works out the
 * difference with osLookup, groupNameForGID and groupDelta. A sequence that fails part way is not
 * rolled back.
 */
#include "statemgmt/modules/accounts/user_provider.h"

#include <algorithm>
#include <fstream>

#include "kit/process.h"
#include "kit/text.h"
#include "statemgmt/modules/host/runner.h"

namespace qmhub::statemgmt::user {

namespace {

// {"adm", "wheel"} becomes "adm,wheel". An empty list gives an empty string, which usermod
// --groups takes as "no supplementary groups".
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

class shadowProvider final : public Provider {
 public:
  explicit shadowProvider(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

  Status Add(const Context& ctx, const AddOptions& o) override {
    std::vector<std::string> args;
    if (o.UID) args.insert(args.end(), {"--uid", std::to_string(*o.UID)});
    // A numeric GID wins over Group when both are set, so --gid is passed once at most.
    if (o.GID) {
      args.insert(args.end(), {"--gid", std::to_string(*o.GID)});
    } else if (!o.Group.empty()) {
      args.insert(args.end(), {"--gid", o.Group});
    }
    if (!o.Home.empty()) args.insert(args.end(), {"--home-dir", o.Home});
    if (!o.Shell.empty()) args.insert(args.end(), {"--shell", o.Shell});
    if (!o.Comment.empty()) args.insert(args.end(), {"--comment", o.Comment});
    if (!o.Groups.empty()) args.insert(args.end(), {"--groups", joinComma(o.Groups)});
    if (o.System) args.emplace_back("--system");
    // One of the two flags is passed in either case, so the result does not hang on the host's
    // CREATE_HOME default in login.defs.
    args.emplace_back(o.CreateHome ? "--create-home" : "--no-create-home");
    args.push_back(o.Name);
    return host::RunAction(ctx, *host_, "useradd", std::move(args));
  }
  Status Del(const Context& ctx, const std::string& name, bool remove_home) override {
    std::vector<std::string> args;
    if (remove_home) args.emplace_back("--remove");
    args.push_back(name);
    return host::RunAction(ctx, *host_, "userdel", std::move(args));
  }
  Result<std::optional<UserInfo>> Lookup(const std::string& name) override {
    return osLookup(*host_, name);
  }
  // Adds a flag only for fields that are set, so an empty string cannot be used to clear a shell
  // or comment. --home changes the recorded path only; without --move-home the old directory's
  // contents stay where they are.
  Status Mod(const Context& ctx, const ModOptions& o) override {
    std::vector<std::string> args;
    if (o.UID) args.insert(args.end(), {"--uid", std::to_string(*o.UID)});
    if (o.GID) {
      args.insert(args.end(), {"--gid", std::to_string(*o.GID)});
    } else if (!o.Group.empty()) {
      args.insert(args.end(), {"--gid", o.Group});
    }
    if (!o.Home.empty()) args.insert(args.end(), {"--home", o.Home});
    if (!o.Shell.empty()) args.insert(args.end(), {"--shell", o.Shell});
    if (!o.Comment.empty()) args.insert(args.end(), {"--comment", o.Comment});
    // Nothing to change, so usermod is not run. This test must come before the name is appended,
    // since args is never empty after that.
    if (args.empty()) return Ok();
    args.push_back(o.Name);
    return host::RunAction(ctx, *host_, "usermod", std::move(args));
  }
  Status SetGroups(const Context& ctx, const std::string& name,
                   const std::vector<std::string>& groups) override {
    // Without --append, usermod replaces the whole supplementary list, so one call both adds and
    // drops memberships.
    return host::RunAction(ctx, *host_, "usermod", {"--groups", joinComma(groups), name});
  }

 private:
  std::shared_ptr<const host::Host> host_;
};

class busyboxProvider final : public Provider {
 public:
  busyboxProvider(std::shared_ptr<const host::Host> h, std::string adduser)
      : host_(std::move(h)), adduser_(std::move(adduser)) {}

  Status Add(const Context& ctx, const AddOptions& o) override {
    // -D creates the account without asking for a password; otherwise adduser would prompt. A
    // system account "web" with UID 990 and no home gives "-D -S -H -u 990 web".
    std::vector<std::string> args{"-D"};
    if (o.System) args.emplace_back("-S");
    if (!o.CreateHome) args.emplace_back("-H");
    if (o.UID) args.insert(args.end(), {"-u", std::to_string(*o.UID)});
    if (!o.Home.empty()) args.insert(args.end(), {"-h", o.Home});
    if (!o.Shell.empty()) args.insert(args.end(), {"-s", o.Shell});
    if (!o.Comment.empty()) args.insert(args.end(), {"-g", o.Comment});
    // Group is looked at before GID here, the other way round from shadowProvider. -G is given a
    // group name, so a bare GID is first translated through the group database; if that fails, the
    // method returns before any account is created.
    if (!o.Group.empty()) {
      args.insert(args.end(), {"-G", o.Group});
    } else if (o.GID) {
      auto name = groupNameForGID(*host_, *o.GID);
      if (!name) {
        return Unexpected(
            Errorf("adduser {}: resolve primary gid {}: {}", o.Name, *o.GID, name.error()));
      }
      args.insert(args.end(), {"-G", *name});
    }
    args.push_back(o.Name);
    if (auto st = host::RunAction(ctx, *host_, adduser_, std::move(args)); !st) return st;
    // Supplementary groups are joined one addgroup call at a time, and only after adduser has
    // succeeded because the account must exist. A failure stops the loop and leaves the account
    // and the earlier memberships in place.
    for (const auto& g : o.Groups) {
      if (auto st = host::RunAction(ctx, *host_, "addgroup", {o.Name, g}); !st) return st;
    }
    return Ok();
  }
  Status Del(const Context& ctx, const std::string& name, bool remove_home) override {
    std::vector<std::string> args;
    if (remove_home) args.emplace_back("--remove-home");
    args.push_back(name);
    return host::RunAction(ctx, *host_, "deluser", std::move(args));
  }
  Result<std::optional<UserInfo>> Lookup(const std::string& name) override {
    return osLookup(*host_, name);
  }
  Status Mod(const Context&, const ModOptions&) override {
    return Unexpected(Error(kErrModUnsupported));
  }
  // Reaches the wanted list by difference, as there is no usermod to set it in one step. With
  // primary group web, current {adm, docker, web} and desired {adm, wheel}, it adds wheel and
  // removes docker.
  Status SetGroups(const Context& ctx, const std::string& name,
                   const std::vector<std::string>& groups) override {
    auto info = osLookup(*host_, name);
    if (!info) {
      return Unexpected(Errorf("addgroup {}: read current groups: {}", name, info.error()));
    }
    std::vector<std::string> current;
    std::vector<std::string> desired = groups;
    if (info->has_value()) {
      current = (*info)->Groups;
      // UserInfo lists the primary group among Groups. It is taken out of both lists so that a
      // desired list without it does not lead to a delgroup on the primary group, nor one with it
      // to a needless addgroup.
      if (auto primary = groupNameForGID(*host_, (*info)->GID)) {
        std::erase(current, *primary);
        std::erase(desired, *primary);
      }
    }
    GroupDelta d = groupDelta(current, desired);
    // Additions run before removals, so a failed addition returns before any membership is
    // dropped. A repeated call reads the groups again and computes a fresh difference.
    for (const auto& g : d.add) {
      if (auto st = host::RunAction(ctx, *host_, "addgroup", {name, g}); !st) return st;
    }
    for (const auto& g : d.remove) {
      if (auto st = host::RunAction(ctx, *host_, "delgroup", {name, g}); !st) return st;
    }
    return Ok();
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string adduser_;
};

// Chosen when neither useradd nor adduser is found: look-ups still work, and the changing methods
// return kErrNoProvider without running anything.
class undetectedProvider final : public Provider {
 public:
  explicit undetectedProvider(std::shared_ptr<const host::Host> h) : host_(std::move(h)) {}

  Status Add(const Context&, const AddOptions&) override { return fail(); }
  Status Del(const Context&, const std::string&, bool) override { return fail(); }
  Result<std::optional<UserInfo>> Lookup(const std::string& name) override {
    return osLookup(*host_, name);
  }
  Status Mod(const Context&, const ModOptions&) override { return fail(); }
  Status SetGroups(const Context&, const std::string&, const std::vector<std::string>&) override {
    return fail();
  }

 private:
  static Status fail() { return Unexpected(Error(kErrNoProvider)); }
  std::shared_ptr<const host::Host> host_;
};

// std::unique drops only neighbouring duplicates, so the sort has to come first.
std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

Result<std::string> groupNameForGID(const host::Host& h, int64_t gid) {
  // The range is checked before the narrowing cast. With a 32-bit gid_t, 4294967296 would
  // otherwise wrap to 0 and return the name of root's group.
  if (gid < 0 || gid > static_cast<int64_t>(static_cast<gid_t>(-1))) {
    return Unexpected(Errorf("{} {}", host::kErrUnknownGroup, gid));
  }
  auto g = h.accounts->GroupByID(static_cast<gid_t>(gid));
  if (!g) return Unexpected(g.error());
  return g->name;
}

std::string shellFromPasswd(const host::Host& h, const std::string& name) {
  std::ifstream in(h.Path("/etc/passwd"));
  if (!in.is_open()) return {};
  std::string line;
  while (std::getline(in, line)) {
    // An overlong line ends the whole search with an empty result, even if the account stands
    // further down.
    if (line.size() > 64 * 1024) return {};
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> f;
    std::string_view rest = line;
    // Splits at each colon and keeps empty fields, so positions stay fixed:
    // "web:x:990:990::/srv:/bin/sh" gives seven fields with f[4] empty and f[6] "/bin/sh". The
    // pieces are views into line and are valid only until the next getline, which is why the
    // result is copied into a string.
    for (;;) {
      size_t p = rest.find(':');
      f.push_back(rest.substr(0, p));
      if (p == std::string_view::npos) break;
      rest.remove_prefix(p + 1);
    }
    if (f.size() < 7) continue;
    if (f[0] == name) return std::string(f[6]);
  }
  return {};
}

// An unknown user is an empty optional, but a failing group list fails the whole look-up, so
// callers do not get an account with memberships silently left out.
Result<std::optional<UserInfo>> osLookup(const host::Host& h, const std::string& name) {
  auto u = h.accounts->UserByName(name);
  if (!u) {
    if (Is(u.error(), host::kErrUnknownUser)) return std::optional<UserInfo>();
    return Unexpected(Errorf("lookup user {}: {}", Quote(name), u.error()));
  }
  auto ids = h.accounts->GroupList(u->name, u->gid);
  if (!ids) return Unexpected(Errorf("group IDs for {}: {}", Quote(name), ids.error()));
  UserInfo info;
  info.Name = u->name;
  info.UID = u->uid;
  info.GID = u->gid;
  info.Home = u->home;
  info.Shell = shellFromPasswd(h, name);
  // Without a comma, find returns npos and substr keeps the whole text; "Web server,Room 4"
  // becomes "Web server".
  info.Comment = u->gecos.substr(0, u->gecos.find(','));
  for (gid_t id : *ids) {
    auto g = h.accounts->GroupByID(id);
    // A group id that cannot be resolved is listed as its number, so one dangling id does not hide
    // the rest.
    info.Groups.push_back(g ? g->name : std::to_string(id));
  }
  std::sort(info.Groups.begin(), info.Groups.end());
  return std::optional<UserInfo>(std::move(info));
}

// Two set differences by linear search: current {a, b} and desired {b, c, c} give add {c} and
// remove {a}. The order of the inputs does not affect the result.
GroupDelta groupDelta(const std::vector<std::string>& current,
                      const std::vector<std::string>& desired) {
  GroupDelta d;
  for (const auto& g : desired) {
    if (std::find(current.begin(), current.end(), g) == current.end()) d.add.push_back(g);
  }
  for (const auto& g : current) {
    if (std::find(desired.begin(), desired.end(), g) == desired.end()) d.remove.push_back(g);
  }
  d.add = sortedUnique(std::move(d.add));
  d.remove = sortedUnique(std::move(d.remove));
  return d;
}

std::shared_ptr<Provider> detectProvider(std::shared_ptr<const host::Host> h) {
  std::optional<std::string_view> path;
  if (h->path) path = *h->path;
  // useradd is tried first because some distributions ship an adduser of their own next to it,
  // with options unlike the BusyBox applet's. h is moved only in the return statements, since path
  // views a string inside it.
  if (LookPath("useradd", path)) return std::make_shared<shadowProvider>(std::move(h));
  if (auto adduser = LookPath("adduser", path)) {
    return std::make_shared<busyboxProvider>(std::move(h), *adduser);
  }
  return std::make_shared<undetectedProvider>(std::move(h));
}

}  // namespace qmhub::statemgmt::user
