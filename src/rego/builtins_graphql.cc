// GraphQL: graphql.parse_query, parse_schema, parse, parse_and_verify,
// is_valid and schema_is_valid.
//
// A document leaves as an object in the shape of the language's abstract
// syntax: members named as its parts are (Operations, SelectionSet, Alias,
// Value with Kind, Raw and Children, Definitions, Type with NamedType, Elem
// and NonNull, ...), without source positions and without members that
// would be empty lists. Texts and booleans stay even when empty or false
// ("Name": "" for an anonymous operation). Where a document may be given as
// an object, the object is read back into a document with the same checks
// the text reader makes, so a hand-made object cannot smuggle in what no
// text could say.

#include <array>

#include "graphql/graphql.h"
#include "rego/builtins_util.h"

namespace qmhub::rego::internal {

namespace {

namespace gql = qmhub::graphql;

// ---- documents to objects ----

class Obj {
 public:
  // Members are kept in call order, and nothing here checks whether a key was already put, so each
  // builder must name a key once. Returning the object lets calls chain, also on a temporary:
  // Obj().Text(...).Done() is finished within one expression.
  Obj& Put(const char* key, Value v) {
    items_.emplace_back(Value::String(key), std::move(v));
    return *this;
  }
  // Unlike List, this writes the member even for an empty string. The reader relies on that, since
  // a plain field and an inline fragment are told from a spread by the presence of "Alias" or
  // "TypeCondition", not by their content.
  Obj& Text(const char* key, const std::string& s) { return Put(key, Value::String(s)); }
  // Left out when empty.
  Obj& List(const char* key, Array a) {
    if (!a.empty()) Put(key, Value::FromArray(std::move(a)));
    return *this;
  }
  // Moves the collected members out, so this is the last call on a builder.
  Value Done() { return Value::FromObject(std::move(items_)); }

