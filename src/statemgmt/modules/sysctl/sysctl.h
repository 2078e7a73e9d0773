#pragma once

// The sysctl module: one kernel parameter of the server's own host set to
// a declared value at run time (sysctl -w) and, unless persist is false,
// recorded in the drop-in /etc/sysctl.d/99-quillmar-<key>.conf so that it
// survives a reboot. Keys are taken in the dotted form (net/ipv4/ip_forward
// is net.ipv4.ip_forward); values are compared with their white space
// runs made single blanks. /proc/sys and the drop-ins resolve under the
// host root; sysctl is found on the host's search path when the module is
// built.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::sysctl {

inline const Sentinel kErrKeyNotPresent{"sysctl: key not present in /proc/sys"};

// A value as read from the running kernel or from a drop-in.
struct Reading {
  std::string Value;
  bool Found = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Reading> Get(const std::string& key) = 0;
  virtual Result<Reading> ReadPersist(const std::string& key) = 0;
  virtual Status Set(const Context& ctx, const std::string& key, const std::string& value) = 0;
  virtual Status WritePersist(const std::string& key, const std::string& value) = 0;
};

// The Linux host, with sysctl from its search path ("" when absent).
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

class SysctlModule : public skel::SteppedModule, public DriftSeverityModule {
 public:
  explicit SysctlModule(std::shared_ptr<Provider> provider);

  std::string Name() const override { return "sysctl"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  skel::Steps StepsFor(const Declaration& decl) const override;

  std::shared_ptr<Provider> provider_;
};

// The factory registered as "sysctl": the real machine.
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

// White space runs made single blanks, none at either end.
std::string normalizeValue(std::string_view v);
// "/proc/sys/" and the key with every "." and "/" a directory level.
std::string keyToPath(std::string_view key);

}  // namespace qmhub::statemgmt::sysctl
