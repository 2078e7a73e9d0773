/*
 * Turns the comment blocks headed by METADATA into Annotation records on a module, and turns those
 * records into the values a policy can query. ReadAnnotations collects the blocks, has a fresh
 * Reader parse each one, binds the result to the next statement below it and then settles and
 * checks its scope. Failures inside travel as a thrown AnnotationFailure and leave ReadAnnotations
 * as an error Status. MetadataRule and MetadataChain run afterwards on the filled module; they
 * match on the stored rule index, so the rules must keep their positions once the annotations are
 * read.
 */
#include "rego/annotations.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <string>

#include "kit/text.h"
#include "kit/yaml_scalar.h"

namespace qmhub::rego::internal {

// These words serve both as error text and as the "scope" member that policies see, and they match
// the spellings Reader::Read accepts. The return after the switch covers a value outside the enum.
std::string_view ScopeName(AnnotationScope s) {
  switch (s) {
    case AnnotationScope::kRule:
      return "rule";
    case AnnotationScope::kDocument:
      return "document";
    case AnnotationScope::kPackage:
      return "package";
    case AnnotationScope::kSubpackages:
      return "subpackages";
  }
  return "rule";
}

namespace {

// Carries a finished, positioned error from any depth of the reading helpers up to the catch in
// ReadAnnotations, so the helpers can return plain values.
struct AnnotationFailure {
  Error error;
};

// Custom fields and inline schemas: bounded, since a few aliases can make a
// small block a very large tree.
constexpr int kMaxDepth = 100;
// Both limits are inclusive: depth 100 and the 100000th node still pass, depth 101 and node 100001
// fail. An aliased node counts again each time it is reached.
constexpr int kMaxNodes = 100000;

// One METADATA block: where it starts and the text of its comment lines
// after the first. The block goes on while comments follow on the next
// lines in the same column as its `# METADATA`.
struct Block {
  // The base for error positions: line n of yaml is line pos.line + n of the file.
  Pos pos;
  // Holds one newline for each comment line taken in, which keeps the line arithmetic of the
  // errors right.
  std::string yaml;
};

// Parses a single block and is meant for one Read call, since the node count and the scope flag
// stay set afterwards. It borrows the file name and the block, so both must outlive it.
class Reader {
 public:
  Reader(std::string_view file, const Block& block) : file_(file), block_(block) {}

  // Goes through the fields in one pass and throws at the first bad one. The rule index is left at
  // -1 and a missing scope at a provisional value; ReadAnnotations fills in both.
  Annotation Read() {
    Annotation a;
    a.pos = block_.pos;
    // Checked before parsing, because blank YAML loads as null and would otherwise be reported as
    // a missing mapping.
    if (TrimSpace(block_.yaml).empty()) fail(0, "expected METADATA block, found whitespace");
    YAML::Node root;
    try {
      root = YAML::Load(block_.yaml);
    } catch (const YAML::Exception& e) {
      // The library may point just past the text; the block's last line
      // is the one to look at then.
      int lines = static_cast<int>(std::count(block_.yaml.begin(), block_.yaml.end(), '\n'));
      int line = e.mark.line < 0 ? 0 : std::min(e.mark.line + 1, lines);
      fail(line, fmt::format("METADATA: invalid YAML: {}", e.msg));
    }
    if (!root.IsMap()) fail(0, "METADATA: expected a mapping of annotation fields");
    bool scoped = false;
    for (auto it = root.begin(); it != root.end(); ++it) {
      const YAML::Node key = it->first;
      const YAML::Node v = it->second;
      // A key that is not a scalar becomes "" and so matches no field; it is skipped like an
      // unknown one.
      std::string name = key.IsScalar() ? key.Scalar() : "";
      int line = lineOf(key);
      if (name == "scope") {
        // A scope without a value reads as "" and ends in the error below rather than in the
        // default.
        std::string s = text(v, name);
        scoped = true;
        if (s == "rule") {
          a.scope = AnnotationScope::kRule;
        } else if (s == "document") {
          a.scope = AnnotationScope::kDocument;
        } else if (s == "package") {
          a.scope = AnnotationScope::kPackage;
        } else if (s == "subpackages") {
          a.scope = AnnotationScope::kSubpackages;
        } else {
          fail(line, fmt::format("invalid annotation scope '{}'; use one of 'rule', 'document', "
                                 "'package' or 'subpackages'",
                                 s));
        }
      } else if (name == "title") {
        a.title = text(v, name);
      } else if (name == "description") {
        a.description = text(v, name);
      } else if (name == "entrypoint") {
        // Scalar() has lost any quotes, so the tag goes along with the text; yaml-cpp marks a
        // quoted scalar there. Unlike the text fields, an entrypoint with no value is an error,
        // since null is not a scalar.
        auto b = v.IsScalar() ? ResolveYAMLScalar(v.Scalar(), v.Tag()) : YAMLScalar{};
        if (!v.IsScalar() || b.kind != YAMLScalar::Kind::kBool) {
          fail(line, "METADATA: entrypoint: expected true or false");
        }
        a.entrypoint = b.b;
      } else if (name == "organizations") {
        for (const auto& o : list(v, name)) a.organizations.push_back(text(o, name));
      } else if (name == "related_resources") {
        for (const auto& r : list(v, name)) a.related_resources.push_back(resource(r));
      } else if (name == "authors") {
        for (const auto& r : list(v, name)) a.authors.push_back(author(r));
      } else if (name == "schemas") {
        // One list entry can add several schema annotations, so the output vector is passed in
        // instead of a value being returned.
        for (const auto& s : list(v, name)) schema(s, a.schemas);
      } else if (name == "custom") {
        // Null leaves custom unset, the same as if the field were absent.
        if (v.IsNull()) continue;
        if (!v.IsMap()) fail(line, "METADATA: custom: expected a mapping");
        // A mapping always converts to an object or throws, which is what lets AnnotationValue
        // call AsObject on it without a check.
        a.custom = value(v, 0);
      }
      // Other fields are not annotations and are left alone.
    }
    if (!scoped) a.scope = AnnotationScope::kRule;  // settled once the target is known
    // Keeps a written `scope: rule` apart from the provisional one, as ReadAnnotations may replace
    // only the latter.
    explicit_scope_ = scoped;
    return a;
  }