 private:
  Object items_;
};

// Maps a vector to an Array in the same order. f may be a function such as fieldDefObj, which also
// lets a converter pass itself for nested items.
template <class T, class F>
Array each(const std::vector<T>& items, F f) {
  Array out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(f(i));
  return out;
}

Array names(const std::vector<std::string>& items) {
  return each(items, [](const std::string& s) { return Value::String(s); });
}

// "Kind" goes out as the enum's number and Reader::value casts the same number back, so
// renumbering gql::ValueKind changes the objects policies see and the meaning of the ones they
// hand in. Children of a list and of an object share one shape; the reader requires the name to be
// empty for list items.
Value valueObj(const gql::Value& v) {
  Obj o;
  o.Put("Kind", Value::Int(static_cast<int>(v.kind))).Text("Raw", v.raw);
  o.List("Children", each(v.children, [](const gql::ChildValue& c) {
           return Obj().Text("Name", c.name).Put("Value", valueObj(c.value)).Done();
         }));
  return o.Done();
}

// A list type has an empty "NamedType" and an "Elem"; a named type has no "Elem". For example
// [Int!]! becomes NamedType "", Elem {NamedType "Int", NonNull true}, NonNull true: the inner mark
// belongs to the element and the outer one to the list.
Value typeObj(const gql::Type& t) {
  Obj o;
  o.Text("NamedType", t.named);
  if (t.elem) o.Put("Elem", typeObj(*t.elem));
  o.Put("NonNull", Value::Bool(t.non_null));
  return o.Done();
}

Array argumentsObj(const std::vector<gql::Argument>& args) {
  return each(args, [](const gql::Argument& a) {
    return Obj().Text("Name", a.name).Put("Value", valueObj(a.value)).Done();
  });
}

Array directivesObj(const std::vector<gql::Directive>& ds) {
  return each(ds, [](const gql::Directive& d) {
    return Obj()
        .Text("Name", d.name)
        .List("Arguments", argumentsObj(d.arguments))
        .Text("Location", "")
        .Done();
  });
}

// An object has no member naming its selection kind, so the members written here are the only clue
// Reader::selections has. A field carries "Alias", an inline fragment carries "TypeCondition" even
// when empty, and a spread carries just "Name" besides its directives. Adding one of those members
// to another kind would make it read back as the wrong selection.
Array selectionsObj(const std::vector<gql::Selection>& sels) {
  return each(sels, [](const gql::Selection& s) {
    Obj o;
    switch (s.kind) {
      case gql::Selection::Kind::kField:
        o.Text("Alias", s.alias).Text("Name", s.name).List("Arguments", argumentsObj(s.arguments));
        break;
      case gql::Selection::Kind::kFragmentSpread:
        o.Text("Name", s.name);
        break;
      case gql::Selection::Kind::kInlineFragment:
        o.Text("TypeCondition", s.type_condition);
        break;
    }
    o.List("Directives", directivesObj(s.directives));
    o.List("SelectionSet", selectionsObj(s.selections));
    return o.Done();
  });
}

Value queryObj(const gql::QueryDocument& doc) {
  Obj o;
  o.List("Operations", each(doc.operations, [](const gql::Operation& op) {
           Obj d;
           d.Text("Operation", op.operation).Text("Name", op.name);
           d.List("VariableDefinitions", each(op.variables, [](const gql::VariableDefinition& v) {
                    Obj vo;
                    vo.Text("Variable", v.name).Put("Type", typeObj(v.type));
                    if (v.default_value) vo.Put("DefaultValue", valueObj(*v.default_value));
                    vo.List("Directives", directivesObj(v.directives));
                    // A fixed false, whether or not the operation uses the variable: the
                    // conversion computes no usage, and the reader ignores the member.
                    vo.Put("Used", Value::Bool(false));
                    return vo.Done();
                  }));
           d.List("Directives", directivesObj(op.directives));
           d.List("SelectionSet", selectionsObj(op.selections));
           return d.Done();
         }));
  o.List("Fragments", each(doc.fragments, [](const gql::Fragment& f) {
           return Obj()
               .Text("Name", f.name)
               .Text("TypeCondition", f.type_condition)
               .List("Directives", directivesObj(f.directives))
               .List("SelectionSet", selectionsObj(f.selections))
               .Done();
         }));
  return o.Done();
}

// Serves fields of types, fields of input objects and arguments alike. It passes itself for
// "Arguments"; the recursion ends because an argument has none of its own, and its empty list is
// left out.
Value fieldDefObj(const gql::FieldDefinition& f) {
  Obj o;
  o.Text("Description", f.description).Text("Name", f.name);
  o.List("Arguments", each(f.arguments, fieldDefObj));
  if (f.default_value) o.Put("DefaultValue", valueObj(*f.default_value));
  o.Put("Type", typeObj(f.type));
  o.List("Directives", directivesObj(f.directives));
  return o.Done();
}

// One shape for every kind of definition and for extensions: lists that a kind does not use are
// empty and so drop out. An enum, for instance, shows "EnumValues" but no "Fields", "Types" or
// "Interfaces".
Value definitionObj(const gql::Definition& d) {
  Obj o;
  o.Text("Kind", d.kind).Text("Description", d.description).Text("Name", d.name);
  o.List("Directives", directivesObj(d.directives));
  o.List("Interfaces", names(d.interfaces));
  o.List("Fields", each(d.fields, fieldDefObj));
  o.List("Types", names(d.types));
  o.List("EnumValues", each(d.enum_values, [](const gql::EnumValueDefinition& e) {
           return Obj()
               .Text("Description", e.description)
               .Text("Name", e.name)
               .List("Directives", directivesObj(e.directives))
               .Done();
         }));
  o.Put("BuiltIn", Value::Bool(false));
  return o.Done();
}

// Used for both schema definitions and schema extensions; the list it lands in, "Schema" or
// "SchemaExtension", is what tells them apart.
Value schemaDefObj(const gql::SchemaDefinition& s) {
  return Obj()
      .Text("Description", s.description)
      .List("Directives", directivesObj(s.directives))
      .List("OperationTypes", each(s.operation_types,
                                   [](const gql::OperationType& t) {
                                     return Obj()
                                         .Text("Operation", t.operation)
                                         .Text("Type", t.type)
                                         .Done();
                                   }))
      .Done();
}

Value schemaObj(const gql::SchemaDocument& doc) {
  return Obj()
      .List("Schema", each(doc.schema, schemaDefObj))
      .List("SchemaExtension", each(doc.schema_extensions, schemaDefObj))
      .List("Directives", each(doc.directives,
                               [](const gql::DirectiveDefinition& d) {
                                 return Obj()
                                     .Text("Description", d.description)
                                     .Text("Name", d.name)
                                     .List("Arguments", each(d.arguments, fieldDefObj))
                                     .List("Locations", names(d.locations))
                                     .Put("IsRepeatable", Value::Bool(d.repeatable))
                                     .Done();
                               }))
      .List("Definitions", each(doc.definitions, definitionObj))
      .List("Extensions", each(doc.extensions, definitionObj))
      .Done();
}

// ---- objects back to documents ----

// A malformed object: the call is undefined.
struct Malformed {};

// Spells out the ASCII ranges instead of using the locale-dependent character functions. A digit
// is accepted anywhere but first, so "a1" and "_" pass while "1a" and the empty string fail.
bool isName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// An Int or Float literal as the language writes them.
bool isNumber(std::string_view s, bool is_float) {
  size_t i = 0;
  // Skips a run of digits and tells whether there was at least one. It advances the shared index,
  // so the next step goes on where the run ended.
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone. For "01" the index stops after the 0, no fraction or exponent
  // follows, and the final length check fails; "0", "-0" and "0.5" get through.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
    fraction = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
    fraction = true;
  }
  // The whole text must be used up, and the form must match the kind: "12" is good only as an Int,
  // while "1.5" and "1e3" are good only as a Float, since a fraction or an exponent sets the flag.
  return i == s.size() && fraction == is_float;
}

class Reader {
 public:
  // Each list is optional, but a document with neither operations nor fragments is malformed, so
  // an empty object is refused. Members other than the two lists are ignored.
  gql::QueryDocument Query(const Value& v) {
    gql::QueryDocument doc;
    const Object& o = object(v);
    for (const Value& op : list(o, "Operations")) doc.operations.push_back(operation(op));
    for (const Value& f : list(o, "Fragments")) doc.fragments.push_back(fragment(f));
    if (doc.operations.empty() && doc.fragments.empty()) throw Malformed{};
    return doc;
  }

