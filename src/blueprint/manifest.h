#pragma once

// Blueprint manifests: the blueprint.yaml record of a blueprint directory,
// how it is found and decoded (strictly: a key the records do not declare is
// an error at any depth), and the structural checks every loaded manifest
// passes.
//
//   metadata: {name: web, version: 1.2.0, description: Web server}
//   features:
//     tls: {default: false, states: ["file:/etc/nginx/tls.conf"]}
//   entrypoints: {default: init.yaml, rollback: rollback.yaml, named: {tune: tune.yaml}}
//   parameters:
//     port: {type: integer, default: 8080, min: 1, max: 65535}
//     pw: {type: string, source: secret, sensitive: true}
//   outputs:
//     url: {value: "http://localhost:{{ .Params.port }}"}
//   hooks: {pre_apply: [hooks/check.yaml]}
//
// A loaded Manifest is never changed afterwards and may be shared by any
// number of applies.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dynamic.h"
#include "kit/error.h"

namespace qmhub::blueprint {

// ---- the package's errors ----
inline const Sentinel kErrManifestNotFound{"blueprint: manifest not found"};
inline const Sentinel kErrInvalidManifest{"blueprint: invalid manifest"};
inline const Sentinel kErrUnknownParameter{"blueprint: unknown parameter"};
inline const Sentinel kErrParameterCoercion{"blueprint: parameter coercion failed"};
inline const Sentinel kErrParameterValidation{"blueprint: parameter validation failed"};
inline const Sentinel kErrUnknownFeature{"blueprint: unknown feature"};
inline const Sentinel kErrFeatureEnabledAndDisabled{"blueprint: feature both enabled and disabled"};
inline const Sentinel kErrInvalidNamespace{"blueprint: invalid namespace"};
inline const Sentinel kErrEntrypointNotDefined{"blueprint: entrypoint not defined"};
inline const Sentinel kErrNoStateRunner{"blueprint: no state runner configured"};
inline const Sentinel kErrApplyFailed{"blueprint: apply failed"};
inline const Sentinel kErrHookRunnerRequired{
    "blueprint: hook runner required (manifest declares hooks)"};
inline const Sentinel kErrSecretResolverRequired{
    "blueprint: secret resolver required for source:secret parameter"};
inline const Sentinel kErrAppliedRunNotFound{"blueprint: applied run not found"};

// Blueprint names, dependency names and apply namespaces; messages print
// the pattern in this form.
inline constexpr std::string_view kNamePattern = "^[a-z][a-z0-9-]*$";
bool matchesNamePattern(std::string_view text);

// The parameter type names, in the order messages list them.
inline constexpr std::string_view kParamTypes[] = {"string", "integer", "number",
                                                   "boolean", "array", "object"};
bool isParamType(std::string_view type);

struct Metadata {
  std::string Name;
  std::string Version;
  std::string Description;
  std::map<std::string, std::string> Labels;
};

// Carried for display; checked for form only.
struct Compatibility {
  std::string MinQuillmarVersion;
  std::vector<std::string> Platforms;
};

// Names of other blueprints; checked for form only.
struct Dependencies {
  std::vector<std::string> Requires;
  std::vector<std::string> RequiresBefore;
};

struct Feature {
  std::string Description;
  bool Default = false;
  // Declaration ids ("file:/etc/motd") that belong to the feature.
  std::vector<std::string> States;
};

struct Entrypoints {
  std::string Default;
  std::string Rollback;
  std::map<std::string, std::string> Named;
};

struct ParamSpec {
  std::string Type;
  std::string Description;
  // Any YAML value; null when absent.
  Dynamic Default;
  bool Required = false;
  std::vector<Dynamic> Enum;
  bool Sensitive = false;
  // Empty or "secret".
  std::string Source;
  std::optional<double> Min;
  std::optional<double> Max;
  std::string Pattern;
};

struct OutputSpec {
  std::string Description;
  // A template rendered like a state file.
  std::string Value;
};

struct Hooks {
  std::vector<std::string> PreApply;
  std::vector<std::string> PostApply;
  std::vector<std::string> PreRollback;
  std::vector<std::string> PostRollback;
};

struct Manifest {
  blueprint::Metadata Metadata;
  blueprint::Compatibility Compatibility;
  blueprint::Dependencies Dependencies;
  std::map<std::string, Feature> Features;
  blueprint::Entrypoints Entrypoints;
  std::map<std::string, ParamSpec> Parameters;
  std::map<std::string, OutputSpec> Outputs;
  blueprint::Hooks Hooks;
  // Absolute path of the blueprint directory; set by Load, never read from
  // the file.
  std::string SourcePath;

  // Every structural problem at once: "blueprint: invalid manifest (<name>):
  // " and one message per line, each message also an error of its own.
  Status Validate() const;
};

struct ManifestPath {
  std::string File;       // the manifest file
  std::string Directory;  // the blueprint directory
};

// A directory means its blueprint.yaml; any other path is the manifest file
// itself, under its parent directory. Both come back absolute. Errors:
// "blueprint: resolve path: ...", "blueprint: manifest not found: <abs>",
// "blueprint: stat <abs>: ...".
Result<ManifestPath> resolveManifestPath(std::string_view path);

// Finds, decodes and validates one manifest. Errors: resolveManifestPath's,
// "blueprint: manifest not found: <file>", "blueprint: open manifest: ...",
// "blueprint: decode <file>: ...", or Validate's.
Result<Manifest> Load(std::string_view path);

// The decoding alone; origin names the text in "blueprint: decode <origin>:".
// Neither SourcePath nor validation.
Result<Manifest> Decode(std::string_view text, std::string_view origin);

// The messages for one dependency list (label "requires" or
// "requires_before") of the blueprint called name.
std::vector<Error> validateDeps(std::string_view name, std::string_view label,
                                const std::vector<std::string>& names);
// One message per empty entry of a hook list.
std::vector<Error> validateHookList(std::string_view phase, const std::vector<std::string>& names);

}  // namespace qmhub::blueprint
