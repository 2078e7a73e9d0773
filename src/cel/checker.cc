#include "cel/checker.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "cel/stdlib.h"

namespace qmhub::cel::internal {

namespace {

// The bindings of type parameters made so far, with the order they were
// made in, so that a trial (an overload, a list element's common type) can
// be taken back by undoing its own bindings instead of working on a copy of
// all of them: checking stays linear in the expression's size.
struct Subs {
  std::unordered_map<std::string, Type> map;
  std::vector<std::string> trail;

  const Type* find(const std::string& name) const {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
  }
  // Binds a parameter that has no binding yet.
  void bind(const std::string& name, Type t) {
    map.insert_or_assign(name, std::move(t));
    trail.push_back(name);
  }
  size_t mark() const { return trail.size(); }
  // The bindings made since the mark, oldest first.
  std::vector<std::pair<std::string, Type>> since(size_t m) const {
    std::vector<std::pair<std::string, Type>> out;
    for (size_t i = m; i < trail.size(); ++i) out.emplace_back(trail[i], map.at(trail[i]));
    return out;
  }
  // Takes back every binding made since the mark.
  void undo(size_t m) {
    while (trail.size() > m) {
      map.erase(trail.back());
      trail.pop_back();
    }
  }
};

// The operator's own spelling in messages: "+" for "_+_", "in" for "@in".
std::string displayName(const std::string& fn) {
  if (fn == kIndex) return "[]";
  if (fn == kConditional) return "?:";
  if (fn == kIn) return "in";
  if (!fn.empty() && (fn.front() == '_' || fn.back() == '_')) {
    std::string out;
    for (char c : fn) {
      if (c != '_') out += c;
    }
    return out;
  }
  return fn;
}

Reference variableRef(const std::string& name) {
  Reference ref;
  ref.variable = name;
  return ref;
}

class Checker {
 public:
  Checker(const EnvData& env, CheckedExpr& out, Issues& issues)
      : env_(env), out_(out), issues_(issues) {}

  void run() {
    check(*out_.root);
    compress();
    for (auto& [id, type] : out_.types) type = subst(type, true);
    for (auto& [id, ref] : out_.references) {
      if (ref.is_type) ref.type_value = subst(ref.type_value, true);
    }
    Type out = out_.types[out_.root->id];
    out_.output = out.kind() == Kind::kError ? Type::Dyn() : out;
  }

 private:
  // ---- types and substitutions ----

  // Points every bound parameter straight at the end of its chain of
  // bindings, so that the substitutions below take one step per parameter
  // (a chain of list concatenations binds each fresh element type to the
  // next one).
  void compress() {
    std::vector<Type*> path;
    for (auto& [name, bound] : subs_.map) {
      path.clear();
      Type* cur = &bound;
      while (cur->kind() == Kind::kParam) {
        auto it = subs_.map.find(cur->param_name());
        if (it == subs_.map.end()) break;
        path.push_back(cur);
        cur = &it->second;
      }
      if (path.size() < 2) continue;
      const Type end = *cur;
      for (Type* p : path) *p = end;
    }
  }

  Type fresh() { return Type::Param(fmt::format("_{}", next_var_++)); }

  // Follows the bindings of a type parameter.
  static const Type& resolve(const Type& t, const Subs& s) {
    const Type* cur = &t;
    while (cur->kind() == Kind::kParam) {
      const Type* next = s.find(cur->param_name());
      if (!next) break;
      cur = next;
    }
    return *cur;
  }

  static Type substWith(const Type& t, const Subs& s, bool freeToDyn) {
    const Type& r = resolve(t, s);
    switch (r.kind()) {
      case Kind::kParam:
        return freeToDyn ? Type::Dyn() : r;
      case Kind::kList:
        return Type::List(substWith(r.elem(), s, freeToDyn));
      case Kind::kMap:
        return Type::Map(substWith(r.key(), s, freeToDyn), substWith(r.value(), s, freeToDyn));
      case Kind::kType:
        return r.params().empty() ? r : Type::TypeOf(substWith(r.params()[0], s, freeToDyn));
      default:
        return r;
    }
  }
  Type subst(const Type& t, bool freeToDyn) const { return substWith(t, subs_, freeToDyn); }

  static bool occurs(const std::string& name, const Type& t, const Subs& s) {
    const Type& r = resolve(t, s);
    if (r.kind() == Kind::kParam) return r.param_name() == name;
    for (const Type& p : r.params()) {
      if (occurs(name, p, s)) return true;
    }
    return false;
  }

