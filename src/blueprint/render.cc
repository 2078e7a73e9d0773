/*
 * Chooses an entrypoint, renders its text and reshapes the parsed declarations for one run. The
 * functions return new values for the caller to pass along: EvaluateFeatures supplies the map that
 * both RenderState and FilterStateFile take. Filtering has to come before Namespace, because
 * feature states hold ids as written: after namespacing, file:/etc/motd is file:web//etc/motd,
 * matches no owner and would be kept even with its feature off. FilterStateFile's result shares
 * its declarations with the input by pointer, whereas Namespace builds new ones.
 */
#include "blueprint/render.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "kit/files.h"
#include "kit/text.h"
#include "statemgmt/renderer.h"

namespace qmhub::blueprint {

Dynamic RenderContext::ToDynamic() const {
  Dynamic::Map features;
  // Features that are off are written too, as false, so a template can test a declared feature
  // without hitting the missing-key error.
  for (const auto& [name, on] : Features) features.emplace(name, on);
  return Dynamic::Map{{"Params", Params}, {"Features", std::move(features)}};
}

Result<FeatureMap> EvaluateFeatures(const Manifest& m, const std::vector<std::string>& enable,
                                    const std::vector<std::string>& disable) {
  FeatureMap out;
  for (const auto& [name, f] : m.Features) out.emplace(name, f.Default);
  // The disable list is applied first and remembered so that the enable loop can spot a name in
  // both lists, whatever the feature's default. A name repeated within one list changes nothing.
  std::set<std::string, std::less<>> disabled;
  for (const std::string& name : disable) {
    auto it = out.find(name);
    if (it == out.end()) return Unexpected(Errorf("{}: {}", kErrUnknownFeature, Quote(name)));
    disabled.insert(name);
    it->second = false;
  }
  for (const std::string& name : enable) {
    auto it = out.find(name);
    if (it == out.end()) return Unexpected(Errorf("{}: {}", kErrUnknownFeature, Quote(name)));
    if (disabled.contains(name)) {
      return Unexpected(Errorf("{}: {}", kErrFeatureEnabledAndDisabled, Quote(name)));
    }
    it->second = true;
  }
  return out;
}

statemgmt::StateFile FilterStateFile(const statemgmt::StateFile& file, const Manifest& m,
                                     const FeatureMap& features) {
  // Maps an id to the features that list it. If tls (off) and motd (on) both list file:/etc/motd,
  // the entry holds both names and motd alone keeps the declaration.
  std::map<std::string, std::vector<std::string>, std::less<>> owners;
  for (const auto& [name, f] : m.Features) {
    for (const std::string& id : f.States) owners[id].push_back(name);
  }
  statemgmt::StateFile out;
  out.Metadata = file.Metadata;
  out.Includes = file.Includes;
  out.Variables = file.Variables;
  for (const statemgmt::DeclarationPtr& d : file.Declarations) {
    if (d == nullptr) continue;
    auto it = owners.find(d->ID);
    bool keep = it == owners.end();
    if (!keep) {
      for (const std::string& owner : it->second) {
        // An owner missing from features counts as off.
        if (auto f = features.find(owner); f != features.end() && f->second) {
          keep = true;
          break;
        }
      }
    }
    if (keep) out.Declarations.push_back(d);
  }
  return out;
}

// Expects the rendered file before filtering; afterwards, the ids that FilterStateFile removed
// would be reported as well. An unmatched id listed by two features gives an entry for each.
std::vector<UnmatchedFeatureState> UnmatchedFeatureStates(const statemgmt::StateFile& file,
                                                          const Manifest& m) {
  std::set<std::string, std::less<>> ids;
  for (const statemgmt::DeclarationPtr& d : file.Declarations) {
    if (d != nullptr) ids.insert(d->ID);
  }
  std::vector<UnmatchedFeatureState> out;
  for (const auto& [name, f] : m.Features) {
    for (const std::string& id : f.States) {
      if (!ids.contains(id)) out.push_back({name, id});
    }
  }
  return out;
}

std::string namespaceID(std::string_view id, std::string_view ns) {
  // Only the first colon splits: cmd:a:b in web gives cmd:web/a:b. An existing prefix is not
  // detected, so a second call turns pkg:web/nginx into pkg:web/web/nginx.
  auto colon = id.find(':');
  if (colon == std::string_view::npos) return fmt::format("{}/{}", ns, id);
  return fmt::format("{}{}/{}", id.substr(0, colon + 1), ns, id.substr(colon + 1));
}

std::string nsName(std::string_view namespaced_id, std::string_view module) {
  // The colon check keeps module pkg from cutting into an id such as pkgrepo:web/x, which comes
  // back whole. The size test comes first so that the index is in range.
  if (namespaced_id.size() > module.size() && namespaced_id.starts_with(module) &&
      namespaced_id[module.size()] == ':') {
    return std::string(namespaced_id.substr(module.size() + 1));
  }
  return std::string(namespaced_id);
}

statemgmt::Params rewriteParams(const statemgmt::Params& params,
                                const std::map<std::string, std::string, std::less<>>& ids) {
  if (params.empty()) return params;
  statemgmt::Params out = params;
  for (std::string_view key : statemgmt::requisiteKeys) {
    auto it = out.find(key);
    if (it == out.end() || !it->second.IsList()) continue;
    Dynamic::List rewritten;
    rewritten.reserve(it->second.AsList().size());
    for (const Dynamic& item : it->second.AsList()) {
      // Only a map with a single entry, module to name, can be rewritten as a reference; other
      // items are copied through unchanged.
      const Dynamic::Map* ref = item.IfMap();
      if (ref == nullptr || ref->size() != 1) {
        rewritten.push_back(item);
        continue;
      }
      const auto& [module, target] = *ref->begin();
      Dynamic value = target;
      if (const std::string* name = target.IfString()) {
        // ids is keyed by the full old id: {pkg: nginx} looks up pkg:nginx, finds pkg:web/nginx
        // and becomes {pkg: web/nginx}. A reference to something outside the file is not found and
        // stays as written.
        if (auto found = ids.find(module + ":" + *name); found != ids.end()) {
          value = nsName(found->second, module);
        }
      }
      rewritten.push_back(Dynamic::Map{{module, std::move(value)}});
    }
    it->second = std::move(rewritten);
  }
  return out;
}

Result<statemgmt::StateFile> Namespace(const statemgmt::StateFile& file, std::string_view ns) {
  if (!matchesNamePattern(ns)) {
    return Unexpected(
        Errorf("{}: {} must match {}", kErrInvalidNamespace, Quote(ns), kNamePattern));
  }
  // The map is complete before the first rewrite, so a declaration may refer to one further down
  // the file.
  std::map<std::string, std::string, std::less<>> ids;
  for (const auto& d : file.Declarations) {
    if (d != nullptr) ids.emplace(d->ID, namespaceID(d->ID, ns));
  }
  statemgmt::StateFile out;
  out.Metadata = file.Metadata;
  out.Includes = file.Includes;
  out.Variables = file.Variables;
  for (const auto& d : file.Declarations) {
    if (d == nullptr) continue;
    // A fresh declaration, since the input's may be shared with other state files. Fields are
    // copied one by one: a field added to Declaration must be copied here too, or namespacing
    // drops it.
    auto nd = std::make_shared<statemgmt::Declaration>();
    nd->ID = namespaceID(d->ID, ns);
    nd->Module = d->Module;
    nd->State = d->State;
    nd->Name = d->Name;
    nd->Params = rewriteParams(d->Params, ids);
    out.Declarations.push_back(std::move(nd));
  }
  return out;
}

Result<std::string> RenderState(std::string_view text, const Dynamic::Map& params,
                                const FeatureMap& features) {
  // Built on the first call and reused by later ones; C++ runs the initialisation once even when
  // several threads arrive together.
  static const statemgmt::Renderer renderer = statemgmt::NewRenderer();
  RenderContext rc{params, features};
  auto out = renderer.RenderString(text, rc.ToDynamic());
  if (!out) return Unexpected(Errorf("blueprint: render state: {}", out.error()));
  return out;
}

std::string joinBelow(std::string_view dir, std::string_view path) {
  std::string joined(dir);
  if (!path.empty()) {
    joined += '/';
    joined += path;
  }
  // Lexical cleaning: "." and empty segments go, ".." removes the segment
  // before it (never above the root).
  const bool rooted = !joined.empty() && joined[0] == '/';
  // The parts are views into joined, which must stay unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A relative path keeps the ".." segments it cannot resolve: a/../../b becomes ../b, while
      // /a/../../b becomes /b.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Result<Entrypoint> resolveEntrypoint(const Manifest& m, std::string_view selector) {
  // "default" is not a special selector: it is looked up in Named like other names. An entry
  // called rollback in Named is never reached, as the fixed selector wins.
  std::string path;
  if (selector.empty()) {
    path = m.Entrypoints.Default;
  } else if (selector == "rollback") {
    path = m.Entrypoints.Rollback;
  } else if (auto it = m.Entrypoints.Named.find(std::string(selector));
             it != m.Entrypoints.Named.end()) {
    path = it->second;
  }
  // Covers an unset default or rollback, an unknown name and a named entry with an empty path.
  if (path.empty()) return Unexpected(Errorf("{}: {}", kErrEntrypointNotDefined, Quote(selector)));
  // The manifest must come from Load: Decode leaves SourcePath empty, and init.yaml would then be
  // read as /init.yaml.
  std::string full = joinBelow(m.SourcePath, path);
  auto content = ReadFile(full);
  if (!content) {
    return Unexpected(
        Errorf("blueprint: read entrypoint {} ({}): {}", Quote(selector), full, content.error()));
  }
  return Entrypoint{std::move(path), std::move(*content)};
}

}  // namespace qmhub::blueprint
