#pragma once

// The backend-neutral firewall module: one inbound allow rule for a named
// service or an explicit port, handed to whichever backend the host uses
// (firewalld when its daemon answers, else iptables, else nft) or to the one
// `backend` names. The rule becomes one declaration per port for the
// module's own iptables, nftables or firewalld instance (two per port on
// iptables: IPv4, then IPv6, the latter skipped on a host without
// ip6tables), and their results are joined into one.
//
//   firewall:
//     allow-ssh:
//       state: present
//       service: ssh          # or port: 8080/tcp
//       backend: iptables     # optional; detected when omitted

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::firewall {

// One port or port range ("1000-2000") with its protocol.
struct portProto {
  std::string Port;
  std::string Proto;
  std::string String() const { return Port + "/" + Proto; }
  friend bool operator==(const portProto&, const portProto&) = default;
};

class BackendDetector {
 public:
  virtual ~BackendDetector() = default;
  virtual Result<std::string> Detect(const Context& ctx) = 0;
};

// One declaration handed to a backend module.
struct subApply {
  std::string label;
  // The IPv6 half of an iptables rule, left out on a host without ip6tables.
  bool skippable = false;
  Declaration decl;
};

struct params {
  std::string Label;
  std::string State;
  std::string Backend;
  std::string Zone = "public";
  std::vector<portProto> Ports;
};

class FirewallModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  FirewallModule(std::shared_ptr<BackendDetector> detector,
                 std::map<std::string, std::shared_ptr<Module>> backends,
                 std::shared_ptr<const host::Host> h)
      : detector_(std::move(detector)), backends_(std::move(backends)), host_(std::move(h)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "firewall"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

  // The parsed declaration (the services file read under the host's root).
  Result<params> Parse(const Declaration& decl) const;

 private:
  struct prepared {
    Module* backend = nullptr;
    std::vector<subApply> subs;
  };
  Result<prepared> prepare(const Context& ctx, const Declaration& decl);

  std::shared_ptr<BackendDetector> detector_;
  std::map<std::string, std::shared_ptr<Module>> backends_;
  std::shared_ptr<const host::Host> host_;
};

std::unique_ptr<Module> New();
// Over a host: the detector's tools and the three backend modules' tools
// looked up on its search path now, the services file under its root.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<BackendDetector> defaultDetector(std::shared_ptr<const host::Host> h);

Result<portProto> parsePortSpec(std::string_view text);
// The ports of a catalogue name; with strict false, of a name in the
// services file `servicesPath` as a fallback.
Result<std::vector<portProto>> resolveService(const std::string& name, bool strict,
                                              const std::string& servicesPath);
Result<std::vector<portProto>> lookupServicesFile(const std::string& path, const std::string& name);
// The sub-declarations of a parsed declaration for one backend.
std::vector<subApply> buildSubDecls(const Declaration& parent, const params& p,
                                    const std::string& backend);

}  // namespace qmhub::statemgmt::firewall
