#pragma once

// The disk module: the file-system signature of one block device. "present"
// makes the declared file system on a blank device (re-formats another one
// only with `force: true`) and, with `resize_fs: true`, grows a matching one
// to fill the device; "absent" wipes every signature (only with `force`).
// No partitioning, labels, UUIDs or encryption.
//
//   disk:
//     data:
//       state: present
//       device: /dev/vdb
//       fstype: ext4
//       mkfs_options: ["-L", "data"]
//       resize_fs: true

#include <cstddef>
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

namespace qmhub::statemgmt::disk {

inline const Sentinel& kErrBlkidNotFound = skel::kErrNoBlkid;
inline const Sentinel& kErrWipefsNotFound = skel::kErrNoWipefs;
inline const Sentinel& kErrMkfsNotFound = skel::kErrNoMkfs;
inline const Sentinel& kErrResizeToolNotFound = skel::kErrNoResizeTool;

// What the module asks of the host.
class Provider {
 public:
  virtual ~Provider() = default;
  // Whether the file system on the device already fills it.
  virtual Result<bool> FilesystemFillsDevice(const Context& ctx, const std::string& device,
                                             const std::string& fstype) = 0;
  // The signature's type ("ext4", "swap"...), empty for a blank device.
  virtual Result<std::string> GetFilesystem(const Context& ctx, const std::string& device) = 0;
  virtual Status MakeFilesystem(const Context& ctx, const std::string& device,
                                const std::string& fstype,
                                const std::vector<std::string>& options) = 0;
  // Grows the file system to the device's size.
  virtual Status ResizeFilesystem(const Context& ctx, const std::string& device,
                                  const std::string& fstype) = 0;
  virtual Status WipeFilesystem(const Context& ctx, const std::string& device) = 0;
};

// Runs a program (an absolute path) to its end: its combined output, or the
// runner's "<program> <args>: exit N: <output>" error.
using commandRunner = std::function<Result<std::string>(
    const Context&, const std::string& program, const std::vector<std::string>& args)>;
// Reads up to buf.size() bytes of a device at an offset: the count read, and
// the read's error.
struct ReadOutcome {
  size_t n = 0;
  Error err;
};
using deviceReader =
    std::function<ReadOutcome(const std::string& path, uint64_t offset, std::string& buf)>;

// The host implementation: every tool's path as found on the search path at
// construction (empty when missing; the operations needing it then fail).
struct linuxProvider final : Provider {
  std::string blkidBin, wipefsBin, blockdevBin, dumpe2fsBin, resize2fsBin, xfsInfoBin,
      xfsGrowfsBin, btrfsBin, findmntBin, resizeF2fsBin;
  // Catalog name to the path of its make program.
  std::map<std::string, std::string, std::less<>> mkfsPaths;
  commandRunner run;
  deviceReader readAt;

  Result<bool> FilesystemFillsDevice(const Context& ctx, const std::string& device,
                                     const std::string& fstype) override;
  Result<std::string> GetFilesystem(const Context& ctx, const std::string& device) override;
  Status MakeFilesystem(const Context& ctx, const std::string& device, const std::string& fstype,
                        const std::vector<std::string>& options) override;
  Status ResizeFilesystem(const Context& ctx, const std::string& device,
                          const std::string& fstype) override;
  Status WipeFilesystem(const Context& ctx, const std::string& device) override;

  Result<uint64_t> deviceSize(const Context& ctx, const std::string& device);
  Result<std::string> mountpointOf(const Context& ctx, const std::string& device);
  Result<bool> xfsFillsDevice(const Context& ctx, const std::string& device, uint64_t size);
  Result<bool> btrfsFillsDevice(const Context& ctx, const std::string& device, uint64_t size);
  Result<bool> f2fsFillsDevice(const std::string& device, uint64_t size);
  Status resizeF2fs(const Context& ctx, const std::string& device);
  Status growByMountpoint(const Context& ctx, const std::string& device, std::string_view word,
                          const std::string& program, std::string_view programName,
                          const std::function<std::vector<std::string>(const std::string&)>& args);
};

class DiskModule : public Module, public ValidatableModule, public DriftSeverityModule {
 public:
  explicit DiskModule(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

  ApplyReply Apply(const Context& ctx, const Declaration& decl) override;
  Result<std::optional<ModuleCheckResult>> Check(const Context& ctx,
                                                 const Declaration& decl) override;
  std::string Name() const override { return "disk"; }
  Result<bool> Test(const Context& ctx, const Declaration& decl) override;
  std::vector<std::string> ValidStates() const override { return {"present", "absent"}; }
  Status Validate(const Declaration& decl) const override;
  statemgmt::DriftSeverity DriftSeverity(const Declaration& decl,
                                         const ModuleCheckResult& check) const override;
  ModuleDoc Doc() const;

 private:
  std::shared_ptr<Provider> provider_;
};

// The module over the real machine: the factory registered as "disk".
std::unique_ptr<Module> New();
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<linuxProvider> defaultProvider(std::shared_ptr<const host::Host> h);

// The read-only device read the server uses.
ReadOutcome deviceReadAt(const std::string& path, uint64_t offset, std::string& buf);

struct params {
  std::string Label;
  std::string State;
  std::string Device;
  std::string Fstype;
  std::vector<std::string> MkfsOptions;
  bool Force = false;
  bool ResizeFS = false;
};

Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);
// A /dev/ path that is still one once cleaned lexically.
bool validDevicePath(std::string_view device);

// ---- parsers of the probes (no side effects) ----

struct Dumpe2fsField {
  uint64_t value = 0;
  bool found = false;
};
Dumpe2fsField parseDumpe2fsField(std::string_view report, std::string_view prefix);
Result<bool> extFillsDevice(std::string_view report, uint64_t deviceSize);
struct XfsSize {
  uint64_t bytes = 0;
  uint64_t blockSize = 0;
};
Result<XfsSize> parseXfsInfoBytes(std::string_view report);
uint64_t parseTaggedUint(std::string_view line, std::string_view tag);
Result<uint64_t> parseBtrfsShowBytes(std::string_view report, std::string_view device);
struct F2fsGeometry {
  uint64_t blockCount = 0;
  uint64_t blockSize = 0;
  uint64_t blocksPerSection = 0;
};
Result<F2fsGeometry> parseF2fsSuperblock(std::string_view bytes);
// Whether the geometry fills a device of `deviceSize` bytes in whole sections.
bool f2fsFills(const F2fsGeometry& g, uint64_t deviceSize);

}  // namespace qmhub::statemgmt::disk