  // The flag given to schemaDef and definition says whether the item extends something, which
  // changes how empty it may be. As with queries, at least one of the five lists must hold an
  // item.
  gql::SchemaDocument Schema(const Value& v) {
    gql::SchemaDocument doc;
    const Object& o = object(v);
    for (const Value& s : list(o, "Schema")) doc.schema.push_back(schemaDef(s, false));
    for (const Value& s : list(o, "SchemaExtension")) {
      doc.schema_extensions.push_back(schemaDef(s, true));
    }
    for (const Value& d : list(o, "Directives")) doc.directives.push_back(directiveDef(d));
    for (const Value& d : list(o, "Definitions")) doc.definitions.push_back(definition(d, false));
    for (const Value& d : list(o, "Extensions")) doc.extensions.push_back(definition(d, true));
    if (doc.schema.empty() && doc.schema_extensions.empty() && doc.directives.empty() &&
        doc.definitions.empty() && doc.extensions.empty()) {
      throw Malformed{};
    }
    return doc;
  }

 private:
  // Counts one level of nesting while alive, as the text reader does.
  struct Nest {
    Reader& r;
    explicit Nest(Reader& reader) : r(reader) {
      // Exactly max_depth levels are allowed; one more throws. When this throws the destructor
      // does not run and the count stays raised, which does no harm because each call of queryOf
      // or schemaOf makes a new Reader and drops it on Malformed.
      if (++r.depth_ > gql::Limits{}.max_depth) throw Malformed{};
    }
    ~Nest() { --r.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
  };

  // Returns a reference into the given value, so the input must outlive its use. The readers below
  // walk the caller's object in this way without copying it.
  static const Object& object(const Value& v) {
    if (!v.IsObject()) throw Malformed{};
    return v.AsObject();
  }

  // Scans the pairs and takes the first text key that matches; keys that are not strings are
  // passed over. A null result means the member is absent, which is different from a member
  // holding an empty text or list.
  static const Value* member(const Object& o, std::string_view key) {
    for (const auto& [k, v] : o) {
      if (k.IsString() && k.AsString() == key) return &v;
    }
    return nullptr;
  }

