/*
 * Turns the text of a blueprint manifest into a Manifest and checks it. Load resolves the path to
 * a file and its directory, reads and decodes the file, records the directory and then validates.
 * Decoding looks at the shape of the document, while Validate looks at the meaning of the values
 * and joins its findings into one error, so several mistakes show in one pass. The compiled name
 * pattern is the only state that outlives a call.
 */
#include "blueprint/manifest.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "blueprint/params.h"
#include "kit/files.h"
#include "kit/text.h"
#include "runbook/yaml_record.h"
#include "semver/semver.h"

namespace qmhub::blueprint {

namespace yr = runbook::yamlrec;

namespace {

// Compiled on first use and then shared; initialising a local static is thread-safe, and so is
// matching against a const RE2, so manifests may be validated concurrently.
const RE2& namePattern() {
  static const RE2 re{std::string(kNamePattern)};
  return re;
}

// ---- decoding ----

Status decodeNumber(const yr::Node& n, std::optional<double>* out) {
  // A null leaves the target unset, so "min:" with no value means the same as no min at all.
  if (n.IsNull()) return Ok();
  auto v = n.Any();
  if (!v) return Unexpected(v.error());
  // Integers widen to double, so "min: 1" is held as 1.0. Beyond 2^53 neighbouring integers can
  // merge: 9007199254740993 becomes 9007199254740992.
  if (const int64_t* i = v->IfInt()) {
    *out = static_cast<double>(*i);
  } else if (const double* f = v->IfFloat()) {
    *out = *f;
  } else {
    std::string where = n.Path();
    return Unexpected(Error(fmt::format("line {}: {}: cannot read {} as a number", n.Line(), where,
                                        Quote(v->Plain()))));
  }
  return Ok();
}

// Keys that are absent leave the ParamSpec defaults in place. Values are not judged here: "type:
// foo" decodes and is turned down later by Validate.
Status decodeParam(const yr::Node& n, ParamSpec& p) {
  return n.Record({
      yr::Text("type", &p.Type),
      yr::Text("description", &p.Description),
      yr::Any("default", &p.Default),
      yr::Bool("required", &p.Required),
      yr::Nested("enum",
                 [&](const yr::Node& list) {
                   // Items are taken as they come and in order, so one list may mix text and
                   // numbers.
                   return list.Each([&](const yr::Node& item, size_t) -> Status {
                     auto v = item.Any();
                     if (!v) return Unexpected(v.error());
                     p.Enum.push_back(std::move(*v));
                     return Ok();
                   });
                 }),
      yr::Bool("sensitive", &p.Sensitive),
      yr::Text("source", &p.Source),
      yr::Nested("min", [&](const yr::Node& v) { return decodeNumber(v, &p.Min); }),
      yr::Nested("max", [&](const yr::Node& v) { return decodeNumber(v, &p.Max); }),
      yr::Text("pattern", &p.Pattern),
  });
}

// A mapping of free names to records of one kind.
template <class T, class Fn>
yr::Field namedRecords(std::string_view key, std::map<std::string, T>* out, Fn decode) {
  // The returned field runs later, inside the enclosing Record call, so the map behind out must
  // live until that call ends.
  return yr::Nested(key, [out, decode](const yr::Node& n) -> Status {
    // The names come from the mapping itself; read them as a free map first
    // so that every key is accepted, then decode each value strictly.
    auto names = n.AnyMap();
    if (!names) return Unexpected(names.error());
    std::vector<yr::Field> fields;
    fields.reserve(names->size());
    std::vector<std::string> keys;
    keys.reserve(names->size());
    for (const auto& [name, _] : *names) keys.push_back(name);
    for (const std::string& name : keys) {
      fields.push_back(yr::Nested(name, [out, decode, name](const yr::Node& v) -> Status {
        // Decoding into a local first keeps a half-read record out of the map when decode fails.
        T rec;
        if (auto st = decode(v, rec); !st) return st;
        (*out)[name] = std::move(rec);
        return Ok();
      }));
    }
    // Reads the same node a second time, now with one field per name found: a mapping with the
    // keys tls and metrics gives two fields, each decoded into its own record.
    return n.Record(fields);
  });
}

// The closures write straight into m, so m may be partly filled when an error comes back; Decode
// then drops it.
Status decodeManifest(const yr::Node& root, Manifest& m) {
  return root.Record({
      yr::Nested("metadata",
                 [&](const yr::Node& n) {
                   return n.Record({
                       yr::Text("name", &m.Metadata.Name),
                       yr::Text("version", &m.Metadata.Version),
                       yr::Text("description", &m.Metadata.Description),
                       yr::TextMap("labels", &m.Metadata.Labels),
                   });
                 }),
      yr::Nested("compatibility",
                 [&](const yr::Node& n) {
                   return n.Record({
                       yr::Text("min_quillmar_version", &m.Compatibility.MinQuillmarVersion),
                       yr::Texts("platforms", &m.Compatibility.Platforms),
                   });
                 }),
      yr::Nested("dependencies",
                 [&](const yr::Node& n) {
                   return n.Record({
                       yr::Texts("requires", &m.Dependencies.Requires),
                       yr::Texts("requires_before", &m.Dependencies.RequiresBefore),
                   });
                 }),
      namedRecords("features", &m.Features,
                   [](const yr::Node& n, Feature& f) {
                     return n.Record({
                         yr::Text("description", &f.Description),
                         yr::Bool("default", &f.Default),
                         yr::Texts("states", &f.States),
                     });
                   }),
      yr::Nested("entrypoints",
                 [&](const yr::Node& n) {
                   return n.Record({
                       yr::Text("default", &m.Entrypoints.Default),
                       yr::Text("rollback", &m.Entrypoints.Rollback),
                       yr::TextMap("named", &m.Entrypoints.Named),
                   });
                 }),
      namedRecords("parameters", &m.Parameters, decodeParam),
      namedRecords("outputs", &m.Outputs,
                   [](const yr::Node& n, OutputSpec& o) {
                     return n.Record({
                         yr::Text("description", &o.Description),
                         yr::Text("value", &o.Value),
                     });
                   }),
      yr::Nested("hooks",
                 [&](const yr::Node& n) {
                   return n.Record({
                       yr::Texts("pre_apply", &m.Hooks.PreApply),
                       yr::Texts("post_apply", &m.Hooks.PostApply),
                       yr::Texts("pre_rollback", &m.Hooks.PreRollback),
                       yr::Texts("post_rollback", &m.Hooks.PostRollback),
                   });
                 }),
  });
}

// For example, "/srv/web/blueprint.yaml" gives "/srv/web" and "/blueprint.yaml" gives "/". The
// root needs its own case because cutting at position 0 would leave an empty string.
std::string parentDir(const std::string& file) {
  auto slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return file.substr(0, slash);
}

}  // namespace

// PartialMatch accepts a match anywhere in the text, so only anchors within kNamePattern itself
// can hold the whole name to it. The length is passed along, so the text needs no terminating
// zero.
bool matchesNamePattern(std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), namePattern());
}

