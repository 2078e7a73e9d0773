/*
 * Keeps one Linux package installed, pinned to a version, or removed, through the package manager
 * found on the host. defaultProvider picks a provider by the tools it can find, and StepsFor ties
 * the work together: read the declaration, validate it, look the package up, compare, then install
 * or remove. Each detected provider runs its manager's own commands and passes the query output to
 * a parser that fills a PkgInfo. The comparison sees nothing but that PkgInfo, so it is the same
 * for all managers.
 */
#include "statemgmt/modules/package/package.h"

#include <algorithm>

#include "kit/process.h"
#include "kit/text.h"
#include "kit/time.h"
#include "statemgmt/modules/host/runner.h"
#include "statemgmt/modules/hostfiles/hostfiles.h"

namespace qmhub::statemgmt::package {

namespace {

// Used in the error message only. validName does the actual check by hand, so the two have to be
// changed together.
constexpr std::string_view kNamePattern = "^[a-zA-Z0-9][a-zA-Z0-9._+-]*$";
// Keeps debconf from asking questions during an apt run, where nobody is there to answer.
constexpr std::string_view kAptEnv = "DEBIAN_FRONTEND=noninteractive";

struct params {
  std::string Name;
  std::string State;
  std::string Version;
};

Result<params> parseParams(const Declaration* decl) {
  static const skel::KeySet kAllowed{"version"};
  skel::ParamReader in(decl, kAllowed);
  if (!in.ok()) return Unexpected(in.error());
  params p;
  // The package name is the resource's own name, so "version" is the one parameter accepted. The
  // state is copied without a check, and validate does not judge unknown ones either; diffCheck
  // and the apply step each answer those themselves.
  p.Name = decl->Name;
  p.State = decl->State;
  if (!in.String("version", &p.Version).ok()) return Unexpected(in.error());
  return p;
}

// The cast matters: std::isalnum is undefined for a negative value, which a plain char can hold
// for bytes above 127.
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool validName(std::string_view n) {
  // The first character must be a letter or digit, which keeps a name like "-y" from reaching a
  // package manager as an option. "g++" and "python3.11" pass, "libc6:i386" fails for its colon.
  // The empty test also makes begin() + 1 below valid.
  if (n.empty() || !isAlnum(n[0])) return false;
  return std::all_of(n.begin() + 1, n.end(), [](char c) {
    return isAlnum(c) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

Status validate(const params& p) {
  if (!validName(p.Name)) {
    return Unexpected(
        Errorf("invalid package name {} (must match {})", Quote(p.Name), kNamePattern));
  }
  if (p.State == "absent" && !p.Version.empty()) {
    return Unexpected(Error("version cannot be set when state=absent"));
  }
  return Ok();
}

ModuleCheckResult diffCheck(const params& p, const PkgInfo& info) {
  if (p.State == "absent") {
    // For state absent the installed version plays no part in the verdict and appears only in the
    // message.
    if (info.Installed) {
      return {false, fmt::format("package {} installed (version={}); want absent", info.Name,
                                 info.Version)};
    }
    return {true, ""};
  }
  if (p.State == "installed") {
    if (!info.Installed) return {false, fmt::format("package {} not installed; want present", p.Name)};
    // Versions are compared as whole strings, without any ordering, so a pin below the installed
    // version differs just as one above it does. Without a pin, an installed package settles the
    // matter at any version.
    if (!p.Version.empty() && p.Version != info.Version) {
      return {false, fmt::format("version {} → {}", info.Version, p.Version)};
    }
    return {true, ""};
  }
  return {false, "unknown state"};
}

// Installs and removals: combined output shown on failure, the extra
// environment put over the server's own.
Status execRun(const Context& ctx, const host::Host& h, const std::string& program,
               std::vector<std::string> args, std::vector<std::string> env = {}) {
  // Install and Remove of the detected providers go through here and run under the caller's
  // context, unlike the look-ups.
  host::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.extra_env = std::move(env);
  return host::RunAction(ctx, h, cmd);
}

// A look-up query: never tied to the run that asked.
hostfiles::QueryResult lookupQuery(const std::string& program, std::vector<std::string> args) {
  return hostfiles::Query(Context::Background(), program, std::move(args));
}

Error exitError(const hostfiles::QueryResult& q) {
  // A run error takes precedence over the exit code; the look-ups likewise consider the code only
  // when runErr is empty.
  if (!q.runErr.empty()) return q.runErr;
  return Errorf("exit {}: {}", q.code, TrimSpace(q.err));
}

std::string pinned(const std::string& name, const std::string& version, std::string_view sep) {
  // Without a version the bare name is passed and the manager chooses. With one the separator
  // follows the manager's syntax: "nginx=1.20.1" for apt, zypper and apk, "nginx-1.20.1" for dnf.
  if (version.empty()) return name;
  return name + std::string(sep) + version;
}

class aptProvider final : public Provider {
 public:
  aptProvider(std::shared_ptr<const host::Host> h, std::string apt, std::string dpkg)
      : host_(std::move(h)), apt_(std::move(apt)), dpkg_(std::move(dpkg)) {}

  Status Install(const Context& ctx, const std::string& name, const std::string& version) override {
    return execRun(ctx, *host_, apt_,
                   {"install", "-y", "--no-install-recommends", pinned(name, version, "=")},
                   {std::string(kAptEnv)});
  }
  Result<PkgInfo> Lookup(const std::string& name) override {
    // The abbreviated status is padded with a blank of its own, so a line looks like "ii  1.20.1"
    // with two blanks; parseDpkgStatus trims what is left over.
    auto q = lookupQuery(dpkg_, {"-W", "-f=${db:Status-Abbrev} ${Version}\n", name});
    if (q.runErr.empty() && q.code == 0) return parseDpkgStatus(q.out, name);
    // dpkg-query exits with 1 when no package matches the name, which is an answer and not a
    // failure. Other codes are reported as errors, so that a broken query is not taken for a
    // missing package.
    if (q.runErr.empty() && q.code == 1) return PkgInfo{name};
    return Unexpected(Errorf("dpkg-query {}: {}", name, exitError(q)));
  }
  Status Remove(const Context& ctx, const std::string& name) override {
    // apt's remove may leave configuration files behind. dpkg then reports "rc", which
    // parseDpkgStatus counts as not installed, so state absent is met afterwards.
    return execRun(ctx, *host_, apt_, {"remove", "-y", name}, {std::string(kAptEnv)});
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string apt_;
  std::string dpkg_;
};

// dnf and zypper share the rpm database.
Result<PkgInfo> rpmLookup(const std::string& rpm, const std::string& name) {
  // The format prints version and release joined by '-', for example "1.20.1-1", and this whole
  // string is what a pin is compared with.
  auto q = lookupQuery(rpm, {"-q", "--qf", "%{VERSION}-%{RELEASE}\n", name});
  // rpm exits with 1 for a package that is not installed and says so in its output, so code 1 goes
  // to the parser too, which decides by the text.
  if (q.runErr.empty() && (q.code == 0 || q.code == 1)) return parseRpmQuery(q.out, name);
  return Unexpected(Errorf("rpm -q {}: {}", name, exitError(q)));
}

class dnfProvider final : public Provider {
 public:
  dnfProvider(std::shared_ptr<const host::Host> h, std::string dnf, std::string rpm)
      : host_(std::move(h)), dnf_(std::move(dnf)), rpm_(std::move(rpm)) {}

  Status Install(const Context& ctx, const std::string& name, const std::string& version) override {
    return execRun(ctx, *host_, dnf_, {"install", "-y", pinned(name, version, "-")});
  }
  Result<PkgInfo> Lookup(const std::string& name) override { return rpmLookup(rpm_, name); }
  Status Remove(const Context& ctx, const std::string& name) override {
    return execRun(ctx, *host_, dnf_, {"remove", "-y", name});
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string dnf_;
  std::string rpm_;
};

class zypperProvider final : public Provider {
 public:
  zypperProvider(std::shared_ptr<const host::Host> h, std::string zypper, std::string rpm)
      : host_(std::move(h)), zypper_(std::move(zypper)), rpm_(std::move(rpm)) {}

  Status Install(const Context& ctx, const std::string& name, const std::string& version) override {
    // --non-interactive is a global option of zypper and has to stand before the subcommand.
    return execRun(ctx, *host_, zypper_, {"--non-interactive", "install", pinned(name, version, "=")});
  }
  Result<PkgInfo> Lookup(const std::string& name) override { return rpmLookup(rpm_, name); }
  Status Remove(const Context& ctx, const std::string& name) override {
    return execRun(ctx, *host_, zypper_, {"--non-interactive", "remove", name});
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string zypper_;
  std::string rpm_;
};

class apkProvider final : public Provider {
 public:
  apkProvider(std::shared_ptr<const host::Host> h, std::string apk)
      : host_(std::move(h)), apk_(std::move(apk)) {}

  Status Install(const Context& ctx, const std::string& name, const std::string& version) override {
    return execRun(ctx, *host_, apk_, {"add", pinned(name, version, "=")});
  }
  Result<PkgInfo> Lookup(const std::string& name) override {
    auto q = lookupQuery(apk_, {"list", "--installed", name});
    // Only exit code 0 is accepted here. Whether the package is installed is read from the listing
    // by parseApkList, not from the code.
    if (q.runErr.empty() && q.code == 0) return parseApkList(q.out, name);
    return Unexpected(Errorf("apk list --installed {}: {}", name, exitError(q)));
  }
  Status Remove(const Context& ctx, const std::string& name) override {
    return execRun(ctx, *host_, apk_, {"del", name});
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string apk_;
};

class pacmanProvider final : public Provider {
 public:
  pacmanProvider(std::shared_ptr<const host::Host> h, std::string pacman)
      : host_(std::move(h)), pacman_(std::move(pacman)) {}

  Status Install(const Context& ctx, const std::string& name, const std::string& version) override {
    // pacman's -S installs what its sync databases offer and takes no exact version. A pin is
    // therefore refused before a command runs, rather than dropped without a word.
    if (!version.empty()) {
      return Unexpected(Errorf("{} (requested {}={})", kErrPacmanVersionPin, name, version));
    }
    return execRun(ctx, *host_, pacman_, {"-S", "--noconfirm", name});
  }
  Result<PkgInfo> Lookup(const std::string& name) override {
    auto q = lookupQuery(pacman_, {"-Q", name});
    // Code 1 is pacman's answer for a package it does not find. The code is handed on because
    // parsePacmanQuery decides by it.
    if (q.runErr.empty() && (q.code == 0 || q.code == 1)) {
      return parsePacmanQuery(q.out, q.code, name);
    }
    return Unexpected(Errorf("pacman -Q {}: {}", name, exitError(q)));
  }
  Status Remove(const Context& ctx, const std::string& name) override {
    return execRun(ctx, *host_, pacman_, {"-R", "--noconfirm", name});
  }

 private:
  std::shared_ptr<const host::Host> host_;
  std::string pacman_;
};

// Stands in when no supported manager is found, so that the module can still be built. Look-ups
// report the package as not installed, which means state absent is already met, while state
// installed fails when it comes to Install.
class undetectedProvider final : public Provider {
 public:
  Status Install(const Context&, const std::string&, const std::string&) override {
    return Unexpected(Error(kErrNoPackageManager));
  }
  Result<PkgInfo> Lookup(const std::string& name) override { return PkgInfo{name}; }
  Status Remove(const Context&, const std::string&) override {
    return Unexpected(Error(kErrNoPackageManager));
  }
};

}  // namespace

Result<PkgInfo> parseDpkgStatus(std::string_view output, std::string_view name) {
  PkgInfo info{std::string(name)};
  std::string_view out = TrimSpace(output);
  if (out.empty()) return info;
  // Without a blank, sp is npos: the whole text becomes the status and the version stays empty.
  size_t sp = out.find(' ');
  std::string_view abbrev = TrimSpace(out.substr(0, sp));
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : out.substr(sp + 1);
  if (abbrev.size() < 2) return Unexpected(Errorf("dpkg-query: unexpected status {}", Quote(out)));
  // The first letter is the wanted action and the second the current status, so only the second
  // decides. A held package, "hi  1.20.1", is installed at 1.20.1 just as "ii  1.20.1" is.
  switch (abbrev[1]) {
    case 'i':
      info.Installed = true;
      info.Version = std::string(TrimSpace(rest));
      return info;
    // These states are known but are not the fully installed one, so they leave Installed unset
    // and state installed will run the install again. A letter outside both groups is an error and
    // not a guess.
    case 'n':
    case 'c':
    case 'H':
    case 'U':
    case 'F':
    case 'W':
    case 't':
      return info;
    default:
      return Unexpected(Errorf("dpkg-query: unknown status {} for {}", Quote(abbrev), name));
  }
}

PkgInfo parseRpmQuery(std::string_view output, std::string_view name) {
  PkgInfo info{std::string(name)};
  std::string_view out = TrimSpace(output);
  // The text is searched because rpm prints its "is not installed" message where the version would
  // otherwise stand.
  if (out.empty() || out.find("is not installed") != std::string_view::npos) return info;
  info.Installed = true;
  // rpm prints one line for each installed instance of a package, and the first one counts:
  // "5.14.0-1\n5.14.0-2" gives "5.14.0-1". With a single line, find returns npos and the whole
  // text is taken.
  info.Version = std::string(TrimSpace(out.substr(0, out.find('\n'))));
  return info;
}

PkgInfo parseApkList(std::string_view output, std::string_view name) {
  PkgInfo info{std::string(name)};
  const std::string prefix = std::string(name) + "-";
  for (std::string_view raw : hostfiles::Lines(output)) {
    std::string_view line = TrimSpace(raw);
    // Lines without this marker are passed over, so only entries apk itself marks as installed can
    // match.
    if (line.find("[installed]") == std::string_view::npos) continue;
    std::string_view token = line.substr(0, line.find(' '));
    // The size test comes first because the next line reads the character right after the prefix.
    if (!token.starts_with(prefix) || token.size() <= prefix.size()) continue;
    // The version must begin with a digit, which separates packages sharing a prefix. For nginx,
    // "nginx-1.20.1-r0" gives "1.20.1-r0", while "nginx-doc-1.20.1-r0" is skipped because 'd'
    // follows "nginx-".
    if (!std::isdigit(static_cast<unsigned char>(token[prefix.size()]))) continue;
    info.Installed = true;
    info.Version = std::string(token.substr(prefix.size()));
    return info;
  }
  return info;
}

PkgInfo parsePacmanQuery(std::string_view output, int code, std::string_view name) {
  PkgInfo info{std::string(name)};
  std::string_view out = TrimSpace(output);
  // Code 1 means not installed whatever the output says, and so does empty output with code 0.
  if (code == 1 || out.empty()) return info;
  auto f = hostfiles::Fields(out);
  info.Installed = true;
  // The output is the name and the version, as in "nginx 1.20.1-1". A line with one field still
  // counts as installed, with the version left empty.
  if (f.size() >= 2) info.Version = std::string(f[1]);
  return info;
}

std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h) {
  std::optional<std::string_view> path;
  // The host's own search path is used when it has one. The view only borrows that string, which h
  // keeps alive for the whole function.
  if (h->path) path = *h->path;
  auto look = [&](std::string_view tool) -> std::optional<std::string> {
    auto p = LookPath(tool, path);
    if (!p) return std::nullopt;
    return *p;
  };
  auto apt = look("apt-get");
  auto dpkg = look("dpkg-query");
  // The order decides on hosts with several managers: apt, dnf, zypper, apk, pacman. apt, dnf and
  // zypper also need their query tool, so a host with apt-get but no dpkg-query moves on to the
  // next. The paths are fixed here, so a manager installed later is not noticed by this provider.
  if (apt && dpkg) return std::make_shared<aptProvider>(h, *apt, *dpkg);
  auto rpm = look("rpm");
  if (auto dnf = look("dnf"); dnf && rpm) return std::make_shared<dnfProvider>(h, *dnf, *rpm);
  if (auto zypper = look("zypper"); zypper && rpm) {
    return std::make_shared<zypperProvider>(h, *zypper, *rpm);
  }
  if (auto apk = look("apk")) return std::make_shared<apkProvider>(h, *apk);
  if (auto pacman = look("pacman")) return std::make_shared<pacmanProvider>(h, *pacman);
  return std::make_shared<undetectedProvider>();
}

PackageModule::PackageModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

std::unique_ptr<Module> New() { return New(host::SystemHost()); }
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h) {
  return std::make_unique<PackageModule>(defaultProvider(std::move(h)));
}

skel::Steps PackageModule::StepsFor(const Declaration& decl) const {
  // The steps below capture the provider by reference and share no ownership, so they must not
  // outlive the provider object that provider_ holds.
  Provider& provider = *provider_;
  auto steps = skel::ReadSteps<params, PkgInfo>(
      decl, parseParams, validate, [&provider](const params& p) { return provider.Lookup(p.Name); },
      diffCheck,
      [&provider](const Context& ctx, const params& p, const PkgInfo& live) -> Status {
        if (p.State == "absent") {
          // Removal is skipped when the look-up found nothing installed, so the manager is not
          // asked to remove a missing package.
          if (live.Installed) return provider.Remove(ctx, p.Name);
          return Ok();
        }
        // Install runs without looking at live, because an installed package at another version
        // also needs it to move to the pin.
        if (p.State == "installed") return provider.Install(ctx, p.Name, p.Version);
        return Unexpected(Errorf("apply: unknown state {}", Quote(p.State)));
      });
  // A failed look-up is no applied run.
  steps.resultOnFailedCompare = false;
  return steps;
}

statemgmt::DriftSeverity PackageModule::DriftSeverity(const Declaration& decl,
                                                      const ModuleCheckResult&) const {
  // A package that should be gone but is still there ranks above one that is missing or at another
  // version.
  return decl.State == "absent" ? DriftSeverity::kHigh : DriftSeverity::kMedium;
}

ModuleDoc PackageModule::Doc() const {
  ModuleDoc d;
  d.Summary =
      "Manages a Linux system package via the host's native package manager — present at any "
      "version or pinned to an exact one, or removed. Idempotent: re-applying an unchanged "
      "declaration reports no change.";
  d.Category = "System & core";
  d.States = {
      {"installed",
       "The package is installed, at any version or — if `version` is set — at that exact "
       "version."},
      {"absent", "The package is not installed; an installed package is removed."}};
  // "version" is also the only key in kAllowed in parseParams; a further parameter has to be added
  // in both places.
  d.Params = {{"version", "string", false, "",
               "Exact version pin (state `installed` only); install/upgrade/downgrade to it. Omit "
               "for any version. Invalid with state `absent`."}};
  d.Examples = {
      {"Ensure a package is installed", "",
       "package:\n"
       "  nginx:\n"
       "    state: installed\n"},
      {"Pin to an exact version", "The resource name is the package name; `version` pins it.",
       "package:\n"
       "  nginx:\n"
       "    state: installed\n"
       "    version: \"1.20.1\"\n"},
      {"Remove a package", "",
       "package:\n"
       "  telnet:\n"
       "    state: absent\n"},
  };
  d.Notes = {
      "The package manager is detected automatically (apt, dnf, zypper, apk, pacman); apt, dnf "
      "and apk are stable, zypper and pacman are experimental.",
      "`version` is invalid with state `absent`.",
      "Out of scope for v0.1: a `latest` state, explicit cache refresh, package holds/pinning, "
      "purge (vs remove), repository/source management, and macOS (Homebrew) / Windows "
      "(Chocolatey, winget).",
  };
  return d;
}

}  // namespace qmhub::statemgmt::package
