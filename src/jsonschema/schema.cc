/*
 * Turns a JSON document into a tree of nodes and checks values against that tree. Compiler walks
 * the document once, fills a Node for each subschema and gathers problems as it goes; Compile
 * hands the tree on only when that list is empty, so half-filled nodes never reach a check. check
 * then walks tree and value together, adding to one list of violations that Validate and Describe
 * turn into text. Both walks build JSON Pointers on the way down with PointerToken and stop at
 * kMaxDepth.
 */
#include "jsonschema/schema.h"

#include <re2/re2.h>

#include <optional>
#include <set>

#include "kit/text.h"

namespace qmhub::jsonschema {

namespace {

// The position of a name here is its bit in a type mask, and typeList prints in this order, so
// reordering changes messages. Both loops count to 7 and must follow the length of this table.
constexpr const char* kTypeNames[] = {"null",   "boolean", "object", "array",
                                      "number", "string",  "integer"};

// One bit per type name, in the order of kTypeNames.
int typeBit(std::string_view name) {
  for (int i = 0; i < 7; ++i) {
    if (name == kTypeNames[i]) return 1 << i;
  }
  // No bit stands for an unknown name; the compiler takes 0 as the sign to report it.
  return 0;
}

bool hasType(int mask, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return mask & typeBit("null");
    case Value::Kind::kBool:
      return mask & typeBit("boolean");
    case Value::Kind::kObject:
      return mask & typeBit("object");
    case Value::Kind::kArray:
      return mask & typeBit("array");
    case Value::Kind::kString:
      return mask & typeBit("string");
    case Value::Kind::kNumber:
      return (mask & typeBit("number")) || ((mask & typeBit("integer")) && v.number().IsInteger());
  }
  return false;
}

// Names come out in table order whatever the schema wrote: ["string", "null"] prints as "null or
// string".
std::string typeList(int mask) {
  std::vector<std::string> names;
  for (int i = 0; i < 7; ++i) {
    if (mask & (1 << i)) names.emplace_back(kTypeNames[i]);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += " or ";
    out += names[i];
  }
  return out;
}

// Tells whole numbers apart, so that a message reads "got integer, want string" rather than the
// broader kind.
std::string instanceKind(const Value& v) {
  if (v.kind() == Value::Kind::kNumber) return v.number().IsInteger() ? "integer" : "number";
  return KindName(v.kind());
}

}  // namespace

// One compiled subschema, owning its children. An absent keyword leaves its field empty, and check
// then skips that test.
struct Schema::Node {
  std::optional<bool> always;  // set for the schemas true and false
  int types = 0;               // 0: no type keyword
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
  // Null when the keyword is absent, and then members not listed in properties are accepted
  // unchecked.
  std::unique_ptr<Node> additional;
  std::vector<std::string> required;
  // Optional, because an empty list differs from no enum at all: the empty list refuses every
  // value.
  std::optional<std::vector<Value>> enumeration;
  std::optional<Decimal> minimum;
  std::optional<Decimal> maximum;
  std::unique_ptr<RE2> pattern;
};

namespace {

using Node = Schema::Node;

class Compiler {
 public:
  // Returns a node even after a problem, so the walk goes on and later problems are found too. at
  // is the JSON Pointer of v within the document; depth counts the subschemas around it, not the
  // JSON levels.
  std::unique_ptr<Node> schema(const Value& v, const std::string& at, int depth) {
    auto node = std::make_unique<Node>();
    // Bounds the recursion for documents built in memory, which have not passed the reader's own
    // nesting limit.
    if (depth > kMaxDepth) {
      problem(at, "schema nested too deep");
      return node;
    }
    if (v.kind() == Value::Kind::kBool) {
      node->always = v.boolean();
      return node;
    }
    if (v.kind() != Value::Kind::kObject) {
      problem(at,
              fmt::format("a schema must be an object or a boolean, not {}", KindName(v.kind())));
      return node;
    }
    for (const auto& [name, kv] : v.members()) {
      std::string here = at + "/" + PointerToken(name);
      if (name == "$schema") {
        // The keyword is optional, but when present it must name this one draft exactly. Nothing
        // is stored for it.
        if (kv.kind() != Value::Kind::kString || kv.string() != kDraft202012) {
          problem(here, fmt::format("$schema must be {}", Quote(kDraft202012)));
        }
      } else if (name == "type") {
        node->types = types(kv, here);
      } else if (name == "properties") {
        if (kv.kind() != Value::Kind::kObject) {
          problem(here, "properties must be an object");
          continue;
        }
        for (const auto& [prop, sub] : kv.members()) {
          // Document order is kept. A property "a/b" under the root compiles at
          // "/properties/a~1b".
          node->properties.emplace_back(prop,
                                        schema(sub, here + "/" + PointerToken(prop), depth + 1));
        }
      } else if (name == "additionalProperties") {
        node->additional = schema(kv, here, depth + 1);
      } else if (name == "required") {
        node->required = required(kv, here);
      } else if (name == "enum") {
        if (kv.kind() != Value::Kind::kArray) {
          problem(here, "enum must be an array");
          continue;
        }
        node->enumeration = kv.items();
      } else if (name == "minimum" || name == "maximum") {
        if (kv.kind() != Value::Kind::kNumber) {
          problem(here, fmt::format("{} must be a number", name));
          continue;
        }
        (name == "minimum" ? node->minimum : node->maximum) = kv.number();
      } else if (name == "pattern") {
        if (kv.kind() != Value::Kind::kString) {
          problem(here, "pattern must be a string");
          continue;
        }
        RE2::Options options;
        // The failure is reported through problem below, so RE2 need not write it to the log as
        // well.
        options.set_log_errors(false);
        auto re = std::make_unique<RE2>(kv.string(), options);
        if (!re->ok()) {
          problem(here, fmt::format("pattern {} is not a valid regular expression: {}",
                                    Quote(kv.string()), re->error()));
          continue;
        }
        node->pattern = std::move(re);
      } else {
        problem(here, fmt::format("unsupported keyword {}", Quote(name)));
      }
    }
    return node;
  }