  // Whether a value of type from may be used where to is expected, binding
  // type parameters in s as needed. A failed assignment may leave some of
  // its bindings behind: callers try it between a mark and an undo (see
  // tryAssign).
  static bool assign(const Type& toIn, const Type& fromIn, Subs& s) {
    const Type& to = resolve(toIn, s);
    const Type& from = resolve(fromIn, s);
    if (to.kind() == Kind::kParam && from.kind() == Kind::kParam &&
        to.param_name() == from.param_name()) {
      return true;
    }
    if (to.kind() == Kind::kParam) {
      if (occurs(to.param_name(), from, s)) return false;
      s.bind(to.param_name(), from);
      return true;
    }
    if (from.kind() == Kind::kParam) {
      if (occurs(from.param_name(), to, s)) return false;
      s.bind(from.param_name(), to);
      return true;
    }
    if (to.kind() == Kind::kError || from.kind() == Kind::kError) return true;
    if (to.IsDyn() || from.IsDyn()) return true;
    if (to.kind() != from.kind()) return false;
    if (to.kind() == Kind::kType && (to.params().empty() || from.params().empty())) return true;
    for (size_t i = 0; i < to.params().size(); ++i) {
      if (!assign(to.params()[i], from.params()[i], s)) return false;
    }
    return true;
  }

  // A copy of t with every type parameter renamed to a fresh one, the same
  // name to the same fresh parameter.
  Type instantiate(const Type& t, std::unordered_map<std::string, Type>& names) {
    switch (t.kind()) {
      case Kind::kParam: {
        auto [it, added] = names.try_emplace(t.param_name());
        if (added) it->second = fresh();
        return it->second;
      }
      case Kind::kList:
        return Type::List(instantiate(t.elem(), names));
      case Kind::kMap:
        return Type::Map(instantiate(t.key(), names), instantiate(t.value(), names));
      case Kind::kType:
        return t.params().empty() ? t : Type::TypeOf(instantiate(t.params()[0], names));
      default:
        return t;
    }
  }

  // assign on the checker's own bindings, kept when it succeeds and taken
  // back when it fails.
  bool tryAssign(const Type& to, const Type& from) {
    size_t m = subs_.mark();
    if (assign(to, from, subs_)) return true;
    subs_.undo(m);
    return false;
  }

  // The common type of two element types: either one if the other fits it,
  // else dyn.
  Type join(const Type& prev, const Type& cur) {
    if (tryAssign(prev, cur)) return prev;
    if (tryAssign(cur, prev)) return cur;
    return Type::Dyn();
  }

  std::string shown(const Type& t) const { return subst(t, true).Name(); }

  void issue(const Expr& e, std::string message) { issues_.Add(e.pos, std::move(message)); }

  // ---- expressions ----

  Type check(Expr& e) {
    Type t = checkNode(e);
    out_.types[e.id] = t;
    return t;
  }

  Type checkNode(Expr& e) {
    switch (e.kind) {
      case ExprKind::kConst:
        return constantType(e.constant);
      case ExprKind::kIdent:
        return checkIdent(e);
      case ExprKind::kSelect:
        return checkSelect(e);
      case ExprKind::kCall:
        return checkCall(e);
      case ExprKind::kList:
        return checkList(e);
      case ExprKind::kMap:
        return checkMap(e);
      case ExprKind::kComprehension:
        return checkComprehension(e);
    }
    return Type::Error();
  }

  static Type constantType(const Constant& c) {
    switch (c.index()) {
      case 0: return Type::Null();
      case 1: return Type::Bool();
      case 2: return Type::Int();
      case 3: return Type::Uint();
      case 4: return Type::Double();
      case 5: return Type::String();
      default: return Type::Bytes();
    }
  }