// The comparison is exact, so upper and lower case differ.
bool isParamType(std::string_view type) {
  for (std::string_view t : kParamTypes) {
    if (t == type) return true;
  }
  return false;
}

Result<ManifestPath> resolveManifestPath(std::string_view path) {
  if (path.empty()) return Unexpected(Error("blueprint: resolve path: empty path"));
  auto abs = AbsolutePath(path);
  if (!abs) return Unexpected(Errorf("blueprint: resolve path: {}", abs.error()));
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is treated as that directory.
  if (::stat(abs->c_str(), &st) != 0) {
    // Saved at once, since the calls that build the message may overwrite errno.
    int err = errno;
    // Only a missing path counts as not found; others, such as a denied permission, keep the
    // system's own text.
    if (err == ENOENT) return Unexpected(Errorf("{}: {}", kErrManifestNotFound, *abs));
    return Unexpected(Error(fmt::format("blueprint: stat {}: {}", *abs, ErrnoText(err))));
  }
  if (S_ISDIR(st.st_mode)) {
    // Appending to "/" as it stands would give a double slash. Whether the file exists is not
    // checked here; Load finds out when it reads it.
    std::string file = *abs == "/" ? "/blueprint.yaml" : *abs + "/blueprint.yaml";
    return ManifestPath{std::move(file), *abs};
  }
  // Anything that is not a directory is taken as the manifest itself, whatever its name.
  return ManifestPath{*abs, parentDir(*abs)};
}

// Leaves SourcePath unset and does not validate; a caller that skips Load has to see to both. The
// origin serves only the error text.
Result<Manifest> Decode(std::string_view text, std::string_view origin) {
  Manifest m;
  auto st = yr::DecodeFirstDocument(text, [&](const yr::Node& root) { return decodeManifest(root, m); });
  if (!st) return Unexpected(Errorf("blueprint: decode {}: {}", origin, st.error()));
  return m;
}

Result<Manifest> Load(std::string_view path) {
  auto where = resolveManifestPath(path);
  if (!where) return Unexpected(where.error());
  auto text = ReadFile(where->File);
  if (!text) {
    // Reached when a directory holds no blueprint.yaml, or when the file goes away between the
    // stat and the read. Both give the same kind of error as a path that does not exist.
    if (IsNotExist(text.error())) {
      return Unexpected(Errorf("{}: {}", kErrManifestNotFound, where->File));
    }
    return Unexpected(Errorf("blueprint: open manifest: {}", text.error()));
  }
  auto m = Decode(*text, where->File);
  if (!m) return Unexpected(m.error());
  // Hook names are joined to this path, so it has to be the directory and not the manifest file.
  m->SourcePath = where->Directory;
  // A manifest that Load returns has therefore passed every check in Validate.
  if (auto st = m->Validate(); !st) return Unexpected(st.error());
  return m;
}

