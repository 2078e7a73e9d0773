/*
 * Brings one kernel module to its declared state in two parts: the live state, read from
 * /proc/modules and changed with modprobe, and a boot entry under /etc/modules-load.d. StepsFor
 * hands parsing, validation, check and apply to the shared step code, and the last two work
 * through the Provider. Both read the host afresh, so apply does not lean on the findings of an
 * earlier check. Names are put in underscore form when parsed and again inside the provider, so
 * either spelling leads to the same module and the same entry.
 */
#include "statemgmt/modules/kernel_module/kernel_module.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "kit/files.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::kernel_module {

namespace {

constexpr std::string_view kNamePattern = "^[a-zA-Z0-9_-]+$";
constexpr std::string_view kProcModules = "/proc/modules";
constexpr std::string_view kLoadDir = "/etc/modules-load.d";

// Applied to both sides of a comparison, so "br-netfilter" in a declaration equals "br_netfilter"
// in /proc/modules.
std::string normalize(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

struct params {
  std::string Name;
  std::string State;
  bool Persist = true;
};

Result<params> parseParams(const Declaration* decl) {
  static const skel::KeySet kAllowed{"persist"};
  skel::ParamReader in(decl, kAllowed);
  if (!in.ok()) return Unexpected(in.error());
  params p;
  // Done before validate runs, so a leading dash is gone by then: "-r" becomes "_r" and cannot
  // reach modprobe as an option.
  p.Name = normalize(decl->Name);
  p.State = decl->State;
  if (!in.Bool("persist", &p.Persist).ok()) return Unexpected(in.error());
  return p;
}

// The name becomes both a modprobe argument and part of a file name, so slashes, dots and blanks
// are refused; "../x" fails here. The empty name needs its own test because all_of is true for an
// empty range.
Status validate(const params& p) {
  bool ok = !p.Name.empty() && std::all_of(p.Name.begin(), p.Name.end(), [](char c) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  if (!ok) {
    return Unexpected(
        Errorf("invalid kernel-module name {} (must match {})", Quote(p.Name), kNamePattern));
  }
  return Ok();
}

class linuxHost final : public Provider {
 public:
  linuxHost(std::shared_ptr<const host::Host> h, std::string modprobe)
      : host_(std::move(h)), modprobe_(std::move(modprobe)) {}

  Status AddPersist(const std::string& raw) override {
    const std::string name = normalize(raw);
    const std::string dir = host_->Path(kLoadDir);
    // The directory is made first because the entry is written inside it.
    if (auto st = MakeDirs(dir, 0755); !st) {
      return Unexpected(Errorf("mkdir {}: {}", dir, st.error()));
    }
    return hostfiles::WriteViaTmp(*host_, persistPath(name),
                                  std::string(hostfiles::kManagedHeader) + "\n" + name + "\n");
  }
  Status Load(const Context& ctx, const std::string& name) override {
    return modprobe(ctx, {normalize(name)});
  }
  // Compares the first field of each line with the name as a whole, so "overlay" does not match a
  // line for "overlay2". For "br_netfilter 32768 0 - Live" the field ends at the first blank; a
  // line with no blank is taken entire, since substr accepts npos as a length.
  Result<bool> Loaded(const std::string& raw) override {
    const std::string name = normalize(raw);
    const std::string path = host_->Path(kProcModules);
    std::ifstream in(path);
    if (!in.is_open()) {
      return Unexpected(PathError("open", path, errno));
    }
    std::string line;
    while (std::getline(in, line)) {
      std::string_view l = TrimSpace(line);
      std::string first(l.substr(0, l.find_first_of(" \t")));
      if (normalize(first) == name) return true;
    }
    // getline stops in the same way at the end and on a read error. Without this test a failed
    // read would be reported as "not loaded".
    if (in.bad()) return Unexpected(Errorf("scan {}: read error", path));
    return false;
  }
  // Tests that the entry exists and does not read its content. A missing file is a plain false,
  // while other failures, such as a directory that may not be searched, are errors rather than a
  // guess.
  Result<bool> PersistExists(const std::string& name) override {
    const std::string path = persistPath(normalize(name));
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return Unexpected(PathError("stat", path, errno));
  }
  Status RemovePersist(const std::string& name) override {
    const std::string path = persistPath(normalize(name));
    // An entry that is already gone counts as removed, so a file that vanishes after the
    // PersistExists test does no harm.
    if (host_->files->Remove(path) == 0 || errno == ENOENT) return Ok();
    return Unexpected(PathError("remove", path, errno));
  }
  Status Unload(const Context& ctx, const std::string& name) override {
    return modprobe(ctx, {"-r", normalize(name)});
  }

 private:
  // Expects a name already normalised by the caller. "overlay" gives
  // /etc/modules-load.d/quillmar-overlay.conf under the host root; AddPersist, PersistExists and
  // RemovePersist share this path, so they must keep agreeing on the name's form.
  std::string persistPath(const std::string& name) const {
    return host_->Path(std::string(kLoadDir) + "/quillmar-" + name + ".conf");
  }
  Status modprobe(const Context& ctx, std::vector<std::string> args) {
    // A missing tool is reported here and not when the provider is built, so reading the state, or
    // applying one that already holds, works without modprobe.
    if (modprobe_.empty()) {
      return Unexpected(Error("kernel_module: `modprobe` binary not found on PATH"));
    }
    return host::RunAction(ctx, *host_, modprobe_, std::move(args));
  }

  std::shared_ptr<const host::Host> host_;
  std::string modprobe_;
};

// Collects one finding for each part that differs; an empty list is a match. With state absent, a
// loaded module that also has an entry gives two findings. With persist false the entry is not
// even looked up, so one left on disk does not count as drift.
Result<ModuleCheckResult> check(Provider& provider, const params& p) {
  auto loaded = provider.Loaded(p.Name);
  if (!loaded) return Unexpected(loaded.error());
  bool persisted = false;
  if (p.Persist) {
    auto e = provider.PersistExists(p.Name);
    if (!e) return Unexpected(e.error());
    persisted = *e;
  }
  std::vector<std::string> findings;
  if (p.State == "absent") {
    if (*loaded) findings.emplace_back("loaded; want not loaded");
    if (p.Persist && persisted) findings.emplace_back("persist entry present (would reload at boot)");
  } else if (p.State == "present") {
    if (!*loaded) findings.emplace_back("not loaded; want loaded");
    if (p.Persist && !persisted) findings.emplace_back("persist entry missing");
  }
  return ModuleCheckResult{findings.empty(), hostfiles::JoinFindings(findings)};
}

// Changes the live state first and the boot entry second, and stops at the first failure. A module
// that modprobe cannot load therefore gets no new entry, and one that cannot be unloaded keeps its
// entry. Each part is skipped when already right, so a run after a partial failure does just what
// is left.
Status doApply(const Context& ctx, Provider& provider, const params& p) {
  auto loaded = provider.Loaded(p.Name);
  if (!loaded) return Unexpected(loaded.error());
  if (p.State == "absent") {
    if (*loaded) {
      if (auto st = provider.Unload(ctx, p.Name); !st) return st;
    }
    if (p.Persist) {
      auto e = provider.PersistExists(p.Name);
      if (!e) return Unexpected(e.error());
      if (*e) return provider.RemovePersist(p.Name);
    }
    return Ok();
  }
  if (p.State == "present") {
    if (!*loaded) {
      if (auto st = provider.Load(ctx, p.Name); !st) return st;
    }
    if (p.Persist) {
      auto e = provider.PersistExists(p.Name);
      if (!e) return Unexpected(e.error());
      if (!*e) return provider.AddPersist(p.Name);
    }
    return Ok();
  }
  return Unexpected(Errorf("apply: unknown state {}", Quote(p.State)));
}

}  // namespace

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  // Must stay a separate statement before the return, which moves h away.
  std::string modprobe = hostfiles::LookTool(*h, "modprobe");
  return std::make_shared<linuxHost>(std::move(h), std::move(modprobe));
}

KernelModuleModule::KernelModuleModule(std::shared_ptr<Provider> provider)
    : provider_(std::move(provider)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<KernelModuleModule>(defaultProvider(std::move(h)));
}

skel::Steps KernelModuleModule::StepsFor(const Declaration& decl) const {
  // The lambdas refer to the provider object owned by this module, not to a copy, so the returned
  // steps must not outlive the module.
  Provider& provider = *provider_;
  return skel::StepsOf<params>(
      decl, parseParams, validate,
      [&provider](const params& p) { return check(provider, p); },
      [&provider](const Context& ctx, const params& p) { return doApply(ctx, provider, p); });
}

statemgmt::DriftSeverity KernelModuleModule::DriftSeverity(const Declaration&,
                                                           const ModuleCheckResult& check) const {
  // Reads the severity from the words check wrote. Both live-state findings contain "loaded" and
  // rate high; "persist entry missing" and "would reload at boot" do not contain it and rate
  // medium. Rewording those findings can change the severity. An empty diff rates high.
  if (check.Diff.empty() || check.Diff.find("loaded") != std::string::npos) {
    return DriftSeverity::kHigh;
  }
  return DriftSeverity::kMedium;
}

ModuleDoc KernelModuleModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a Linux kernel module: ensures it is loaded (or unloaded) and, by default, that a "
      "quillmar-managed `/etc/modules-load.d` entry persists the choice across reboots. "
      "Idempotent: re-applying an unchanged declaration reports no change.";
  d.Category = "System config";
  d.States = {
      {"present",
       "The named module is loaded; with `persist: true` (the default) a quillmar-managed "
       "`/etc/modules-load.d` entry ensures it loads at boot."},
      {"absent",
       "The named module is not loaded; with `persist: true` the quillmar-managed modules-load "
       "entry is removed so a reboot does not bring it back."}};
  d.Params = {{"persist", "bool", false, "true",
               "Whether to manage a boot-load entry under `/etc/modules-load.d`. When `false`, "
               "only the live loaded/unloaded state is reconciled."}};
  d.Examples = {
      {"Load a module and persist it across reboots",
       "The declaration name is the module name; dashes and underscores are both accepted.",
       "kernel_module:\n"
       "  br_netfilter:\n"
       "    state: present\n"},
      {"Load for the current boot only",
       "With persist disabled, no `/etc/modules-load.d` entry is written.",
       "kernel_module:\n"
       "  overlay:\n"
       "    state: present\n"
       "    persist: false\n"},
      {"Ensure a module is unloaded and stays out at boot", "",
       "kernel_module:\n"
       "  pcspkr:\n"
       "    state: absent\n"},
  };
  d.Notes = {
      "Linux only — there is no kernel-module concept on other operating systems.",
      "Module names accept dashed (`br-netfilter`) or underscored (`br_netfilter`) forms; "
      "dashes are normalised to underscores (the kernel's internal form) so `/proc/modules` "
      "comparisons and persist filenames stay stable.",
      "Out of scope for v0.1: modprobe options / load-time module parameters, and "
      "`/etc/modprobe.d` blacklist management.",
  };
  return d;
}

}  // namespace qmhub::statemgmt::kernel_module
