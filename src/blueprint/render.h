#pragma once

// The chain between resolved parameters and a run: the entrypoint is chosen
// and read, rendered as a template over .Params and .Features, parsed by
// the state engine, stripped of declarations that belong only to features
// that are off, and, for an apply under a namespace, given namespaced ids
// and requisite references. None of these changes its inputs.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "blueprint/manifest.h"
#include "kit/dynamic.h"
#include "kit/error.h"
#include "statemgmt/declaration.h"
#include "statemgmt/parser.h"

namespace qmhub::blueprint {

// One entry for every declared feature.
using FeatureMap = std::map<std::string, bool>;

// The data templates see: .Params.<name> and .Features.<name>.
struct RenderContext {
  Dynamic::Map Params;
  FeatureMap Features;

  Dynamic ToDynamic() const;
};

// Defaults, then the disable list, then the enable list. Errors: "blueprint:
// unknown feature: "x"", "blueprint: feature both enabled and disabled: "x"".
Result<FeatureMap> EvaluateFeatures(const Manifest& m, const std::vector<std::string>& enable,
                                    const std::vector<std::string>& disable);

// The declarations that no feature owns, or that at least one owner that is
// on owns, in file order. Requisite references are left alone.
statemgmt::StateFile FilterStateFile(const statemgmt::StateFile& file, const Manifest& m,
                                     const FeatureMap& features);

// A feature's `states` id that names no declaration of a rendered file.
struct UnmatchedFeatureState {
  std::string Feature;
  std::string ID;
  bool operator==(const UnmatchedFeatureState&) const = default;
};

// The `states` ids of the manifest's features that match no declaration id
// of file, by feature name, then in the order the feature lists them. Ids are
// compared as written: a `states` id is never rendered, so one holding a
// template ("file:{{ .Params.root }}/x") matches nothing.
std::vector<UnmatchedFeatureState> UnmatchedFeatureStates(const statemgmt::StateFile& file,
                                                          const Manifest& m);

// Every declaration id and every requisite reference to a declaration of
// the file prefixed with ns. Error: "blueprint: invalid namespace: "Web"
// must match ^[a-z][a-z0-9-]*$".
Result<statemgmt::StateFile> Namespace(const statemgmt::StateFile& file, std::string_view ns);

// pkg:nginx in web -> pkg:web/nginx; an id without ":" -> web/<id>.
std::string namespaceID(std::string_view id, std::string_view ns);
// The reference form of a namespaced id: without its "<module>:".
std::string nsName(std::string_view namespaced_id, std::string_view module);
// Requisite references rewritten through ids (old id -> namespaced id).
statemgmt::Params rewriteParams(const statemgmt::Params& params,
                                const std::map<std::string, std::string, std::less<>>& ids);

// The text rendered once against {Params, Features} with the state
// engine's default functions; a missing key is an error. Error:
// "blueprint: render state: statemgmt: render: ...".
Result<std::string> RenderState(std::string_view text, const Dynamic::Map& params,
                                const FeatureMap& features);

struct Entrypoint {
  std::string Path;     // as written in the manifest
  std::string Content;  // the file's text
};

// "" is entrypoints.default, "rollback" entrypoints.rollback, any other
// selector an entry of entrypoints.named. Errors: "blueprint: entrypoint
// not defined: "x"", "blueprint: read entrypoint "x" (<joined path>): ...".
Result<Entrypoint> resolveEntrypoint(const Manifest& m, std::string_view selector);

// dir and path joined and cleaned lexically: a leading "/" of path stays
// below dir, ".." segments are applied.
std::string joinBelow(std::string_view dir, std::string_view path);

}  // namespace qmhub::blueprint
