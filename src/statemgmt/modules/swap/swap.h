#pragma once

// The swap module: one swap area (a swapfile or a swap device, the
// declaration's name), its swap line in /etc/fstab and its live activation.
// Live areas are read from /proc/swaps (under the host's root); a missing
// swapfile is created with dd, formatted with mkswap and switched on and off
// with swapon and swapoff. This module reads and writes only the swap lines
// of fstab, found by their source.
//
//   swap:
//     /swapfile:
//       state: on
//       size: 2G
//       priority: 10
//
// An existing source is formatted only when blkid's low-level probe finds a
// swap signature or none on it, so a mistyped path never wipes a file system.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "statemgmt/module.h"
#include "statemgmt/modules/host/host.h"
#include "statemgmt/modules/skel/skel.h"

namespace qmhub::statemgmt::swap {

inline constexpr std::string_view kFstab = "/etc/fstab";
inline constexpr std::string_view kProcSwaps = "/proc/swaps";

struct SwapInfo {
  std::string Source;
  bool Active = false;
  // The live priority: reported, never compared.
  int64_t Priority = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Status CreateSwapfile(const Context& ctx, const std::string& path, int64_t size) = 0;
  virtual Result<SwapInfo> Lookup(const Context& ctx, const std::string& source) = 0;
  virtual Status MakeSwap(const Context& ctx, const std::string& source) = 0;
  virtual Status SwapOff(const Context& ctx, const std::string& source) = 0;
  virtual Status SwapOn(const Context& ctx, const std::string& source, int64_t priority) = 0;
  // The signature type blkid's low-level probe finds on the source ("swap",
  // "ext4", a partition-table type...); empty when it finds none.
  virtual Result<std::string> Probe(const Context& ctx, const std::string& source) = 0;
};

class SwapModule : public skel::PlannedModule, public DriftSeverityModule {
 public:
  SwapModule(std::shared_ptr<const host::Host> h, std::shared_ptr<Provider> provider)
      : host_(std::move(h)), provider_(std::move(provider)) {}

  std::string Name() const override { return "swap"; }
  std::vector<std::string> ValidStates() const override { return {"on", "present", "off", "absent"}; }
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
// Over a host's seams: mkswap, swapon, swapoff (and dd, blkid) looked up on
// its PATH now; the stub provider when any of the first three is missing.
std::unique_ptr<Module> New(std::shared_ptr<const host::Host> h);
std::shared_ptr<Provider> defaultProvider(std::shared_ptr<const host::Host> h);

struct params {
  std::string Source;
  std::string State;
  int64_t SizeBytes = 0;
  bool HasSize = false;
  int64_t Priority = -1;
  std::set<std::string, std::less<>> seen;
};

// "2G", "512m", "64 K": a whole number and one 1024-based unit letter.
Result<int64_t> parseSize(const Dynamic& v);
Result<params> parseParams(const Declaration* decl);
Status validate(const params& p);

std::string desiredOpts(const params& p);
std::string desiredFstabLine(const params& p);
// The options of the first swap line of the source.
std::optional<std::string> findSwapEntry(std::string_view content, std::string_view source);
std::string upsertSwapEntry(std::string_view content, const params& p);
std::string removeSwapEntry(std::string_view content, std::string_view source);
SwapInfo lookupProcSwaps(std::string_view content, const std::string& source);

}  // namespace qmhub::statemgmt::swap
