/*
 * Brings a system service to the running or stopped state and, when asked, sets whether it starts
 * at boot. Check and Apply parse and validate the declaration, ask the provider's Lookup for the
 * current state and compare the two in diffCheck; Apply then calls only the provider actions for
 * what differs. defaultProvider picks the provider once, by the init tools it finds: systemd,
 * OpenRC, sysvinit, or a fallback whose actions fail. Separate parsers turn the tools' output into
 * the flags of ServiceInfo.
 */
#include "statemgmt/modules/service/service.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "kit/process.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::service {

namespace {

constexpr Duration kLookupTimeout = std::chrono::seconds(30);
// Used only in the error text. The test itself is nameChar, so the two must be changed together.
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9_.@:-]+$";

// HasEnable tells "enable: false" from no enable at all: the first asks for the service to be
// disabled at boot, the second leaves that setting alone.
struct params {
  std::string Name;
  std::string State;
  bool Enable = false;
  bool HasEnable = false;
};

// Unknown keys are refused first, so a misspelt enable is reported, not ignored. severity is
// allowed but not read here.
Result<params> parseParams(const Declaration* decl) {
  if (decl == nullptr) return Unexpected(Error("nil declaration"));
  for (const auto& [key, value] : decl->Params) {
    if (key != "enable" && key != "severity") {
      return Unexpected(Errorf("unknown param {} (allowed: enable, severity)", Quote(key)));
    }
  }
  params p;
  p.Name = decl->Name;
  p.State = decl->State;
  if (auto it = decl->Params.find("enable"); it != decl->Params.end()) {
    if (!it->second.IsBool()) {
      return Unexpected(Errorf("enable: expected bool, got {}", it->second.TypeName()));
    }
    p.Enable = it->second.AsBool();
    p.HasEnable = true;
  }
  return p;
}

bool nameChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '.' || c == '@' || c == ':' || c == '-';
}

Status validate(const params& p) {
  // std::all_of is true for an empty range, so an empty name needs its own test.
  bool ok = !p.Name.empty() && std::all_of(p.Name.begin(), p.Name.end(), nameChar);
  if (!ok) {
    return Unexpected(
        Errorf("invalid service name {} (must match {})", Quote(p.Name), kNamePattern));
  }
  // The name is an argument of its own to systemctl, rc-service or service.
  return host::RefuseOptionLike("service name", p.Name);
}

// A stopped, enabled service declared running with "enable: false" gives "active false → true;
// enabled true → false". Matches is true exactly when that text is empty. DriftSeverity searches
// the text for "active", so its wording must not change on its own.
ModuleCheckResult diffCheck(const params& p, const ServiceInfo& info) {
  const bool want_running = p.State == "running";
  std::vector<std::string> diffs;
  auto b = [](bool v) { return v ? "true" : "false"; };
  if (want_running != info.Active) {
    diffs.push_back(fmt::format("active {} → {}", b(info.Active), b(want_running)));
  }
  if (p.HasEnable && p.Enable != info.Enabled) {
    diffs.push_back(fmt::format("enabled {} → {}", b(info.Enabled), b(p.Enable)));
  }
  std::string text;
  for (const auto& d : diffs) {
    if (!text.empty()) text += "; ";
    text += d;
  }
  return ModuleCheckResult{diffs.empty(), text};
}

// A look-up query: standard output and the exit status, bounded by 30 s and
// independent of any caller.
// runErr: the tool could not be run, or did not end within the bound.
hostfiles::QueryResult query(const std::string& tool, std::vector<std::string> args) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kLookupTimeout);
  // Calls cancel on every way out, an exception included. It is declared after cancel and so
  // destroyed before it, which keeps the reference valid in the destructor.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel};
  return hostfiles::Query(ctx, tool, std::move(args));
}

// Lookup runs under the time limit set in query, while the four actions run under the caller's
// context.
class systemdProvider final : public Provider {
 public:
  systemdProvider(std::shared_ptr<const host::Host> h, std::string systemctl)
      : host_(std::move(h)), systemctl_(std::move(systemctl)) {}

