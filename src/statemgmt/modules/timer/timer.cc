#include "statemgmt/modules/timer/timer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::timer {

namespace {

constexpr std::string_view kNamePattern = "^[a-zA-Z0-9_.@:-]+$";

const skel::KeySet& allowedKeys() {
  static const skel::KeySet* keys =
      new skel::KeySet{"on_calendar", "service", "persistent", "description", "enable"};
  return *keys;
}

bool validUnitName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '@' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool multiLine(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string unitOf(const params& p) { return p.Name + ".timer"; }

// No unit file exists; everything else fails with the module's not-found
// error.
class noSystemdProvider final : public Provider {
 public:
  qmhub::Status DaemonReload(const Context&) override { return Unexpected(skel::kErrNoSystemd); }
  qmhub::Status DisableStop(const Context&, const std::string&) override {
    return Unexpected(skel::kErrNoSystemd);
  }
  qmhub::Status EnableNow(const Context&, const std::string&) override {
    return Unexpected(skel::kErrNoSystemd);
  }
  Result<UnitFile> ReadUnit(const std::string&) override { return UnitFile{}; }
  qmhub::Status RemoveUnit(const std::string&) override { return Unexpected(skel::kErrNoSystemd); }
  Result<TimerStatus> UnitStatus(const Context&, const std::string&) override {
    return Unexpected(skel::kErrNoSystemd);
  }
  qmhub::Status WriteUnit(const std::string&, const std::string&) override {
    return Unexpected(skel::kErrNoSystemd);
  }
};

class systemdProvider final : public Provider {
 public:
  systemdProvider(std::string systemctl, std::shared_ptr<const host::Host> h)
      : systemctl_(std::move(systemctl)), host_(std::move(h)), dir_(host_->Path(kUnitDir)) {}

  qmhub::Status DaemonReload(const Context& ctx) override { return run(ctx, {"daemon-reload"}); }
  qmhub::Status DisableStop(const Context& ctx, const std::string& unit) override {
    return run(ctx, {"disable", "--now", unit});
  }
  qmhub::Status EnableNow(const Context& ctx, const std::string& unit) override {
    return run(ctx, {"enable", "--now", unit});
  }

  Result<UnitFile> ReadUnit(const std::string& unit) override {
    auto text = ReadFile(dir_ + "/" + unit);
    if (!text) {
      if (IsNotExist(text.error())) return UnitFile{};
      return Unexpected(Errorf("read {}: {}", unit, text.error()));
    }
    return UnitFile{std::move(*text), true};
  }

  qmhub::Status RemoveUnit(const std::string& unit) override {
    const std::string path = dir_ + "/" + unit;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
    return Unexpected(Errorf("remove {}: {}", unit, PathError("remove", path, errno)));
  }

  Result<TimerStatus> UnitStatus(const Context& ctx, const std::string& unit) override {
    auto out = host::RunCommand(
        ctx, *host_,
        host::Command{.program = systemctl_,
                      .args = {"show", unit, "-p", "LoadState", "-p", "ActiveState", "-p",
                               "UnitFileState"}});
    if (!out) return Unexpected(Errorf("systemctl show {}: {}", unit, out.error()));
    return parseShow(unit, *out);
  }

  qmhub::Status WriteUnit(const std::string& unit, const std::string& content) override {
    if (auto st = MakeDirs(dir_, 0755); !st) {
      return Unexpected(Errorf("mkdir {}: {}", dir_, st.error()));
    }
    const std::string path = dir_ + "/" + unit;
    host::ReplaceOptions opts;  // ".quillmar.tmp" beside the unit
    auto st = host::ReplaceFile(path, content, 0644, opts);
    if (st) return Ok();
    if (st.error().message().starts_with("rename ")) {
      return Unexpected(Errorf("rename {}: {}", path, st.error()));
    }
    return Unexpected(Wrap(st.error(), "write tmp"));
  }

 private:
  qmhub::Status run(const Context& ctx, std::vector<std::string> args) {
    return host::RunAction(ctx, *host_,
                           host::Command{.program = systemctl_, .args = std::move(args)});
  }

  std::string systemctl_;
  std::shared_ptr<const host::Host> host_;
  std::string dir_;
};

Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

std::string flags(const TimerStatus& s) {
  return fmt::format("enabled={} active={}", s.Enabled, s.Active);
}

Result<ModuleCheckResult> check(const Context& ctx, Provider& provider, const params& p) {
  const std::string unit = unitOf(p);
  auto file = provider.ReadUnit(unit);
  if (!file) return Unexpected(file.error());
  ModuleCheckResult r;
  if (p.State == "absent") {
    r.Matches = !file->Exists;
    if (!r.Matches) r.Diff = "timer unit " + unit + " present; want absent";
    return r;
  }
  if (!file->Exists) {
    r.Diff = "timer unit " + unit + " missing";
    return r;
  }
  if (file->Content != renderTimerUnit(p)) {
    r.Diff = "timer unit " + unit + " content differs";
    return r;
  }
  auto st = provider.UnitStatus(ctx, unit);
  if (!st) return Unexpected(st.error());
  if (p.Enable && (!st->Enabled || !st->Active)) {
    r.Diff = fmt::format("timer {}: {}; want enabled+active", unit, flags(*st));
    return r;
  }
  if (!p.Enable && (st->Enabled || st->Active)) {
    r.Diff = fmt::format("timer {}: {}; want disabled+inactive", unit, flags(*st));
    return r;
  }
  r.Matches = true;
  return r;
}

struct Outcome {
  bool Changed = false;
  std::string Diff;
};

Result<Outcome> apply(const Context& ctx, Provider& provider, const params& p) {
  const std::string unit = unitOf(p);
  auto file = provider.ReadUnit(unit);
  if (!file) return Unexpected(file.error());
  Outcome o;
  if (p.State == "absent") {
    if (!file->Exists) return o;
    if (auto st = provider.DisableStop(ctx, unit); !st) {
      return Unexpected(Errorf("disable timer {}: {}", unit, st.error()));
    }
    if (auto st = provider.RemoveUnit(unit); !st) return Unexpected(st.error());
    if (auto st = provider.DaemonReload(ctx); !st) return Unexpected(st.error());
    o.Changed = true;
    o.Diff = "removed timer unit " + unit;
    return o;
  }
  const std::string want = renderTimerUnit(p);
  const bool write = !file->Exists || file->Content != want;
  if (write) {
    if (auto st = provider.WriteUnit(unit, want); !st) return Unexpected(st.error());
    if (auto st = provider.DaemonReload(ctx); !st) return Unexpected(st.error());
  }
  auto st = provider.UnitStatus(ctx, unit);
  if (!st) return Unexpected(st.error());
  std::string_view toggled;
  if (p.Enable && (!st->Enabled || !st->Active)) {
    if (auto e = provider.EnableNow(ctx, unit); !e) return Unexpected(e.error());
    toggled = "enabled+started";
  } else if (!p.Enable && (st->Enabled || st->Active)) {
    if (auto e = provider.DisableStop(ctx, unit); !e) return Unexpected(e.error());
    toggled = "disabled+stopped";
  }
  if (!write && toggled.empty()) return o;
  o.Changed = true;
  if (write && !toggled.empty()) {
    o.Diff = fmt::format("wrote {} + {}", unit, toggled);
  } else if (write) {
    o.Diff = "wrote " + unit;
  } else {
    o.Diff = fmt::format("{} {}", toggled, unit);
  }
  return o;
}

}  // namespace

Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Name = decl->Name;
  p.State = decl->State;
  p.Service = p.Name + ".service";
  p.Description = "Quillmar-managed timer " + p.Name;
  for (const auto& [k, _] : decl->Params) p.seen.insert(k);
  std::string service, description;
  in.String("on_calendar", &p.OnCalendar)
      .String("service", &service)
      .Bool("persistent", &p.Persistent)
      .String("description", &description)
      .Bool("enable", &p.Enable);
  if (!in.ok()) return Unexpected(in.error());
  if (!service.empty()) p.Service = service;
  if (!description.empty()) p.Description = description;
  return p;
}