  bool explicit_scope() const { return explicit_scope_; }

 private:
  // line: the line within the YAML, from 1 (0: the METADATA line itself).
  [[noreturn]] void fail(int line, std::string_view msg) const {
    throw AnnotationFailure{
        Errorf("{}:{}:{}: {}", file_, block_.pos.line + line, block_.pos.col, msg)};
  }
  static int lineOf(const YAML::Node& n) {
    // yaml-cpp counts lines from 0 and gives -1 for a node without a position; the results are 1
    // and up, or 0 for the METADATA line.
    int l = n.Mark().line;
    return l < 0 ? 0 : l + 1;
  }

  // Null reads as "", so `title:` equals no title at all. Other scalars keep their spelling, so
  // `title: 42` gives "42" and no type is resolved.
  std::string text(const YAML::Node& v, std::string_view field) const {
    if (v.IsNull()) return "";
    if (!v.IsScalar()) fail(lineOf(v), fmt::format("METADATA: {}: expected a text", field));
    return v.Scalar();
  }

  // Null counts as an empty list. The elements are node handles that share the parsed tree, so
  // copying them out does not copy their contents.
  std::vector<YAML::Node> list(const YAML::Node& v, std::string_view field) const {
    std::vector<YAML::Node> out;
    if (v.IsNull()) return out;
    if (!v.IsSequence()) fail(lineOf(v), fmt::format("METADATA: {}: expected a list", field));
    for (const auto& e : v) out.push_back(e);
    return out;
  }

  // A member of a mapping as trimmed text ("" when absent or not a text).
  static std::string member(const YAML::Node& m, const char* key) {
    // The mapping is const, so a lookup does not insert the key. A missing key gives an invalid
    // node, and asking that for its type throws, which is why `!v` has to be tested first.
    const YAML::Node v = m[key];
    if (!v || !v.IsScalar()) return "";
    return std::string(TrimSpace(v.Scalar()));
  }

  // Gives the pair of ref and description, the latter "" for a plain text. Both are trimmed before
  // the tests, so a ref of blanks counts as empty.
  std::pair<std::string, std::string> resource(const YAML::Node& r) const {
    if (r.IsScalar()) {
      std::string ref(TrimSpace(r.Scalar()));
      if (ref.empty()) fail(lineOf(r), "METADATA: related_resources: ref URL may not be empty");
      checkURL(r, ref);
      return {ref, ""};
    }
    if (r.IsMap()) {
      std::string ref = member(r, "ref");
      if (ref.empty()) fail(lineOf(r), "METADATA: related_resources: 'ref' value required");
      checkURL(r, ref);
      return {ref, member(r, "description")};
    }
    // No return is needed after this, since fail never returns.
    fail(lineOf(r), "METADATA: related_resources: expected a text or a mapping");
  }

