#pragma once

// BlueprintService over the serving layer: lists and shows the blueprints
// of a catalog and applies one by name.
//
//   BlueprintGRPCServer svc{.Catalog = catalog, .Applier = applier};
//   services.blueprint = svc.Table();
//
// Failures map to codes: an absent catalog or applier Unavailable, an empty
// name InvalidArgument "name is required", a name the catalog lacks
// NotFound (GetBlueprint), an apply that gives no result Internal with the
// error's text. An apply that gives a result answers it even when an error
// came with it (declarations counted as failed show as status "failed").

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "blueprint/catalog.h"
#include "grpcserver/server.h"

namespace quillmar::hub::v1 {
class BlueprintSummary;
}  // namespace quillmar::hub::v1

namespace qmhub::blueprint {

struct BlueprintGRPCServer {
  // Either may be absent; the server as started sets both.
  std::shared_ptr<const BlueprintCatalog> Catalog{};
  std::shared_ptr<const BlueprintApplier> Applier{};

  // The three handlers, holding the catalog and applier alive.
  grpcserver::ServiceTable Table() const;
};

// The summary of a manifest: parameters and features by name, the
// entrypoints in EntrypointNames order.
void blueprintToProto(const Manifest& m, quillmar::hub::v1::BlueprintSummary* out);

// Each value in its text form; absent or empty gives none.
std::optional<std::map<std::string, std::string>> stringifyMap(
    const std::optional<std::map<std::string, std::string>>& values);

}  // namespace qmhub::blueprint
