#pragma once

// The user side of the account tool layer: reading accounts through the
// host's account databases and changing them through the host's account
// toolchain, either shadow-utils (useradd, usermod, userdel) or the BusyBox
// applets (adduser, deluser, addgroup, delgroup). Hosts with neither can
// still be read; every change then fails with kErrNoProvider.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/context.h"
#include "kit/error.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::user {

inline const Sentinel kErrNoProvider{
    "user: no supported user toolchain detected on this host (neither shadow-utils useradd nor "
    "BusyBox adduser found)"};
inline const Sentinel kErrModUnsupported{
    "user: modifying an existing account is unavailable on BusyBox (no usermod); install the "
    "shadow package or recreate the account"};

// One existing account.
struct UserInfo {
  std::string Name{};
  int64_t UID = 0;
  int64_t GID = 0;
  std::string Home{};
  // Empty when it could not be read from etc/passwd.
  std::string Shell{};
  // The GECOS field up to its first comma.
  std::string Comment{};
  // Every group the account belongs to, the primary one included, sorted
  // by bytes.
  std::vector<std::string> Groups{};
};

struct AddOptions {
  std::string Name{};
  std::optional<int64_t> UID{};
  std::optional<int64_t> GID{};
  // Primary group name or number as text; empty when not given.
  std::string Group{};
  std::string Home{};
  std::string Shell{};
  std::string Comment{};
  // Supplementary group names.
  std::vector<std::string> Groups{};
  bool System = false;
  bool CreateHome = false;
};

// Scalar changes; an unset or empty field stays as it is.
struct ModOptions {
  std::string Name{};
  std::optional<int64_t> UID{};
  std::optional<int64_t> GID{};
  std::string Group{};
  std::string Home{};
  std::string Shell{};
  std::string Comment{};
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status Add(const Context& ctx, const AddOptions& opts) = 0;
  virtual Status Del(const Context& ctx, const std::string& name, bool remove_home) = 0;
  // Nothing (and no error) when the account does not exist.
  virtual Result<std::optional<UserInfo>> Lookup(const std::string& name) = 0;
  virtual Status Mod(const Context& ctx, const ModOptions& opts) = 0;
  // Makes groups the account's supplementary groups.
  virtual Status SetGroups(const Context& ctx, const std::string& name,
                           const std::vector<std::string>& groups) = 0;
};

// shadow-utils when useradd is on the host's search path, else BusyBox
// when adduser is, else the stand-by provider.
std::shared_ptr<Provider> detectProvider(std::shared_ptr<const host::Host> h);

// The account look-up every provider shares.
Result<std::optional<UserInfo>> osLookup(const host::Host& h, const std::string& name);
// The name of the group with this id.
Result<std::string> groupNameForGID(const host::Host& h, int64_t gid);
// The 7th field of the first etc/passwd line (under the host root) naming
// the account; "" when there is none or the file cannot be read.
std::string shellFromPasswd(const host::Host& h, const std::string& name);

// The memberships to add and to drop to go from current to desired, each
// de-duplicated and sorted by bytes.
struct GroupDelta {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};
GroupDelta groupDelta(const std::vector<std::string>& current,
                      const std::vector<std::string>& desired);

}  // namespace qmhub::statemgmt::user
