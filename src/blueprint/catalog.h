#pragma once

// Where blueprints come from and what applies them: the two contracts that
// the gRPC service and the REST resource call, and the catalog read from a
// directory of blueprint directories.
//
//   auto catalog = NewFSBlueprintCatalog("/srv/blueprints", log);
//   auto web = (*catalog)->Get(ctx, "web");          // "blueprint \"web\" not found"
//   for (const Manifest& m : *(*catalog)->List(ctx)) ...   // by name

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blueprint/executor.h"
#include "blueprint/manifest.h"
#include "kit/context.h"
#include "kit/error.h"
#include "logging/logger.h"

namespace qmhub::blueprint {

// Loaded manifests by name. Implementations accept concurrent calls.
class BlueprintCatalog {
 public:
  virtual ~BlueprintCatalog() = default;
  // A manifest or an error, never neither.
  virtual Result<Manifest> Get(const Context& ctx, std::string_view name) const = 0;
  virtual Result<std::vector<Manifest>> List(const Context& ctx) const = 0;
};

// Applies a blueprint by name. Like Executor::Apply it may give a result,
// an error, both, or (for implementations other than the local one) neither.
class BlueprintApplier {
 public:
  virtual ~BlueprintApplier() = default;
  virtual ApplyOutcome Apply(const Context& ctx, std::string_view name,
                             const ApplyOptions& opts) const = 0;
};

// The entrypoints of a manifest as lists show them: "default" when it names
// a default one, then "rollback" when it names one, then the named ones by
// name.
std::vector<std::string> EntrypointNames(const Manifest& m);
// The names of the parameters, and of the features, by name.
std::vector<std::string> ParameterNames(const Manifest& m);
std::vector<std::string> FeatureNames(const Manifest& m);

// Every blueprint below one directory, read once when the catalog is made
// and never again; read by any number of callers without a lock.
class FSBlueprintCatalog : public BlueprintCatalog {
 public:
  // "blueprint %q not found" for a name the catalog lacks.
  Result<Manifest> Get(const Context& ctx, std::string_view name) const override;
  // Sorted by name; never fails.
  Result<std::vector<Manifest>> List(const Context& ctx) const override;

 private:
  friend Result<std::shared_ptr<FSBlueprintCatalog>> NewFSBlueprintCatalog(
      std::string_view dir, const logging::Logger& log);
  std::map<std::string, Manifest, std::less<>> manifests_;
};

// Reads the entries of dir in name order and loads each one that is a
// directory itself (symbolic links and files are passed over). A directory
// without blueprint.yaml is passed over silently; one whose manifest does
// not load is passed over with the warning "blueprint catalog: skip
// invalid" ("dir", "err"); of two directories whose manifests share a name
// the later one stays. Only a directory that cannot be read fails:
// "blueprint catalog %q: %w".
Result<std::shared_ptr<FSBlueprintCatalog>> NewFSBlueprintCatalog(std::string_view dir,
                                                                  const logging::Logger& log);

}  // namespace qmhub::blueprint
