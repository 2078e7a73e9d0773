/*
 * Keeps one pip, npm or gem package installed or removed by running that manager's command and
 * reading what it prints. Check and Apply take the same path: parse and validate the declaration,
 * ask for the installed version, and let converged decide. Apply then runs at most one install or
 * uninstall, and builds its report from the version read beforehand without asking again. The
 * manager is picked by its name in three dispatch functions, which must accept the same names as
 * validate.
 */
#include "statemgmt/modules/langpkg/langpkg.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/skel/skel.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::langpkg {

namespace {

const skel::KeySet& allowedKeys() {
  // Allocated once and not freed, so the set stays usable until the process ends, whatever the
  // order of static destruction.
  static const skel::KeySet* keys = new skel::KeySet{"name", "manager", "version"};
  return *keys;
}

constexpr std::string_view kManagers = "gem, npm, pip";

// Spelled out as ASCII ranges so that the locale has no say in which letters pass.
bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// ^(@[A-Za-z0-9._-]+/)?[A-Za-z0-9][A-Za-z0-9._-]*$
bool validName(std::string_view n) {
  if (n.starts_with('@')) {
    size_t slash = n.find('/');
    // A slash at index 1 means an empty scope, as in "@/x". For "@types/node" the slash is at 6,
    // "types" is checked and "node" is left for the tests below.
    if (slash == std::string_view::npos || slash < 2) return false;
    for (char c : n.substr(1, slash - 1)) {
      if (!nameChar(c)) return false;
    }
    n.remove_prefix(slash + 1);
  }
  // The first character must be a letter or digit, so a name such as "-g" cannot be taken for an
  // option by the manager. The loop that follows checks this character again, this time against
  // ASCII, and also refuses a second slash.
  if (n.empty() || !std::isalnum(static_cast<unsigned char>(n.front()))) return false;
  for (char c : n) {
    if (!nameChar(c)) return false;
  }
  return true;
}

// ^[A-Za-z0-9.+~_-]+$
bool validVersion(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (!nameChar(c) && c != '+' && c != '~') return false;
  }
  return true;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string label(const params& p) { return fmt::format("{} package {}", p.Manager, Quote(p.Name)); }
std::string shown(const std::string& v) { return v.empty() ? "<none>" : v; }

class linuxProvider final : public Provider {
 public:
  linuxProvider(std::shared_ptr<const host::Host> h, std::string pip, std::string npm,
                std::string gem)
      : host_(std::move(h)), pip_(std::move(pip)), npm_(std::move(npm)), gem_(std::move(gem)) {}

  Result<Installed> HasPipPackage(const Context& ctx, const std::string& name) override {
    if (pip_.empty()) return Unexpected(skel::kErrNoPip);
    auto out = run(ctx, pip_, {"show", name});
    // A failed run is read as not installed, because "pip show" exits non-zero for a package it
    // does not know.
    if (!out.ok()) return Installed{};
    return readPipShow(out.output);
  }
  Result<Installed> HasNpmPackage(const Context& ctx, const std::string& name) override {
    if (npm_.empty()) return Unexpected(skel::kErrNoNpm);
    // The exit status is not consulted here: npm list can exit non-zero and still print its JSON,
    // so the answer comes from the text alone.
    auto out = run(ctx, npm_, {"list", "-g", name, "--depth=0", "--json"});
    return readNpmList(out.output, name);
  }
  Result<Installed> HasGemPackage(const Context& ctx, const std::string& name) override {
    if (gem_.empty()) return Unexpected(skel::kErrNoGem);
    // "gem list" can succeed without listing the gem, so absence is also found by readGemList
    // seeing no matching line. The --exact flag matters because that reader does not compare
    // names.
    auto out = run(ctx, gem_, {"list", "--exact", name});
    if (!out.ok()) return Installed{};
    return readGemList(out.output);
  }

  Status InstallPipPackage(const Context& ctx, const std::string& name,
                           const std::string& version) override {
    if (pip_.empty()) return Unexpected(skel::kErrNoPip);
    // A pin is joined to the name in pip's own form, "requests==2.31.0"; without one the bare name
    // leaves the choice of version to pip.
    return status(run(ctx, pip_, {"install", version.empty() ? name : name + "==" + version}));
  }
  Status InstallNpmPackage(const Context& ctx, const std::string& name,
                           const std::string& version) override {
    if (npm_.empty()) return Unexpected(skel::kErrNoNpm);
    return status(
        run(ctx, npm_, {"install", "-g", version.empty() ? name : name + "@" + version}));
  }
  Status InstallGemPackage(const Context& ctx, const std::string& name,
                           const std::string& version) override {
    if (gem_.empty()) return Unexpected(skel::kErrNoGem);
    std::vector<std::string> args{"install", name};
    // gem takes the version as a separate option, so the arguments grow by two instead of the name
    // being changed.
    if (!version.empty()) args.insert(args.end(), {"-v", version});
    return status(run(ctx, gem_, std::move(args)));
  }

