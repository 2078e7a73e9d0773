/*
 * Walks the first document of a YAML text and stores its values through field tables supplied by
 * the caller. DecodeFirstDocument loads the text and passes a root Node to the callback; Record
 * matches each key to a Field and hands it a child Node, and Each does the same for list elements.
 * A Node only points at an Impl on the stack of the method that made it, so it must not outlive
 * the callback. One decoder is shared by the whole walk and is given each node's depth. The first
 * error ends the walk, and members stored before it keep their new values.
 */
#include "runbook/yaml_record.h"

#include <yaml-cpp/yaml.h>

#include <utility>

#include <fmt/format.h>

#include "kit/text.h"
#include "kit/yaml_scalar.h"
#include "statemgmt/yaml_reader.h"

namespace qmhub::runbook::yamlrec {

namespace yr = statemgmt::yamlread;

// Children are built with the parent's depth plus one, the same decoder pointer and a longer path.
// The root has depth 1 and an empty path.
struct Node::Impl {
  YAML::Node node;
  std::string path;
  int depth = 0;
  yr::Decoder* decoder = nullptr;
};

namespace {

// "line N: <path>: <msg>", the parts that are known.
Error nodeErr(const Node::Impl& n, std::string_view msg) {
  std::string text;
  // An undefined node has no place in the text, so its line is left out of the message.
  if (int line = yr::LineOf(n.node); line > 0 && n.node.IsDefined()) {
    text += fmt::format("line {}: ", line);
  }
  if (!n.path.empty()) text += n.path + ": ";
  text += msg;
  return Error(std::move(text));
}

// A fatal error is passed on untouched. Others get the key path in front and keep the original
// error as their cause.
Error decodeErr(const Node::Impl& n, const yr::DecodeError& e) {
  if (e.fatal) return e.err;
  std::string text = n.path.empty() ? e.err.message() : n.path + ": " + e.err.message();
  return Error(std::move(text), {e.err});
}

// Reports the node to the shared decoder, which may refuse it. Record, Each, Text and TextMap call
// this themselves; Int, Bool and Texts get it through Text or Each and must not call it again, or
// the node would be counted twice.
Status count(const Node::Impl& n) {
  if (auto st = n.decoder->Count(n.depth); !st) return Unexpected(st.error().err);
  return Ok();
}

// Covers three forms: an undefined node, a node the parser marked null, and a plain scalar such as
// ~ that the scalar rules resolve to null.
bool isNull(const YAML::Node& n) {
  if (!n.IsDefined() || n.Type() == YAML::NodeType::Null) return true;
  if (n.Type() != YAML::NodeType::Scalar) return false;
  // A quoted "~" carries the tag "!" and resolves to text.
  return ResolveYAMLScalar(n.Scalar(), n.Tag()).kind == YAMLScalar::Kind::kNull;
}

// A node of the given kind, else "expected a <name>, got <kind>".
Status wantKind(const Node::Impl& n, YAML::NodeType::value kind, std::string_view name) {
  if (n.node.Type() == kind) return Ok();
  return Unexpected(nodeErr(n, fmt::format("expected a {}, got {}", name, yr::KindName(n.node))));
}

// A mapping key that is a scalar.
Status scalarKey(const Node::Impl& key) {
  if (key.node.Type() == YAML::NodeType::Scalar) return Ok();
  return Unexpected(
      nodeErr(key, fmt::format("mapping key must be a scalar, got {}", yr::KindName(key.node))));
}

Result<std::string> scalarText(const Node::Impl& n) {
  // Must come before the kind check, because a null node need not be of scalar kind and would be
  // refused there.
  if (isNull(n.node)) return std::string();
  if (auto st = wantKind(n, YAML::NodeType::Scalar, "scalar"); !st) return Unexpected(st.error());
  return n.node.Scalar();
}

std::string childPath(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : fmt::format("{}.{}", parent, key);
}

}  // namespace

bool Node::IsNull() const { return isNull(impl_->node); }
int Node::Line() const { return yr::LineOf(impl_->node); }
const std::string& Node::Path() const { return impl_->path; }

Status Node::Record(const std::vector<Field>& fields) const {
  const Impl& n = *impl_;
  if (auto st = count(n); !st) return st;
  if (isNull(n.node)) return Ok();
  if (auto st = wantKind(n, YAML::NodeType::Map, "mapping"); !st) return Unexpected(st.error());
  // Holds the line where each key first appeared, so a repeat can point back to it.
  std::map<std::string, int, std::less<>> seen;
  for (auto it = n.node.begin(); it != n.node.end(); ++it) {
    const YAML::Node key = it->first;
    // The key carries the record's own path, not a path ending in its name, so key errors name the
    // mapping that holds it.
    Impl key_impl{key, n.path, n.depth + 1, n.decoder};
    if (auto st = scalarKey(key_impl); !st) return Unexpected(st.error());
    const std::string& name = key.Scalar();
    if (auto [pos, inserted] = seen.try_emplace(name, yr::LineOf(key)); !inserted) {
      return Unexpected(nodeErr(
          key_impl, fmt::format("mapping key {} already defined at line {}", Quote(name), pos->second)));
    }
    const Field* field = nullptr;
    // If two fields share a name, the first in the list takes the value. A field whose key is
    // missing from the document never has its decode called, so the caller has to check for
    // required keys after the walk.
    for (const Field& f : fields) {
      if (f.key == name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      std::string where = n.path.empty() ? "the document" : n.path;
      return Unexpected(Error(
          fmt::format("line {}: unknown key {} in {}", yr::LineOf(key), Quote(name), where)));
    }
    // The child lives only for this iteration, so decode must finish with the Node before it
    // returns.
    Impl child{it->second, childPath(n.path, name), n.depth + 1, n.decoder};
    if (auto st = field->decode(Node(&child)); !st) return st;
  }
  return Ok();
}

Status Node::Each(const std::function<Status(const Node&, size_t)>& fn) const {
  const Impl& n = *impl_;
  if (auto st = count(n); !st) return st;
  if (isNull(n.node)) return Ok();
  if (auto st = wantKind(n, YAML::NodeType::Sequence, "sequence"); !st) return st;
  size_t i = 0;
  for (const auto& item : n.node) {
    // The index is joined to the path without a dot: the first element under spec.steps is
    // spec.steps[0], and in a root list it is [0].
    Impl child{item, fmt::format("{}[{}]", n.path, i), n.depth + 1, n.decoder};
    if (auto st = fn(Node(&child), i); !st) return st;
    ++i;
  }
  return Ok();
}

Result<std::string> Node::Text() const {
  if (auto st = count(*impl_); !st) return Unexpected(st.error());
  return scalarText(*impl_);
}

// Text does the counting and refuses lists and mappings, which leaves only the number to judge
// here.
Result<int64_t> Node::Int() const {
  const Impl& n = *impl_;
  auto text = Text();
  if (!text) return Unexpected(text.error());
  // Null gives 0 before the scalar is resolved; its empty text would otherwise be refused as a
  // non-integer.
  if (isNull(n.node)) return 0;
  // The tag goes along with the text so that quoting counts: a plain 5 reads as an integer, while
  // a quoted "5" resolves to text and is an error.
  const YAMLScalar s = ResolveYAMLScalar(*text, n.node.Tag());
  if (s.kind != YAMLScalar::Kind::kInt) {
    return Unexpected(nodeErr(n, fmt::format("cannot read {} as an integer", Quote(*text))));
  }
  // Text with integer syntax but too large a value gets its own message, so it is neither cut down
  // nor reported as a non-number.
  if (!s.int_fits) {
    return Unexpected(nodeErr(n, fmt::format("integer {} does not fit in 64 bits", *text)));
  }
  return s.i;
}

Result<bool> Node::Bool() const {
  const Impl& n = *impl_;
  auto text = Text();
  if (!text) return Unexpected(text.error());
  if (isNull(n.node)) return false;
  const YAMLScalar s = ResolveYAMLScalar(*text, n.node.Tag());
  if (s.kind != YAMLScalar::Kind::kBool) {
    return Unexpected(nodeErr(n, fmt::format("cannot read {} as a boolean", Quote(*text))));
  }
  return s.b;
}

// Null elements stay in the list as empty texts, so positions match the document. One failing
// element discards the whole list.
Result<std::vector<std::string>> Node::Texts() const {
  std::vector<std::string> out;
  auto st = Each([&](const Node& item, size_t) -> Status {
    auto t = item.Text();
    if (!t) return Unexpected(t.error());
    out.push_back(std::move(*t));
    return Ok();
  });
  if (!st) return Unexpected(st.error());
  return out;
}

Result<std::map<std::string, std::string>> Node::TextMap() const {
  const Impl& n = *impl_;
  if (auto st = count(n); !st) return Unexpected(st.error());
  std::map<std::string, std::string> out;
  if (isNull(n.node)) return out;
  if (auto st = wantKind(n, YAML::NodeType::Map, "mapping"); !st) return Unexpected(st.error());
  for (auto it = n.node.begin(); it != n.node.end(); ++it) {
    const YAML::Node key = it->first;
    Impl key_impl{key, n.path, n.depth + 1, n.decoder};
    if (auto st = scalarKey(key_impl); !st) return Unexpected(st.error());
    Impl child{it->second, childPath(n.path, key.Scalar()), n.depth + 1, n.decoder};
    auto v = Node(&child).Text();
    if (!v) return Unexpected(v.error());
    // The insertion itself detects repeats. The value has been read by then, so an unreadable
    // value in a repeated key is reported first.
    if (!out.try_emplace(key.Scalar(), std::move(*v)).second) {
      return Unexpected(nodeErr(key_impl, fmt::format("mapping key {} repeated", Quote(key.Scalar()))));
    }
  }
  return out;
}

Result<Dynamic> Node::Any() const {
  const Impl& n = *impl_;
  // The decoder takes over the whole subtree from this depth, so nothing is counted here
  // beforehand.
  auto v = n.decoder->Decode(n.node, n.depth);
  if (!v) return Unexpected(decodeErr(n, v.error()));
  return std::move(*v);
}

Result<Dynamic::Map> Node::AnyMap() const {
  const Impl& n = *impl_;
  if (isNull(n.node)) return Dynamic::Map{};
  if (auto st = wantKind(n, YAML::NodeType::Map, "mapping"); !st) return Unexpected(st.error());
  auto v = Any();
  if (!v) return Unexpected(v.error());
  // A mapping node can still decode to something other than a text-keyed map, so the result's kind
  // is tested again before AsMap is used.
  if (!v->IsMap()) return Unexpected(nodeErr(n, "expected a mapping with text keys"));
  return std::move(v->AsMap());
}

namespace {

// A field read through get; a null value leaves out as it was.
template <class T>
Field valueField(std::string_view key, T* out, Result<T> (Node::*get)() const) {
  // The lambda keeps the raw out pointer, so the target must outlive the Field. The getter runs
  // even for a null value, so the node is still counted and checked. A value that is read replaces
  // the old one whole; lists and maps are not merged.
  return Field{key, [out, get](const Node& n) -> Status {
                 auto v = (n.*get)();
                 if (!v) return Unexpected(v.error());
                 if (!n.IsNull()) *out = std::move(*v);
                 return Ok();
               }};
}

}  // namespace

Field Text(std::string_view key, std::string* out) { return valueField(key, out, &Node::Text); }

Field Int(std::string_view key, int64_t* out) { return valueField(key, out, &Node::Int); }

Field Bool(std::string_view key, bool* out) { return valueField(key, out, &Node::Bool); }

Field Texts(std::string_view key, std::vector<std::string>* out) {
  return valueField(key, out, &Node::Texts);
}

Field TextMap(std::string_view key, std::map<std::string, std::string>* out) {
  return valueField(key, out, &Node::TextMap);
}

Field Any(std::string_view key, Dynamic* out) {
  return Field{key, [out](const Node& n) -> Status {
                 auto v = n.Any();
                 if (!v) return Unexpected(v.error());
                 *out = std::move(*v);
                 return Ok();
               }};
}

Field AnyMap(std::string_view key, Dynamic::Map* out) {
  return valueField(key, out, &Node::AnyMap);
}

// The callback also runs when the key is present but null; Record and Each then treat the node as
// empty.
Field Nested(std::string_view key, std::function<Status(const Node&)> decode) {
  return Field{key, std::move(decode)};
}

Status DecodeFirstDocument(std::string_view text, const std::function<Status(const Node&)>& fn) {
  auto root = yr::LoadDocument(text, yr::Documents::kFirst);
  if (!root) return Unexpected(root.error());
  if (!root->IsDefined()) return Unexpected(Error("end of input: no YAML document"));
  // Built from the text's length and declared before the root, which keeps a pointer to it.
  yr::Decoder decoder(text.size());
  Node::Impl impl{*root, "", 1, &decoder};
  // yaml-cpp reports misuse of nodes by throwing, so exceptions are turned into an error value
  // here. This also covers standard exceptions thrown by the caller's own callbacks.
  try {
    return fn(Node(&impl));
  } catch (const std::exception& e) {
    return Unexpected(Error(e.what()));
  }
}

}  // namespace qmhub::runbook::yamlrec