  // A missing member reads as an empty list, the counterpart of Obj::List leaving empty lists out.
  // The shared static array gives the returned reference something lasting to point to. A member
  // of another type is malformed, not empty.
  static const Array& list(const Object& o, std::string_view key) {
    static const Array none;
    const Value* v = member(o, key);
    if (!v) return none;
    if (!v->IsArray()) throw Malformed{};
    return v->AsArray();
  }

  // Absent and empty come out the same. Code that must tell them apart, such as selections, asks
  // member first.
  static std::string text(const Object& o, std::string_view key) {
    const Value* v = member(o, key);
    if (!v) return {};
    if (!v->IsString()) throw Malformed{};
    return v->AsString();
  }

  // Required name: a missing member reads as an empty text, which isName refuses, so absence needs
  // no check of its own.
  static std::string name(const Object& o, std::string_view key) {
    std::string n = text(o, key);
    if (!isName(n)) throw Malformed{};
    return n;
  }

  static std::string optionalName(const Object& o, std::string_view key) {
    std::string n = text(o, key);
    if (!n.empty() && !isName(n)) throw Malformed{};
    return n;
  }

  static bool flag(const Object& o, std::string_view key) {
    const Value* v = member(o, key);
    if (!v) return false;
    if (!v->IsBool()) throw Malformed{};
    return v->AsBool();
  }

  static std::vector<std::string> nameList(const Object& o, std::string_view key) {
    std::vector<std::string> out;
    for (const Value& v : list(o, key)) {
      if (!v.IsString() || !isName(v.AsString())) throw Malformed{};
      out.push_back(v.AsString());
    }
    return out;
  }

  // Reads one value and its children, with one level of nesting for each recursion. The text in
  // "Raw" is checked against the kind, because an object could otherwise pair, say, the Int kind
  // with the text "abc".
  gql::Value value(const Value& in) {
    Nest nest(*this);
    const Object& o = object(in);
    gql::Value v;
    const Value* kind = member(o, "Kind");
    auto k = kind ? Int(*kind) : std::nullopt;
    // The range check must come before the cast. It takes kObject as the highest kind, so an
    // enumerator added after it would be refused here until the bound is moved.
    if (!k || *k < 0 || *k > static_cast<int>(gql::ValueKind::kObject)) throw Malformed{};
    v.kind = static_cast<gql::ValueKind>(*k);
    v.raw = text(o, "Raw");
    using K = gql::ValueKind;
    bool ok = true;
    switch (v.kind) {
      case K::kVariable:
      case K::kEnum:
        // The raw text of a variable is its bare name, without the dollar sign, which isName would
        // refuse. The three reserved words are barred for enum values only, because in a text they
        // would read as a boolean or null; a variable may be called true.
        ok = isName(v.raw) &&
             (v.kind == K::kVariable || (v.raw != "true" && v.raw != "false" && v.raw != "null"));
        break;
      case K::kInt:
      case K::kFloat:
        ok = isNumber(v.raw, v.kind == K::kFloat);
        break;
      case K::kBoolean:
        ok = v.raw == "true" || v.raw == "false";
        break;
      case K::kNull:
        ok = v.raw == "null";
        break;
      case K::kString:
      case K::kBlockString:
        break;
      case K::kList:
      case K::kObject:
        // Lists and objects speak through their children alone, so any raw text beside them is
        // refused. Strings above take any raw text.
        ok = v.raw.empty();
        break;
    }
    if (!ok) throw Malformed{};
    const Array& children = list(o, "Children");
    if (!children.empty() && v.kind != K::kList && v.kind != K::kObject) throw Malformed{};
    for (const Value& c : children) {
      const Object& co = object(c);
      gql::ChildValue cv;
      // An object's child needs a proper name. A list item's name may be missing or empty, which
      // is how valueObj writes it, and the next check refuses anything else.
      cv.name = v.kind == K::kObject ? name(co, "Name") : text(co, "Name");
      if (v.kind == K::kList && !cv.name.empty()) throw Malformed{};
      const Value* cval = member(co, "Value");
      if (!cval) throw Malformed{};
      cv.value = value(*cval);
      v.children.push_back(std::move(cv));
    }
    return v;
  }