  void checkURL(const YAML::Node& at, const std::string& ref) const {
    for (char c : ref) {
      // Only blanks and control characters are refused; scheme and host are not examined. The cast
      // matters where char is signed: bytes of UTF-8 text would be negative there and fail the
      // comparison with 0x20.
      if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == 0x7F) {
        fail(lineOf(at), fmt::format("METADATA: related_resources: invalid URL {}", Quote(ref)));
      }
    }
  }

  // "Jane Doe <jane@example.com>", "Jane Doe", or {name, email}.
  std::pair<std::string, std::string> author(const YAML::Node& r) const {
    if (r.IsScalar()) {
      std::vector<std::string> words;
      // Each round trims the front, takes the word up to the next blank and keeps the remainder.
      // The last word finds no blank, so the rest becomes empty and the loop ends. Runs of blanks
      // between words therefore shrink to one space when the name is joined again.
      for (std::string_view rest = r.Scalar(); !(rest = TrimSpace(rest)).empty();) {
        size_t end = rest.find_first_of(" \t\r\n\f\v");
        words.emplace_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      }
      if (words.empty()) fail(lineOf(r), "METADATA: authors: an author is an empty text");
      std::string email;
      const std::string& last = words.back();
      if (last.size() >= 2 && last.front() == '<' && last.back() == '>') {
        // The address is copied out before pop_back, because last refers into words and dangles
        // afterwards. Only the final word can be an address; an angle bracket anywhere else stays
        // in the name.
        email = last.substr(1, last.size() - 2);
        words.pop_back();
      }
      std::string name;
      for (const auto& w : words) {
        if (!name.empty()) name += ' ';
        name += w;
      }
      return {name, email};
    }
    if (r.IsMap()) {
      std::string name = member(r, "name"), email = member(r, "email");
      // member gives "" for a list or mapping too, so a name of the wrong type counts as missing
      // here.
      if (name.empty() && email.empty()) {
        fail(lineOf(r), "METADATA: authors: 'name' and/or 'email' values required");
      }
      return {name, email};
    }
    fail(lineOf(r), "METADATA: authors: expected a text or a mapping");
  }

  // `- input.x: schema.y` or `- input.x: {inline schema}`.
  void schema(const YAML::Node& s, std::vector<SchemaAnnotation>& out) const {
    if (!s.IsMap()) fail(lineOf(s), "METADATA: schemas: expected `- path: schema` entries");
    // Each pair of the mapping becomes its own annotation, in the order of iteration.
    for (auto it = s.begin(); it != s.end(); ++it) {
      SchemaAnnotation sa;
      std::string key = it->first.IsScalar() ? it->first.Scalar() : "";
      auto path = refPath(key);
      // A path that refPath accepts has at least one step, so reading the first one is fine once
      // path is known to be set.
      if (!path || ((*path)[0] != "input" && (*path)[0] != "data")) {
        fail(lineOf(it->first),
             fmt::format("METADATA: schemas: invalid document reference {}", Quote(key)));
      }
      sa.path = std::move(*path);
      const YAML::Node v = it->second;
      // A scalar must be a reference below schema and a mapping is an inline schema, so just one
      // of schema and definition gets set. Null is neither and is refused.
      if (v.IsScalar()) {
        auto ref = refPath(v.Scalar());
        if (!ref || (*ref)[0] != "schema") {
          fail(lineOf(v),
               fmt::format("METADATA: schemas: invalid schema reference {}", Quote(v.Scalar())));
        }
        sa.schema = std::move(*ref);
      } else if (v.IsMap()) {
        sa.definition = value(v, 0);
      } else {
        fail(lineOf(v),
             fmt::format("METADATA: schemas: invalid schema declaration for path {}", Quote(key)));
      }
      out.push_back(std::move(sa));
    }
  }

