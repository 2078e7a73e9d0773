// The validation of an executable document against a schema: each rule of
// the language's validation section, first problem first.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "graphql/graphql.h"
#include "graphql/internal.h"

namespace qmhub::graphql {

namespace internal {

namespace {

std::string describe(const Value& v) {
  switch (v.kind) {
    case ValueKind::kVariable:
      return "$" + v.raw;
    case ValueKind::kString:
    case ValueKind::kBlockString:
      // Strings over 40 bytes are cut to their first 40 and marked with "...", so a huge literal
      // cannot swell the message. The count is in bytes, not characters.
      return fmt::format("the string \"{}\"", v.raw.size() > 40 ? v.raw.substr(0, 40) + "..." : v.raw);
    case ValueKind::kList:
      return "a list";
    case ValueKind::kObject:
      return "an object";
    default:
      return v.raw;
  }
}

// Callers lean on this not returning: after a failed test they call it and go on as if the test
// had held.
[[noreturn]] void wrongValue(const Value& v, const Type& t) {
  Fail(v.pos, fmt::format("expected a value of type \"{}\", found {}", t.String(), describe(v)));
}

// The literal is parsed into 64 bits and then held against the 32-bit range, so "2147483648"
// parses but is refused because it is one above INT32_MAX.
bool fitsInt32(std::string_view raw) {
  int64_t n = 0;
  // The longest plain 32-bit literal, "-2147483648", has 11 characters. Twelve digits still fit
  // int64_t easily, so the parse below cannot overflow.
  if (raw.size() > 12) return false;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  return ec == std::errc() && p == raw.data() + raw.size() && n >= INT32_MIN && n <= INT32_MAX;
}

// The variables inside a literal whose type is not known (a custom scalar's).
void collectVariables(const Value& v, const Type& t, Usages* usages) {
  if (v.kind == ValueKind::kVariable) {
    if (!usages) Fail(v.pos, "a variable may not stand in a constant value");
    // The usage is recorded even though its place has no known type, so that operation() still
    // checks that the variable is defined and counts it as used.
    usages->push_back(Usage{.name = v.raw, .type = t, .has_default = true, .pos = v.pos});
    // An empty name together with a null elem is the mark operation() looks for to skip its type
    // comparison. Clearing only one of the two would not be enough.
    usages->back().type.named.clear();  // no position check
    usages->back().type.elem = nullptr;
  }
  for (const auto& c : v.children) collectVariables(c.value, t, usages);
}

// Whether a variable of type var may be used where loc is expected (the
// location's own nullability already settled by the caller).
bool compatible(const Type& var, const Type& loc) {
  // A non-null location needs a non-null variable, while a non-null variable also fits a nullable
  // location. For [Int!]! used at [Int], the outer mark is dropped, the elements Int! and Int are
  // compared, the inner mark is dropped, and the equal names settle it. [Int] at [Int!] fails on
  // its elements.
  if (loc.non_null) {
    if (!var.non_null) return false;
    Type v = var, l = loc;
    v.non_null = l.non_null = false;
    return compatible(v, l);
  }
  if (var.non_null) {
    Type v = var;
    v.non_null = false;
    return compatible(v, loc);
  }
  // Both sides must be lists to the same depth. A single literal may stand for a list in
  // checkValue, but a variable of type Int does not fit [Int].
  if (loc.elem) return var.elem && compatible(*var.elem, *loc.elem);
  if (var.elem) return false;
  return var.named == loc.named;
}

// Strips every list layer, so [[Int!]] gives Int!, with its own non-null mark kept. The result
// refers into t, which must outlive it.
const Type& namedOf(const Type& t) {
  const Type* n = &t;
  while (n->elem) n = n->elem.get();
  return *n;
}

FieldDefinition introspectionField(std::string name, std::string type, bool non_null,
                                   std::vector<FieldDefinition> args = {}) {
  FieldDefinition f;
  f.name = std::move(name);
  f.type.named = std::move(type);
  f.type.non_null = non_null;
  f.arguments = std::move(args);
  return f;
}

const FieldDefinition& typenameField() {
  // A function-local static gives one object that lasts for the program, so the pointers to it
  // that definitionOf() hands out stay valid.
  static const FieldDefinition f = introspectionField("__typename", "String", true);
  return f;
}
const FieldDefinition& schemaField() {
  static const FieldDefinition f = introspectionField("__schema", "__Schema", true);
  return f;
}
const FieldDefinition& typeField() {
  static const FieldDefinition f =
      introspectionField("__type", "__Type", false, {introspectionField("name", "String", true)});
  return f;
}

// Checks one document in one Run(). Fragments are walked first, once each against their own type,
// and leave their variable usages and spreads in info_. Each operation then gathers the records of
// the fragments it reaches, so a fragment shared by several operations is not walked again. The
// schema and the document are held by reference, and the maps keep views and pointers into them,
// so both must outlive the validator. The first problem leaves by exception, which makes the order
// of the checks the order of reporting.
class Validator {
 public:
  Validator(const Schema::Impl& s, const QueryDocument& doc, const Limits& limits)
      : s_(s), doc_(doc), limits_(limits) {}