  const Type* scoped(const std::string& name) const {
    for (auto it = scope_.rbegin(); it != scope_.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }

  // Resolves a name that no comprehension variable shadows: a declared
  // variable first (so a variable may take the name of a type), then the
  // built-in type identifiers.
  std::optional<Type> global(Expr& e, const std::string& name) {
    if (auto it = env_.variables.find(name); it != env_.variables.end()) {
      out_.references[e.id] = variableRef(name);
      return it->second;
    }
    if (const Type* t = TypeIdentifier(name)) {
      Reference ref;
      ref.is_type = true;
      ref.type_value = t->params()[0];
      out_.references[e.id] = std::move(ref);
      return *t;
    }
    return std::nullopt;
  }

  Type checkIdent(Expr& e) {
    bool rooted = e.name.starts_with(".");
    std::string name = rooted ? e.name.substr(1) : e.name;
    if (!rooted) {
      if (const Type* t = scoped(name)) {
        out_.references[e.id] = variableRef(name);
        return *t;
      }
    }
    if (auto t = global(e, name)) return *t;
    issue(e, fmt::format("undeclared reference to '{}'", name));
    return Type::Error();
  }

  // "a.b.c" for a chain of field selections over an identifier.
  static std::optional<std::string> qualifiedName(const Expr& e) {
    if (e.kind == ExprKind::kIdent) return e.name;
    if (e.kind == ExprKind::kSelect && !e.test_only && e.target) {
      auto prefix = qualifiedName(*e.target);
      if (prefix) return *prefix + "." + e.name;
    }
    return std::nullopt;
  }

  static const Expr& rootIdent(const Expr& e) {
    const Expr* cur = &e;
    while (cur->kind == ExprKind::kSelect) cur = cur->target.get();
    return *cur;
  }

  Type checkSelect(Expr& e) {
    if (!e.test_only) {
      // A dotted name may be a declared variable of its own.
      if (auto name = qualifiedName(e)) {
        const Expr& root = rootIdent(e);
        bool rooted = name->starts_with(".");
        if (rooted || !scoped(root.name)) {
          std::string lookup = rooted ? name->substr(1) : *name;
          if (auto it = env_.variables.find(lookup); it != env_.variables.end()) {
            out_.references[e.id] = variableRef(lookup);
            return it->second;
          }
        }
      }
    }
    Type operand = check(*e.target);
    const Type& r = resolve(operand, subs_);
    switch (r.kind()) {
      case Kind::kError:
        return Type::Error();
      case Kind::kDyn:
      case Kind::kParam:
        return e.test_only ? Type::Bool() : Type::Dyn();
      case Kind::kMap: {
        // r lives in the bindings, which the assignment may grow.
        Type map = r;
        if (!tryAssign(map.key(), Type::String())) {
          issue(e, fmt::format("type '{}' does not support field selection", shown(map)));
          return Type::Error();
        }
        return e.test_only ? Type::Bool() : map.value();
      }
      default:
        issue(e, fmt::format("type '{}' does not support field selection", shown(r)));
        return Type::Error();
    }
  }

  Type checkCall(Expr& e) {
    if (IsChainLink(e) && IsChainLink(*e.args[0])) return checkChain(e);
    bool receiver = e.target != nullptr;
    std::vector<Type> argTypes;
    if (receiver) argTypes.push_back(check(*e.target));
    for (ExprPtr& arg : e.args) argTypes.push_back(check(*arg));
    return resolveCall(e, std::move(argTypes));
  }

  // A chain of binary operators, checked from its innermost call out in a
  // loop, in the order the calls would be checked one inside the other.
  Type checkChain(Expr& e) {
    std::vector<Expr*> links;
    for (Expr* x = &e; IsChainLink(*x); x = x->args[0].get()) links.push_back(x);
    Type left = check(*links.back()->args[0]);
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
      Expr& link = **it;
      std::vector<Type> argTypes;
      argTypes.push_back(std::move(left));
      argTypes.push_back(check(*link.args[1]));
      left = resolveCall(link, std::move(argTypes));
      if (&link != &e) out_.types[link.id] = left;
    }
    return left;
  }