  // One run fetches all three properties. A missing unit is recognised by its LoadState in
  // parseSystemctlShow; a non-zero exit means that the query itself failed.
  Result<ServiceInfo> Lookup(const std::string& name) override {
    auto q = query(systemctl_,
                   {"show", name, "-p", "LoadState", "-p", "ActiveState", "-p", "UnitFileState"});
    if (!q.runErr.empty()) return Unexpected(Errorf("systemctl show {}: {}", name, q.runErr));
    if (q.code != 0) {
      return Unexpected(
          Errorf("systemctl show {}: {}", name, Errorf("exit {}: {}", q.code, TrimSpace(q.err))));
    }
    return parseSystemctlShow(q.out, name);
  }
  Status Start(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, systemctl_, {"start", name});
  }
  Status Stop(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, systemctl_, {"stop", name});
  }
  Status Enable(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, systemctl_, {"enable", name});
  }
  Status Disable(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, systemctl_, {"disable", name});
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string systemctl_;
};

// Only the default runlevel counts as enabled, in Lookup as in Enable and Disable, so a service
// added to another runlevel alone reads as not enabled.
class openrcProvider final : public Provider {
 public:
  openrcProvider(std::shared_ptr<const host::Host> h, std::string rc_service, std::string rc_update)
      : host_(std::move(h)), rcService_(std::move(rc_service)), rcUpdate_(std::move(rc_update)) {}

  Result<ServiceInfo> Lookup(const std::string& name) override {
    ServiceInfo info{name};
    auto exists = query(rcService_, {"--exists", name});
    if (!exists.runErr.empty()) {
      return Unexpected(Errorf("rc-service --exists {}: {}", name, exists.runErr));
    }
    // Asked before status, whose non-zero exit could not tell a missing service from a stopped
    // one. A missing service is a normal result here, not an error.
    if (exists.code != 0) return info;
    info.Exists = true;
    auto status = query(rcService_, {name, "status"});
    if (!status.runErr.empty()) {
      return Unexpected(Errorf("rc-service {} status: {}", name, status.runErr));
    }
    info.Active = status.code == 0;
    auto show = query(rcUpdate_, {"show", "default"});
    if (!show.runErr.empty()) return Unexpected(Errorf("rc-update show default: {}", show.runErr));
    info.Enabled = rcUpdateShowHasService(show.out, name);
    return info;
  }
  Status Start(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, rcService_, {name, "start"});
  }
  Status Stop(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, rcService_, {name, "stop"});
  }
  Status Enable(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, rcUpdate_, {"add", name, "default"});
  }
  Status Disable(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, rcUpdate_, {"del", name, "default"});
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string rcService_;
  std::string rcUpdate_;
};

// Tells which tool enableBin_ is. The two differ in their verbs, on/off against enable/disable,
// and in how the boot setting is read: chkconfig lists it, while for update-rc.d the rc
// directories are searched.
enum class sysvEnableMode : int { chkconfig = 0, updateRcD = 1 };

class sysvinitProvider final : public Provider {
 public:
  sysvinitProvider(std::shared_ptr<const host::Host> h, std::string service_bin,
                   std::string enable_bin, sysvEnableMode mode, std::shared_ptr<const sysvFS> fs)
      : host_(std::move(h)),
        serviceBin_(std::move(service_bin)),
        enableBin_(std::move(enable_bin)),
        mode_(mode),
        fs_(std::move(fs)) {}

  // The init script stands for the service's existence, so no tool is run for a name without one.
  Result<ServiceInfo> Lookup(const std::string& name) override {
    ServiceInfo info{name};
    if (!fs_->initScriptExists(name)) return info;
    info.Exists = true;
    auto status = query(serviceBin_, {name, "status"});
    if (!status.runErr.empty()) {
      return Unexpected(Errorf("service {} status: {}", name, status.runErr));
    }
    info.Active = status.code == 0;
    // The switch has no default, so a compiler can warn about a mode added later. The error after
    // it is reached only by a value outside the enum.
    switch (mode_) {
      case sysvEnableMode::chkconfig: {
        auto list = query(enableBin_, {"--list", name});
        if (!list.runErr.empty()) {
          return Unexpected(Errorf("chkconfig --list {}: {}", name, list.runErr));
        }
        info.Enabled = list.code == 0 && chkconfigEnabled(list.out, name);
        return info;
      }
      case sysvEnableMode::updateRcD:
        info.Enabled = fs_->enabledViaSymlinks(name);
        return info;
    }
    return Unexpected(unknownMode());
  }
  Status Start(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, serviceBin_, {name, "start"});
  }
  Status Stop(const Context& ctx, const std::string& name) override {
    return host::RunAction(ctx, *host_, serviceBin_, {name, "stop"});
  }
  Status Enable(const Context& ctx, const std::string& name) override {
    switch (mode_) {
      case sysvEnableMode::chkconfig:
        return host::RunAction(ctx, *host_, enableBin_, {name, "on"});
      case sysvEnableMode::updateRcD:
        return host::RunAction(ctx, *host_, enableBin_, {name, "enable"});
    }
    return Unexpected(unknownMode());
  }
  Status Disable(const Context& ctx, const std::string& name) override {
    switch (mode_) {
      case sysvEnableMode::chkconfig:
        return host::RunAction(ctx, *host_, enableBin_, {name, "off"});
      case sysvEnableMode::updateRcD:
        return host::RunAction(ctx, *host_, enableBin_, {name, "disable"});
    }
    return Unexpected(unknownMode());
  }

 private:
  Error unknownMode() const {
    return Errorf("service: unknown sysvinit enable mode {}", static_cast<int>(mode_));
  }
  std::shared_ptr<const host::Host> host_;
  std::string serviceBin_;
  std::string enableBin_;
  sysvEnableMode mode_;
  std::shared_ptr<const sysvFS> fs_;
};

