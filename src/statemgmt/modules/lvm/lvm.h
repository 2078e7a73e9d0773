#pragma once

// The lvm module: one LVM object per declaration, chosen by which of `pv`,
// `vg` and `lv` it carries. "present" creates a missing object and
// reconciles an existing one in place (a VG's member set, a size-based LV
// grown to at least its size); "absent" removes it. No force option is ever
// passed to LVM, and "absent" refuses, unless the declaration sets
// `force: true`, to remove an LV that holds a file system or is open or
// mounted, or a VG or PV that still holds LVs.
//
//   lvm:
//     data:
//       state: present
//       vg: data
//       pvs: [/dev/sdb, /dev/sdc]
//     app:
//       state: present
//       vg: data
//       lv: app
//       size: 10G
//       resize_fs: true

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::lvm {

inline const Sentinel& kErrLVMToolNotFound = skel::kErrNoLVMTool;

// The LVM tools the module runs, in the order they are looked up.
inline constexpr std::string_view kLvmTools[] = {
    "pvcreate", "pvremove", "pvs", "vgcreate", "vgremove", "vgextend",
    "vgreduce", "vgs",      "lvcreate", "lvremove", "lvextend", "lvs"};

class Provider {
 public:
  virtual ~Provider() = default;
  // The path with every symbolic link resolved, cleaned; unchanged when it
  // cannot be resolved.
  virtual std::string Canonicalize(const Context& ctx, const std::string& path) = 0;
  virtual Status CreateLV(const Context& ctx, const std::string& vg, const std::string& lv,
                          const std::string& size, const std::string& extents) = 0;
  virtual Status CreatePV(const Context& ctx, const std::string& device) = 0;
  virtual Status CreateVG(const Context& ctx, const std::string& vg,
                          const std::vector<std::string>& devices) = 0;
  virtual Status ExtendLV(const Context& ctx, const std::string& vg, const std::string& lv,
                          const std::string& size, bool resizeFS) = 0;
  virtual Status ExtendVG(const Context& ctx, const std::string& vg,
                          const std::vector<std::string>& devices) = 0;
  virtual Result<uint64_t> GetLVSize(const Context& ctx, const std::string& vg,
                                     const std::string& lv) = 0;
  virtual Result<std::vector<std::string>> GetVGPVs(const Context& ctx, const std::string& vg) = 0;
  virtual Result<bool> HasLV(const Context& ctx, const std::string& vg, const std::string& lv) = 0;
  virtual Result<bool> HasPV(const Context& ctx, const std::string& device) = 0;
  virtual Result<bool> HasVG(const Context& ctx, const std::string& vg) = 0;
  virtual Status ReduceVG(const Context& ctx, const std::string& vg,
                          const std::vector<std::string>& devices) = 0;
  virtual Status RemoveLV(const Context& ctx, const std::string& vg, const std::string& lv) = 0;
  virtual Status RemovePV(const Context& ctx, const std::string& device) = 0;
  virtual Status RemoveVG(const Context& ctx, const std::string& vg) = 0;

  // What stands in the way of a removal.
  // The LV's device path as LVM names it ("lvs -o lv_path vg/lv").
  virtual Result<std::string> LVPath(const Context& ctx, const std::string& vg,
                                     const std::string& lv) = 0;
  // Whether the LV is open (the sixth character of its lv_attr is "o").
  virtual Result<bool> LVOpen(const Context& ctx, const std::string& vg,
                              const std::string& lv) = 0;
  // The names of the VG's LVs ("lvs -o lv_name vg").
  virtual Result<std::vector<std::string>> ListLVs(const Context& ctx, const std::string& vg) = 0;
  // The names of the LVs with extents on the PV ("pvs --segments -o lv_name").
  virtual Result<std::vector<std::string>> PVLVs(const Context& ctx,
                                                 const std::string& device) = 0;
  // The type of the file-system (or other) signature on the device, empty
  // when it holds none ("blkid -p -o value -s TYPE"; exit status 2).
  virtual Result<std::string> Signature(const Context& ctx, const std::string& device) = 0;
  // Where the device is mounted (by its canonical path), empty when it is
  // not.
  virtual Result<std::string> MountPoint(const Context& ctx, const std::string& device) = 0;
};

using commandRunner = std::function<Result<std::string>(
    const Context&, const std::string& program, const std::vector<std::string>& args)>;

class LvmModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit LvmModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "lvm"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

// The module over the real machine: the factory registered as "lvm".
std::unique_ptr<Module> New();
// Over a host's search path: every LVM tool looked up there now.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

enum class Op : int { kNone = 0, kPV = 1, kVG = 2, kLV = 3 };
// "pv", "vg", "lv", "unknown".
std::string_view ToString(Op op);

struct params {
  std::string Label;
  std::string State;
  lvm::Op Op = lvm::Op::kNone;
  std::string Device;
  std::string VGName;
  std::vector<std::string> VGPVs;
  std::string LVName;
  std::string Size;
  std::string Extents;
  bool ResizeFS = false;
  // "absent" removes what still holds data.
  bool Force = false;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
// "10G" → 10 × 2^30; no unit means MiB. A count past 64 bits is refused.
Result<uint64_t> sizeToBytes(std::string_view size);

}  // namespace qmhub::statemgmt::lvm