  // A type is either a list, with "Elem", or named, with a valid "NamedType"; having both is
  // malformed. An empty "NamedType" beside "Elem" is accepted because typeObj writes exactly that.
  gql::Type type(const Value& in) {
    Nest nest(*this);
    const Object& o = object(in);
    gql::Type t;
    t.non_null = flag(o, "NonNull");
    if (const Value* elem = member(o, "Elem")) {
      if (!text(o, "NamedType").empty()) throw Malformed{};
      // The element is held through a pointer since a type cannot contain itself by value. The
      // recursive call opens its own nesting level, so [[Int]] takes three.
      t.elem = std::make_shared<const gql::Type>(type(*elem));
    } else {
      t.named = name(o, "NamedType");
    }
    return t;
  }

  std::vector<gql::Argument> arguments(const Object& o) {
    std::vector<gql::Argument> out;
    for (const Value& a : list(o, "Arguments")) {
      const Object& ao = object(a);
      const Value* v = member(ao, "Value");
      if (!v) throw Malformed{};
      out.push_back(gql::Argument{.name = name(ao, "Name"), .value = value(*v), .pos = {}});
    }
    return out;
  }

  std::vector<gql::Directive> directives(const Object& o) {
    std::vector<gql::Directive> out;
    for (const Value& d : list(o, "Directives")) {
      const Object& dobj = object(d);
      out.push_back(
          gql::Directive{.name = name(dobj, "Name"), .arguments = arguments(dobj), .pos = {}});
    }
    return out;
  }

  // Rebuilds the kind of each selection from which members are present, the inverse of
  // selectionsObj. It returns an empty list for a missing set; callers for which an empty set is
  // an error check that themselves.
  std::vector<gql::Selection> selections(const Object& o) {
    std::vector<gql::Selection> out;
    const Array& in = list(o, "SelectionSet");
    if (in.empty()) return out;
    // Opened only after the empty check, so a leaf field costs no level: in { a { b } } the set
    // with a is the first level, the set with b the second, and b adds none. Values inside
    // arguments count on top of the sets around them.
    Nest nest(*this);
    for (const Value& s : in) {
      const Object& so = object(s);
      gql::Selection sel;
      bool has_name = member(so, "Name") != nullptr;
      // Tested first, so "TypeCondition" decides for an inline fragment even when it is empty or
      // stands beside a "Name". An object without a name can be nothing else, since fields and
      // spreads both need one.
      if (member(so, "TypeCondition") || !has_name) {
        sel.kind = gql::Selection::Kind::kInlineFragment;
        sel.type_condition = optionalName(so, "TypeCondition");
        sel.directives = directives(so);
        sel.selections = selections(so);
        if (sel.selections.empty()) throw Malformed{};
      } else if (member(so, "Alias") || member(so, "Arguments") || member(so, "SelectionSet")) {
        // Any one of "Alias", "Arguments" or "SelectionSet" marks a field, even with an empty
        // value. An object of just {"Name": "id"} is therefore a fragment spread; adding "Alias":
        // "" makes it the field id.
        sel.kind = gql::Selection::Kind::kField;
        sel.name = name(so, "Name");
        sel.alias = optionalName(so, "Alias");
        // A field without an alias answers under its own name, so {"Alias": "", "Name": "id"} is
        // stored with alias id and is written back that way by selectionsObj.
        if (sel.alias.empty()) sel.alias = sel.name;
        sel.arguments = arguments(so);
        sel.directives = directives(so);
        sel.selections = selections(so);
      } else {
        sel.kind = gql::Selection::Kind::kFragmentSpread;
        sel.name = name(so, "Name");
        // A spread cannot be called on, because after the three dots that word starts a type
        // condition. The fragment reader refuses the same name for a definition.
        if (sel.name == "on") throw Malformed{};
        sel.directives = directives(so);
      }
      out.push_back(std::move(sel));
    }
    return out;
  }