// Returned when no supported set of tools is found, so a module can still be built and
// declarations validated. Lookup succeeds with nothing but the name filled in.
class undetectedProvider final : public Provider {
 public:
  Result<ServiceInfo> Lookup(const std::string& name) override { return ServiceInfo{name}; }
  Status Start(const Context&, const std::string&) override { return fail(); }
  Status Stop(const Context&, const std::string&) override { return fail(); }
  Status Enable(const Context&, const std::string&) override { return fail(); }
  Status Disable(const Context&, const std::string&) override { return fail(); }

 private:
  static Status fail() { return Unexpected(Error(kErrNoInitSystem)); }
};

Error notFound(const std::string& name) { return Errorf("{}: {}", kErrUnitNotFound, name); }

}  // namespace

// The lines are gathered in a map first, so their order does not matter, extra keys are ignored
// and a repeated key keeps its last value. Only LoadState is required: without the other two the
// unit reads as inactive and not enabled.
Result<ServiceInfo> parseSystemctlShow(std::string_view output, std::string_view name) {
  std::map<std::string, std::string, std::less<>> kv;
  for (std::string_view raw : hostfiles::Lines(output)) {
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Unexpected(Errorf("systemctl show: unexpected line {}", Quote(line)));
    }
    kv[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  ServiceInfo info{std::string(name)};
  auto load = kv.find("LoadState");
  if (load == kv.end()) return Unexpected(Errorf("systemctl show: missing LoadState for {}", name));
  const std::string& ls = load->second;
  // A unit whose file is missing or could not be loaded counts as not existing, so Check and Apply
  // report it as not found.
  if (ls == "not-found" || ls == "error" || ls == "bad-setting") return info;
  if (ls == "masked") {
    info.Exists = true;
    return info;
  }
  if (ls != "loaded") {
    return Unexpected(Errorf("systemctl show: unknown LoadState {} for {}", Quote(ls), name));
  }
  info.Exists = true;
  auto active = kv.find("ActiveState");
  info.Active = active != kv.end() && active->second == "active";
  auto ufs = kv.find("UnitFileState");
  const std::string state = ufs != kv.end() ? ufs->second : "";
  // static and indirect units count as enabled, so "enable: true" is already met for them and
  // systemctl enable is not run.
  static const std::vector<std::string_view> on = {"enabled", "enabled-runtime", "static",
                                                   "indirect", "alias"};
  // The empty string covers units that report no UnitFileState. The off states are listed by name
  // so that an unknown one becomes an error and is not taken as off.
  static const std::vector<std::string_view> off = {
      "",       "disabled",       "linked",    "linked-runtime",
      "masked", "masked-runtime", "generated", "transient"};
  if (std::find(on.begin(), on.end(), state) != on.end()) {
    info.Enabled = true;
  } else if (std::find(off.begin(), off.end(), state) == off.end()) {
    return Unexpected(
        Errorf("systemctl show: unknown UnitFileState {} for {}", Quote(state), name));
  }
  return info;
}

// In "sshd | default" the trimmed text before the bar must equal the name, so ssh does not match
// sshd. Without a bar, find gives npos and the whole line is compared.
bool rcUpdateShowHasService(std::string_view output, std::string_view name) {
  for (std::string_view line : hostfiles::Lines(output)) {
    size_t bar = line.find('|');
    if (TrimSpace(line.substr(0, bar)) == name) return true;
  }
  return false;
}

// A row such as "sshd 0:off 1:off 2:on 3:on 4:on 5:on 6:off" gives true at 2:on. One of the levels
// 2 to 5 is enough; 0, 1 and 6 are not looked at. The first row for the name decides.
bool chkconfigEnabled(std::string_view output, std::string_view name) {
  for (std::string_view line : hostfiles::Lines(output)) {
    auto f = hostfiles::Fields(line);
    if (f.empty() || f[0] != name) continue;
    for (size_t i = 1; i < f.size(); ++i) {
      if (f[i] == "2:on" || f[i] == "3:on" || f[i] == "4:on" || f[i] == "5:on") return true;
    }
    return false;
  }
  return false;
}

// Searches rc2.d to rc5.d for a start link such as S20nginx; one level is enough, as in
// chkconfigEnabled. A directory that cannot be opened is passed over.
bool realSysvFS::enabledViaSymlinks(const std::string& name) const {
  for (int level = 2; level <= 5; ++level) {
    std::string dir = etcDir + "/rc" + std::to_string(level) + ".d";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      // The length test comes first and makes the index reads valid for short entries such as ".":
      // for nginx it asks for 5 + 3 = 8 characters. K20nginx, a stop link, fails on its first
      // letter.
      if (n.size() == name.size() + 3 && n[0] == 'S' &&
          std::isdigit(static_cast<unsigned char>(n[1])) &&
          std::isdigit(static_cast<unsigned char>(n[2])) && n.substr(3) == name) {
        // Leaves the loop without returning, so the directory is closed first.
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) return true;
  }
  return false;
}

// stat follows symbolic links, so a link to a script counts and a dangling one does not.
bool realSysvFS::initScriptExists(const std::string& name) const {
  struct stat st {};
  std::string path = initdDir + "/" + name;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The order matters: systemd hosts often have a service command too, so systemctl is tried first.
// OpenRC needs both of its tools. sysvinit needs service and a tool for the boot setting,
// chkconfig before update-rc.d; service alone ends in undetectedProvider.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  std::optional<std::string_view> path;
  if (h->path) path = *h->path;
  auto look = [&](std::string_view tool) -> std::optional<std::string> {
    auto p = LookPath(tool, path);
    if (!p) return std::nullopt;
    return *p;
  };
  if (auto systemctl = look("systemctl")) {
    return std::make_shared<systemdProvider>(h, *systemctl);
  }
  auto rc_service = look("rc-service");
  auto rc_update = look("rc-update");
  if (rc_service && rc_update) {
    return std::make_shared<openrcProvider>(h, *rc_service, *rc_update);
  }
  if (auto service = look("service")) {
    auto fs = std::make_shared<realSysvFS>();
    fs->initdDir = h->Path("/etc/init.d");
    fs->etcDir = h->Path("/etc");
    if (auto chkconfig = look("chkconfig")) {
      return std::make_shared<sysvinitProvider>(h, *service, *chkconfig, sysvEnableMode::chkconfig,
                                                fs);
    }
    if (auto update_rc_d = look("update-rc.d")) {
      return std::make_shared<sysvinitProvider>(h, *service, *update_rc_d,
                                                sysvEnableMode::updateRcD, fs);
    }
  }
  return std::make_shared<undetectedProvider>();
}

ServiceModule::ServiceModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<ServiceModule>(defaultProvider(std::move(h)));
}

