#include "statemgmt/parser.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>

#include <fmt/format.h>

#include "kit/text.h"
#include "kit/yaml_scalar.h"

namespace qmhub::statemgmt {

namespace {

constexpr std::string_view kPrefix = "statemgmt: parse: ";

// The name of a node's kind in messages. yaml-cpp hands out aliases as the
// nodes they name and a null scalar as a node of its own type.
std::string_view kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Scalar:
    case YAML::NodeType::Null:
      return "scalar";
    case YAML::NodeType::Undefined:
      return "document";
  }
  return "document";
}

bool isScalar(const YAML::Node& n) {
  return n.Type() == YAML::NodeType::Scalar || n.Type() == YAML::NodeType::Null;
}

int lineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// Every message of the parser: "statemgmt: parse: line N: msg" when the
// node's line is known, else without the line. A cause stays reachable.
Error parseErr(const YAML::Node* node, std::string msg, Error cause = {}) {
  std::string text(kPrefix);
  if (node != nullptr && lineOf(*node) > 0) text += fmt::format("line {}: ", lineOf(*node));
  text += msg;
  if (cause.empty()) return Error(std::move(text));
  return Error(std::move(text), {std::move(cause)});
}

// A failure of the decoder: a reader error when fatal (the bounds), else a
// message that the caller prefixes with its label.
struct DecodeError {
  Error err;
  bool fatal = false;
};

class Decoder {
 public:
  explicit Decoder(size_t input_size) : max_values_(input_size + kMaxAliasExpansion) {}

  // A mapping node into a text-keyed map; keys must be scalars and unique.
  std::expected<Dynamic::Map, DecodeError> decodeMap(const YAML::Node& n, int depth) {
    Dynamic::Map out;
    std::map<std::string, int, std::less<>> lines;
    for (auto it = n.begin(); it != n.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (!isScalar(key)) {
        return std::unexpected(
            DecodeError{Errorf("line {}: mapping key must be a scalar, got {}", lineOf(key),
                               kindName(key))});
      }
      if (auto st = count(depth); !st) return std::unexpected(st.error());
      const std::string& name = key.Scalar();
      if (auto [pos, inserted] = lines.try_emplace(name, lineOf(key)); !inserted) {
        return std::unexpected(DecodeError{Errorf("line {}: mapping key {} already defined at line {}",
                                                  lineOf(key), Quote(name), pos->second)});
      }
      auto v = decode(value, depth + 1);
      if (!v) return std::unexpected(v.error());
      out.emplace_hint(out.end(), name, std::move(*v));
    }
    return out;
  }

  std::expected<Dynamic, DecodeError> decode(const YAML::Node& n, int depth) {
    if (auto st = count(depth); !st) return std::unexpected(st.error());
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Dynamic();
      case YAML::NodeType::Scalar:
        return ResolveYAMLScalar(n.Scalar(), n.Tag()).ToDynamic(n.Scalar());
      case YAML::NodeType::Sequence: {
        Dynamic::List items;
        items.reserve(n.size());
        for (const auto& item : n) {
          auto v = decode(item, depth + 1);
          if (!v) return std::unexpected(v.error());
          items.push_back(std::move(*v));
        }
        return Dynamic(std::move(items));
      }
      case YAML::NodeType::Map: {
        // Text keys (every key a scalar that resolves to text) give a map;
        // any other key a mapping in document order.
        bool text_keys = true;
        for (auto it = n.begin(); it != n.end() && text_keys; ++it) {
          const YAML::Node key = it->first;
          text_keys = key.Type() == YAML::NodeType::Scalar &&
                      ResolveYAMLScalar(key.Scalar(), key.Tag()).kind == YAMLScalar::Kind::kText;
        }
        if (text_keys) {
          auto m = decodeMap(n, depth);
          if (!m) return std::unexpected(m.error());
          return Dynamic(std::move(*m));
        }
        return decodeMapping(n, depth);
      }
    }
    return Dynamic();
  }

 private:
  std::expected<Dynamic, DecodeError> decodeMapping(const YAML::Node& n, int depth) {
    Dynamic::Mapping pairs;
    // Scalar keys are found again by kind and text; the rare list or map key
    // is compared with the other such keys.
    std::map<std::string, int, std::less<>> scalar_lines;
    std::vector<std::pair<size_t, int>> complex_keys;  // index in pairs, line
    for (auto it = n.begin(); it != n.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      auto k = decode(key, depth + 1);
      if (!k) return std::unexpected(k.error());
      std::optional<int> seen;
      if (isScalar(key)) {
        std::string sig = fmt::format("{}:{}", k->TypeName(), k->Plain());
        if (auto [pos, inserted] = scalar_lines.try_emplace(std::move(sig), lineOf(key));
            !inserted) {
          seen = pos->second;
        }
      } else {
        for (const auto& [index, line] : complex_keys) {
          if (pairs[index].first == *k) seen = line;
        }
        if (!seen) complex_keys.emplace_back(pairs.size(), lineOf(key));
      }
      if (seen) {
        return std::unexpected(DecodeError{Errorf("line {}: mapping key {} already defined at line {}",
                                                  lineOf(key), k->Plain(), *seen)});
      }
      auto v = decode(value, depth + 1);
      if (!v) return std::unexpected(v.error());
      pairs.emplace_back(std::move(*k), std::move(*v));
    }
    return Dynamic::FromMapping(std::move(pairs));
  }

  std::expected<void, DecodeError> count(int depth) {
    if (depth > kMaxParseDepth) {
      return std::unexpected(DecodeError{
          Error(fmt::format("{}document nests deeper than {} levels", kPrefix, kMaxParseDepth)),
          true});
    }
    if (++values_ > max_values_) {
      return std::unexpected(DecodeError{
          Error(fmt::format("{}document expands to more than {} values", kPrefix, max_values_)),
          true});
    }
    return {};
  }

  size_t values_ = 0;
  size_t max_values_;
};

