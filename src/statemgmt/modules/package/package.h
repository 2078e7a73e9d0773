#pragma once

// The package module: one operating-system package of the server's own host
// kept installed (at any version or at one exact version) or removed,
// through the host's native package manager. The manager is detected when
// the module is built, from the tools on the host's search path: apt-get
// with dpkg-query, dnf with rpm, zypper with rpm, apk, pacman; a host with
// none of them knows no installed package and can install nothing.
//
// Look-ups read the package database with a query of their own (standard
// output only), apart from the run's context; installs and removals go
// through the host command runner under the run's context.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::package {

inline const Sentinel kErrNoPackageManager{
    "pkg: no supported package manager detected on this host (none of apt-get, dnf, zypper, "
    "apk, pacman found)"};
inline const Sentinel kErrPacmanVersionPin{
    "pkg: pacman cannot install a specific version (Arch is a rolling release; only the repo's "
    "current version is installable)"};

// What the host says about one package.
struct PkgInfo {
  std::string Name{};
  bool Installed = false;
  // Empty when the manager reports none.
  std::string Version{};
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Installs the package, pinned to version when it is not empty.
  virtual Status Install(const Context& ctx, const std::string& name,
                         const std::string& version) = 0;
  // Reads the package database; neither cancelled nor bounded by a run.
  virtual Result<PkgInfo> Lookup(const std::string& name) = 0;
  virtual Status Remove(const Context& ctx, const std::string& name) = 0;
};

// The first manager whose tools are on the host's search path, else one
// that knows no package.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

class PackageModule : public skel::SteppedModule, public DriftSeverityModule {
 public:
  explicit PackageModule(std::shared_ptr<Provider> provider);

  std::string Name() const override { return "package"; }
  std::vector<std::string> ValidStates() const override { return {"installed", "absent"}; }
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  skel::Steps StepsFor(const Declaration& decl) const override;

  std::shared_ptr<Provider> provider_;
};

// The factory registered as "package": detection on the real machine.
std::unique_ptr<Module> New();
// Detection on the given host.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

// ---- the readers of the managers' answers ----

// `dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' NAME`.
Result<PkgInfo> parseDpkgStatus(std::string_view output, std::string_view name);
// `rpm -q --qf '%{VERSION}-%{RELEASE}\n' NAME` (exit 0 or 1).
PkgInfo parseRpmQuery(std::string_view output, std::string_view name);
// `apk list --installed NAME`.
PkgInfo parseApkList(std::string_view output, std::string_view name);
// `pacman -Q NAME` with its exit status.
PkgInfo parsePacmanQuery(std::string_view output, int code, std::string_view name);

}  // namespace qmhub::statemgmt::package
