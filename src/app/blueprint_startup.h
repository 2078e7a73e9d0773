#pragma once

// Blueprints at start-up: BlueprintService over the catalog directory of
// blueprints.catalogpath, and the runbook and blueprint REST resources,
// which the server mounts without providers (their routes answer 503).
//
//   auto svc = maybeWireBlueprintService(cfg.Blueprints.CatalogPath, log);
//   if (!svc) return Unexpected(Wrap(svc.error(), "blueprint service"));
//   if (*svc) services.blueprint = (*svc)->Table();
//   mountUnwiredRunbookAndBlueprintResources(opts.Resources);

#include <memory>
#include <string_view>

#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::blueprint {
struct BlueprintGRPCServer;
}  // namespace qmhub::blueprint
namespace qmhub::server {
struct DomainResources;
}  // namespace qmhub::server

namespace qmhub::app {

// A blank path: no service and no message. A path that does not exist: the
// warning "blueprints.catalogpath does not exist; skipping BlueprintService"
// ("path") and no service. Otherwise the catalog read from the directory
// and the local applier over it; the path is used as written. Errors:
// "blueprints catalog stat: %w", the catalog's "blueprint catalog %q: %w"
// (a path that is no readable directory) and the applier's.
Result<std::shared_ptr<blueprint::BlueprintGRPCServer>> maybeWireBlueprintService(
    std::string_view path, const logging::Logger& log);

// Fills the runbooks and blueprints slots with the two resources without
// providers.
void mountUnwiredRunbookAndBlueprintResources(server::DomainResources& resources);

}  // namespace qmhub::app