  gql::Operation operation(const Value& in) {
    const Object& o = object(in);
    gql::Operation op;
    op.operation = text(o, "Operation");
    // A missing or empty operation counts as a query, matching the language's short form that
    // starts directly with a selection set. The member is then written back as "query".
    if (op.operation.empty()) op.operation = "query";
    if (op.operation != "query" && op.operation != "mutation" && op.operation != "subscription") {
      throw Malformed{};
    }
    op.name = optionalName(o, "Name");
    for (const Value& v : list(o, "VariableDefinitions")) {
      const Object& vo = object(v);
      gql::VariableDefinition vd;
      vd.name = name(vo, "Variable");
      const Value* t = member(vo, "Type");
      if (!t) throw Malformed{};
      vd.type = type(*t);
      if (const Value* dv = member(vo, "DefaultValue")) {
        vd.default_value = value(*dv);
        // A default has to be constant: variables are looked for at every depth, so [1, $x] is
        // refused as well as a bare $x.
        if (hasVariable(*vd.default_value)) throw Malformed{};
      }
      vd.directives = directives(vo);
      op.variables.push_back(std::move(vd));
    }
    op.directives = directives(o);
    op.selections = selections(o);
    if (op.selections.empty()) throw Malformed{};
    return op;
  }

  // Recurses without a Nest of its own, since it runs on values that value() has already built
  // within the depth limit.
  static bool hasVariable(const gql::Value& v) {
    if (v.kind == gql::ValueKind::kVariable) return true;
    for (const auto& c : v.children) {
      if (hasVariable(c.value)) return true;
    }
    return false;
  }

  gql::Fragment fragment(const Value& in) {
    const Object& o = object(in);
    gql::Fragment f;
    f.name = name(o, "Name");
    if (f.name == "on") throw Malformed{};
    f.type_condition = name(o, "TypeCondition");
    f.directives = directives(o);
    f.selections = selections(o);
    if (f.selections.empty()) throw Malformed{};
    return f;
  }

  // Constant values only: the text reader refuses variables in schemas.
  std::optional<gql::Value> constDefault(const Object& o) {
    const Value* dv = member(o, "DefaultValue");
    if (!dv) return std::nullopt;
    gql::Value v = value(*dv);
    if (hasVariable(v)) throw Malformed{};
    return v;
  }

  std::vector<gql::Directive> constDirectives(const Object& o) {
    auto ds = directives(o);
    for (const auto& d : ds) {
      for (const auto& a : d.arguments) {
        if (hasVariable(a.value)) throw Malformed{};
      }
    }
    return ds;
  }

  // with_args is true only for fields of object and interface types. Arguments and input fields
  // are read with false and may not carry arguments, which also limits the recursion to one step,
  // so no Nest is needed here.
  gql::FieldDefinition fieldDef(const Value& in, bool with_args) {
    const Object& o = object(in);
    gql::FieldDefinition f;
    f.description = text(o, "Description");
    f.name = name(o, "Name");
    if (with_args) {
      for (const Value& a : list(o, "Arguments")) f.arguments.push_back(fieldDef(a, false));
    } else if (!list(o, "Arguments").empty()) {
      throw Malformed{};
    }
    f.default_value = constDefault(o);
    const Value* t = member(o, "Type");
    if (!t) throw Malformed{};
    f.type = type(*t);
    f.directives = constDirectives(o);
    return f;
  }