  void Run() {
    std::set<std::string_view> op_names;
    for (const auto& op : doc_.operations) {
      if (op.name.empty()) {
        if (doc_.operations.size() > 1) {
          Fail(op.pos, "an anonymous operation must be the only operation of its document");
        }
      } else if (!op_names.insert(op.name).second) {
        Fail(op.pos, fmt::format("there can be only one operation named \"{}\"", op.name));
      }
    }
    // All fragments are indexed before any selection is walked, because a spread may name a
    // fragment defined further down.
    for (const auto& f : doc_.fragments) {
      if (!frags_.emplace(f.name, &f).second) {
        Fail(f.pos, fmt::format("there can be only one fragment named \"{}\"", f.name));
      }
    }
    for (const auto& f : doc_.fragments) {
      const Definition& t = condition(f.type_condition, f.pos);
      CheckDirectives(s_, f.directives, "FRAGMENT_DEFINITION", &info_[f.name].usages);
      // A fragment's own fields merge where it is spread.
      walk(f.selections, t, info_[f.name], false);
    }
    // This needs the spreads recorded by the loop above, so it cannot move ahead of it.
    noCycles();
    std::set<std::string_view> used;
    for (const auto& op : doc_.operations) operation(op, used);
    // Only meaningful once every operation has added what it reaches. A fragment spread only by
    // another unused fragment still counts as unused.
    for (const auto& f : doc_.fragments) {
      if (!used.contains(f.name)) Fail(f.pos, fmt::format("fragment \"{}\" is never used", f.name));
    }
  }

 private:
  // What one fragment or operation holds directly, nested fields and inline fragments included.
  // Named fragments are listed in spreads but not followed, and one spread twice is listed twice.
  struct Info {
    Usages usages;
    std::vector<std::pair<std::string_view, Pos>> spreads;
  };

  // The type a fragment is on: defined and composite.
  const Definition& condition(const std::string& name, Pos at) {
    const Definition* t = s_.Find(name);
    if (!t) Fail(at, fmt::format("unknown type \"{}\"", name));
    if (!IsCompositeKind(t->kind)) {
      Fail(at, fmt::format("a fragment cannot be on type \"{}\" ({}): it must be an object, "
                           "interface or union type",
                           name, t->kind));
    }
    return *t;
  }

  // Whether some object type is both a parent and a frag (sorted lists,
  // each pair answered once).
  bool overlap(const Definition& parent, const Definition& frag) {
    if (&parent == &frag) return true;
    auto key = std::make_pair(&parent, &frag);
    auto it = overlaps_.find(key);
    if (it != overlaps_.end()) return it->second;
    std::vector<std::string> one_a, one_b;
    // An object type stands as a list of only itself. The one-element vectors are declared outside
    // the expressions because a and b may refer to them through the loop below.
    const auto& a = parent.kind == "OBJECT" ? (one_a = {parent.name}) : s_.Possible(parent.name);
    const auto& b = frag.kind == "OBJECT" ? (one_b = {frag.name}) : s_.Possible(frag.name);
    bool found = false;
    // Steps through both lists at once, moving past the smaller name. For Cat, Dog against Dog,
    // Fish, the first comparison skips Cat and the second finds Dog. Lists not sorted in the order
    // compare() uses could miss a match.
    for (size_t i = 0, j = 0; i < a.size() && j < b.size() && !found;) {
      int c = a[i].compare(b[j]);
      found = c == 0;
      if (c < 0) ++i;
      if (c > 0) ++j;
    }
    overlaps_.emplace(key, found);
    return found;
  }

  // One budget serves the whole run, shared by merging, fragment reachability and variable checks.
  // It bounds work that can grow much faster than the document's text. With a limit of 10 the
  // tenth step passes and the eleventh fails.
  void step(Pos at) {
    if (++steps_ > limits_.max_validation_steps) {
      Fail(at, fmt::format("the document is too complex to validate (more than {} steps)",
                           limits_.max_validation_steps));
    }
  }

