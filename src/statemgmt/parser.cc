/*
 * Turns the text of one YAML state file into a StateFile. Parse loads the single document, answers
 * an empty one with an empty StateFile, and hands a root mapping to Walker::top, which sends each
 * top-level key to its own method. includes, metadata and variables are reserved; any other key is
 * taken as a module section whose entries become declarations. One decoder, created with the input
 * size, serves the whole walk, and the first error ends it.
 */
#include "statemgmt/parser.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "kit/text.h"
#include "kit/yaml_scalar.h"
#include "statemgmt/yaml_reader.h"

namespace qmhub::statemgmt {

namespace {

constexpr std::string_view kPrefix = "statemgmt: parse: ";

using yamlread::IsScalar;
using yamlread::KindName;
using yamlread::LineOf;

// Every message of the parser: "statemgmt: parse: line N: msg" when the
// node's line is known, else without the line. A cause stays reachable.
Error parseErr(const YAML::Node* node, std::string msg, Error cause = {}) {
  std::string text(kPrefix);
  if (node != nullptr && LineOf(*node) > 0) text += fmt::format("line {}: ", LineOf(*node));
  text += msg;
  if (cause.empty()) return Error(std::move(text));
  return Error(std::move(text), {std::move(cause)});
}

// A bound crossed while decoding: the reader's message under the prefix.
Error fatalErr(const yamlread::DecodeError& e) {
  return Error(fmt::format("{}{}", kPrefix, e.err.message()));
}

// Built anew for each document. The methods fill the caller's StateFile as they go, so after an
// error it may be half filled; Parse then returns the error instead of it.
class Walker {
 public:
  explicit Walker(size_t input_size) : decoder_(input_size) {}

  // The mapping rule: node must be a mapping, decoded with unique keys.
  Result<Dynamic::Map> mapping(const YAML::Node& n, const std::string& label) {
    if (n.Type() != YAML::NodeType::Map) return Unexpected(parseErr(&n, label + " must be a mapping"));
    auto m = decoder_.DecodeMap(n, 1);
    if (!m) {
      // A fatal error means a decoding bound was crossed and is passed on without line or label.
      // Other errors get both and keep the reader's error as their cause.
      if (m.error().fatal) return Unexpected(fatalErr(m.error()));
      return Unexpected(parseErr(&n, fmt::format("{}: {}", label, m.error().err.message()),
                                 m.error().err));
    }
    return std::move(*m);
  }

  Status section(const std::string& module, const YAML::Node& v, StateFile& file) {
    if (v.Type() != YAML::NodeType::Map) {
      return Unexpected(parseErr(
          &v, fmt::format("module section {} must be a mapping of resource declarations",
                          Quote(module))));
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (!IsScalar(key)) {
        return Unexpected(parseErr(
            &key, fmt::format("module {}: resource name must be a scalar", Quote(module))));
      }
      const std::string& name = key.Scalar();
      const std::string label = fmt::format("module {} resource {}", Quote(module), Quote(name));
      auto params = mapping(value, label);
      if (!params) return Unexpected(params.error());
      std::string state;
      // state is lifted out of the parameters, so nginx: {state: installed, version: 1.2} leaves
      // only version in them. This matters because a module may refuse names it does not know, as
      // the user module does. A missing state stays "" and is no error here.
      if (auto s = params->find("state"); s != params->end()) {
        if (!s->second.IsString()) {
          // The decoded value no longer knows its place in the text, so the raw node is fetched
          // again for its line number.
          const YAML::Node state_node = value["state"];
          return Unexpected(parseErr(&state_node, fmt::format("{}: state must be a string, got {}",
                                                              label, s->second.TypeName())));
        }
        state = s->second.AsString();
        params->erase(s);
      }
      file.Declarations.push_back(NewDeclaration(module, name, std::move(state), std::move(*params)));
    }
    return Ok();
  }

