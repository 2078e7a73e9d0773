/*
 * Reads YAML text in two stages: LoadDocument builds a node tree, and Decoder turns such a tree
 * into Dynamic values. LoadDocument first sends the text through StreamCheck, which counts events
 * and documents and throws to break off, and only then parses it again with YAML::Load. In the
 * decoder, Decode recurses through sequences and mappings and passes each mapping to DecodeMap or
 * decodeMapping according to its keys. Both refuse repeated keys, and the recursion shares one
 * running count of values that Count checks together with the depth.
 */
#include "statemgmt/yaml_reader.h"

#include <yaml-cpp/eventhandler.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kit/text.h"
#include "kit/yaml_scalar.h"

namespace qmhub::statemgmt::yamlread {

std::string_view KindName(const YAML::Node& n) {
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

bool IsScalar(const YAML::Node& n) {
  return n.Type() == YAML::NodeType::Scalar || n.Type() == YAML::NodeType::Null;
}

// The reader counts lines from 0; error messages count from 1.
int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

// The allowance grows with the input on top of a fixed margin: a document of 1000 bytes may yield
// 1000 values more than kMaxAliasExpansion.
Decoder::Decoder(size_t input_size) : max_values_(input_size + kMaxAliasExpansion) {}

Decoded<Dynamic::Map> Decoder::DecodeMap(const YAML::Node& n, int depth) {
  Dynamic::Map out;
  std::map<std::string, int, std::less<>> lines;
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!IsScalar(key)) {
      return std::unexpected(DecodeError{Errorf("line {}: mapping key must be a scalar, got {}",
                                                LineOf(key), KindName(key))});
    }
    // Keys don't pass through Decode here, so they are counted by hand. Decoding {a: 1, b: 2}
    // comes to five values: the mapping, two keys and two scalars.
    if (auto st = Count(depth); !st) return std::unexpected(st.error());
    const std::string& name = key.Scalar();
    if (auto [pos, inserted] = lines.try_emplace(name, LineOf(key)); !inserted) {
      return std::unexpected(DecodeError{Errorf("line {}: mapping key {} already defined at line {}",
                                                LineOf(key), Quote(name), pos->second)});
    }
    auto v = Decode(value, depth + 1);
    if (!v) return std::unexpected(v.error());
    out.emplace_hint(out.end(), name, std::move(*v));
  }
  return out;
}

Decoded<Dynamic> Decoder::Decode(const YAML::Node& n, int depth) {
  if (auto st = Count(depth); !st) return std::unexpected(st.error());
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
        auto v = Decode(item, depth + 1);
        if (!v) return std::unexpected(v.error());
        items.push_back(std::move(*v));
      }
      return Dynamic(std::move(items));
    }
    case YAML::NodeType::Map: {
      // Text keys (every key a scalar that resolves to text) give a map;
      // any other key a mapping in document order.
      bool text_keys = true;
      // An empty mapping leaves text_keys true and so becomes an empty map, while a single key
      // such as [x] is enough to send the whole mapping to decodeMapping.
      for (auto it = n.begin(); it != n.end() && text_keys; ++it) {
        const YAML::Node key = it->first;
        text_keys = key.Type() == YAML::NodeType::Scalar &&
                    ResolveYAMLScalar(key.Scalar(), key.Tag()).kind == YAMLScalar::Kind::kText;
      }
      if (text_keys) {
        auto m = DecodeMap(n, depth);
        if (!m) return std::unexpected(m.error());
        return Dynamic(std::move(*m));
      }
      return decodeMapping(n, depth);
    }
  }
  return Dynamic();
}

Decoded<Dynamic> Decoder::decodeMapping(const YAML::Node& n, int depth) {
  Dynamic::Mapping pairs;
  // Scalar keys are found again by kind and text; the rare list or map key
  // is compared with the other such keys.
  std::map<std::string, int, std::less<>> scalar_lines;
  // Holds positions, not pointers, because pairs may reallocate as it grows. The position noted is
  // pairs.size(), which is where the key lands once its value is decoded.
  std::vector<std::pair<size_t, int>> complex_keys;  // index in pairs, line
  for (auto it = n.begin(); it != n.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    auto k = Decode(key, depth + 1);
    if (!k) return std::unexpected(k.error());
    std::optional<int> seen;
    if (IsScalar(key)) {
      // The type name goes in front of the text so that keys of different types that read alike,
      // such as a number and a string, aren't taken for repeats.
      std::string sig = fmt::format("{}:{}", k->TypeName(), k->Plain());
      if (auto [pos, inserted] = scalar_lines.try_emplace(std::move(sig), LineOf(key)); !inserted) {
        seen = pos->second;
      }
    } else {
      for (const auto& [index, line] : complex_keys) {
        if (pairs[index].first == *k) seen = line;
      }
      if (!seen) complex_keys.emplace_back(pairs.size(), LineOf(key));
    }
    if (seen) {
      return std::unexpected(DecodeError{Errorf("line {}: mapping key {} already defined at line {}",
                                                LineOf(key), k->Plain(), *seen)});
    }
    auto v = Decode(value, depth + 1);
    if (!v) return std::unexpected(v.error());
    pairs.emplace_back(std::move(*k), std::move(*v));
  }
  return Dynamic::FromMapping(std::move(pairs));
}

// Called before a value is built, so a limit stops the work early. An aliased node is walked again
// at each use and counted each time, which keeps a short document with nested aliases from
// expanding without bound. Reaching either limit exactly is still allowed.
Decoded<void> Decoder::Count(int depth) {
  if (depth > kMaxDepth) {
    return std::unexpected(
        DecodeError{Error(fmt::format("document nests deeper than {} levels", kMaxDepth)), true});
  }
  if (++values_ > max_values_) {
    return std::unexpected(DecodeError{
        Error(fmt::format("document expands to more than {} values", max_values_)), true});
  }
  return {};
}

namespace {

// A first pass over the reader's events before any tree is built. The
// reader can get stuck on a stray token (a "," before the first node) and
// then reports empty documents without end; this pass stops at the second
// document and at an event count no real document reaches.
class StreamCheck : public YAML::EventHandler {
 public:
  // Thrown to leave the parser from inside a callback. Neither type derives from std::exception,
  // so LoadDocument needs a catch clause of its own for each.
  struct TooManyDocuments {};
  struct NoEnd {};

  // The cap scales with the text: 10 bytes allow 10 * 8 + 64 = 144 events, and the 145th throws
  // NoEnd.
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

Result<YAML::Node> LoadDocument(std::string_view content, Documents documents) {
  const std::string text(content);
  try {
    std::istringstream in(text);
    YAML::Parser reader(in);
    StreamCheck check(text.size());
    // With kOnlyOne the loop reads on until the end of the input, and a second document leaves it
    // through TooManyDocuments. Otherwise one call checks the first document and does not go on to
    // later ones.
    if (documents == Documents::kOnlyOne) {
      while (reader.HandleNextDocument(check)) {
      }
    } else {
      reader.HandleNextDocument(check);
    }
    // Input with no document gives an undefined node rather than an error; Decode turns that into
    // null.
    if (check.documents() == 0) return YAML::Node(YAML::NodeType::Undefined);
    // Load builds the first document only.
    return YAML::Load(text);
  } catch (const StreamCheck::TooManyDocuments&) {
    return Unexpected(Error("expected a single YAML document"));
  } catch (const StreamCheck::NoEnd&) {
    return Unexpected(Error("the YAML reader does not come to an end"));
  } catch (const std::exception& e) {
    return Unexpected(Error(e.what()));
  }
}

}  // namespace qmhub::statemgmt::yamlread