  gql::Definition definition(const Value& in, bool extension) {
    const Object& o = object(in);
    gql::Definition d;
    d.kind = text(o, "Kind");
    d.description = text(o, "Description");
    d.name = name(o, "Name");
    d.directives = constDirectives(o);
    d.interfaces = nameList(o, "Interfaces");
    d.types = nameList(o, "Types");
    bool fields_args = d.kind == "OBJECT" || d.kind == "INTERFACE";
    // The choice depends on the kind, which has to be read before the fields. An unknown kind is
    // read with no arguments allowed and is refused by the check of kinds below.
    for (const Value& f : list(o, "Fields")) d.fields.push_back(fieldDef(f, fields_args));
    for (const Value& e : list(o, "EnumValues")) {
      const Object& eo = object(e);
      gql::EnumValueDefinition ev;
      ev.description = text(eo, "Description");
      ev.name = name(eo, "Name");
      // These words would read as a boolean or null wherever the enum value was used, the same
      // rule value() applies to enum literals.
      if (ev.name == "true" || ev.name == "false" || ev.name == "null") throw Malformed{};
      ev.directives = constDirectives(eo);
      d.enum_values.push_back(std::move(ev));
    }
    // Each kind holds only its own parts.
    bool ok = (d.kind == "SCALAR" && d.interfaces.empty() && d.fields.empty() &&
               d.types.empty() && d.enum_values.empty()) ||
              (fields_args && d.types.empty() && d.enum_values.empty()) ||
              (d.kind == "UNION" && d.interfaces.empty() && d.fields.empty() &&
               d.enum_values.empty()) ||
              (d.kind == "ENUM" && d.interfaces.empty() && d.fields.empty() && d.types.empty()) ||
              (d.kind == "INPUT_OBJECT" && d.interfaces.empty() && d.types.empty() &&
               d.enum_values.empty());
    if (!ok) throw Malformed{};
    if (fields_args) {
      // Fields of object and interface types take no default, though their arguments may. fieldDef
      // reads both through the same code, so the difference is enforced here; input fields keep
      // their defaults.
      for (const auto& f : d.fields) {
        if (f.default_value) throw Malformed{};
      }
    }
    // An extension must add something, while a plain definition may be bare, as in type T with no
    // fields. A description alone does not count.
    if (extension && d.directives.empty() && d.interfaces.empty() && d.fields.empty() &&
        d.types.empty() && d.enum_values.empty()) {
      throw Malformed{};
    }
    return d;
  }

  gql::SchemaDefinition schemaDef(const Value& in, bool extension) {
    const Object& o = object(in);
    gql::SchemaDefinition s;
    s.description = text(o, "Description");
    s.directives = constDirectives(o);
    for (const Value& t : list(o, "OperationTypes")) {
      const Object& to = object(t);
      gql::OperationType ot;
      ot.operation = text(to, "Operation");
      if (ot.operation != "query" && ot.operation != "mutation" &&
          ot.operation != "subscription") {
        throw Malformed{};
      }
      ot.type = name(to, "Type");
      s.operation_types.push_back(std::move(ot));
    }
    // A schema definition needs at least one operation type. An extension may do without if it
    // carries directives, so one with a single directive passes and one with neither is malformed.
    if (s.operation_types.empty() && (!extension || s.directives.empty())) throw Malformed{};
    return s;
  }

  gql::DirectiveDefinition directiveDef(const Value& in) {
    const Object& o = object(in);
    gql::DirectiveDefinition d;
    d.description = text(o, "Description");
    d.name = name(o, "Name");
    for (const Value& a : list(o, "Arguments")) d.arguments.push_back(fieldDef(a, false));
    d.locations = nameList(o, "Locations");
    if (d.locations.empty()) throw Malformed{};
    for (const auto& l : d.locations) {
      // isName has already passed each location, but only the language's fixed set of locations is
      // allowed, so a well-formed word outside it is still refused.
      if (!gql::IsDirectiveLocation(l)) throw Malformed{};
    }
    d.repeatable = flag(o, "IsRepeatable");
    return d;
  }

