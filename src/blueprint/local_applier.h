#pragma once

// The applier behind BlueprintService: blueprints of a catalog applied to
// the server's own host.
//
//   auto applier = NewLocalBlueprintApplier(catalog);
//   ApplyOutcome out = (*applier)->Apply(ctx, "web", {.Inputs = {{"port", "8443"}}});

#include <memory>
#include <optional>
#include <string_view>

#include "blueprint/catalog.h"
#include "blueprint/executor.h"
#include "kit/context.h"
#include "kit/error.h"

namespace qmhub::blueprint {

// The applier that works on the server's own host: the catalog's manifest,
// then an Executor of its own with a module registry of its own holding the
// built-in modules, the state engine's runner over it, runbook hooks whose
// step types get no collaborators (so command, script, state, notification
// and query steps fail as not configured), an in-memory applied-run store
// and no secret resolver (a secret reference among the inputs fails with
// kErrSecretResolverRequired).
class LocalBlueprintApplier : public BlueprintApplier {
 public:
  // The catalog's Get error unchanged, else the executor's outcome.
  ApplyOutcome Apply(const Context& ctx, std::string_view name,
                     const ApplyOptions& opts) const override;

  struct Impl;
  explicit LocalBlueprintApplier(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
};

// log, when given, takes the executor's warnings (a feature's `states` id
// that names no declaration). Errors: "blueprint applier: stdlib register:
// %w", "blueprint applier: runbook steps: %w".
Result<std::shared_ptr<LocalBlueprintApplier>> NewLocalBlueprintApplier(
    std::shared_ptr<const BlueprintCatalog> catalog, std::optional<logging::Logger> log = {});

}  // namespace qmhub::blueprint
