#pragma once

// StateApplyObserver: a run observer that passes every notification on to
// the observer it wraps and writes one audit entry for every declaration
// that finishes.
//
//   StateApplyObserver obs{.inner = &stream_observer, .auditor = fan_out};
//   runner.Observer = &obs;

#include <memory>

#include "audit/auditor.h"
#include "statemgmt/runner.h"

namespace qmhub::audit {

inline constexpr std::string_view kActionStateApply = "state.apply";

struct StateApplyObserver final : statemgmt::RunObserver {
  // May be null.
  statemgmt::RunObserver* inner = nullptr;
  // Receives the entries; null emits nothing.
  std::shared_ptr<Auditor> auditor;

  StateApplyObserver(statemgmt::RunObserver* inner_observer, std::shared_ptr<Auditor> to)
      : inner(inner_observer), auditor(std::move(to)) {}

  void Change(const Context& ctx, const statemgmt::Declaration& decl,
              const statemgmt::StateResult& result) override;
  void Done(const Context& ctx, const statemgmt::DeclarationResult& result) override;
  void Drift(const Context& ctx, const statemgmt::Declaration& decl,
             const statemgmt::ModuleCheckResult& check) override;
  void Skip(const Context& ctx, const statemgmt::Declaration& decl,
            const qmhub::Error& err) override;
  void Start(const Context& ctx, const statemgmt::Declaration& decl) override;
};

// The entry of one finished declaration; none when no id could be made.
std::optional<AuditEntry> StateApplyEntry(const statemgmt::DeclarationResult& result);

}  // namespace qmhub::audit