  // A reference of names: a.b.c, a["b"].c; nullopt when text is none.
  static std::optional<std::vector<std::string>> refPath(std::string_view s) {
    // The character functions need an unsigned value, hence the casts. `data.a["b-c"].d` gives
    // data, a, b-c and d; a name with a hyphen has to be written in brackets.
    auto isStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    auto isName = [&](char c) { return isStart(c) || std::isdigit(static_cast<unsigned char>(c)); };
    std::vector<std::string> out;
    s = TrimSpace(s);
    size_t i = 0;
    // Takes one name at i, appends it and moves i past it; when none starts there it changes
    // nothing. The call before the loop demands a plain first name, so an accepted result is never
    // empty.
    auto name = [&]() -> bool {
      if (i >= s.size() || !isStart(s[i])) return false;
      size_t from = i;
      while (i < s.size() && isName(s[i])) ++i;
      out.emplace_back(s.substr(from, i - from));
      return true;
    };
    if (!name()) return std::nullopt;
    while (i < s.size()) {
      if (s[i] == '.') {
        ++i;
        if (!name()) return std::nullopt;
      } else if (s[i] == '[' && i + 1 < s.size() && s[i + 1] == '"') {
        // The key runs to the first `"]` with no handling of escapes. In `a["b"]` the bracket is
        // at 1, the search starts at 3 and finds 4, so the key has length 1 and i moves to 6, the
        // end.
        size_t end = s.find("\"]", i + 2);
        if (end == std::string_view::npos) return std::nullopt;
        out.emplace_back(s.substr(i + 2, end - i - 2));
        i = end + 2;
      } else {
        return std::nullopt;
      }
    }
    return out;
  }

  // Converts a YAML tree recursively. Depth and count are tested on entry, before any child is
  // visited, so neither deep nesting nor repeated aliases can run on.
  Value value(const YAML::Node& n, int depth) const {
    if (depth > kMaxDepth || ++nodes_ > kMaxNodes) {
      fail(lineOf(n), "METADATA: the value nests too deep or is too large");
    }
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return scalar(n);
      case YAML::NodeType::Sequence: {
        Array a;
        for (const auto& e : n) a.push_back(value(e, depth + 1));
        return Value::FromArray(std::move(a));
      }
      case YAML::NodeType::Map: {
        Object o;
        for (auto it = n.begin(); it != n.end(); ++it) {
          if (!it->first.IsScalar() && !it->first.IsNull()) {
            fail(lineOf(it->first), "METADATA: a mapping key must be a text");
          }
          // Object keys are always strings here: `1: x` has the key "1". A null key becomes
          // "null", so it collides with a key spelled that way.
          std::string key = it->first.IsNull() ? "null" : it->first.Scalar();
          o.emplace_back(Value::String(std::move(key)), value(it->second, depth + 1));
        }
        auto v = Value::MakeObject(std::move(o));
        // The size is compared as well as the result, so equal keys that were merged into one
        // entry are caught too: three pairs that yield two members fail.
        if (!v || v->AsObject().size() != n.size()) fail(lineOf(n), "METADATA: a key is repeated");
        return *v;
      }
    }
    return Value();
  }

  Value scalar(const YAML::Node& n) const {
    const std::string& s = n.Scalar();
    YAMLScalar r = ResolveYAMLScalar(s, n.Tag());
    switch (r.kind) {
      case YAMLScalar::Kind::kNull:
        return Value();
      case YAMLScalar::Kind::kBool:
        return Value::Bool(r.b);
      case YAMLScalar::Kind::kInt:
        if (r.int_fits) return Value::Int(r.i);
        // An integer too large for r.i is parsed from its text, so its digits do not pass through
        // a float. If that text is not accepted as a number, the value stays a string.
        if (auto v = Value::ParseNumber(TrimSpace(s)); v) return *v;
        return Value::String(s);
      case YAMLScalar::Kind::kFloat:
        // YAML can write infinity and NaN, but JSON numbers cannot represent them.
        if (!std::isfinite(r.f)) fail(lineOf(n), "METADATA: a number must be finite");
        return Value::ExactFloat(r.f);
      case YAMLScalar::Kind::kText:
        return Value::String(s);
    }
    return Value::String(s);
  }

  std::string_view file_;
  const Block& block_;
  bool explicit_scope_ = false;
  // One count for the whole block: custom and all inline schemas draw on it together. It is
  // mutable because value is const.
  mutable int nodes_ = 0;
};

std::vector<Block> blocks(const std::vector<Comment>& comments) {
  std::vector<Block> out;
  bool open = false;
  for (size_t i = 0; i < comments.size(); ++i) {
    const Comment& c = comments[i];
    // open is set only after an earlier comment started a block, so both comments[i - 1] and
    // out.back() exist here. A second METADATA line directly below starts a new block instead of
    // joining.
    if (open && c.line == comments[i - 1].line + 1 && c.col == out.back().pos.col &&
        TrimSpace(c.text) != "METADATA") {
      out.back().yaml += c.text;
      out.back().yaml += '\n';
      continue;
    }
    // Once a gap or a change of column ends a block, later comments are passed over until the next
    // METADATA line.
    open = false;
    if (TrimSpace(c.text) == "METADATA") {
      out.push_back(Block{.pos = Pos{.line = c.line, .col = c.col}, .yaml = {}});
      open = true;
    }
  }
  return out;
}

