// Building a schema from its document: extensions merged, the built-in
// scalars, directives and introspection types added, and the validity rules
// of the type system checked.

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "graphql/graphql.h"
#include "graphql/internal.h"

namespace qmhub::graphql {

namespace internal {
namespace {

// The definitions every schema has.
constexpr std::string_view kPrelude = R"(
scalar Int
scalar Float
scalar String
scalar Boolean
scalar ID
directive @include(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @skip(if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT
directive @deprecated(reason: String = "No longer supported") on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE
directive @specifiedBy(url: String!) on SCALAR
type __Schema {
  description: String
  types: [__Type!]!
  queryType: __Type!
  mutationType: __Type
  subscriptionType: __Type
  directives: [__Directive!]!
}
type __Type {
  kind: __TypeKind!
  name: String
  description: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields: [__InputValue!]
  ofType: __Type
  specifiedByURL: String
}
enum __TypeKind { SCALAR OBJECT INTERFACE UNION ENUM INPUT_OBJECT LIST NON_NULL }
type __Field {
  name: String!
  description: String
  args: [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}
type __InputValue {
  name: String!
  description: String
  type: __Type!
  defaultValue: String
}
type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}
type __Directive {
  name: String!
  description: String
  locations: [__DirectiveLocation!]!
  args: [__InputValue!]!
  isRepeatable: Boolean!
}
enum __DirectiveLocation {
  QUERY MUTATION SUBSCRIPTION FIELD FRAGMENT_DEFINITION FRAGMENT_SPREAD INLINE_FRAGMENT
  VARIABLE_DEFINITION SCHEMA SCALAR OBJECT FIELD_DEFINITION ARGUMENT_DEFINITION INTERFACE UNION
  ENUM ENUM_VALUE INPUT_OBJECT INPUT_FIELD_DEFINITION
}
)";

// Parsed on the first call and kept for the rest of the process; the language runs this
// initialization once even if several threads arrive together. Builder copies the definitions out,
// so schemas do not share any that could be altered.
const SchemaDocument& prelude() {
  static const SchemaDocument doc = [] {
    auto d = ParseSchema(kPrelude);
    return d ? std::move(*d) : SchemaDocument{};
  }();
  return doc;
}

// Must name the same scalars as the prelude. One added there but not here would make a document
// that declares it again fail as a duplicate.
bool builtinScalar(std::string_view n) {
  return n == "Int" || n == "Float" || n == "String" || n == "Boolean" || n == "ID";
}

// Fills a Schema::Impl in place and throws Failure at the first broken rule. The user_ lists
// record what came from the document, so that the checks run on those definitions and leave out
// the prelude, whose names would break the rule on "__".
class Builder {
 public:
  explicit Builder(Schema::Impl& s) : s_(s) {}

  // The order matters. All definitions go in first, so types may refer to ones declared later.
  // Extensions are merged before Index(), which stores pointers into the field lists that merging
  // can reallocate. The checks come after Index() because they look up members and arguments
  // through it.
  void Build(const SchemaDocument& doc) {
    for (const auto& d : prelude().definitions) s_.types.emplace(d.name, d);
    for (const auto& d : prelude().directives) s_.directives.emplace(d.name, d);
    for (const auto& d : doc.definitions) {
      reserved(d.name, d.pos, "a type");
      // A document may declare a built-in scalar again, and the prelude's definition stays in
      // force. The name is not recorded as a user type, so extending it is still refused. Another
      // kind under that name, such as type Int, goes on to the next test and fails as a duplicate.
      if (d.kind == "SCALAR" && builtinScalar(d.name)) continue;
      if (!s_.types.emplace(d.name, d).second) {
        Fail(d.pos, fmt::format("type \"{}\" is defined more than once", d.name));
      }
      user_types_.push_back(d.name);
      user_type_set_.insert(d.name);
    }
    for (const auto& d : doc.directives) {
      reserved(d.name, d.pos, "a directive");
      // The prelude's directives are already in the map, so a document that defines @skip or
      // @include itself also ends up here.
      if (!s_.directives.emplace(d.name, d).second) {
        Fail(d.pos, fmt::format("directive \"@{}\" is defined more than once", d.name));
      }
      user_directives_.push_back(d.name);
    }
    for (const auto& e : doc.extensions) extend(e);
    s_.Index();
    roots(doc);
    for (const auto& n : user_types_) checkType(s_.types.at(n));
    for (const auto& n : user_directives_) checkDirectiveDefinition(s_.directives.at(n));
    // Lists the object types that a value of each type may turn out to be; an object type lists
    // itself. Following only the direct interfaces is enough, since implementsAll() has made each
    // type name the inherited ones too. An interface that implements another is not listed, as
    // only objects are added.
    for (const auto& [name, def] : s_.types) {
      if (def.kind == "UNION") {
        s_.possible[name] = def.types;
      } else if (def.kind == "OBJECT") {
        s_.possible[name].push_back(name);
        for (const auto& i : def.interfaces) s_.possible[i].push_back(name);
      }
    }
    for (auto& [name, list] : s_.possible) {
      // Puts the names in alphabetical order whatever the order in the source, so union U = B | A
      // gives A, B. Sorting has to come first, since std::unique drops only equal neighbours.
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }

 private:
  void reserved(const std::string& name, Pos pos, std::string_view what) {
    if (name.starts_with("__")) {
      Fail(pos, fmt::format("\"{}\" may not be the name of {}: names beginning with \"__\" are "
                            "reserved",
                            name, what));
    }
  }

  // Appends the extension's parts to the definition already in the map. Nothing is compared while
  // merging: a field that appears in both the type and its extension is caught later, when
  // checkType() goes through the combined list.
  void extend(const Definition& e) {
    auto it = s_.types.find(e.name);
    if (it == s_.types.end()) {
      Fail(e.pos, fmt::format("cannot extend type \"{}\": it is not defined", e.name));
    }
    Definition& d = it->second;
    if (d.kind != e.kind) {
      Fail(e.pos, fmt::format("cannot extend type \"{}\" ({}) as {}", e.name, d.kind, e.kind));
    }
    if (!user_type_set_.contains(e.name)) {
      Fail(e.pos, fmt::format("cannot extend the built-in type \"{}\"", e.name));
    }
    d.directives.insert(d.directives.end(), e.directives.begin(), e.directives.end());
    d.interfaces.insert(d.interfaces.end(), e.interfaces.begin(), e.interfaces.end());
    d.fields.insert(d.fields.end(), e.fields.begin(), e.fields.end());
    d.types.insert(d.types.end(), e.types.begin(), e.types.end());
    d.enum_values.insert(d.enum_values.end(), e.enum_values.begin(), e.enum_values.end());
  }

  // Finds the root types for query, mutation and subscription. The schema definition and its
  // extensions are read as one list, so an extension may add a root but not name one again. With
  // no schema definition, the types Query, Mutation and Subscription are taken by name.
  void roots(const SchemaDocument& doc) {
    if (doc.schema.size() > 1) Fail(doc.schema[1].pos, "the schema is defined more than once");
    if (doc.schema.empty() && !doc.schema_extensions.empty()) {
      Fail(doc.schema_extensions[0].pos, "cannot extend the schema: it is not defined");
    }
    std::vector<const SchemaDefinition*> parts;
    for (const auto& s : doc.schema) parts.push_back(&s);
    for (const auto& s : doc.schema_extensions) parts.push_back(&s);
    std::map<std::string, std::string> named;
    for (const auto* s : parts) {
      checkDirectives(s->directives, "SCHEMA");
      for (const auto& ot : s->operation_types) {
        if (!named.emplace(ot.operation, ot.type).second) {
          Fail(ot.pos, fmt::format("the {} root type is named more than once", ot.operation));
        }
        const Definition* t = s_.Find(ot.type);
        if (!t) Fail(ot.pos, fmt::format("the {} root type \"{}\" is not defined", ot.operation, ot.type));
        if (t->kind != "OBJECT") {
          Fail(ot.pos, fmt::format("the {} root type \"{}\" must be an object type", ot.operation,
                                   ot.type));
        }
      }
    }
    if (parts.empty()) {
      for (auto [op, type] : {std::pair{"query", "Query"}, std::pair{"mutation", "Mutation"},
                              std::pair{"subscription", "Subscription"}}) {
        const Definition* t = s_.Find(type);
        // A type that has the name but is not an object, say an enum called Mutation, is passed
        // over without an error, because nothing in the document declared it to be a root.
        if (t && t->kind == "OBJECT") named.emplace(op, type);
      }
    }
    std::set<std::string_view> distinct;
    for (const auto& [op, type] : named) {
      // Each operation needs a root type of its own, so schema { query: A mutation: A } is
      // refused. This can only come from a written schema block, as the default names differ from
      // each other.
      if (!distinct.insert(type).second) {
        Fail(parts.empty() ? Pos{.line = 1, .column = 1} : parts[0]->pos,
             fmt::format("type \"{}\" is the root of more than one operation type", type));
      }
    }
    if (!named.contains("query")) {
      Fail(Pos{.line = 1, .column = 1}, "the schema has no query root type");
    }
    s_.query = named["query"];
    // An empty string marks an operation the schema does not offer, and Schema::Root() turns it
    // into a null pointer.
    s_.mutation = named.contains("mutation") ? named["mutation"] : "";
    s_.subscription = named.contains("subscription") ? named["subscription"] : "";
  }

  // The named type of t, which must be defined.
  const Definition& namedType(const Type& t) {
    // Strips the list wrappers, so [[User!]] leads to User. The error takes the innermost
    // position, which points at the name and not at the opening bracket.
    const Type* n = &t;
    while (n->elem) n = n->elem.get();
    const Definition* d = s_.Find(n->named);
    if (!d) Fail(n->pos, fmt::format("type \"{}\" is not defined", n->named));
    return *d;
  }

  // Serves field arguments, directive arguments and the fields of input objects; owner is only
  // used to word the errors. A default value is checked after the type is known to exist and to be
  // an input type.
  void inputValues(const std::vector<FieldDefinition>& args, std::string_view owner,
                   std::string_view location) {
    std::set<std::string_view> seen;
    for (const auto& a : args) {
      reserved(a.name, a.pos, "an argument or input field");
      if (!seen.insert(a.name).second) {
        Fail(a.pos, fmt::format("\"{}\" is defined more than once in {}", a.name, owner));
      }
      const Definition& t = namedType(a.type);
      if (!IsInputKind(t.kind)) {
        Fail(a.type.pos, fmt::format("\"{}\" of {} must have an input type, not \"{}\" ({})",
                                     a.name, owner, a.type.String(), t.kind));
      }
      if (a.default_value) {
        CheckConstValue(s_, *a.default_value, a.type);
      }
      checkDirectives(a.directives, location);
    }
  }

  // Checks one user type after its extensions have been merged, which is why an empty list is
  // judged here and not in the parser. For a scalar there is nothing to check beyond its
  // directives.
  void checkType(const Definition& d) {
    checkDirectives(d.directives, directiveLocationOf(d.kind));
    if (d.kind == "OBJECT" || d.kind == "INTERFACE") {
      if (d.fields.empty()) {
        Fail(d.pos, fmt::format("{} type \"{}\" must define one or more fields",
                                d.kind == "OBJECT" ? "object" : "interface", d.name));
      }
      std::set<std::string_view> seen;
      for (const auto& f : d.fields) {
        reserved(f.name, f.pos, "a field");
        if (!seen.insert(f.name).second) {
          Fail(f.pos, fmt::format("field \"{}.{}\" is defined more than once", d.name, f.name));
        }
        const Definition& t = namedType(f.type);
        // Input objects are the only kind refused for output; scalars and enums may be used in
        // both directions.
        if (t.kind == "INPUT_OBJECT") {
          Fail(f.type.pos, fmt::format("field \"{}.{}\" must have an output type, not input "
                                       "type \"{}\"",
                                       d.name, f.name, t.name));
        }
        inputValues(f.arguments, fmt::format("\"{}.{}\"", d.name, f.name), "ARGUMENT_DEFINITION");
        checkDirectives(f.directives, "FIELD_DEFINITION");
      }
      implementsAll(d);
    } else if (d.kind == "UNION") {
      if (d.types.empty()) {
        Fail(d.pos, fmt::format("union \"{}\" must have one or more member types", d.name));
      }
      std::set<std::string_view> seen;
      for (const auto& m : d.types) {
        // Errors about members use the position of the union, since members are stored as plain
        // names without positions.
        if (!seen.insert(m).second) {
          Fail(d.pos, fmt::format("union \"{}\" names member \"{}\" more than once", d.name, m));
        }
        const Definition* t = s_.Find(m);
        if (!t) Fail(d.pos, fmt::format("union \"{}\" member \"{}\" is not defined", d.name, m));
        if (t->kind != "OBJECT") {
          Fail(d.pos, fmt::format("union \"{}\" member \"{}\" must be an object type", d.name, m));
        }
      }
    } else if (d.kind == "ENUM") {
      if (d.enum_values.empty()) {
        Fail(d.pos, fmt::format("enum \"{}\" must define one or more values", d.name));
      }
      std::set<std::string_view> seen;
      for (const auto& v : d.enum_values) {
        reserved(v.name, v.pos, "an enum value");
        if (!seen.insert(v.name).second) {
          Fail(v.pos, fmt::format("enum value \"{}.{}\" is defined more than once", d.name, v.name));
        }
        checkDirectives(v.directives, "ENUM_VALUE");
      }
    } else if (d.kind == "INPUT_OBJECT") {
      if (d.fields.empty()) {
        Fail(d.pos, fmt::format("input object \"{}\" must define one or more fields", d.name));
      }
      inputValues(d.fields, fmt::format("input object \"{}\"", d.name), "INPUT_FIELD_DEFINITION");
      noRequiredCycle(d);
    }
  }

  // An input object may not reach itself through non-null fields that are
  // not lists: no value of it could be written.
  void noRequiredCycle(const Definition& start) {
    // Walks outwards from start with an explicit stack. With input A { b: B! } and input B { a: A!
    // }, A leads to B and B leads back to A, which fails. The seen set ends the walk when it meets
    // a loop that does not pass through start; that loop is reported when one of its own types is
    // checked.
    std::vector<const Definition*> stack = {&start};
    std::set<std::string_view> seen;
    while (!stack.empty()) {
      const Definition* d = stack.back();
      stack.pop_back();
      for (const auto& f : d->fields) {
        // A nullable field can be null and a list can be empty, so either one gives a value
        // somewhere to end.
        if (!f.type.non_null || f.type.elem) continue;
        const Definition* t = s_.Find(f.type.named);
        // An undefined type can only turn up in another input object's fields, because those of
        // start were checked before the walk. That object's own check reports it.
        if (!t || t->kind != "INPUT_OBJECT") continue;
        if (t->name == start.name) {
          Fail(start.pos, fmt::format("input object \"{}\" references itself through non-null "
                                      "fields",
                                      start.name));
        }
        if (seen.insert(t->name).second) stack.push_back(t);
      }
    }
  }

  void implementsAll(const Definition& d) {
    std::set<std::string_view> seen;
    for (const auto& iname : d.interfaces) {
      if (!seen.insert(iname).second) {
        Fail(d.pos, fmt::format("type \"{}\" names interface \"{}\" more than once", d.name, iname));
      }
      const Definition* i = s_.Find(iname);
      if (!i) Fail(d.pos, fmt::format("interface \"{}\" of type \"{}\" is not defined", iname, d.name));
      if (i->kind != "INTERFACE") {
        Fail(d.pos, fmt::format("type \"{}\" cannot implement \"{}\": it is not an interface",
                                d.name, iname));
      }
      if (iname == d.name) {
        Fail(d.pos, fmt::format("interface \"{}\" cannot implement itself", d.name));
      }
      const auto& mine = s_.MembersOf(d).interfaces;
      for (const auto& transitive : i->interfaces) {
        // Inherited interfaces must be written out. If interface B implements A, then type T
        // implements B is refused until it also names A. This rules out loops as well: were A to
        // implement B in turn, it would have to name itself, which is an error above.
        if (!mine.contains(transitive)) {
          Fail(d.pos, fmt::format("type \"{}\" must also implement \"{}\", which \"{}\" implements",
                                  d.name, transitive, iname));
        }
      }
      for (const auto& want : i->fields) {
        const FieldDefinition* have = s_.Field(d, want.name);
        if (!have) {
          Fail(d.pos, fmt::format("type \"{}\" lacks field \"{}\" of interface \"{}\"", d.name,
                                  want.name, iname));
        }
        // The implementing field's type goes first, as the one that must fit the interface's. It
        // need not be identical, whereas argument types below must match exactly.
        if (!IsSubType(s_, have->type, want.type)) {
          Fail(have->pos, fmt::format("field \"{}.{}\" has type \"{}\", which does not fit "
                                      "\"{}\" of interface \"{}\"",
                                      d.name, have->name, have->type.String(), want.type.String(),
                                      iname));
        }
        const auto* have_args = s_.InputsOf(have->arguments);
        const auto* want_args = s_.InputsOf(want.arguments);
        for (const auto& wa : want.arguments) {
          // Both lookups are used without a null test. That holds because Index() makes an entry
          // for every argument list, even an empty one.
          auto hit = have_args->by_name.find(wa.name);
          if (hit == have_args->by_name.end()) {
            Fail(have->pos, fmt::format("field \"{}.{}\" lacks argument \"{}\" of interface \"{}\"",
                                        d.name, have->name, wa.name, iname));
          }
          const FieldDefinition* ha = hit->second;
          if (ha->type.String() != wa.type.String()) {
            Fail(ha->pos, fmt::format("argument \"{}.{}({}:)\" has type \"{}\", but interface "
                                      "\"{}\" has \"{}\"",
                                      d.name, have->name, ha->name, ha->type.String(), iname,
                                      wa.type.String()));
          }
        }
        for (const auto& ha : have->arguments) {
          // A query written against the interface cannot know about an extra argument, so it must
          // be possible to leave it out. If the interface has f: Int, then f(x: Int!): Int is
          // refused, while f(x: Int! = 1): Int is accepted.
          bool declared = want_args->by_name.contains(ha.name);
          if (!declared && ha.type.non_null && !ha.default_value) {
            Fail(ha.pos, fmt::format("argument \"{}.{}({}:)\" must not be required: interface "
                                     "\"{}\" does not have it",
                                     d.name, have->name, ha.name, iname));
          }
        }
      }
    }
  }

  void checkDirectiveDefinition(const DirectiveDefinition& d) {
    inputValues(d.arguments, fmt::format("directive \"@{}\"", d.name), "ARGUMENT_DEFINITION");
    for (const auto& a : d.arguments) {
      // Catches a definition such as directive @a(x: Int @a) on ARGUMENT_DEFINITION, where @a
      // would be needed to describe itself.
      for (const auto& used : a.directives) {
        if (used.name == d.name) {
          Fail(used.pos, fmt::format("directive \"@{}\" may not be used on its own arguments",
                                     d.name));
        }
      }
    }
  }

  void checkDirectives(const std::vector<Directive>& ds, std::string_view location) {
    CheckDirectives(s_, ds, location, nullptr);
  }

  Schema::Impl& s_;
  std::vector<std::string> user_types_;
  std::set<std::string> user_type_set_;
  std::vector<std::string> user_directives_;
};

}  // namespace

// Takes the kinds that the parser writes into Definition. Everything not listed falls to the last
// line, so a new kind needs its own case. The results are literals, so the returned view stays
// valid.
std::string_view directiveLocationOf(std::string_view kind) {
  if (kind == "SCALAR") return "SCALAR";
  if (kind == "OBJECT") return "OBJECT";
  if (kind == "INTERFACE") return "INTERFACE";
  if (kind == "UNION") return "UNION";
  if (kind == "ENUM") return "ENUM";
  return "INPUT_OBJECT";
}

}  // namespace internal

// Builds the lookup tables, keyed by the addresses of definitions and argument lists and holding
// pointers to their entries. Any later change to those lists calls for a new run, and the tables
// are cleared first so that no old pointers remain.
void Schema::Impl::Index() {
  members.clear();
  inputs.clear();
  auto indexInputs = [&](const std::vector<FieldDefinition>& list) {
    Inputs& in = inputs[&list];
    for (const auto& a : list) {
      // Duplicates are not an error yet: emplace keeps the first and ignores the rest, and the
      // checks that run after indexing report them.
      in.by_name.emplace(a.name, &a);
      // An argument has to be supplied only if its type is non-null and it has no default, so x:
      // Int! is required but x: Int! = 1 is not.
      if (a.type.non_null && !a.default_value) in.required.push_back(&a);
    }
  };
  for (const auto& [name, d] : types) {
    Members& m = members[&d];
    for (const auto& f : d.fields) {
      m.fields.emplace(f.name, &f);
      indexInputs(f.arguments);
    }
    if (d.kind == "INPUT_OBJECT") indexInputs(d.fields);
    for (const auto& v : d.enum_values) m.values.insert(v.name);
    m.interfaces.insert(d.interfaces.begin(), d.interfaces.end());
    m.types.insert(d.types.begin(), d.types.end());
  }
  for (const auto& [name, d] : directives) indexInputs(d.arguments);
}

// Impl lives on the heap, so moving a Schema hands over the pointer and leaves the definitions
// where they are. The addresses stored by Index() stay valid through the move.
Schema::Schema() : impl_(std::make_unique<Impl>()) {}
Schema::~Schema() = default;
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;

const Definition* Schema::Type(std::string_view name) const { return impl_->Find(name); }

const DirectiveDefinition* Schema::Directive(std::string_view name) const {
  auto it = impl_->directives.find(name);
  return it == impl_->directives.end() ? nullptr : &it->second;
}

// Returns null for an unknown operation word as well as for an operation without a root type, so
// callers cannot tell the two apart.
const Definition* Schema::Root(std::string_view operation) const {
  const std::string* n = operation == "query"      ? &impl_->query
                         : operation == "mutation" ? &impl_->mutation
                         : operation == "subscription" ? &impl_->subscription
                                                       : nullptr;
  return n && !n->empty() ? impl_->Find(*n) : nullptr;
}

const std::vector<std::string>& Schema::PossibleTypes(std::string_view abstract) const {
  return impl_->Possible(abstract);
}

// Builder writes straight into the new schema. On a Failure the half-filled schema is destroyed
// with the function, so the caller gets either a fully checked schema or the error.
Result<Schema> BuildSchema(const SchemaDocument& doc) {
  Schema s;
  try {
    internal::Builder b(*s.impl_);
    b.Build(doc);
  } catch (internal::Failure& f) {
    return Unexpected(std::move(f.error));
  }
  return s;
}

}  // namespace qmhub::graphql
