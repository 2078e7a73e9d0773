#pragma once

// The lvm module: one LVM object per declaration, chosen by which of `pv`,
// `vg` and `lv` it carries. "present" creates a missing object and
// reconciles an existing one in place (a VG's member set, a size-based LV
// grown to at least its size); "absent" removes it. No force option is ever
// passed to LVM.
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
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
// "10G" → 10 × 2^30; no unit means MiB. A count past 64 bits is refused.
Result<uint64_t> sizeToBytes(std::string_view size);

}  // namespace qmhub::statemgmt::lvm