class Walker {
 public:
  explicit Walker(size_t input_size) : decoder_(input_size) {}

  // The mapping rule: node must be a mapping, decoded with unique keys.
  Result<Dynamic::Map> mapping(const YAML::Node& n, const std::string& label) {
    if (n.Type() != YAML::NodeType::Map) return Unexpected(parseErr(&n, label + " must be a mapping"));
    auto m = decoder_.decodeMap(n, 1);
    if (!m) {
      if (m.error().fatal) return Unexpected(m.error().err);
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
      if (!isScalar(key)) {
        return Unexpected(parseErr(
            &key, fmt::format("module {}: resource name must be a scalar", Quote(module))));
      }
      const std::string& name = key.Scalar();
      const std::string label = fmt::format("module {} resource {}", Quote(module), Quote(name));
      auto params = mapping(value, label);
      if (!params) return Unexpected(params.error());
      std::string state;
      if (auto s = params->find("state"); s != params->end()) {
        if (!s->second.IsString()) {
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
    auto m = decoder_.decodeMap(v, 1);
    if (!m) {
      if (m.error().fatal) return Unexpected(m.error().err);
      return Unexpected(parseErr(&v, "metadata: " + m.error().err.message(), m.error().err));
    }
    Metadata md;
    for (auto [key, field] : {std::pair{"name", &md.Name}, std::pair{"version", &md.Version}}) {
      const Dynamic* d = m->contains(key) ? &m->at(key) : nullptr;
      if (d == nullptr || d->IsNull()) continue;
      const YAML::Node node = v[key];
      if (!isScalar(node)) {
        return Unexpected(parseErr(&v, fmt::format("metadata: line {}: {} must be a string, got {}",
                                                   lineOf(node), key, kindName(node))));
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
    std::vector<std::string> out;
    for (const auto& entry : v) {
      if (!isScalar(entry)) return Unexpected(parseErr(&entry, "includes entries must be strings"));
      out.push_back(entry.Scalar());
    }
    file.Includes = std::move(out);
    return Ok();
  }

  Status top(const YAML::Node& root, StateFile& file) {
    for (auto it = root.begin(); it != root.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (!isScalar(key)) return Unexpected(parseErr(&key, "top-level key must be a scalar"));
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
        st = section(name, value, file);
      }
      if (!st) return st;
    }
    return Ok();
  }

 private:
  Decoder decoder_;
};

// A first pass over the reader's events before any tree is built. The
// reader can get stuck on a stray token (a "," before the first node) and
// then reports empty documents without end; this pass stops at the second
// document and at an event count no real document reaches.
class StreamCheck : public YAML::EventHandler {
 public:
  struct TooManyDocuments {};
  struct NoEnd {};

  explicit StreamCheck(size_t input_size) : max_events_(input_size * 8 + 64) {}

  void OnDocumentStart(const YAML::Mark&) override {
    bump();
    if (++documents_ > 1) throw TooManyDocuments{};
  }
  void OnDocumentEnd() override { bump(); }
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { bump(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { bump(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {
    bump();
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    bump();
  }
  void OnSequenceEnd() override { bump(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    bump();
  }
  void OnMapEnd() override { bump(); }

  int documents() const { return documents_; }

 private:
  void bump() {
    if (++events_ > max_events_) throw NoEnd{};
  }

  size_t events_ = 0;
  size_t max_events_;
  int documents_ = 0;
};

}  // namespace

Result<StateFile> Parse(std::string_view content) {
  const std::string text(content);
  StateFile file;
  YAML::Node root;
  try {
    std::istringstream in(text);
    YAML::Parser reader(in);
    StreamCheck check(text.size());
    while (reader.HandleNextDocument(check)) {
    }
    if (check.documents() == 0) return file;
    root = YAML::Load(text);
  } catch (const StreamCheck::TooManyDocuments&) {
    return Unexpected(Error(fmt::format("{}expected a single YAML document", kPrefix)));
  } catch (const StreamCheck::NoEnd&) {
    return Unexpected(Error(fmt::format("{}the YAML reader does not come to an end", kPrefix)));
  } catch (const std::exception& e) {
    return Unexpected(Error(fmt::format("{}{}", kPrefix, e.what())));
  }
  if (root.Type() == YAML::NodeType::Undefined || root.Type() == YAML::NodeType::Null) return file;
  if (root.Type() == YAML::NodeType::Scalar) {
    const auto resolved = ResolveYAMLScalar(root.Scalar(), root.Tag());
    if (resolved.kind == YAMLScalar::Kind::kNull || root.Scalar().empty()) return file;
  }
  if (root.Type() != YAML::NodeType::Map) {
    return Unexpected(
        parseErr(&root, fmt::format("expected a mapping at the top level, got {}", kindName(root))));
  }
  try {
    Walker walker(content.size());
    if (auto st = walker.top(root, file); !st) return Unexpected(st.error());
  } catch (const std::exception& e) {
    return Unexpected(Error(fmt::format("{}{}", kPrefix, e.what())));
  }
  return file;
}

}  // namespace qmhub::statemgmt