  // Shared by values, types and selection sets, and changed only through Nest, so it holds the
  // combined depth of whatever is being read at the moment.
  int depth_ = 0;
};

// ---- the built-ins ----

std::optional<gql::QueryDocument> queryOf(const Value& v) {
  if (v.IsString()) {
    auto doc = gql::ParseQuery(v.AsString());
    if (!doc) return std::nullopt;
    return std::move(*doc);
  }
  if (!v.IsObject()) return std::nullopt;
  // Malformed ends here and becomes nullopt, so it does not reach the caller. Other exceptions
  // pass through.
  try {
    return Reader().Query(v);
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

std::optional<gql::SchemaDocument> schemaOf(const Value& v) {
  if (v.IsString()) {
    auto doc = gql::ParseSchema(v.AsString());
    if (!doc) return std::nullopt;
    return std::move(*doc);
  }
  if (!v.IsObject()) return std::nullopt;
  try {
    return Reader().Schema(v);
  } catch (const Malformed&) {
    return std::nullopt;
  }
}

bool textOrObject(const Value& v) { return v.IsString() || v.IsObject(); }

// Both documents read and the query validates against the schema.
bool verified(const std::optional<gql::QueryDocument>& q,
              const std::optional<gql::SchemaDocument>& s) {
  // Tested before the schema is built, so an unreadable document on either side costs no further
  // work and both can be dereferenced below.
  if (!q || !s) return false;
  auto schema = gql::BuildSchema(*s);
  return schema && gql::Validate(*schema, *q);
}

Out bParseQuery(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto doc = gql::ParseQuery(a[0].AsString());
  if (!doc) return std::nullopt;
  return queryObj(*doc);
}

Out bParseSchema(BuiltinHost&, Args a) {
  if (!a[0].IsString()) return std::nullopt;
  auto doc = gql::ParseSchema(a[0].AsString());
  if (!doc) return std::nullopt;
  return schemaObj(*doc);
}

// Any failure, whether in reading, building the schema or validating, leaves the call undefined.
// Objects given as input are not echoed but rebuilt from the documents read, so unknown members
// vanish, empty lists drop out and missing aliases are filled in.
Out bParse(BuiltinHost&, Args a) {
  if (!textOrObject(a[0]) || !textOrObject(a[1])) return std::nullopt;
  auto q = queryOf(a[0]);
  auto s = schemaOf(a[1]);
  if (!verified(q, s)) return std::nullopt;
  return Value::FromArray({queryObj(*q), schemaObj(*s)});
}

// Differs from bParse only on failure: a document that cannot be read or does not validate gives
// [false, {}, {}]. The call is undefined only when an argument is neither a string nor an object.
Out bParseAndVerify(BuiltinHost&, Args a) {
  if (!textOrObject(a[0]) || !textOrObject(a[1])) return std::nullopt;
  auto q = queryOf(a[0]);
  auto s = schemaOf(a[1]);
  if (!verified(q, s)) {
    return Value::FromArray({Value::Bool(false), Value::FromObject({}), Value::FromObject({})});
  }
  return Value::FromArray({Value::Bool(true), queryObj(*q), schemaObj(*s)});
}

// An unreadable document gives false, not undefined; only an argument of the wrong type is
// undefined.
Out bIsValid(BuiltinHost&, Args a) {
  if (!textOrObject(a[0]) || !textOrObject(a[1])) return std::nullopt;
  return Value::Bool(verified(queryOf(a[0]), schemaOf(a[1])));
}

// Goes beyond parsing: a schema that reads well but from which BuildSchema cannot make a schema
// gives false too.
Out bSchemaIsValid(BuiltinHost&, Args a) {
  if (!textOrObject(a[0])) return std::nullopt;
  auto s = schemaOf(a[0]);
  return Value::Bool(s && gql::BuildSchema(*s).has_value());
}

// The functions index their arguments without checking how many there are, so the count in each
// row must cover the highest index used: 2 where a[1] is read.
constexpr std::array kTable = {
    BuiltinInfo{"graphql.is_valid", 2, bIsValid,
                "(string|object[any: any], string|object[any: any]) -> boolean"},
    BuiltinInfo{"graphql.parse", 2, bParse,
                "(string|object[any: any], string|object[any: any]) -> [object[any: any], "
                "object[any: any]]"},
    BuiltinInfo{"graphql.parse_and_verify", 2, bParseAndVerify,
                "(string|object[any: any], string|object[any: any]) -> [boolean, object[any: "
                "any], object[any: any]]"},
    BuiltinInfo{"graphql.parse_query", 1, bParseQuery, "(string) -> object[any: any]"},
    BuiltinInfo{"graphql.parse_schema", 1, bParseSchema, "(string) -> object[any: any]"},
    BuiltinInfo{"graphql.schema_is_valid", 1, bSchemaIsValid,
                "(string|object[any: any]) -> boolean"},
};

}  // namespace

// The span points into the constant table above, which lasts as long as the program, so callers
// may keep it.
std::span<const BuiltinInfo> GraphqlBuiltins() { return kTable; }

}  // namespace qmhub::rego::internal
