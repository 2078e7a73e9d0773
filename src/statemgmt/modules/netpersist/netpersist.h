#pragma once

// The boot-time files of the network modules: netplan YAML under
// /etc/netplan and systemd-networkd units under /etc/systemd/network, both
// under the host root. The writer only reads, compares, writes and removes
// whole files; it never activates them (the modules change the running
// system through `ip`, the files count from the next boot).
//
//   netpersist::Layout at(*host);
//   auto drift = netpersist::FileDrift(at.NetworkPath("eth0"), body);
//   if (drift && *drift) netpersist::Write(at.NetworkPath("eth0"), body);

#include <string>
#include <string_view>
#include <vector>

#include "kit/error.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::netpersist {

inline constexpr std::string_view kNetplan = "netplan";
inline constexpr std::string_view kNetworkd = "networkd";
inline constexpr std::string_view kAuto = "auto";

inline constexpr std::string_view kNetplanDir = "/etc/netplan";
inline constexpr std::string_view kNetworkdDir = "/etc/systemd/network";
inline constexpr std::string_view kHeader = "# Managed by quillmar-hub. Do not edit.";
inline constexpr std::string_view kTempSuffix = ".qmhub.tmp";

// "unsupported persist backend \"auto\"".
Error UnsupportedBackend(std::string_view word);

// True for "auto", "netplan" and "networkd" (callers trim and lower-case).
bool ValidBackend(std::string_view word);

// Where the two directories are on one host, and every file name in them.
// Names passed in never hold "/": the modules validate them first.
class Layout {
 public:
  explicit Layout(const host::Host& h);
  // The directories under a root directory ("/" for the machine).
  explicit Layout(std::string_view root);

  const std::string& NetplanDir() const { return netplan_; }
  const std::string& NetworkdDir() const { return networkd_; }

  // <netplan>/90-qmhub-<iface>.yaml
  std::string NetplanPath(std::string_view iface) const;
  // <netplan>/90-qmhub-<kind>-<name>.yaml
  std::string NetplanDevicePath(std::string_view kind, std::string_view name) const;
  // <netplan>/90-qmhub-route-<slug>.yaml
  std::string NetplanRoutePath(std::string_view slug) const;
  // <networkd>/10-qmhub-<iface>.network
  std::string NetworkPath(std::string_view iface) const;
  // <networkd>/10-qmhub-<iface>.network.d/<slug>.conf
  std::string NetworkDropinPath(std::string_view iface, std::string_view slug) const;
  // <networkd>/10-qmhub-<name>.netdev
  std::string NetdevPath(std::string_view name) const;

 private:
  std::string netplan_;
  std::string networkd_;
};

// "netplan" when the netplan directory is a directory, else "networkd"
// (also when it cannot be looked at). Looks again at every call.
std::string DetectBackend(const Layout& at);

// "auto" replaced by DetectBackend; any other word as it is.
std::string ResolveBackend(const Layout& at, std::string_view word);

// ---- files ----

struct FileText {
  std::string text;
  bool present = false;
};
// The whole file; a missing one is {"", false} ("read <path>: <cause>").
Result<FileText> Read(const std::string& path);
// Replaces the file atomically through "<path>.qmhub.tmp", mode 0644, the
// missing parent directories made 0755.
Status Write(const std::string& path, std::string_view text);
// A missing file is success ("remove <path>: <cause>").
Status Remove(const std::string& path);
// Removes every match of a glob pattern, in the expansion's order; no match
// is success ("glob <pattern>: <cause>").
Status RemoveMatching(const std::string& pattern);
// Whether the file is missing or not byte-for-byte the wanted text.
Result<bool> FileDrift(const std::string& path, std::string_view want);

// ---- bodies ----

// The header, "[Match]" and "Name=<iface>": a stub for an interface that
// carries drop-ins.
std::string MinimalBase(std::string_view iface);
// The header, "[NetDev]", "Name=", "Kind=", then `sections` verbatim.
std::string RenderNetdev(std::string_view name, std::string_view kind, std::string_view sections);
// The header, "[Network]", "<key>=<name>".
std::string RenderEnslave(std::string_view key, std::string_view name);

// ---- virtual devices ----

// One member drop-in: the interface whose .network.d gets it, its text.
struct Enslave {
  std::string Iface;
  std::string Body;
};

// The boot files of one bond, bridge or VLAN device, built afresh for each
// operation. Backend is already resolved ("netplan" or "networkd").
struct NetdevPersist {
  std::string Backend{};
  std::string Kind{};
  std::string Name{};
  std::string NetdevBody{};
  std::vector<Enslave> Enslaves{};
  std::string NetplanBody{};

  // "qmhub-<kind>-<name>".
  std::string DropinSlug() const;
  // Its drop-in under every interface.
  std::string DropinGlob(const Layout& at) const;

  // A file of the plan is missing or differs.
  Result<bool> PresentDrift(const Layout& at) const;
  // Makes the files match; a member's .network file is written (as the
  // stub) only when it has none.
  Status Write(const Layout& at) const;
  // A file of the plan is still there (drop-ins under any interface).
  Result<bool> AbsentDrift(const Layout& at) const;
  Status Remove(const Layout& at) const;
};

}  // namespace qmhub::statemgmt::netpersist
