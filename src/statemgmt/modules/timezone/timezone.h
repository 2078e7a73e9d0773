#pragma once

// The timezone module: the system timezone of the server's own host. The
// declaration's name is the wanted IANA zone (UTC, America/New_York). The
// current zone is the stored target of the link /etc/localtime, which must
// point into /usr/share/zoneinfo; the zone is set with timedatectl when the
// host has it, otherwise by replacing the link in one rename and writing
// /etc/timezone.
//
// The fixed paths resolve under the host root, but link targets stay host
// paths: the link written is /usr/share/zoneinfo/<zone>, and a stored
// target is judged as it is, never with the root put in front.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/context.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::timezone {

inline const Sentinel kErrZoneNotFound{"timezone: zone not found in /usr/share/zoneinfo"};

struct CurrentZone {
  std::string Zone;
  // False when /etc/localtime is no link into the zoneinfo tree.
  bool Set = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<CurrentZone> Current() = 0;
  virtual Status Set(const Context& ctx, const std::string& zone) = 0;
};

std::shared_ptr<Provider> linuxProvider(std::shared_ptr<const host::Host> h);

class TimezoneModule : public skel::SteppedModule, public DriftSeverityModule {
 public:
  explicit TimezoneModule(std::shared_ptr<Provider> provider);

  std::string Name() const override { return "timezone"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  skel::Steps StepsFor(const Declaration& decl) const override;

  std::shared_ptr<Provider> provider_;
};

// The factory registered as "timezone": the real machine.
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);

// The zone a stored target of /etc/localtime names ("" when none): a
// relative target is taken from /etc, the whole cleaned as text.
CurrentZone zoneOfLinkTarget(std::string_view target);

}  // namespace qmhub::statemgmt::timezone
