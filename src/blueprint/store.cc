/*
 * Keeps applied runs in a map for lookup by id, with a vector of ids beside it for listing order.
 * Both change under one lock, so each listed id has its record.
 */
#include "blueprint/store.h"

#include <memory>

namespace qmhub::blueprint {

Result<AppliedRun> MemoryAppliedStore::Get(const Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return Unexpected(Error(kErrAppliedRunNotFound));
  return it->second;
}

Result<std::vector<AppliedRun>> MemoryAppliedStore::List(const Context&) {
  std::lock_guard lock(mu_);
  std::vector<AppliedRun> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(by_id_.at(id));
  return out;
}

Status MemoryAppliedStore::Save(const Context&, const AppliedRun& run) {
  if (run.ID.empty()) return Unexpected(Error("blueprint: applied run has no ID"));
  std::lock_guard lock(mu_);
  auto [it, inserted] = by_id_.insert_or_assign(run.ID, run);
  // Only a new id is appended: saving a, b, a lists a, b, with a's second record.
  if (inserted) order_.push_back(run.ID);
  return Ok();
}

std::shared_ptr<MemoryAppliedStore> NewMemoryAppliedStore() {
  return std::make_shared<MemoryAppliedStore>();
}

}  // namespace qmhub::blueprint