  void spreadPossible(const Definition& parent, const Definition& frag, Pos at) {
    if (overlap(parent, frag)) return;
    Fail(at, fmt::format("a fragment on \"{}\" can never apply within \"{}\"", frag.name,
                         parent.name));
  }

  void walk(const std::vector<Selection>& sels, const Definition& parent, Info& info,
            bool merge_here = true) {
    // merge_here is false for an inline fragment and for a fragment's top level, since collect()
    // passes through both when the enclosing selection set is merged. A field's sub-selection and
    // an operation's root start a set of their own and are merged here.
    for (const auto& sel : sels) {
      switch (sel.kind) {
        case Selection::Kind::kField:
          field(sel, parent, info);
          break;
        case Selection::Kind::kFragmentSpread: {
          auto it = frags_.find(sel.name);
          if (it == frags_.end()) Fail(sel.pos, fmt::format("unknown fragment \"{}\"", sel.name));
          CheckDirectives(s_, sel.directives, "FRAGMENT_SPREAD", &info.usages);
          const Definition* t = s_.Find(it->second->type_condition);
          // The spread fragment may come later in the document, with its type condition not yet
          // checked. An unknown type is passed over here and reported when Run() reaches that
          // fragment.
          if (t) spreadPossible(parent, *t, sel.pos);
          info.spreads.emplace_back(it->second->name, sel.pos);
          break;
        }
        case Selection::Kind::kInlineFragment: {
          const Definition& t =
              sel.type_condition.empty() ? parent : condition(sel.type_condition, sel.pos);
          // Without a type condition t is the parent itself, which overlap() accepts at once.
          spreadPossible(parent, t, sel.pos);
          CheckDirectives(s_, sel.directives, "INLINE_FRAGMENT", &info.usages);
          walk(sel.selections, t, info, false);  // merged with the parent's
          break;
        }
      }
    }
    // Merging comes after the loop, so the fields written directly in this set are already known
    // to exist and to have valid arguments.
    if (merge_here) mergeable(sels, parent);
  }

  void field(const Selection& sel, const Definition& parent, Info& info) {
    const FieldDefinition* fd = definitionOf(parent, sel.name);
    if (!fd) Fail(sel.pos, fmt::format("cannot query field \"{}\" on type \"{}\"", sel.name, parent.name));
    std::string owner = fmt::format("field \"{}.{}\"", parent.name, sel.name);
    // Variables in the arguments are only recorded in info here. Whether they are defined and fit
    // is settled per operation, because each operation that reaches a fragment brings its own
    // variable definitions.
    CheckArguments(s_, sel.arguments, fd->arguments, owner, sel.pos, &info.usages);
    CheckDirectives(s_, sel.directives, "FIELD", &info.usages);
    const Type& named = namedOf(fd->type);
    const Definition* t = s_.Find(named.named);
    if (!t) Fail(sel.pos, fmt::format("unknown type \"{}\"", named.named));
    // The type is judged without its list and non-null wrappers: a field of type [User!]! needs
    // subfields if User is composite, and a leaf type must have none.
    if (IsCompositeKind(t->kind)) {
      if (sel.selections.empty()) {
        Fail(sel.pos, fmt::format("field \"{}\" of type \"{}\" must have a selection of subfields",
                                  sel.name, fd->type.String()));
      }
      walk(sel.selections, *t, info);
    } else if (!sel.selections.empty()) {
      Fail(sel.pos, fmt::format("field \"{}\" must not have a selection: type \"{}\" has no "
                                "subfields",
                                sel.name, fd->type.String()));
    }
  }

  // The field a selection names within parent, or nullptr.
  const FieldDefinition* definitionOf(const Definition& parent, std::string_view name) const {
    // __typename is answered for any parent, including a union. The other two exist only on the
    // query root type, and elsewhere fall through to the ordinary lookup.
    if (name == "__typename") return &typenameField();
    if (parent.name == s_.query && name == "__schema") return &schemaField();
    if (parent.name == s_.query && name == "__type") return &typeField();
    return s_.Field(parent, name);
  }

  // One occurrence of a field, with the type it was selected on. The pointers are not owned. def
  // is null where the parent has no such field, which merge() has to allow for.
  struct FieldRef {
    const Selection* sel;
    const Definition* parent;
    const FieldDefinition* def;
  };
  using Groups = std::map<std::string_view, std::vector<FieldRef>>;