  std::vector<std::string> problems;

 private:
  void problem(const std::string& at, std::string what) {
    problems.push_back(fmt::format("at {}: {}", Quote(at), what));
  }

  // Reads a single name or an array of names into a mask. ["null", "integer"] gives 1 | 64 = 65. A
  // bad entry adds no bit, and the problem recorded with it keeps the mask from being used.
  int types(const Value& v, const std::string& at) {
    auto one = [&](const Value& t, const std::string& where) {
      if (t.kind() != Value::Kind::kString) {
        problem(where, "a type name must be a string");
        return 0;
      }
      int bit = typeBit(t.string());
      if (bit == 0) {
        problem(where, fmt::format("type {} is not one of null, boolean, object, array, number, "
                                   "string, integer",
                                   Quote(t.string())));
      }
      return bit;
    };
    if (v.kind() != Value::Kind::kArray) return one(v, at);
    int mask = 0;
    for (size_t i = 0; i < v.items().size(); ++i) {
      std::string where = at + "/" + std::to_string(i);
      int bit = one(v.items()[i], where);
      // A repeated name has its bit in the mask already. Unknown names give 0 and so are not also
      // reported as duplicates.
      if (bit & mask)
        problem(where, fmt::format("type {} is listed twice", Quote(v.items()[i].string())));
      mask |= bit;
    }
    // Without this, an empty array would leave the mask at 0, which check reads as no type
    // keyword.
    if (v.items().empty()) problem(at, "type must list at least one name");
    return mask;
  }