  // The type of call e whose operands (the receiver first) have argTypes.
  Type resolveCall(Expr& e, std::vector<Type> argTypes) {
    bool receiver = e.target != nullptr;
    auto fnIt = env_.functions.find(e.name);
    if (fnIt == env_.functions.end()) {
      issue(e, fmt::format("undeclared reference to function '{}'", e.name));
      return Type::Error();
    }
    for (const Type& t : argTypes) {
      if (resolve(t, subs_).kind() == Kind::kError) return Type::Error();
    }

    const Function& fn = fnIt->second;
    Reference ref;
    std::optional<Type> result;
    // Each overload is tried on the checker's bindings and its own
    // bindings taken back after; those of the first that fits are kept
    // aside.
    std::vector<std::pair<std::string, Type>> chosen;
    const size_t base = subs_.mark();
    for (const Overload& ov : fn.overloads) {
      if (ov.receiver != receiver || ov.params.size() != argTypes.size()) continue;
      std::unordered_map<std::string, Type> names;
      bool ok = true;
      for (size_t i = 0; i < argTypes.size() && ok; ++i) {
        ok = assign(instantiate(ov.params[i], names), argTypes[i], subs_);
      }
      if (!ok) {
        subs_.undo(base);
        continue;
      }
      Type res = substWith(instantiate(ov.result, names), subs_, false);
      ref.overload_ids.push_back(ov.id);
      if (!result) {
        result = res;
        chosen = subs_.since(base);
      } else if (!(*result == res)) {
        result = Type::Dyn();
      }
      subs_.undo(base);
    }
    // Type values compare whatever types they denote: type(1) == type(1u)
    // is false, not a type error.
    if (!result && (e.name == kEq || e.name == kNe) && argTypes.size() == 2 &&
        resolve(argTypes[0], subs_).kind() == Kind::kType &&
        resolve(argTypes[1], subs_).kind() == Kind::kType) {
      ref.overload_ids.push_back(e.name == kEq ? "equals" : "not_equals");
      result = Type::Bool();
    }
    if (!result) {
      std::vector<std::string> names;
      for (size_t i = receiver ? 1 : 0; i < argTypes.size(); ++i) {
        names.push_back(shown(argTypes[i]));
      }
      std::string args = fmt::format("({})", fmt::join(names, ", "));
      if (receiver) args = shown(argTypes[0]) + "." + args;
      issue(e, fmt::format("found no matching overload for '{}' applied to {}", displayName(e.name),
                           args));
      return Type::Error();
    }
    // With one candidate its inferences stand; several candidates (a dyn
    // argument) infer nothing.
    if (ref.overload_ids.size() == 1) {
      for (auto& [name, t] : chosen) subs_.bind(name, std::move(t));
    }
    out_.references[e.id] = std::move(ref);
    return *result;
  }

  Type checkList(Expr& e) {
    std::optional<Type> elem;
    for (ExprPtr& item : e.args) {
      Type t = check(*item);
      elem = elem ? join(*elem, t) : t;
    }
    return Type::List(elem ? *elem : fresh());
  }

  static bool validKey(const Type& t) {
    switch (t.kind()) {
      case Kind::kInt:
      case Kind::kUint:
      case Kind::kBool:
      case Kind::kString:
      case Kind::kDyn:
      case Kind::kParam:
      case Kind::kError:
        return true;
      default:
        return false;
    }
  }

  Type checkMap(Expr& e) {
    std::optional<Type> key, value;
    for (MapEntry& entry : e.entries) {
      Type k = check(*entry.key);
      if (!validKey(resolve(k, subs_))) {
        issue(*entry.key, fmt::format("unsupported map key type '{}'", shown(k)));
      }
      Type v = check(*entry.value);
      key = key ? join(*key, k) : k;
      value = value ? join(*value, v) : v;
    }
    if (!key) return Type::Map(fresh(), fresh());
    return Type::Map(*key, *value);
  }

  Type checkComprehension(Expr& e) {
    Comprehension& c = *e.comprehension;
    Type range = check(*c.iter_range);
    Type accu = check(*c.accu_init);
    const Type& r = resolve(range, subs_);
    Type iter;
    switch (r.kind()) {
      case Kind::kList: iter = r.elem(); break;
      case Kind::kMap: iter = r.key(); break;
      case Kind::kDyn:
      case Kind::kParam: iter = Type::Dyn(); break;
      case Kind::kError: iter = Type::Error(); break;
      default:
        issue(*c.iter_range,
              fmt::format("expression of type '{}' cannot be the range of a comprehension",
                          shown(r)));
        iter = Type::Error();
    }
    scope_.emplace_back(c.accu_var, accu);
    scope_.emplace_back(c.iter_var, iter);
    Type cond = check(*c.loop_condition);
    if (!tryAssign(Type::Bool(), cond)) {
      issue(*c.loop_condition, fmt::format("expected type 'bool' but found '{}'", shown(cond)));
    }
    Type step = check(*c.loop_step);
    if (!tryAssign(accu, step)) {
      issue(*c.loop_step,
            fmt::format("expected type '{}' but found '{}'", shown(accu), shown(step)));
    }
    scope_.pop_back();
    Type result = check(*c.result);
    scope_.pop_back();
    return result;
  }

  const EnvData& env_;
  CheckedExpr& out_;
  Issues& issues_;
  Subs subs_;
  int next_var_ = 0;
  std::vector<std::pair<std::string, Type>> scope_;
};

}  // namespace

void Check(const EnvData& env, CheckedExpr& out, Issues& issues) {
  Checker(env, out, issues).run();
}

}  // namespace qmhub::cel::internal