  // The fields a selection set asks for, through its inline fragments and
  // the fragments it spreads, by response name.
  void collect(const std::vector<Selection>& sels, const Definition& parent, Groups& out) {
    // Each named fragment is entered once per call, which also ends a chain of fragments that
    // spread each other at the same level. The set is not shared between calls, so it does not
    // stop recursion through nested fields.
    std::set<std::string_view> spread;
    std::vector<std::pair<const std::vector<Selection>*, const Definition*>> todo = {
        {&sels, &parent}};
    while (!todo.empty()) {
      auto [set, p] = todo.back();
      todo.pop_back();
      for (const auto& s : *set) {
        step(s.pos);
        if (s.kind == Selection::Kind::kField) {
          // The definition can be missing when the field comes from a fragment Run() has not
          // walked yet. That walk reports the unknown field later.
          out[s.alias].push_back({.sel = &s, .parent = p, .def = definitionOf(*p, s.name)});
        } else if (s.kind == Selection::Kind::kInlineFragment) {
          const Definition* t = s.type_condition.empty() ? p : s_.Find(s.type_condition);
          if (t) todo.emplace_back(&s.selections, t);
        } else if (spread.insert(s.name).second) {
          auto it = frags_.find(s.name);
          if (it == frags_.end()) continue;
          const Definition* t = s_.Find(it->second->type_condition);
          if (t) todo.emplace_back(&it->second->selections, t);
        }
      }
    }
  }

  // Fields that share a response name must be the same field with the
  // same arguments when they can apply to the same object, return values
  // of one shape, and their own selections must merge in turn.
  void mergeable(const std::vector<Selection>& sels, const Definition& parent) {
    Groups groups;
    collect(sels, parent, groups);
    mergeGroups(groups, false);
  }

  void mergeGroups(const Groups& groups, bool exclusive) {
    for (const auto& [name, fields] : groups) {
      for (size_t i = 1; i < fields.size(); ++i) merge(name, fields[0], fields[i], exclusive);
    }
  }

  void merge(std::string_view name, const FieldRef& a, const FieldRef& b, bool exclusive) {
    step(b.sel->pos);
    // Two different object types can never both be the type of one object, so fields under them
    // may differ in name and arguments. Their return types must still agree. The flag is handed
    // down, so it also covers everything nested below such a pair. An interface or union parent
    // does not set it, as it may share objects with the other.
    exclusive = exclusive || (a.parent != b.parent && a.parent->kind == "OBJECT" &&
                              b.parent->kind == "OBJECT");
    if (!exclusive) {
      if (a.sel->name != b.sel->name) {
        Fail(b.sel->pos, fmt::format("fields \"{}\" conflict: \"{}\" and \"{}\" are different "
                                     "fields",
                                     name, a.sel->name, b.sel->name));
      }
      if (!sameArguments(a.sel->arguments, b.sel->arguments)) {
        Fail(b.sel->pos, fmt::format("fields \"{}\" conflict: they have different arguments", name));
      }
    }
    if (a.def && b.def && !sameShape(a.def->type, b.def->type)) {
      Fail(b.sel->pos, fmt::format("fields \"{}\" conflict: they return \"{}\" and \"{}\"", name,
                                   a.def->type.String(), b.def->type.String()));
    }
    // The recursion ends at fields without subfields and at fields whose definition is missing.
    if (a.sel->selections.empty() || b.sel->selections.empty() || !a.def || !b.def) return;
    const Definition* ta = s_.Find(namedOf(a.def->type).named);
    const Definition* tb = s_.Find(namedOf(b.def->type).named);
    if (!ta || !tb) return;
    // Fragments can nest fields without end in the text's own nesting.
    if (merge_depth_ >= kMaxMergeDepth) {
      Fail(b.sel->pos, fmt::format("fields nest more than {} deep through fragments",
                                   kMaxMergeDepth));
    }
    ++merge_depth_;
    Groups children;
    // Both sub-selections go into the same groups, so that fields of a and b with the same
    // response name meet each other as well as those on their own side.
    collect(a.sel->selections, *ta, children);
    collect(b.sel->selections, *tb, children);
    mergeGroups(children, exclusive);
    // A failure skips this decrement, which does no harm because Validate() drops the validator
    // along with the error.
    --merge_depth_;
  }

  static bool sameValue(const Value& a, const Value& b) {
    // Literals are compared as written, not by meaning: 1 and 1.0 differ in kind. Two variables
    // are equal when their names are.
    if (a.kind != b.kind || a.raw != b.raw || a.children.size() != b.children.size()) return false;
    for (size_t i = 0; i < a.children.size(); ++i) {
      if (a.children[i].name != b.children[i].name ||
          !sameValue(a.children[i].value, b.children[i].value)) {
        return false;
      }
    }
    return true;
  }