Status ServiceModule::Validate(const Declaration& decl) const {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  return validate(*p);
}

// The context is unused, as Lookup takes none and sets its own limit. A missing unit is an error,
// not a difference, because no provider action could create it.
Result<std::optional<ModuleCheckResult>> ServiceModule::Check(const Context&,
                                                              const Declaration& decl) {
  auto p = parseParams(&decl);
  if (!p) return Unexpected(p.error());
  if (auto st = validate(*p); !st) return Unexpected(st.error());
  auto info = provider_->Lookup(p->Name);
  if (!info) return Unexpected(info.error());
  if (!info->Exists) return Unexpected(notFound(p->Name));
  return std::optional<ModuleCheckResult>(diffCheck(*p, *info));
}

// An error from Check is passed on, so a caller can tell "not converged" from "could not find
// out".
Result<bool> ServiceModule::Test(const Context& ctx, const Declaration& decl) {
  auto r = Check(ctx, decl);
  if (!r) return Unexpected(r.error());
  return r->has_value() && (*r)->Matches;
}

// Rests on a single Lookup. The state is not read again after the actions, so success means that
// the tools reported success.
ApplyReply ServiceModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time start = Time::Now();
  auto p = parseParams(&decl);
  if (!p) return ApplyReply{std::nullopt, p.error()};
  if (auto st = validate(*p); !st) return ApplyReply{std::nullopt, st.error()};
  auto info = provider_->Lookup(p->Name);
  if (!info) return ApplyReply{std::nullopt, info.error()};
  StateResult res;
  // Captures res by reference, so it returns the fields set by the time it is called. An empty
  // Error means success.
  auto finish = [&](Error err) {
    res.Duration = Time::Now().Sub(start);
    return ApplyReply{res, std::move(err)};
  };
  if (!info->Exists) return finish(notFound(p->Name));
  ModuleCheckResult check = diffCheck(*p, *info);
  if (check.Matches) {
    res.Success = true;
    res.Comment = "already converged";
    return finish(Error());
  }
  res.Diff = check.Diff;
  const bool want_running = p->State == "running";
  // This test and the next repeat those in diffCheck and must stay in step with them, or Diff
  // would tell of changes not made. If starting or stopping fails, the boot setting is not
  // touched.
  if (want_running != info->Active) {
    auto st = want_running ? provider_->Start(ctx, p->Name) : provider_->Stop(ctx, p->Name);
    if (!st) return finish(st.error());
  }
  if (p->HasEnable && p->Enable != info->Enabled) {
    auto st = p->Enable ? provider_->Enable(ctx, p->Name) : provider_->Disable(ctx, p->Name);
    if (!st) return finish(st.error());
  }
  res.Success = true;
  res.Changed = true;
  res.Comment = "applied";
  return finish(Error());
}

