#pragma once

// The blueprint REST resource under /api/v1/blueprints: lists and shows the
// manifests of a catalog and applies one by name. It does no blueprint work
// itself; each route needs only its own provider and answers 503
// {"error":"blueprint subsystem not wired"} without it (the body of an apply
// is then not read).
//
//   blueprint::RESTHandler h({.Catalog = catalog, .Applier = applier});
//   h.Register(router);   // GET /api/v1/blueprints, GET .../{name},
//                         // POST .../{name}/apply
//
// An apply answers 200 with the result, 409 with the result when an error
// came with it (the error's text is not written), 500 with the error when
// no result came, and 200 with an empty run_id and status when neither did.

#include <memory>

#include "blueprint/catalog.h"
#include "http/http.h"
#include "kit/error.h"

namespace qmhub::blueprint {

inline constexpr std::string_view kRESTNotWired = "blueprint subsystem not wired";

struct RESTProviders {
  std::shared_ptr<const BlueprintCatalog> Catalog{};
  std::shared_ptr<const BlueprintApplier> Applier{};
};

class RESTHandler {
 public:
  explicit RESTHandler(RESTProviders p = {}) : p_(std::move(p)) {}
  // Adds the three routes; the handler's providers are copied into them.
  Status Register(http::Router& r) const;

 private:
  RESTProviders p_;
};

}  // namespace qmhub::blueprint