  static bool sameArguments(const std::vector<Argument>& a, const std::vector<Argument>& b) {
    if (a.size() != b.size()) return false;
    // Looking up by name makes the order irrelevant: (a: 1, b: 2) equals (b: 2, a: 1). An argument
    // left out is not the same as one given its default value, since the sizes differ.
    std::map<std::string_view, const Value*> by_name;
    for (const auto& y : b) by_name.emplace(y.name, &y.value);
    for (const auto& x : a) {
      auto y = by_name.find(x.name);
      if (y == by_name.end() || !sameValue(x.value, *y->second)) return false;
    }
    return true;
  }

  bool sameShape(const Type& a, const Type& b) const {
    // Nullability must agree at every level, so Int and Int! conflict, as do [Int] and [Int!].
    if (a.non_null != b.non_null) return false;
    if (a.elem || b.elem) return a.elem && b.elem && sameShape(*a.elem, *b.elem);
    const Definition* da = s_.Find(a.named);
    const Definition* db = s_.Find(b.named);
    // An unknown type is no conflict here. field() reports it when it walks the selection.
    if (!da || !db) return true;
    bool leaf_a = !IsCompositeKind(da->kind), leaf_b = !IsCompositeKind(db->kind);
    // A leaf type matches only itself. Two composite types pass even with different names, because
    // merge() goes on to compare their subfields.
    if (leaf_a || leaf_b) return a.named == b.named;
    return true;
  }

  void noCycles() {
    // Depth-first over the spread graph, without recursion.
    std::map<std::string_view, int> state;  // 1 on the path, 2 done
    for (const auto& f : doc_.fragments) {
      if (state[f.name] == 2) continue;
      // Each entry holds a fragment and the index of its next spread to follow, taking the place
      // of a recursive call's frame.
      std::vector<std::pair<std::string_view, size_t>> path = {{f.name, 0}};
      state[f.name] = 1;
      while (!path.empty()) {
        // These refer into the last element of path and become invalid once path is popped or
        // extended, so name and next are not touched after either.
        auto& [name, next] = path.back();
        const auto& spreads = info_[name].spreads;
        if (next == spreads.size()) {
          state[name] = 2;
          path.pop_back();
          continue;
        }
        auto [to, at] = spreads[next++];
        int& st = state[to];
        if (st == 1) {
          std::string chain;
          bool on = false;
          for (const auto& [n, i] : path) {
            // The chain starts where the repeated fragment first appears. With A, B, C on the path
            // and C spreading B, A is left out and the message shows B -> C -> B.
            if (n == to) on = true;
            if (on) chain += std::string(n) + " -> ";
          }
          Fail(at, fmt::format("fragment \"{}\" spreads itself ({}{})", to, chain, to));
        }
        // Finished fragments are skipped, so each one is expanded only once however many others
        // spread it.
        if (st == 0) {
          st = 1;
          path.emplace_back(to, 0);
        }
      }
    }
  }