// Each entry gives at most one finding. With the name web, the list db, web, db gives two: web
// depends on itself, and db is listed more than once. Each call starts with an empty set, so a
// name found in both requires and requires_before is not a duplicate.
std::vector<Error> validateDeps(std::string_view name, std::string_view label,
                                const std::vector<std::string>& names) {
  std::vector<Error> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& dep : names) {
    if (dep.empty()) {
      out.emplace_back(fmt::format("dependencies.{} contains an empty name", label));
    } else if (!matchesNamePattern(dep)) {
      out.emplace_back(
          fmt::format("dependencies.{}: {} must match {}", label, Quote(dep), kNamePattern));
    } else if (dep == name) {
      out.emplace_back(fmt::format("dependencies.{}: {} depends on itself", label, Quote(dep)));
    } else if (seen.contains(dep)) {
      out.emplace_back(
          fmt::format("dependencies.{}: {} listed more than once", label, Quote(dep)));
    }
    // Recorded whatever the finding was. As the duplicate test comes last, a self-dependency
    // listed twice is reported twice as such and not as a duplicate.
    seen.insert(dep);
  }
  return out;
}

// Positions count from zero, so "hooks.pre_apply[1]" is the second entry. Only emptiness is
// checked; a runbook that does not load shows up when the hook runs.
std::vector<Error> validateHookList(std::string_view phase, const std::vector<std::string>& names) {
  std::vector<Error> out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].empty()) out.emplace_back(fmt::format("hooks.{}[{}] is an empty runbook name", phase, i));
  }
  return out;
}

Status Manifest::Validate() const {
  std::vector<Error> errs;
  auto add = [&](std::vector<Error> more) {
    for (Error& e : more) errs.push_back(std::move(e));
  };

  if (Metadata.Name.empty()) {
    errs.emplace_back("metadata.name is required");
  } else if (!matchesNamePattern(Metadata.Name)) {
    errs.emplace_back(
        fmt::format("metadata.name {} must match {}", Quote(Metadata.Name), kNamePattern));
  }
  if (Metadata.Version.empty()) {
    errs.emplace_back("metadata.version is required");
  } else if (auto v = semver::Parse(Metadata.Version); !v) {
    errs.push_back(Errorf("metadata.version {} is not valid semver: {}", Quote(Metadata.Version),
                          v.error()));
  }
  // Optional, unlike the blueprint's own version: empty passes, but a given value must parse.
  if (!Compatibility.MinQuillmarVersion.empty()) {
    if (auto v = semver::Parse(Compatibility.MinQuillmarVersion); !v) {
      errs.push_back(Errorf("compatibility.min_quillmar_version {} is not valid semver: {}",
                            Quote(Compatibility.MinQuillmarVersion), v.error()));
    }
  }
  if (Entrypoints.Default.empty()) errs.emplace_back("entrypoints.default is required");

  // The checks are independent, so one parameter can give several findings: source "env" with min
  // 5 and max 1 gives two. The map is sorted, so findings come in order of parameter name.
  for (const auto& [name, p] : Parameters) {
    if (!isParamType(p.Type)) {
      errs.emplace_back(fmt::format(
          "parameter {}: type {} is not one of string|integer|number|boolean|array|object",
          Quote(name), Quote(p.Type)));
    }
    if (!p.Source.empty() && p.Source != "secret") {
      errs.emplace_back(fmt::format("parameter {}: source {} must be empty or {}", Quote(name),
                                    Quote(p.Source), Quote("secret")));
    }
    if (p.Source == "secret" && !p.Sensitive) {
      errs.emplace_back(
          fmt::format("parameter {}: source: secret requires sensitive: true", Quote(name)));
    }
    // Equal bounds pass, as with min 3 and max 3, and so does a single bound on its own.
    if (p.Min && p.Max && *p.Min > *p.Max) {
      errs.emplace_back(fmt::format("parameter {}: min ({}) > max ({})", Quote(name),
                                    FormatFloat(*p.Min), FormatFloat(*p.Max)));
    }
  }
  // A trial compilation: the schema is dropped and only its error counts. It runs even when a
  // check above has already failed.
  if (auto schema = compileParamSchema(*this); !schema) {
    errs.push_back(Errorf("parameters: schema does not compile: {}", schema.error()));
  }
  add(validateDeps(Metadata.Name, "requires", Dependencies.Requires));
  add(validateDeps(Metadata.Name, "requires_before", Dependencies.RequiresBefore));
  add(validateHookList("pre_apply", Hooks.PreApply));
  add(validateHookList("post_apply", Hooks.PostApply));
  add(validateHookList("pre_rollback", Hooks.PreRollback));
  add(validateHookList("post_rollback", Hooks.PostRollback));

  if (errs.empty()) return Ok();
  // The name is printed as decoded, so a manifest without one shows empty parentheses here.
  return Unexpected(Errorf("{} ({}): {}", kErrInvalidManifest, Metadata.Name, Join(std::move(errs))));
}

}  // namespace qmhub::blueprint
