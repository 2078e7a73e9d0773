#pragma once

// The group side of the account tool layer: groups read through the host's
// group database and changed through shadow-utils (groupadd, groupmod,
// groupdel) or the BusyBox applets (addgroup, delgroup). Hosts with
// neither can still be read; every change then fails with kErrNoProvider.

#include <memory>
#include <optional>
#include <string>

#include "kit/context.h"
#include "kit/error.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::group {

inline const Sentinel kErrNoProvider{
    "group: no supported group toolchain detected on this host (neither shadow-utils groupadd "
    "nor BusyBox addgroup found)"};
inline const Sentinel kErrModUnsupported{
    "group: changing an existing group's GID is unavailable on BusyBox (no groupmod); install "
    "the shadow package or recreate the group"};

struct GroupInfo {
  std::string Name{};
  int64_t GID = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status Add(const Context& ctx, const std::string& name, std::optional<int64_t> gid,
                     bool system) = 0;
  virtual Status Del(const Context& ctx, const std::string& name) = 0;
  // Nothing (and no error) when the group does not exist.
  virtual Result<std::optional<GroupInfo>> Lookup(const std::string& name) = 0;
  // Sets the group's GID.
  virtual Status Mod(const Context& ctx, const std::string& name, int64_t gid) = 0;
};

// shadow-utils when groupadd is on the host's search path, else BusyBox
// when addgroup is, else the stand-by provider.
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

}  // namespace qmhub::statemgmt::group