Status validate(const params& p) {
  if (!validUnitName(p.Name)) {
    return Unexpected(
        Errorf("invalid timer name {} (must match {})", Quote(p.Name), kNamePattern));
  }
  // systemctl takes the units as arguments of their own.
  if (auto st = host::RefuseOptionLike("timer name", p.Name); !st) return st;
  if (p.State == "absent") {
    return skel::RefuseParams(p.State, "attribute",
                              {{"on_calendar", p.seen.contains("on_calendar")},
                               {"service", p.seen.contains("service")},
                               {"persistent", p.seen.contains("persistent")},
                               {"description", p.seen.contains("description")}});
  }
  if (p.State == "present") {
    if (TrimSpace(p.OnCalendar).empty()) {
      return Unexpected(Error("state=present requires on_calendar"));
    }
    if (multiLine(p.OnCalendar)) return Unexpected(Error("on_calendar must be a single line"));
    if (!validUnitName(p.Service)) {
      return Unexpected(
          Errorf("invalid service unit {} (must match {})", Quote(p.Service), kNamePattern));
    }
    if (auto st = host::RefuseOptionLike("service unit", p.Service); !st) return st;
    if (multiLine(p.Description)) return Unexpected(Error("description must be a single line"));
    return Ok();
  }
  return Unexpected(Errorf("invalid state {}", Quote(p.State)));
}

std::string renderTimerUnit(const params& p) {
  std::string s = "# Managed by quillmar-hub. Do not edit.\n[Unit]\nDescription=";
  s += p.Description;
  s += "\n\n[Timer]\nOnCalendar=";
  s += p.OnCalendar;
  s += '\n';
  if (p.Persistent) s += "Persistent=true\n";
  s += "Unit=";
  s += p.Service;
  s += "\n\n[Install]\nWantedBy=timers.target\n";
  return s;
}