// Judged from diffCheck's text: "enabled false → true" alone is medium, while a part on "active",
// alone or with it, is high. So is an empty diff.
statemgmt::DriftSeverity ServiceModule::DriftSeverity(const Declaration&,
                                                      const ModuleCheckResult& check) const {
  if (check.Diff.empty()) return DriftSeverity::kHigh;
  if (check.Diff.find("active") != std::string::npos) return DriftSeverity::kHigh;
  return DriftSeverity::kMedium;
}

// Fixed text, to be kept in step with parseParams and diffCheck when either changes.
ModuleDoc ServiceModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a system service's running state and, optionally, its boot-enablement. Running "
      "and enabled-at-boot are orthogonal axes. Idempotent: re-applying an unchanged "
      "declaration reports no change.";
  d.Category = "System & core";
  d.States = {{"running", "The service is active (started if it was stopped)."},
              {"stopped", "The service is inactive (stopped if it was running)."}};
  d.Params = {{"enable", "bool", false, "",
               "Boot-enablement: `true` enables the unit at boot, `false` disables it. Omit to "
               "leave the boot-state untouched."}};
  d.Examples = {
      {"Run and enable a service at boot", "",
       "service:\n"
       "  nginx:\n"
       "    state: running\n"
       "    enable: true\n"},
      {"Install the package, then ensure its service runs",
       "The `require` requisite orders the service after the package that provides the unit.",
       "package:\n"
       "  nginx:\n"
       "    state: installed\n"
       "service:\n"
       "  nginx:\n"
       "    state: running\n"
       "    enable: true\n"
       "    require:\n"
       "      - package: nginx\n"},
      {"Stop and disable a service", "",
       "service:\n"
       "  telnetd:\n"
       "    state: stopped\n"
       "    enable: false\n"},
  };
  d.Notes = {
      "Linux only; no init system on other operating systems is supported.",
      "systemd and OpenRC backends are stable (verified on the live distro matrix); the sysvinit "
      "backend is experimental (implemented and fixture-tested, but no sysvinit-default distro "
      "is in the live matrix).",
      "The unit must already exist on the host — install the providing package first, "
      "typically via a `require: [package: <name>]` relationship.",
      "Out of scope for v0.1: separate mask/unmask, `reload`, restart-on-change, and unit "
      "listing/inspection.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::service
