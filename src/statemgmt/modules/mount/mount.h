#pragma once

// The mount module: one file system's line in /etc/fstab and whether
// anything is mounted at its mount point (the declaration's name). Live
// mounts are read from /proc/mounts; mounting and unmounting go through the
// host's mount and umount tools. Both host paths resolve under the host's
// root.
//
//   mount:
//     /data:
//       state: mounted
//       device: UUID=1c0ffee0-...
//       fstype: ext4
//       opts: rw,noatime

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::mount {

inline constexpr std::string_view kFstab = "/etc/fstab";
inline constexpr std::string_view kProcMounts = "/proc/mounts";

// What is mounted at a mount point; only MountPoint is set when nothing is.
struct MountInfo {
  std::string MountPoint;
  std::string Device;
  std::string FSType;
  bool Mounted = false;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<MountInfo> Lookup(const Context& ctx, const std::string& mountPoint) = 0;
  virtual Status Mount(const Context& ctx, const std::string& device,
                       const std::string& mountPoint, const std::string& fstype,
                       const std::string& opts) = 0;
  virtual Status Unmount(const Context& ctx, const std::string& mountPoint) = 0;
};

class MountModule : public skel::PlannedModule, public DriftSeverityModule {
 public:
  MountModule(std::shared_ptr<const host::Host> h, std::shared_ptr<Provider> provider)
      : host_(std::move(h)), provider_(std::move(provider)) {}

  std::string Name() const override { return "mount"; }
  std::vector<std::string> ValidStates() const override {
    return {"mounted", "present", "unmounted", "absent"};
  }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 protected:
  skel::Planner PlannerFor(const Declaration& decl, bool forApply) const override;

 private:
  std::shared_ptr<const host::Host> host_;
  std::shared_ptr<Provider> provider_;
};

std::unique_ptr<Module> New();
// Over a host's seams: mount and umount looked up on its PATH now, the
// stub provider when either is missing.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

// ---- the fstab model ----

struct params {
  std::string MountPoint;
  std::string State;
  std::string Device;
  std::string FSType;
  std::string Opts = "defaults";
  int64_t Dump = 0;
  int64_t Pass = 0;
  bool Mkmnt = true;
  std::set<std::string, std::less<>> seen;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);

struct fstabEntry {
  std::string Device;
  std::string MountPoint;
  std::string FSType;
  std::string Opts;
  int64_t Dump = 0;
  int64_t Pass = 0;

  std::string render() const;
  bool matchesDesired(const fstabEntry& want) const;
};

fstabEntry desiredEntry(const params& p);
std::optional<fstabEntry> parseFstabLine(std::string_view line);
std::optional<fstabEntry> findEntry(std::string_view content, std::string_view mountPoint);
std::string upsertEntry(std::string_view content, const fstabEntry& want);
std::string removeEntry(std::string_view content, std::string_view mountPoint);
// "\040" and the other three-digit octal escapes of /proc/mounts decoded.
std::string unescapeMount(std::string_view field);
MountInfo lookupProcMounts(std::string_view content, const std::string& mountPoint);

}  // namespace qmhub::statemgmt::mount