  // Keeps the first appearance of each name in document order, so that missing properties are
  // reported in that order.
  std::vector<std::string> required(const Value& v, const std::string& at) {
    std::vector<std::string> out;
    if (v.kind() != Value::Kind::kArray) {
      problem(at, "required must be an array");
      return out;
    }
    std::set<std::string> seen;
    for (size_t i = 0; i < v.items().size(); ++i) {
      const Value& name = v.items()[i];
      std::string where = at + "/" + std::to_string(i);
      if (name.kind() != Value::Kind::kString) {
        problem(where, "a required name must be a string");
      } else if (!seen.insert(name.string()).second) {
        problem(where, fmt::format("required name {} is listed twice", Quote(name.string())));
      } else {
        out.push_back(name.string());
      }
    }
    return out;
  }
};

// via: the keyword that led here, named when a false schema refuses.
void check(const Node& n, const Value& v, const std::string& at, int depth, const char* via,
           std::vector<Violation>& out) {
  // Boolean schemas are settled before the depth test, since they recurse no further. The message
  // carries via because a false schema has no keyword of its own.
  if (n.always.has_value()) {
    if (!*n.always) out.push_back({at, via, "no value is allowed here"});
    return;
  }
  // The value may be built in memory rather than parsed, so its nesting is not bounded beforehand.
  if (depth > kMaxDepth) {
    out.push_back({at, "depth", "value nested too deep"});
    return;
  }
  // A type mismatch does not end the check: the tests below still run, and one value can yield
  // several violations.
  if (n.types != 0 && !hasType(n.types, v)) {
    out.push_back({at, "type", fmt::format("got {}, want {}", instanceKind(v), typeList(n.types))});
  }
  if (n.enumeration) {
    bool found = false;
    for (const Value& e : *n.enumeration) {
      if (Equal(e, v)) {
        found = true;
        break;
      }
    }
    if (!found) out.push_back({at, "enum", "value is not one of the allowed values"});
  }
  // Bounds apply to numbers alone; a string under a minimum passes unless type refuses it. Both
  // bounds are inclusive: with minimum 3, the value 3.0 compares as 0 and is accepted.
  if (v.kind() == Value::Kind::kNumber) {
    if (n.minimum && Compare(v.number(), *n.minimum) < 0) {
      out.push_back({at, "minimum",
                     fmt::format("{} is less than {}", v.number().String(), n.minimum->String())});
    }
    if (n.maximum && Compare(v.number(), *n.maximum) > 0) {
      out.push_back(
          {at, "maximum",
           fmt::format("{} is greater than {}", v.number().String(), n.maximum->String())});
    }
  }
  // PartialMatch looks for the pattern anywhere in the string, so "b" matches "abc"; a schema that
  // means the whole string must anchor with ^ and $.
  if (v.kind() == Value::Kind::kString && n.pattern && !RE2::PartialMatch(v.string(), *n.pattern)) {
    out.push_back(
        {at, "pattern",
         fmt::format("{} does not match {}", Quote(v.string()), Quote(n.pattern->pattern()))});
  }
  // What remains concerns object members. Arrays end here too, as no supported keyword describes
  // their items.
  if (v.kind() != Value::Kind::kObject) return;
  for (const std::string& name : n.required) {
    if (v.Find(name) == nullptr) {
      out.push_back({at, "required", fmt::format("missing property {}", Quote(name))});
    }
  }
  // Goes through the members of the value, not the properties of the schema, so an absent optional
  // property costs nothing and raises nothing.
  for (const auto& [name, member] : v.members()) {
    std::string here = at + "/" + PointerToken(name);
    const Node* sub = nullptr;
    for (const auto& [prop, node] : n.properties) {
      if (prop == name) {
        sub = node.get();
        break;
      }
    }
    if (sub != nullptr) {
      check(*sub, member, here, depth + 1, "properties", out);
    } else if (n.additional) {
      // A literal false is reported here to name the property in the message. The comparison is
      // false for an unset always, so object schemas take the branch below.
      if (n.additional->always == false) {
        out.push_back(
            {here, "additionalProperties", fmt::format("property {} is not allowed", Quote(name))});
      } else {
        check(*n.additional, member, here, depth + 1, "additionalProperties", out);
      }
    }
  }
}

}  // namespace

// These members are defined here because destroying or replacing root_ needs the complete Node,
// which the header only declares. Moving hands the tree over, leaving the source with a null root_
// that must not be checked.
Schema::Schema(std::unique_ptr<Node> root) : root_(std::move(root)) {}
Schema::~Schema() = default;
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;

// Starts at the empty pointer, which denotes the whole document, and joins the problems with "; "
// in the order the walk met them.
Result<Schema> Compile(const Value& document) {
  Compiler c;
  auto root = c.schema(document, "", 0);
  if (!c.problems.empty()) {
    std::string text;
    for (size_t i = 0; i < c.problems.size(); ++i) {
      if (i) text += "; ";
      text += c.problems[i];
    }
    return Unexpected(Errorf("{} {}: {}", kErrCompile, kResourceName, text));
  }
  return Schema(std::move(root));
}

// A syntax error is put under kErrCompile too, so callers see one kind of failure for bad text and
// bad schemas.
Result<Schema> CompileText(std::string_view document) {
  auto v = ParseJSON(document);
  if (!v) return Unexpected(Errorf("{} {}: {}", kErrCompile, kResourceName, v.error()));
  return Compile(*v);
}

std::vector<Violation> Schema::Violations(const Value& instance) const {
  std::vector<Violation> out;
  // "false" is the keyword reported when the root schema itself is false, as no keyword led to it.
  check(*root_, instance, "", 0, "false", out);
  return out;
}

Status Schema::Validate(const Value& instance) const {
  auto v = Violations(instance);
  if (v.empty()) return Ok();
  return Unexpected(Errorf("{}: {}", kErrInvalid, Describe(v)));
}

std::string Describe(const std::vector<Violation>& violations) {
  std::string out;
  for (size_t i = 0; i < violations.size(); ++i) {
    if (i) out += "; ";
    const Violation& v = violations[i];
    out += fmt::format("at {} ({}): {}", Quote(v.instance_location), v.keyword, v.message);
  }
  return out;
}

// Escapes the two characters special in a pointer. Going character by character keeps a new "~"
// from being escaped again: "a/b~c" becomes "a~1b~0c".
std::string PointerToken(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qmhub::jsonschema
