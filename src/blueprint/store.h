#pragma once

// Applied runs: the record of one apply or roll-back that got past its pre
// hooks, and the store they are kept in.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "blueprint/render.h"
#include "kit/context.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "kit/time.h"

namespace qmhub::blueprint {

inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";

struct AppliedRun {
  std::string ID{};
  // For a roll-back, the run rolled back; else empty.
  std::string ParentID{};
  std::string Blueprint{};
  std::string Version{};
  std::string SourcePath{};
  std::string Namespace{};
  // As written in the manifest; empty when none could be chosen.
  std::string Entrypoint{};
  // Resolved values, secret ones included, unredacted.
  Dynamic::Map Params{};
  FeatureMap Features{};
  // "failed" from creation; "succeeded" once everything succeeded.
  std::string Status = std::string(kStatusFailed);
  Time StartedAt{};
  Time EndedAt{};
};

class AppliedStore {
 public:
  virtual ~AppliedStore() = default;
  virtual Result<AppliedRun> Get(const Context& ctx, std::string_view id) = 0;
  virtual Result<std::vector<AppliedRun>> List(const Context& ctx) = 0;
  virtual Status Save(const Context& ctx, const AppliedRun& run) = 0;
};

// Every run for the life of the process, in memory, under one lock. Records
// go in and come out as copies; a second save of an id replaces the record
// and keeps its place in List.
class MemoryAppliedStore : public AppliedStore {
 public:
  // kErrAppliedRunNotFound for an id never saved.
  Result<AppliedRun> Get(const Context& ctx, std::string_view id) override;
  // In the order of each id's first save; never fails.
  Result<std::vector<AppliedRun>> List(const Context& ctx) override;
  // "blueprint: applied run has no ID" for an empty id.
  Status Save(const Context& ctx, const AppliedRun& run) override;

 private:
  std::mutex mu_;
  std::map<std::string, AppliedRun, std::less<>> by_id_;
  std::vector<std::string> order_;
};

std::shared_ptr<MemoryAppliedStore> NewMemoryAppliedStore();

}  // namespace qmhub::blueprint