  Status metadata(const YAML::Node& v, StateFile& file) {
    if (v.Type() != YAML::NodeType::Map) return Unexpected(parseErr(&v, "metadata must be a mapping"));
    auto m = decoder_.DecodeMap(v, 1);
    if (!m) {
      if (m.error().fatal) return Unexpected(fatalErr(m.error()));
      return Unexpected(parseErr(&v, "metadata: " + m.error().err.message(), m.error().err));
    }
    Metadata md;
    // Presence and null are judged on the decoded map, but the text comes from the raw node. A
    // missing or null field stays an empty string, and keys other than these two are dropped
    // without an error.
    for (auto [key, field] : {std::pair{"name", &md.Name}, std::pair{"version", &md.Version}}) {
      const Dynamic* d = m->contains(key) ? &m->at(key) : nullptr;
      if (d == nullptr || d->IsNull()) continue;
      const YAML::Node node = v[key];
      if (!IsScalar(node)) {
        return Unexpected(parseErr(&v, fmt::format("metadata: line {}: {} must be a string, got {}",
                                                   LineOf(node), key, KindName(node))));
      }
      // Any scalar is taken as its text: version: 1.10 stays "1.10".
      *field = node.Scalar();
    }
    file.Metadata = std::move(md);
    return Ok();
  }

  Status includes(const YAML::Node& v, StateFile& file) {
    if (v.Type() != YAML::NodeType::Sequence) {
      return Unexpected(parseErr(&v, "includes must be a sequence of strings"));
    }
    // Collected apart and moved over at the end, so a bad entry leaves file.Includes as it was.
    std::vector<std::string> out;
    for (const auto& entry : v) {
      if (!IsScalar(entry)) return Unexpected(parseErr(&entry, "includes entries must be strings"));
      out.push_back(entry.Scalar());
    }
    file.Includes = std::move(out);
    return Ok();
  }

  Status top(const YAML::Node& root, StateFile& file) {
    // Walks the keys in document order, which gives Declarations its order across module sections.
    for (auto it = root.begin(); it != root.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (!IsScalar(key)) return Unexpected(parseErr(&key, "top-level key must be a scalar"));
      const std::string& name = key.Scalar();
      Status st;
      if (name == "includes") {
        st = includes(value, file);
      } else if (name == "metadata") {
        st = metadata(value, file);
      } else if (name == "variables") {
        auto vars = mapping(value, "variables");
        if (!vars) return Unexpected(vars.error());
        file.Variables = std::move(*vars);
      } else {
        // The module name is not checked here, so a misspelt reserved key such as "include" is
        // treated as a module section.
        st = section(name, value, file);
      }
      if (!st) return st;
    }
    return Ok();
  }

 private:
  yamlread::Decoder decoder_;
};

}  // namespace

Result<StateFile> Parse(std::string_view content) {
  StateFile file;
  auto loaded = yamlread::LoadDocument(content, yamlread::Documents::kOnlyOne);
  if (!loaded) return Unexpected(Error(fmt::format("{}{}", kPrefix, loaded.error().message())));
  const YAML::Node root = std::move(*loaded);
  if (root.Type() == YAML::NodeType::Undefined || root.Type() == YAML::NodeType::Null) return file;
  // A lone scalar that is empty or resolves to null counts as an empty document. Any other, such
  // as a bare word, falls through to the mapping error below.
  if (root.Type() == YAML::NodeType::Scalar) {
    const auto resolved = ResolveYAMLScalar(root.Scalar(), root.Tag());
    if (resolved.kind == YAMLScalar::Kind::kNull || root.Scalar().empty()) return file;
  }
  if (root.Type() != YAML::NodeType::Map) {
    return Unexpected(
        parseErr(&root, fmt::format("expected a mapping at the top level, got {}", KindName(root))));
  }
  // yaml-cpp reports misuse of nodes by throwing. Catching it here turns that into an ordinary
  // error under the usual prefix, so callers only have the Result to look at.
  try {
    Walker walker(content.size());
    if (auto st = walker.top(root, file); !st) return Unexpected(st.error());
  } catch (const std::exception& e) {
    return Unexpected(Error(fmt::format("{}{}", kPrefix, e.what())));
  }
  return file;
}

}  // namespace qmhub::statemgmt
