#pragma once

// The steps the virtual-device modules (bond, bridge, vlan) share: read the
// link under the declared name, refuse one of another kind, create a missing
// device and attach its members, delete it for "absent", and keep its boot
// files through a netpersist::NetdevPersist plan. A device that exists with
// the right kind is never altered; only its boot files are compared.

#include <optional>
#include <string>
#include <vector>

#include "kit/dynamic.h"
#include "kit/error.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/netpersist/netpersist.h"
#include "statemgmt/modules/nettool/nettool.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::netdev {

// The interface-name rule: 1 to 15 of letters, digits, ".", "_", "-".
bool ValidIfname(const std::string& s);

// The common keys of one declaration, read in this order by each module.
// "members[i]" must be strings, non-empty after trimming.
Status ReadMembers(skel::ParamReader& in, std::vector<std::string>* out);
// A string, trimmed and lower-cased.
Status ReadPersist(skel::ParamReader& in, std::string* out);

// Checks shared by all three: the state, the name.
Status ValidateCommon(const std::string& state, const std::string& name);
Status ValidatePersist(const std::string& persist);

// One declared device, as a module describes it to the shared steps.
struct Device {
  std::string Kind;   // "bond": the live kind that counts as this device
  std::string State;  // "present" or "absent"
  std::string Name;
  std::string Persist;  // as declared: "", "networkd", "netplan", "auto"
  std::vector<std::string> Members;
  // The ip arguments that create the device.
  std::vector<std::string> CreateArgs;
  // "enslave" or "attach": the word of a failed SetMaster.
  std::string AttachVerb;
  // Check's text for a missing device, and Apply's once made.
  std::string MissingText;
  std::string CreatedText;
  // Boot files by backend; the drop-ins for networkd.
  std::string NetdevBody;
  std::vector<netpersist::Enslave> Enslaves;
  std::string NetplanBody;

  // "bond bond0".
  std::string Label() const { return Kind + " " + Name; }
};

// The plan of the device's boot files, "auto" resolved on the host.
Result<netpersist::NetdevPersist> DevicePersist(const netpersist::Layout& at, const Device& d);

Result<std::optional<ModuleCheckResult>> Check(const Context& ctx, const nettool::IP& ip,
                                               const host::Host& h, const Device& d);
// `started` is when the module's Apply began.
ApplyReply Apply(const Context& ctx, const nettool::IP& ip, const host::Host& h, const Device& d,
                 Time started);

}  // namespace qmhub::statemgmt::netdev