Result<TimerStatus> parseShow(std::string_view unit, std::string_view output) {
  std::map<std::string, std::string, std::less<>> kv;
  size_t start = 0;
  while (start < output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = TrimSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Unexpected(Errorf("systemctl show: unexpected line {}", Quote(line)));
    }
    kv[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  auto load = kv.find("LoadState");
  if (load == kv.end()) return Unexpected(Errorf("systemctl show: missing LoadState for {}", unit));
  TimerStatus s;
  const std::string& ls = load->second;
  if (ls == "not-found" || ls == "error" || ls == "bad-setting") return s;
  if (ls == "masked") {
    s.Exists = true;
    return s;
  }
  if (ls != "loaded") {
    return Unexpected(Errorf("systemctl show: unknown LoadState {} for {}", Quote(ls), unit));
  }
  s.Exists = true;
  auto active = kv.find("ActiveState");
  s.Active = active != kv.end() && active->second == "active";
  auto ufs = kv.find("UnitFileState");
  const std::string state = ufs == kv.end() ? std::string() : ufs->second;
  static const std::set<std::string, std::less<>> kOn{"enabled", "enabled-runtime", "static",
                                                      "indirect", "alias"};
  static const std::set<std::string, std::less<>> kOff{
      "", "disabled", "linked", "linked-runtime", "masked", "masked-runtime", "generated",
      "transient"};
  if (kOn.contains(state)) {
    s.Enabled = true;
  } else if (!kOff.contains(state)) {
    return Unexpected(
        Errorf("systemctl show: unknown UnitFileState {} for {}", Quote(state), unit));
  }
  return s;
}

Result<std::optional<ModuleCheckResult>> TimerModule::Check(const Context& ctx,
                                                            const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto r = check(ctx, *provider_, *p);
  if (!r) return Unexpected(r.error());
  return std::optional<ModuleCheckResult>(std::move(*r));
}

ApplyReply TimerModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  if (!p) return {std::nullopt, p.error()};
  return skel::ReplyOf(apply(ctx, *provider_, *p), started);
}

Result<bool> TimerModule::Test(const Context& ctx, const Declaration& decl) {
  return skel::Matches(Check(ctx, decl));
}

Status TimerModule::Validate(const Declaration& decl) const {
  return skel::ParsedStatus(parsed(decl));
}

statemgmt::DriftSeverity TimerModule::DriftSeverity(const Declaration& decl,
                                                    const ModuleCheckResult&) const {
  return skel::SeverityByState(&decl);
}

ModuleDoc TimerModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a systemd `.timer` unit: it generates the unit from structured parameters and "
      "controls whether the timer is enabled at boot and currently armed. Idempotent: "
      "re-applying an unchanged declaration reports no change.";
  d.Category = std::string(skel::kCategoryScheduled);
  d.States = {
      {"present",
       "The unit file exists with the generated content; with `enable` true (the default) the "
       "timer is also enabled at boot and active, with `enable` false it is disabled and "
       "inactive."},
      {"absent",
       "The timer unit is removed after a disable and stop, and systemd is reloaded; a failed "
       "disable stops the removal and keeps the unit file."},
  };
  d.Params = {
      {"on_calendar", "string", true, "",
       "systemd `OnCalendar=` expression (required for state `present`). Single line; not "
       "pre-validated — systemctl rejects malformed expressions at enable time."},
      {"service", "string", false, "<name>.service",
       "Unit the timer triggers (`Unit=`). The paired service is the operator's "
       "responsibility."},
      {"persistent", "bool", false, "false",
       "systemd `Persistent=` flag — run the job on next boot if a scheduled run was missed."},
      {"description", "string", false, "Quillmar-managed timer <name>",
       "Unit `Description=` value. Single line."},
      {"enable", "bool", false, "true",
       "Enable at boot and activate now. `false` requires the timer disabled and inactive."},
  };
  d.Examples = {
      {"Nightly backup timer", "backup.timer starts backup.service every night.",
       "systemd_timer:\n  backup:\n    state: present\n    on_calendar: \"*-*-* 03:00:00\"\n"
       "    persistent: true\n"},
      {"Timer paired with its service",
       "The service unit is written by another declaration and named here.",
       "systemd_timer:\n  rotate:\n    state: present\n    on_calendar: hourly\n"
       "    service: logrotate-app.service\n    description: Rotate the app's logs\n"},
      {"Remove a timer", "Disabled, stopped and its unit file removed.",
       "systemd_timer:\n  backup:\n    state: absent\n"},
  };
  d.Notes = {
      "systemd only; without `systemctl` every change fails with the module's not-found error.",
      "The declaration name is the timer's base name: backup gives the unit backup.timer.",
      "The service the timer starts is the operator's concern: write it with other modules, "
      "or name an existing unit in `service`.",
      "`absent` cannot carry `on_calendar`, `service`, `persistent` or `description`.",
      "Generating the paired service, per-user timers and further timer settings are out of "
      "scope.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  std::string systemctl = skel::FindTool(*h, "systemctl");
  if (systemctl.empty()) return std::make_shared<noSystemdProvider>();
  return std::make_shared<systemdProvider>(std::move(systemctl), std::move(h));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<TimerModule>(defaultProvider(std::move(h)));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::timer