Value strings(const std::vector<std::string>& v) {
  Array a;
  for (const auto& s : v) a.push_back(Value::String(s));
  return Value::FromArray(std::move(a));
}

// Appends without looking for an equal key, so a caller must put each key only once.
void put(Object& o, const char* key, Value v) { o.emplace_back(Value::String(key), std::move(v)); }

// The path of a rule below data: the package, then the rule's name.
Value rulePath(const ModuleAst& m, const Rule& r) {
  // Package a.b and rule c.d give ["a", "b", "c", "d"]; "data" itself is not added.
  std::vector<std::string> p = m.package;
  p.insert(p.end(), r.path.begin(), r.path.end());
  return strings(p);
}

// The rule-scope annotation nearest to the rule, if any.
const Annotation* primary(const ModuleAst& m, int rule) {
  // Annotations are kept in text order and stand above their rule, so the last match is the
  // nearest. The pointer refers into m.annotations and is valid only until that vector changes.
  const Annotation* best = nullptr;
  for (const auto& a : m.annotations) {
    if (a.rule == rule && a.scope == AnnotationScope::kRule) best = &a;
  }
  return best;
}

Value link(Value path, const Annotation* a) {
  Object o;
  put(o, "path", std::move(path));
  // Without an annotation the key is left out entirely, which differs from an empty object.
  if (a) put(o, "annotations", AnnotationValue(*a));
  return Value::FromObject(std::move(o));
}

}  // namespace