  void operation(const Operation& op, std::set<std::string_view>& used) {
    // Anything that is neither "query" nor "mutation" is taken as a subscription, here and for the
    // directive location below.
    const Definition* root = op.operation == "query"      ? s_.Find(s_.query)
                             : op.operation == "mutation" ? s_.Find(s_.mutation)
                                                          : s_.Find(s_.subscription);
    if (!root) Fail(op.pos, fmt::format("the schema has no {} root type", op.operation));
    std::string who =
        op.name.empty() ? "the anonymous operation" : fmt::format("operation \"{}\"", op.name);
    std::map<std::string_view, const VariableDefinition*> vars;
    for (const auto& v : op.variables) {
      if (!vars.emplace(v.name, &v).second) {
        Fail(v.pos, fmt::format("there can be only one variable named \"${}\"", v.name));
      }
      const Type& named = namedOf(v.type);
      const Definition* t = s_.Find(named.named);
      // The position is that of the innermost named type, so an unknown type inside a list is
      // pointed at directly.
      if (!t) Fail(named.pos, fmt::format("unknown type \"{}\"", named.named));
      if (!IsInputKind(t->kind)) {
        Fail(v.type.pos, fmt::format("variable \"${}\" cannot have type \"{}\": it is not an "
                                     "input type",
                                     v.name, v.type.String()));
      }
      if (v.default_value) CheckConstValue(s_, *v.default_value, v.type);
      // The null usages pointer makes a variable in these arguments an error, since they must be
      // constant.
      CheckDirectives(s_, v.directives, "VARIABLE_DEFINITION", nullptr);
    }
    Info info;
    std::string_view location = op.operation == "query"      ? "QUERY"
                                : op.operation == "mutation" ? "MUTATION"
                                                             : "SUBSCRIPTION";
    CheckDirectives(s_, op.directives, location, &info.usages);
    walk(op.selections, *root, info);
    if (op.operation == "subscription") singleRoot(op);

    // Every fragment this operation reaches, and the variables they use.
    std::vector<const Usages*> all = {&info.usages};
    std::set<std::string_view> reached;
    std::vector<std::string_view> todo;
    for (const auto& [n, at] : info.spreads) todo.push_back(n);
    while (!todo.empty()) {
      auto n = todo.back();
      todo.pop_back();
      // Every spread taken from the list costs a step, including repeats of a fragment already
      // reached.
      step(op.pos);
      if (!reached.insert(n).second) continue;
      used.insert(n);
      const Info& fi = info_[n];
      all.push_back(&fi.usages);
      for (const auto& [m, at] : fi.spreads) todo.push_back(m);
    }
    std::set<std::string_view> seen_vars;
    for (const Usages* us : all) {
      for (const Usage& u : *us) {
        step(u.pos);
        auto it = vars.find(u.name);
        if (it == vars.end()) {
          Fail(u.pos, fmt::format("variable \"${}\" is not defined by {}", u.name, who));
        }
        seen_vars.insert(u.name);
        if (u.type.named.empty() && !u.type.elem) continue;  // no known place
        const VariableDefinition& v = *it->second;
        Type loc = u.type;
        // A nullable variable may fill a non-null place if a default covers its absence: $n: Int =
        // 5 fits Int!, as does plain $n: Int where the argument or input field has its own
        // default. A default of null on the variable does not count. The location's mark is then
        // dropped so that compatible() judges the rest.
        if (loc.non_null && !v.type.non_null) {
          bool var_default = v.default_value && v.default_value->kind != ValueKind::kNull;
          if (!var_default && !u.has_default) {
            Fail(u.pos, fmt::format("variable \"${}\" of type \"{}\" cannot be used where \"{}\" "
                                    "is expected",
                                    u.name, v.type.String(), u.type.String()));
          }
          loc.non_null = false;
        }
        if (!compatible(v.type, loc)) {
          Fail(u.pos, fmt::format("variable \"${}\" of type \"{}\" cannot be used where \"{}\" is "
                                  "expected",
                                  u.name, v.type.String(), u.type.String()));
        }
      }
    }
    // Run after all usages are seen, including those in fragments, so a variable used only inside
    // a fragment is not reported.
    for (const auto& v : op.variables) {
      if (!seen_vars.contains(v.name)) {
        Fail(v.pos, fmt::format("variable \"${}\" is never used in {}", v.name, who));
      }
    }
  }

  // A subscription selects exactly one root field, not an introspection one.
  void singleRoot(const Operation& op) {
    std::set<std::string_view> names;
    const Selection* first = nullptr;
    std::set<std::string_view> visited;
    std::vector<const std::vector<Selection>*> todo = {&op.selections};
    while (!todo.empty()) {
      const auto* set = todo.back();
      todo.pop_back();
      for (const auto& s : *set) {
        if (s.kind == Selection::Kind::kField) {
          if (s.name.starts_with("__")) {
            Fail(s.pos, "a subscription may not select an introspection field at its root");
          }
          // Response names are counted rather than occurrences, so the same field selected twice,
          // directly and through a fragment, is still one.
          names.insert(s.alias);
          if (!first) first = &s;
        } else if (s.kind == Selection::Kind::kInlineFragment) {
          todo.push_back(&s.selections);
        } else if (visited.insert(s.name).second) {
          auto it = frags_.find(s.name);
          if (it != frags_.end()) todo.push_back(&it->second->selections);
        }
      }
    }
    if (names.size() != 1) {
      Fail(op.pos, op.name.empty()
                       ? std::string("an anonymous subscription must select only one top level "
                                     "field")
                       : fmt::format("subscription \"{}\" must select only one top level field",
                                     op.name));
    }
  }