  Status UninstallPipPackage(const Context& ctx, const std::string& name) override {
    if (pip_.empty()) return Unexpected(skel::kErrNoPip);
    // The -y answers pip's confirmation prompt in advance.
    return status(run(ctx, pip_, {"uninstall", "-y", name}));
  }
  Status UninstallNpmPackage(const Context& ctx, const std::string& name) override {
    if (npm_.empty()) return Unexpected(skel::kErrNoNpm);
    return status(run(ctx, npm_, {"uninstall", "-g", name}));
  }
  Status UninstallGemPackage(const Context& ctx, const std::string& name) override {
    if (gem_.empty()) return Unexpected(skel::kErrNoGem);
    // The flags remove all versions, ignore dependencies and remove the executables without
    // asking, so gem has no question left to put.
    return status(run(ctx, gem_, {"uninstall", "-aIx", name}));
  }

 private:
  // Both streams together; a failure keeps what was captured.
  host::CommandOutcome run(const Context& ctx, const std::string& program,
                           std::vector<std::string> args) {
    return host::Execute(ctx, *host_,
                         host::Command{.program = program,
                                       .args = std::move(args),
                                       .capture = host::Capture::kCombined,
                                       .output_with_error = true});
  }
  static Status status(const host::CommandOutcome& out) {
    if (!out.ok()) return Unexpected(out.err);
    return Ok();
  }

  std::shared_ptr<const host::Host> host_;
  std::string pip_, npm_, gem_;
};

}  // namespace