// Stops at the first bad block. Annotations of the blocks before it have been added to the module
// by then.
Status ReadAnnotations(std::string_view file, const std::vector<Comment>& comments,
                       ModuleAst& module) {
  try {
    // The statements in the order of the text: the package (-1), imports
    // (-2) and rules (their index).
    std::vector<std::pair<int, int>> stmts;
    stmts.emplace_back(module.package_pos.line, -1);
    for (const auto& imp : module.imports) stmts.emplace_back(imp.pos.line, -2);
    for (size_t i = 0; i < module.rules.size(); ++i) {
      stmts.emplace_back(module.rules[i].pos.line, static_cast<int>(i));
    }
    // Stable, so statements on one line keep the order they were added in: package, imports, then
    // rules by index.
    std::stable_sort(stmts.begin(), stmts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto at = [&](Pos p, std::string msg) {
      return AnnotationFailure{Errorf("{}:{}:{}: {}", file, p.line, p.col, msg)};
    };
    for (const Block& b : blocks(comments)) {
      Reader reader(file, b);
      Annotation a = reader.Read();
      auto next = std::find_if(stmts.begin(), stmts.end(),
                               [&](const auto& s) { return s.first > b.pos.line; });
      if (next == stmts.end()) throw at(b.pos, "METADATA block is followed by no package or rule");
      if (next->second == -2) {
        throw at(b.pos, "annotations apply to a package or a rule, not to an import");
      }
      // Imports are ruled out by now, so the code is either -1 for the package or a rule index,
      // just what the field stores.
      a.rule = next->second;
      bool on_rule = a.rule >= 0;
      if (!reader.explicit_scope()) {
        // An entrypoint above a rule defaults to document scope, since the check below refuses an
        // entrypoint of rule scope.
        a.scope = on_rule ? (a.entrypoint ? AnnotationScope::kDocument : AnnotationScope::kRule)
                          : AnnotationScope::kPackage;
      }
      bool rule_scope = a.scope == AnnotationScope::kRule || a.scope == AnnotationScope::kDocument;
      // Rule and document scopes need a rule below the block, package and subpackages need the
      // package statement.
      if (rule_scope != on_rule) {
        throw at(b.pos, fmt::format("annotation scope '{}' must be applied to {} (have {})",
                                    ScopeName(a.scope), rule_scope ? "rule" : "package",
                                    on_rule ? "rule" : "package"));
      }
      if (a.entrypoint && a.scope != AnnotationScope::kDocument &&
          a.scope != AnnotationScope::kPackage) {
        throw at(b.pos, fmt::format("annotation entrypoint applied to non-document or package "
                                    "scope '{}'",
                                    ScopeName(a.scope)));
      }
      // One package, subpackages or document annotation per target.
      for (const auto& other : module.annotations) {
        // Rule scope may repeat, even on one rule. Package and subpackages annotations clash with
        // any earlier one of the same scope.
        if (other.scope != a.scope || a.scope == AnnotationScope::kRule) continue;
        // A document is all the rules of one name, so names are compared, not indexes. Document
        // annotations have passed the target check above, so both indexes are 0 or more.
        bool same = a.scope == AnnotationScope::kDocument
                        ? module.rules[static_cast<size_t>(other.rule)].name ==
                              module.rules[static_cast<size_t>(a.rule)].name
                        : true;
        if (same) {
          throw at(b.pos, fmt::format("{} annotation redeclared: {}:{}", ScopeName(a.scope), file,
                                      other.pos.line));
        }
      }
      module.annotations.push_back(std::move(a));
    }
  } catch (AnnotationFailure& f) {
    return Unexpected(std::move(f.error));
  }
  return Ok();
}

// Empty texts and lists and a false entrypoint are left out, so a policy cannot tell `title: ""`
// from no title. Only scope is always present.
Value AnnotationValue(const Annotation& a) {
  Object o;
  put(o, "scope", Value::String(std::string(ScopeName(a.scope))));
  if (!a.title.empty()) put(o, "title", Value::String(a.title));
  if (a.entrypoint) put(o, "entrypoint", Value::Bool(true));
  if (!a.description.empty()) put(o, "description", Value::String(a.description));
  if (!a.organizations.empty()) put(o, "organizations", strings(a.organizations));
  if (!a.related_resources.empty()) {
    Array rs;
    for (const auto& [ref, desc] : a.related_resources) {
      Object r;
      put(r, "ref", Value::String(ref));
      if (!desc.empty()) put(r, "description", Value::String(desc));
      rs.push_back(Value::FromObject(std::move(r)));
    }
    put(o, "related_resources", Value::FromArray(std::move(rs)));
  }
  if (!a.authors.empty()) {
    Array as;
    for (const auto& [name, email] : a.authors) {
      Object r;
      if (!name.empty()) put(r, "name", Value::String(name));
      if (!email.empty()) put(r, "email", Value::String(email));
      as.push_back(Value::FromObject(std::move(r)));
    }
    put(o, "authors", Value::FromArray(std::move(as)));
  }
  if (!a.schemas.empty()) {
    Array ss;
    for (const auto& s : a.schemas) {
      Object r;
      put(r, "path", strings(s.path));
      if (!s.schema.empty()) put(r, "schema", strings(s.schema));
      // Tests that an inline schema was given, not what it holds, so an empty one is still written
      // out.
      if (s.definition) put(r, "definition", *s.definition);
      ss.push_back(Value::FromObject(std::move(r)));
    }
    put(o, "schemas", Value::FromArray(std::move(ss)));
  }
  // An empty custom mapping is dropped, the same as none.
  if (a.custom && !a.custom->AsObject().empty()) put(o, "custom", *a.custom);
  return Value::FromObject(std::move(o));
}

// A document annotation standing directly above the rule is not returned here; it appears only in
// the chain.
Value MetadataRule(const ModuleAst& module, int rule) {
  const Annotation* a = primary(module, rule);
  return a ? AnnotationValue(*a) : Value::FromObject({});
}

Value MetadataChain(const ModuleAst& module, int rule) {
  // The index is used unchecked, so it must name an existing rule.
  const Rule& r = module.rules[static_cast<size_t>(rule)];
  Array chain;
  chain.push_back(link(rulePath(module, r), primary(module, rule)));
  for (const auto& a : module.annotations) {
    if (a.scope == AnnotationScope::kDocument &&
        module.rules[static_cast<size_t>(a.rule)].name == r.name) {
      chain.push_back(link(rulePath(module, r), &a));
    }
  }
  // One pass per scope puts the package before its subpackages whatever their order in the text,
  // so the chain runs from the narrowest scope to the widest. The redeclaration check leaves at
  // most one link for each.
  for (auto scope : {AnnotationScope::kPackage, AnnotationScope::kSubpackages}) {
    for (const auto& a : module.annotations) {
      if (a.scope == scope) chain.push_back(link(strings(module.package), &a));
    }
  }
  return Value::FromArray(std::move(chain));
}

}  // namespace qmhub::rego::internal