  const Schema::Impl& s_;
  const QueryDocument& doc_;
  static constexpr int kMaxMergeDepth = 1000;
  Limits limits_;
  size_t steps_ = 0;
  // How many merge() calls are currently open with their subfields being compared.
  int merge_depth_ = 0;
  std::map<std::string_view, const Fragment*> frags_;
  std::map<std::string_view, Info> info_;
  std::map<std::pair<const Definition*, const Definition*>, bool> overlaps_;
};

}  // namespace

bool IsSubType(const Schema::Impl& s, const Type& sub, const Type& super) {
  // Non-null is the narrower side: Dog! is a subtype of Dog, not the reverse. For [Dog!]! against
  // [Animal] the outer mark is dropped, then the element's, and Dog passes if its recorded
  // interfaces contain Animal.
  if (super.non_null) {
    if (!sub.non_null) return false;
    Type a = sub, b = super;
    a.non_null = b.non_null = false;
    return IsSubType(s, a, b);
  }
  if (sub.non_null) {
    Type a = sub;
    a.non_null = false;
    return IsSubType(s, a, super);
  }
  if (super.elem) return sub.elem && IsSubType(s, *sub.elem, *super.elem);
  if (sub.elem) return false;
  if (sub.named == super.named) return true;
  const Definition* a = s.Find(sub.named);
  const Definition* b = s.Find(super.named);
  // An unknown name is a subtype only of the same name, which the line above has already accepted.
  if (!a || !b) return false;
  if (b->kind == "UNION") return s.MembersOf(*b).types.contains(a->name);
  if (b->kind == "INTERFACE") return s.MembersOf(*a).interfaces.contains(b->name);
  return false;
}

namespace {

// shown is the type an error names: t with the non-null mark it came with.
void checkValue(const Schema::Impl& s, const Value& v, const Type& t, const Type& shown,
                bool has_default, Usages* usages) {
  // Variables are taken before the type is unwrapped, so the recorded type keeps its non-null mark
  // for operation() to judge together with has_default.
  if (v.kind == ValueKind::kVariable) {
    if (!usages) Fail(v.pos, "a variable may not stand in a constant value");
    usages->push_back(Usage{.name = v.raw, .type = t, .has_default = has_default, .pos = v.pos});
    return;
  }
  if (t.non_null) {
    if (v.kind == ValueKind::kNull) wrongValue(v, t);
    // With null refused, the rest of the check runs on the nullable type. t goes along as shown,
    // so a number given for String! is reported against "String!" and not "String".
    Type n = t;
    n.non_null = false;
    checkValue(s, v, n, t, false, usages);
    return;
  }
  if (v.kind == ValueKind::kNull) return;
  if (t.elem) {
    if (v.kind == ValueKind::kList) {
      for (const auto& c : v.children) checkValue(s, c.value, *t.elem, *t.elem, false, usages);
    } else {
      // A lone value counts as a list of one, at every depth: 5 is accepted for [[Int]]. An error
      // then names the element type.
      checkValue(s, v, *t.elem, *t.elem, false, usages);
    }
    return;
  }
  const Definition* d = s.Find(t.named);
  if (!d) Fail(v.pos, fmt::format("unknown type \"{}\"", t.named));
  bool ok = false;
  if (d->kind == "SCALAR") {
    bool text = v.kind == ValueKind::kString || v.kind == ValueKind::kBlockString;
    if (d->name == "Int") {
      ok = v.kind == ValueKind::kInt && fitsInt32(v.raw);
    } else if (d->name == "Float") {
      // Float also takes integer literals, with no range check, and ID takes them next to strings.
      // Int does not take a float literal, not even 1.0.
      ok = v.kind == ValueKind::kInt || v.kind == ValueKind::kFloat;
    } else if (d->name == "String") {
      ok = text;
    } else if (d->name == "Boolean") {
      ok = v.kind == ValueKind::kBoolean;
    } else if (d->name == "ID") {
      ok = text || v.kind == ValueKind::kInt;
    } else {
      // A custom scalar reads any literal.
      collectVariables(v, t, usages);
      ok = true;
    }
  } else if (d->kind == "ENUM") {
    ok = v.kind == ValueKind::kEnum && s.MembersOf(*d).values.contains(v.raw);
  } else if (d->kind == "INPUT_OBJECT") {
    if (v.kind != ValueKind::kObject) wrongValue(v, shown);
    std::set<std::string_view> seen;
    for (const auto& c : v.children) {
      if (!seen.insert(c.name).second) {
        Fail(c.pos, fmt::format("there can be only one input field named \"{}\"", c.name));
      }
      const FieldDefinition* f = nullptr;
      // If the schema has no index for these fields, f stays null and the field is reported as
      // undefined.
      if (const auto* inputs = s.InputsOf(d->fields)) {
        auto fit = inputs->by_name.find(c.name);
        if (fit != inputs->by_name.end()) f = fit->second;
      }
      if (!f) {
        Fail(c.pos, fmt::format("field \"{}\" is not defined by input type \"{}\"", c.name, d->name));
      }
      checkValue(s, c.value, f->type, f->type, f->default_value.has_value(), usages);
    }
    // Checked after all given fields, when seen is complete. A required field written as null
    // counts as seen, but was already refused by its non-null type.
    if (const auto* inputs = s.InputsOf(d->fields)) {
      for (const FieldDefinition* f : inputs->required) {
        if (!seen.contains(f->name)) {
          Fail(v.pos, fmt::format("field \"{}.{}\" of type \"{}\" is required, but not given",
                                  d->name, f->name, f->type.String()));
        }
      }
    }
    ok = true;
  }
  // Object, interface and union types match none of the branches, so ok is still false and no
  // literal but null fits them.
  if (!ok) wrongValue(v, shown);
}

}  // namespace

// The entry point for one value at its full type, which is also the type errors name. A null
// usages means the value must be constant, and any variable in it fails.
void CheckValue(const Schema::Impl& s, const Value& v, const Type& t, bool has_default,
                Usages* usages) {
  checkValue(s, v, t, t, has_default, usages);
}

void CheckArguments(const Schema::Impl& s, const std::vector<Argument>& given,
                    const std::vector<FieldDefinition>& defined, std::string_view owner, Pos at,
                    Usages* usages) {
  // The lists of the schema are indexed; the few of the introspection
  // fields are indexed here.
  Schema::Impl::Inputs local;
  const Schema::Impl::Inputs* inputs = s.InputsOf(defined);
  if (!inputs) {
    for (const auto& d : defined) {
      local.by_name.emplace(d.name, &d);
      // Required means non-null without a default. Such a list is built per call, and by_name and
      // required point into defined.
      if (d.type.non_null && !d.default_value) local.required.push_back(&d);
    }
    inputs = &local;
  }
  std::set<std::string_view> seen;
  for (const auto& a : given) {
    if (!seen.insert(a.name).second) {
      Fail(a.pos, fmt::format("there can be only one argument named \"{}\"", a.name));
    }
    auto d = inputs->by_name.find(a.name);
    if (d == inputs->by_name.end()) {
      Fail(a.pos, fmt::format("unknown argument \"{}\" on {}", a.name, owner));
    }
    // has_default travels with the value so that a nullable variable can later be accepted at a
    // non-null argument that has a default.
    CheckValue(s, a.value, d->second->type, d->second->default_value.has_value(), usages);
  }
  for (const FieldDefinition* d : inputs->required) {
    if (!seen.contains(d->name)) {
      Fail(at, fmt::format("argument \"{}\" of type \"{}\" is required on {}, but not given",
                           d->name, d->type.String(), owner));
    }
  }
}

void CheckDirectives(const Schema::Impl& s, const std::vector<Directive>& ds,
                     std::string_view location, Usages* usages) {
  std::set<std::string_view> seen;
  for (const auto& d : ds) {
    auto it = s.directives.find(d.name);
    if (it == s.directives.end()) Fail(d.pos, fmt::format("unknown directive \"@{}\"", d.name));
    const DirectiveDefinition& def = it->second;
    if (std::find(def.locations.begin(), def.locations.end(), location) == def.locations.end()) {
      Fail(d.pos, fmt::format("directive \"@{}\" may not be used on {}", d.name, location));
    }
    // The order matters: a repeatable directive is never entered into seen, so it may appear
    // again. Others fail on the second insertion of their name.
    if (!def.repeatable && !seen.insert(d.name).second) {
      Fail(d.pos, fmt::format("directive \"@{}\" may be used only once at this location", d.name));
    }
    CheckArguments(s, d.arguments, def.arguments, fmt::format("directive \"@{}\"", d.name), d.pos,
                   usages);
  }
}

}  // namespace internal

// Turns the exception used inside into a returned status. Only internal::Failure is caught, so
// something like std::bad_alloc passes on to the caller.
Status Validate(const Schema& schema, const QueryDocument& doc, const Limits& limits) {
  try {
    internal::Validator v(schema.impl(), doc, limits);
    v.Run();
  } catch (internal::Failure& f) {
    return Unexpected(std::move(f.error));
  }
  return Ok();
}

}  // namespace qmhub::graphql