// Called after a successful "pip show", so the package counts as present from the start and just
// the version is searched for. If no line fits, the result is present with an empty version:
// enough for an unpinned declaration, not for a pinned one.
Installed readPipShow(std::string_view output) {
  Installed r{true, ""};
  for (auto line : hostfiles::Lines(output)) {
    if (!line.starts_with("Version:")) continue;
    // "Version:" is 8 characters long. For "Version: 2.31.0" the rest is " 2.31.0", i stops at 1
    // and j at 7, giving "2.31.0".
    std::string_view rest = line.substr(8);
    size_t i = 0;
    while (i < rest.size() && space(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !space(rest[j])) ++j;
    if (j == i) continue;
    size_t k = j;
    while (k < rest.size() && space(rest[k])) ++k;
    // Blanks may follow the version but a second word may not: "Version: 1.0 beta" is passed over
    // and the search goes on.
    if (k != rest.size()) continue;
    r.Version = std::string(rest.substr(i, j - i));
    break;
  }
  return r;
}

// Looks up dependencies, then the package name, then version, and reports the package present when
// the last is a non-empty string. Empty output, broken JSON or a missing step gives absent instead
// of an error; parsing without exceptions makes broken input a discarded value that can be tested.
Installed readNpmList(std::string_view output, const std::string& name) {
  if (output.empty()) return {};
  auto doc = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  auto deps = doc.find("dependencies");
  if (deps == doc.end() || !deps->is_object()) return {};
  auto pkg = deps->find(name);
  if (pkg == deps->end() || !pkg->is_object()) return {};
  auto v = pkg->find("version");
  if (v == pkg->end() || !v->is_string() || v->get<std::string>().empty()) return {};
  return Installed{true, v->get<std::string>()};
}

// Takes the first line shaped like "name (versions)". In "rake (13.0.6, 12.3.3)" n stops at 4, p
// at 5 and close at 20; the text inside is cut at the comma, so "13.0.6" is the version compared
// with a pin. With a single version there is no comma and the whole text is kept.
Installed readGemList(std::string_view output) {
  for (auto raw : hostfiles::Lines(output)) {
    std::string_view line = TrimSpace(raw);
    // ^\S+\s*\(([^)]+)\)\s*$
    size_t n = 0;
    while (n < line.size() && !space(line[n]) && line[n] != '(') ++n;
    if (n == 0) continue;
    size_t p = n;
    while (p < line.size() && space(line[p])) ++p;
    // Skips headings: in "*** LOCAL GEMS ***" the first word is followed by "L", not by a bracket.
    if (p >= line.size() || line[p] != '(') continue;
    size_t close = line.find(')', p + 1);
    // An unclosed bracket or an empty "()" holds no version, so the line is skipped.
    if (close == std::string_view::npos || close == p + 1) continue;
    size_t end = close + 1;
    while (end < line.size() && space(line[end])) ++end;
    if (end != line.size()) continue;
    std::string_view inside = line.substr(p + 1, close - p - 1);
    return Installed{true, std::string(TrimSpace(inside.substr(0, inside.find(','))))};
  }
  return {};
}

// Label is the declaration's own name and Name is the package, so "old-rake" may manage "rake".
// Values are trimmed and the manager is lower-cased before validate sees them, so " PIP " is
// accepted as "pip".
Result<params> parseParams(const Declaration* decl) {
  skel::ParamReader in(decl, allowedKeys());
  if (!in.ok()) return Unexpected(in.error());
  params p;
  p.Label = decl->Name;
  p.State = decl->State;
  in.String("name", &p.Name).String("manager", &p.Manager).String("version", &p.Version);
  if (!in.ok()) return Unexpected(in.error());
  p.Name = std::string(TrimSpace(p.Name));
  p.Manager = std::string(TrimSpace(p.Manager));
  for (char& c : p.Manager) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  p.Version = std::string(TrimSpace(p.Version));
  return p;
}

// Reports the first problem found, in the order state, name, manager, version. The tests need the
// trimmed, lower-cased values from parseParams.
Status validate(const params& p) {
  if (p.State != "present" && p.State != "absent") {
    return Unexpected(Errorf("invalid state {}", Quote(p.State)));
  }
  if (p.Name.empty()) return Unexpected(Error("name: required"));
  if (!validName(p.Name)) {
    return Unexpected(Errorf("name: {} contains unsupported characters", Quote(p.Name)));
  }
  if (p.Manager.empty()) return Unexpected(Errorf("manager: required (one of {})", kManagers));
  if (p.Manager != "pip" && p.Manager != "npm" && p.Manager != "gem") {
    return Unexpected(
        Errorf("manager: {} is not supported (allowed: {})", Quote(p.Manager), kManagers));
  }
  // The version is optional, so an unset one ends the checks here and the two rules below concern
  // a given version alone.
  if (p.Version.empty()) return Ok();
  if (!validVersion(p.Version)) {
    return Unexpected(Errorf("version: {} contains unsupported characters", Quote(p.Version)));
  }
  if (p.State == "absent") {
    return Unexpected(
        Error("version is only valid with state=present (absent removes any/all versions)"));
  }
  return Ok();
}

namespace {

// Check, Apply and Validate all enter through here, so a declaration refused by one is refused by
// the others.
Result<params> parsed(const Declaration& decl) {
  return skel::Validated(parseParams(&decl), validate);
}

Result<Installed> has(Provider& pr, const Context& ctx, const params& p) {
  if (p.Manager == "pip") return pr.HasPipPackage(ctx, p.Name);
  if (p.Manager == "npm") return pr.HasNpmPackage(ctx, p.Name);
  if (p.Manager == "gem") return pr.HasGemPackage(ctx, p.Name);
  // validate lets just the three names through, so this is reached only if its list and this one
  // come to differ. The same holds for install and uninstall.
  return Unexpected(Errorf("unknown manager {}", Quote(p.Manager)));
}

Status install(Provider& pr, const Context& ctx, const params& p) {
  if (p.Manager == "pip") return pr.InstallPipPackage(ctx, p.Name, p.Version);
  if (p.Manager == "npm") return pr.InstallNpmPackage(ctx, p.Name, p.Version);
  if (p.Manager == "gem") return pr.InstallGemPackage(ctx, p.Name, p.Version);
  return Unexpected(Errorf("unknown manager {}", Quote(p.Manager)));
}

Status uninstall(Provider& pr, const Context& ctx, const params& p) {
  if (p.Manager == "pip") return pr.UninstallPipPackage(ctx, p.Name);
  if (p.Manager == "npm") return pr.UninstallNpmPackage(ctx, p.Name);
  if (p.Manager == "gem") return pr.UninstallGemPackage(ctx, p.Name);
  return Unexpected(Errorf("unknown manager {}", Quote(p.Manager)));
}

// Absent asks just that nothing is installed. Present without a pin accepts any version; a pin is
// compared as text, so "2.31" does not match an installed "2.31.0".
bool converged(const params& p, const Installed& in) {
  if (p.State == "absent") return !in.Present;
  return in.Present && (p.Version.empty() || in.Version == p.Version);
}

}  // namespace

Result<std::optional<ModuleCheckResult>> LangpkgModule::Check(const Context& ctx,
                                                              const Declaration& decl) {
  auto p = parsed(decl);
  if (!p) return Unexpected(p.error());
  auto in = has(*provider_, ctx, *p);
  if (!in) return Unexpected(in.error());
  ModuleCheckResult r;
  r.Matches = converged(*p, *in);
  if (!r.Matches) {
    if (p->State == "absent") {
      r.Diff = fmt::format("{} installed ({}); want absent", label(*p), shown(in->Version));
    } else if (!in->Present) {
      r.Diff = fmt::format("{} not installed → install", label(*p));
    } else {
      // Reached just when a pin is set: a present package without one has already converged, so
      // p->Version is not empty here.
      r.Diff = fmt::format("{}: {} → {}", label(*p), shown(in->Version), p->Version);
    }
  }
  return std::optional<ModuleCheckResult>(std::move(r));
}

ApplyReply LangpkgModule::Apply(const Context& ctx, const Declaration& decl) {
  const Time started = Time::Now();
  auto p = parsed(decl);
  // A declaration that does not parse gives an error with no result at all; failures from here on
  // carry a result with the time spent.
  if (!p) return {std::nullopt, p.error()};
  StateResult r;
  auto failed = [&](Error e) -> ApplyReply {
    r.Duration = Time::Now() - started;
    return {r, std::move(e)};
  };
  auto in = has(*provider_, ctx, *p);
  if (!in) return failed(in.error());
  if (converged(*p, *in)) {
    return skel::Converged(started);
  }
  if (p->State == "absent") {
    if (auto st = uninstall(*provider_, ctx, *p); !st) {
      return failed(Errorf("uninstall {}: {}", label(*p), st.error()));
    }
    // in still holds the state read before the command ran, so the diff names the version that was
    // removed.
    r.Diff = fmt::format("removed {} ({})", label(*p), shown(in->Version));
  } else {
    if (auto st = install(*provider_, ctx, *p); !st) {
      return failed(Errorf("install {}: {}", label(*p), st.error()));
    }
    // Without a pin the new version is shown as "<latest>", since the installed version is not
    // read back after the command.
    r.Diff = fmt::format("{}: {} → {}", label(*p), in->Present ? shown(in->Version) : "<none>",
                         p->Version.empty() ? "<latest>" : p->Version);
  }
  r.Success = true;
  r.Changed = true;
  r.Comment = std::string(skel::kApplied);
  r.Duration = Time::Now() - started;
  return {r, {}};
}

Result<bool> LangpkgModule::Test(const Context& ctx, const Declaration& decl) {
  // Reduces Check to its yes or no, so the two cannot disagree on what counts as converged.
  return skel::Matches(Check(ctx, decl));
}

Status LangpkgModule::Validate(const Declaration& decl) const {
  // Works on the declaration alone and runs no manager, so it does not need pip, npm or gem on the
  // host.
  return skel::ParsedStatus(parsed(decl));
}

statemgmt::DriftSeverity LangpkgModule::DriftSeverity(const Declaration& decl,
                                                      const ModuleCheckResult&) const {
  return skel::SeverityAlwaysHigh(&decl);
}

ModuleDoc LangpkgModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages one language-ecosystem package per declaration via pip, npm, or gem — distinct "
      "from the OS-level `package` module. Idempotent: re-applying an unchanged declaration "
      "reports no change.";
  d.Category = std::string(skel::kCategoryFiles);
  d.States = {
      {"present",
       "The package is installed; with `version` set exactly that version must be installed, "
       "otherwise any installed version satisfies."},
      {"absent", "The package is not installed; an installed package is removed."},
  };
  d.Params = {
      {"name", "string", true, "", "Package name; npm scoped names (`@scope/name`) are accepted."},
      {"manager", "string", true, "", "pip, npm or gem; there is no detection across ecosystems."},
      {"version", "string", false, "",
       "Strict-equality version pin, for `present` only; unset means any installed version. "
       "Invalid with `absent`."},
  };
  d.Examples = {
      {"Pin a Python package version", "",
       "langpkg:\n  requests:\n    state: present\n    manager: pip\n    name: requests\n"
       "    version: 2.31.0\n"},
      {"Install a global npm tool, remove a gem", "",
       "langpkg:\n  typescript:\n    state: present\n    manager: npm\n    name: typescript\n"
       "  old-rake:\n    state: absent\n    manager: gem\n    name: rake\n"},
  };
  d.Notes = {
      "Experimental.",
      "Installs are system-wide or global only: pip's install, npm's global install, gem's "
      "install.",
      "Version matching is strict equality; ranges and constraints are out of scope.",
      "Out of scope: per-user and per-project installs, lockfile-driven installs, pip's option "
      "for installing over a system-managed Python, passing options through to the managers, "
      "and further ecosystems.",
  };
  return d;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  std::string pip = skel::FindTool(*h, "pip");
  // pip3 is tried just when no plain pip is found. A tool that is not found stays an empty path,
  // which gives an error when that manager is first asked for, so a host without npm can still
  // manage gems.
  if (pip.empty()) pip = skel::FindTool(*h, "pip3");
  std::string npm = skel::FindTool(*h, "npm");
  std::string gem = skel::FindTool(*h, "gem");
  // h is moved last, after the lookups above have finished reading the host through it.
  return std::make_shared<linuxProvider>(std::move(h), std::move(pip), std::move(npm),
                                         std::move(gem));
}

std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<LangpkgModule>(defaultProvider(std::move(h)));
}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }

}  // namespace qmhub::statemgmt::langpkg
