#pragma once

// The network module: the runtime configuration of one existing interface
// (its full address set, its MTU, its admin up/down flag) through `ip`,
// and when asked a netplan or networkd file that brings addresses and MTU
// back at the next boot. It never creates or removes interfaces.
//
//   network:
//     lan:
//       state: present
//       interface: eth0
//       addresses: [10.0.0.5/24, 2001:db8::5/64]
//       mtu: 9000
//       up: true
//       persist: networkd      # netplan, auto (netplan when /etc/netplan is a directory)

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::network {

inline const Sentinel kErrInterfaceNotFound{"network: interface not found"};
inline constexpr std::string_view kHeader =
    "# Managed by quillmar-hub (network module). Do not edit.";

struct InterfaceState {
  std::string Name;
  bool Up = false;
  int64_t MTU = 0;
  std::vector<std::string> Addresses;
};

// Reads and changes interfaces.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status AddAddress(const Context& ctx, const std::string& iface,
                            const std::string& addr) = 0;
  virtual Status DelAddress(const Context& ctx, const std::string& iface,
                            const std::string& addr) = 0;
  // "network: interface not found: <iface>" when there is none.
  virtual Result<InterfaceState> GetInterface(const Context& ctx, const std::string& iface) = 0;
  virtual Status SetLinkUp(const Context& ctx, const std::string& iface, bool up) = 0;
  virtual Status SetMTU(const Context& ctx, const std::string& iface, int64_t mtu) = 0;
};

class NetworkModule : public skel::PlannedModule, public DriftSeverityModule {
 public:
  NetworkModule(std::shared_ptr<Provider> provider, std::shared_ptr<const host::Host> h)
      : provider_(std::move(provider)), host_(std::move(h)) {}

  std::string Name() const override { return "network"; }
  std::vector<std::string> ValidStates() const override { return {"present"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 protected:
  skel::Planner PlannerFor(const Declaration& decl, bool forApply) const override;

 private:
  std::shared_ptr<Provider> provider_;
  std::shared_ptr<const host::Host> host_;
};

// The factory registered as "network": the real machine.
std::unique_ptr<Module> New();
// Over a host: `ip` looked up on its search path now, the boot files under
// its root.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

// Reads `ip -j addr show dev <iface>` output (first element only).
Result<InterfaceState> parseAddrShow(std::string_view iface, std::string_view json);

struct params {
  std::string Label;
  std::string State;
  std::string Interface;
  std::vector<std::string> Addresses;
  bool HasAddresses = false;
  int64_t MTU = 0;
  bool HasMTU = false;
  bool Up = false;
  bool HasUp = false;
  std::string Persist;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
Result<params> parsed(const Declaration* decl);

struct Delta {
  std::vector<std::string> Add;
  std::vector<std::string> Remove;
};
Delta addressDelta(const params& p, const InterfaceState& live);
std::vector<std::string> diff(const params& p, const InterfaceState& live);

std::string renderNetworkd(const params& p);
std::string renderNetplan(const params& p);

}  // namespace qmhub::statemgmt::network
