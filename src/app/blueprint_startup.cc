/*
 * Builds the blueprint service from a catalog directory and fills two REST slots with handlers. A
 * null service is a successful result meaning there is nothing to serve, so callers must test the
 * pointer as well as the error.
 */
#include "app/blueprint_startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>

#include "blueprint/catalog.h"
#include "blueprint/grpc_service.h"
#include "blueprint/local_applier.h"
#include "blueprint/rest.h"
#include "kit/files.h"
#include "kit/text.h"
#include "runbook/rest.h"
#include "server/http_handler.h"

namespace qmhub::app {

Result<std::shared_ptr<blueprint::BlueprintGRPCServer>> maybeWireBlueprintService(
    std::string_view path, const logging::Logger& log) {
  if (TrimSpace(path).empty()) return nullptr;
  const std::string dir(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    // Only a missing path is tolerated; another stat failure, such as EACCES, is returned as an
    // error.
    if (err == ENOENT) {
      log.Warn("blueprints.catalogpath does not exist; skipping BlueprintService",
               logging::Str("path", dir));
      return nullptr;
    }
    return Unexpected(Wrap(PathError("stat", dir, err), "blueprints catalog stat"));
  }
  auto catalog = blueprint::NewFSBlueprintCatalog(dir, log);
  if (!catalog) return Unexpected(catalog.error());
  // The applier is built from the catalog before the service takes the catalog by move; the
  // reverse order would pass it a moved-from value.
  auto applier = blueprint::NewLocalBlueprintApplier(*catalog, log);
  if (!applier) return Unexpected(applier.error());
  auto svc = std::make_shared<blueprint::BlueprintGRPCServer>();
  svc->Catalog = std::move(*catalog);
  svc->Applier = std::move(*applier);
  return svc;
}

void mountUnwiredRunbookAndBlueprintResources(server::DomainResources& resources) {
  resources.runbooks = [](http::Router& r) { return runbook::RESTHandler().Register(r); };
  resources.blueprints = [](http::Router& r) { return blueprint::RESTHandler().Register(r); };
}

}  // namespace qmhub::app
