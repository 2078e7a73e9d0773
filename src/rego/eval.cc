// Top-down evaluation of a prepared query. Every step that can yield
// several values (iteration, some, a reference with an unbound index) calls
// a continuation once per value; a continuation answers false to stop the
// enumeration (a negation or an every that has its answer). Rule values are
// computed once per evaluation.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <type_traits>

#include "kit/time.h"
#include "rego/builtins.h"
#include "rego/program.h"
#include "rego/rego.h"

namespace qmhub::rego {

namespace internal {
namespace {

// A non-owning reference to a callable, valid while the callable lives.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  // The constraint keeps this template from taking a non-const FnRef itself. Without it, passing k
  // on by value would wrap the address of that local FnRef instead of copying obj_ and call_,
  // adding one more hop per level and tying the copy to the lifetime of the wrapper.
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, FnRef>) FnRef(F&& f)  // NOLINT
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  // Untyped address of the callable; call_ is instantiated for the exact type F and casts it back,
  // constness included. A lambda passed straight into a call lives until that call returns, so an
  // FnRef may be handed down the stack but must not be stored past it.
  void* obj_;
  R (*call_)(void*, A...);
};

using Emit = FnRef<bool(const Value&)>;
using Next = FnRef<bool()>;

// Carries an error out of arbitrarily deep continuations. It is caught in Run alone, so code in
// between must restore state through destructors and must not count on its later statements
// running.
struct EvalFailure {
  Error error;
};

// Variables of one run of a rule or function definition, addressed by slot. The two vectors have
// equal length, and bound[s] tells whether vals[s] holds a binding. bind and unbind change both
// together, and a continuation must leave the frame as it found it, since the enumeration goes on
// with the next value in the same frame.
struct Frame {
  explicit Frame(int n) : vals(static_cast<size_t>(n)), bound(static_cast<size_t>(n), 0) {}
  std::vector<Value> vals;
  std::vector<char> bound;
};

// False is the one value that fails as a condition: 0, an empty string and an empty set all hold.
// Undefined is not a Value here; callers test the optional first.
bool truthy(const Value& v) { return !(v.IsBool() && !v.AsBool()); }

// The object of a multi-key rule, built from (keys, value) entries. Two
// entries conflict when one key path carries two values, or a value and
// deeper keys.
struct ObjectBuilder {
  struct Node {
    std::optional<Value> leaf;
    std::map<Value, Node> children;
  };
  Node root;
  // Insert does not touch this; the caller raises it after each accepted entry and passes it to
  // capacity. Entries that repeat an equal value count again, so it bounds the work done rather
  // than the distinct leaves.
  size_t size = 0;

  // Walks down one node per key and refuses to pass through a leaf or to put a leaf on a node with
  // children. After ([a], 1), the entry ([a, b], 2) fails in the loop; after ([a, b], 2), the
  // entry ([a], 1) fails at the end. Repeating ([a], 1) succeeds, and ([a], 3) does not. A refused
  // insert may leave new nodes behind, so the builder is not usable after false; the callers abort
  // the evaluation.
  bool Insert(const std::vector<Value>& keys, const Value& v) {
    Node* n = &root;
    for (const auto& k : keys) {
      if (n->leaf) return false;
      n = &n->children[k];
    }
    if (!n->children.empty()) return false;
    if (n->leaf) return *n->leaf == v;
    n->leaf = v;
    return true;
  }
  // A node without a leaf becomes an object, so a builder that received nothing gives an empty
  // object, not undefined. std::map hands out the keys in ascending order, which is the order
  // Patch relies on for its binary search.
  static Value build(const Node& n) {
    if (n.leaf) return *n.leaf;
    Object o;
    o.reserve(n.children.size());
    for (const auto& [k, c] : n.children) o.emplace_back(k, build(c));
    return Value::FromObject(std::move(o));
  }
  Value Build() const { return build(root); }
};

// base with the value at path replaced by v; objects are made on the way
// where base has none.
Value Patch(const Value& base, std::span<const Value> path, const Value& v) {
  // The recursion ends here with v itself, so an empty path replaces the whole document. With base
  // {a: {b: 1}, c: 2}, path [a, b] and v 9, the inner call gives {b: 9} and the result is {a: {b:
  // 9}, c: 2}. The base is not changed; each level on the path is rebuilt.
  if (path.empty()) return v;
  // A base that is no object is dropped in favour of an empty one: patching 5 at [a] with 1 gives
  // {a: 1}.
  Object o = base.IsObject() ? base.AsObject() : Object{};
  const Value* cur = base.Get(path[0]);
  Value inner = Patch(cur ? *cur : Value::FromObject({}), path.subspan(1), v);
  // Inserting at the lower bound keeps the members sorted by key, so the next Patch can search the
  // result the same way.
  auto it = std::lower_bound(o.begin(), o.end(), path[0],
                             [](const auto& p, const Value& k) { return p.first < k; });
  if (it != o.end() && it->first == path[0]) {
    it->second = std::move(inner);
  } else {
    o.insert(it, {path[0], std::move(inner)});
  }
  return Value::FromObject(std::move(o));
}

// Holds the whole state of one evaluation, while the program is only read and may be shared. The
// enumerating methods share one protocol: they return true when they ran out of values, whether or
// not there were any, and false as soon as a continuation returned false. So true does not mean
// success, and a caller that wants to know whether something held has to record it in its
// continuation.
class Evaluator : public BuiltinHost {
 public:
  Evaluator(const Program& p, const Context& ctx, const Dynamic& input)
      : p_(p), ctx_(ctx), input_(FromDynamic(input)), memo_(p.groups.size()) {}

  // Failures thrown at any depth become the error of the result here. The first check makes a
  // context that is already done fail before any rule runs.
  Result<ResultSet> Run() {
    try {
      Check();
      return query();
    } catch (EvalFailure& f) {
      return Unexpected(std::move(f.error));
    }
  }

  // ---- BuiltinHost ----
  void Check() override {
    if (ctx_.Done()) throw EvalFailure{Errorf("{}: {}", kErrEval, ctx_.Err())};
  }
  // The clock is read on first use and kept, so all calls within one evaluation see the same
  // instant and a rule comparing two readings cannot disagree with itself.
  int64_t NowNs() override {
    if (!now_) now_ = Time::Now().UnixNano();
    return *now_;
  }
  const Limits& limits() const override { return p_.limits; }
  [[noreturn]] void Fail(std::string message) override { fail(call_pos_, message); }

 private:
  [[noreturn]] void fail(Pos pos, std::string_view msg) const {
    throw EvalFailure{Errorf("{}: {}:{}:{}: {}", kErrEval, p_.file, pos.line, pos.col, msg)};
  }

  // Polls the context at every 64th step, at counts 64, 128 and so on, which keeps the check cheap
  // in tight loops while a long enumeration still notices cancellation.
  void tick() {
    if ((++steps_ & 63) == 0) Check();
  }

  // Counts nested evaluation steps for as long as the guard lives, bounding the native stack that
  // continuations use. With a limit of 100 the 101st nested guard fails. Any new recursive path
  // through the evaluator needs one of these, or it could exhaust the stack before the limit is
  // noticed.
  struct Depth {
    Depth(Evaluator& e, Pos pos) : e(e) {
      if (++e.depth_ > e.p_.limits.max_eval_depth) {
        e.fail(pos,
               fmt::format("evaluation nested deeper than {} steps", e.p_.limits.max_eval_depth));
      }
    }
    ~Depth() { --e.depth_; }
    Evaluator& e;
  };

  // ---- query ----
  Result<ResultSet> query() {
    ResultSet rs;
    switch (p_.query) {
      case QueryKind::kEmpty:
        return rs;
      case QueryKind::kNode: {
        if (auto v = node(p_.query_node)) rs.push_back(QueryResult{{ToDynamic(*v)}});
        return rs;
      }
      case QueryKind::kRule: {
        std::optional<Value> v = rule(p_.query_rule);
        // Walks from the rule's value to the part that was asked for. For the value {a: [10, 20]}
        // and the path [a, 1] it reaches 20. A missing step leaves v empty and gives an empty
        // result set, not an error.
        for (const auto& key : p_.query_path) {
          if (!v) break;
          v = lookup(*v, key);
        }
        if (v) rs.push_back(QueryResult{{ToDynamic(*v)}});
        return rs;
      }
    }
    return rs;
  }

  // ---- documents ----
  // A value replaced by `with data...` at path, when one covers it: the
  // value below the replacement, or undefined. nullopt when none does.
  std::optional<std::optional<Value>> replaced(const std::vector<Value>& path) const {
    for (auto it = overlays_.rbegin(); it != overlays_.rend(); ++it) {
      const auto& [at, v] = *it;
      if (at.size() > path.size() || !std::equal(at.begin(), at.end(), path.begin())) continue;
      std::optional<Value> cur = v;
      for (size_t i = at.size(); i < path.size() && cur; ++i) cur = lookup(*cur, path[i]);
      return cur;
    }
    return std::nullopt;
  }

  // v with the replacements below path applied, oldest first.
  std::optional<Value> patched(const std::vector<Value>& path, std::optional<Value> v) const {
    for (const auto& [at, r] : overlays_) {
      if (at.size() <= path.size() || !std::equal(path.begin(), path.end(), at.begin())) continue;
      v = Patch(v ? *v : Value::FromObject({}), std::span(at).subspan(path.size()), r);
    }
    return v;
  }

  // The document at a node of the tree: its rules with a value.
  std::optional<Value> node(int n) {
    const TreeNode& t = p_.tree[static_cast<size_t>(n)];
    // A leaf needs no overlay work here because rule applies the replacements itself.
    if (t.group >= 0 && t.children.empty()) return rule(t.group);
    if (!overlays_.empty()) {
      if (auto r = replaced(t.path)) return *r;
    }
    Object members;
    if (t.group >= 0) {
      // A rule with keys and the rules below it make one object.
      const auto& own = rule(t.group);
      if (own && own->IsObject()) members = own->AsObject();
    }
    for (const auto& [name, c] : t.children) {
      // Undefined children are left out, so a node whose rules all lack a value is an empty object
      // rather than undefined.
      if (auto v = node(c)) members.emplace_back(Value::String(name), std::move(*v));
    }
    std::optional<Value> v;
    if (t.group >= 0) {
      // MakeObject gives no value when a key is present with two different values, which happens
      // when the rule's own object and a rule below it define the same name differently.
      v = Value::MakeObject(std::move(members));
      if (!v) {
        const RuleGroup& g = p_.groups[static_cast<size_t>(t.group)];
        fail(g.defs.empty() ? g.default_rule->pos : g.defs[0]->pos,
             fmt::format("rule {}: object keys must be unique", g.name));
      }
    } else {
      v = Value::FromObject(std::move(members));
    }
    if (!overlays_.empty()) v = patched(t.path, std::move(v));
    return v;
  }

  // data below a path that no rule defines: only what `with` puts there.
  std::optional<Value> baseData(const std::vector<Value>& path) {
    if (overlays_.empty()) return std::nullopt;
    if (auto r = replaced(path)) return *r;
    return patched(path, std::nullopt);
  }

  // ---- rules ----
  const std::optional<Value>& rule(int g) {
    // This reference is kept while other rules run. That works because withExpr and callMock
    // exchange memo_ by swap, which moves whole buffers and leaves references to elements valid,
    // and because the table is never resized. Assigning a new vector to memo_ instead would leave
    // m dangling.
    auto& m = memo_[static_cast<size_t>(g)];
    if (m.state == 2) return m.value;
    const RuleGroup& grp = p_.groups[static_cast<size_t>(g)];
    Pos pos = grp.defs.empty() ? grp.default_rule->pos : grp.defs[0]->pos;
    // State 1 means the value is still being computed further up the stack. Inside a `with` or a
    // replacing function the table is fresh and this test cannot see the outer computation; there
    // the depth guard below ends a cycle.
    if (m.state == 1) fail(pos, fmt::format("rule {} depends on itself", grp.name));
    m.state = 1;
    Depth d(*this, pos);
    std::optional<std::optional<Value>> over;
    if (!overlays_.empty()) over = replaced(p_.tree[static_cast<size_t>(grp.node)].path);
    std::optional<Value> result;
    // A covering replacement decides the value alone, even when it makes it undefined: no
    // definition runs and the default is not used either.
    if (over) {
      result = std::move(*over);
    } else if (grp.kind == RuleKind::kComplete) {
      // All definitions run even after one has given a value, since a later one with a different
      // value has to be reported. Two definitions that both give 1 are fine; 1 and 2 are an error.
      for (const Rule* def : grp.defs) {
        Frame f(def->slots);
        chain(*def, f, [&](const Rule& r, const Value& v) {
          if (!result) {
            result = v;
          } else if (!(*result == v)) {
            fail(r.pos, fmt::format("rule {}: complete rules must not produce multiple outputs",
                                    grp.name));
          }
        });
      }
      // The default stands in only when no definition produced a value. A definition that produced
      // false counts as a value and keeps the default out.
      if (!result && grp.default_rule) result = grp.default_rule->value->value;
    } else if (grp.kind == RuleKind::kPartialSet && !grp.defs.empty() &&
               !grp.defs[0]->keys.empty()) {
      // An object of sets: the elements under each key path.
      std::map<std::vector<Value>, Set> sets;
      size_t n = 0;
      for (const Rule* def : grp.defs) {
        Frame f(def->slots);
        std::vector<Value> keys(def->keys.size());
        body(def->body, 0, f, [&] {
          return eachKey(*def, 0, keys, f, [&] {
            return each(*def->value, f, [&](const Value& v) {
              // Elements are collected with repeats and n counts each push over all key paths, so
              // the limit applies to the solutions found, not to the distinct elements that remain
              // after FromSet.
              sets[keys].push_back(v);
              capacity(++n, def->pos);
              return true;
            });
          });
        });
      }
      ObjectBuilder out;
      for (auto& [keys, items] : sets) {
        // Each key path occurs once in the map, so a refusal here means that one path is the
        // beginning of another, as when one definition uses the key a and another the keys a and
        // b.
        if (!out.Insert(keys, Value::FromSet(std::move(items)))) {
          fail(grp.defs[0]->pos, fmt::format("rule {}: object keys must be unique", grp.name));
        }
      }
      result = out.Build();
    } else if (grp.kind == RuleKind::kPartialSet) {
      Set items;
      for (const Rule* def : grp.defs) {
        Frame f(def->slots);
        body(def->body, 0, f, [&] {
          return each(*def->value, f, [&](const Value& v) {
            items.push_back(v);
            capacity(items.size(), def->pos);
            return true;
          });
        });
      }
      // With no solution this is the empty set, so a set rule is defined even when none of its
      // bodies hold.
      result = Value::FromSet(std::move(items));
    } else {
      ObjectBuilder out;
      for (const Rule* def : grp.defs) {
        Frame f(def->slots);
        std::vector<Value> keys(def->keys.size());
        body(def->body, 0, f, [&] {
          return eachKey(*def, 0, keys, f, [&] {
            return each(*def->value, f, [&](const Value& v) {
              if (!out.Insert(keys, v)) {
                fail(def->pos, fmt::format("rule {}: object keys must be unique", grp.name));
              }
              capacity(++out.size, def->pos);
              return true;
            });
          });
        });
      }
      result = out.Build();
    }
    if (!overlays_.empty() && !over)
      result = patched(p_.tree[static_cast<size_t>(grp.node)].path, result);
    m.value = std::move(result);
    m.state = 2;
    return m.value;
  }

  // Every value of the first rule of an else chain whose body holds.
  template <class K>
  void chain(const Rule& head, Frame& f, K&& k) {
    for (const Rule* r = &head; r != nullptr; r = r->else_rule.get()) {
      bool held = false;
      body(r->body, 0, f, [&] {
        return each(*r->value, f, [&](const Value& v) {
          held = true;
          k(*r, v);
          return true;
        });
      });
      if (held) return;
    }
  }

  // Nests one enumeration per key, so k runs once for each combination. out is shared by all of
  // them and overwritten from position i on, which is why callers copy or insert the keys inside
  // the continuation.
  bool eachKey(const Rule& r, size_t i, std::vector<Value>& out, Frame& f, Next k) {
    if (i == r.keys.size()) return k();
    return each(*r.keys[i], f, [&](const Value& v) {
      out[i] = v;
      return eachKey(r, i + 1, out, f, k);
    });
  }

  // The value of a call of a function the module defines.
  std::optional<Value> callUser(int g, std::span<const Value> args, Pos pos) {
    const RuleGroup& grp = p_.groups[static_cast<size_t>(g)];
    Depth d(*this, pos);
    std::optional<Value> result;
    for (const Rule* def : grp.defs) {
      Frame f(def->slots);
      matchArgs(*def, 0, args, f, [&] {
        chain(*def, f, [&](const Rule& r, const Value& v) {
          if (!result) {
            result = v;
          } else if (!(*result == v)) {
            fail(r.pos, fmt::format("function {}: functions must not produce multiple outputs "
                                    "for same inputs",
                                    grp.name));
          }
        });
        return true;
      });
    }
    if (!result && grp.default_rule) result = grp.default_rule->value->value;
    return result;
  }

  // args must have at least as many entries as r.args, as no bound is tested here. Matching nests,
  // so the bindings of the earlier parameters are in force while the later ones, and finally the
  // body, are evaluated.
  bool matchArgs(const Rule& r, size_t i, std::span<const Value> args, Frame& f, Next k) {
    if (i == r.args.size()) return k();
    return match(*r.args[i], args[i], f, [&] { return matchArgs(r, i + 1, args, f, k); });
  }

  void capacity(size_t n, Pos pos) {
    if (static_cast<int64_t>(n) > p_.limits.max_collection) {
      fail(pos,
           fmt::format("collection exceeds the limit of {} elements", p_.limits.max_collection));
    }
    if ((n & 1023) == 0) Check();
  }

  // ---- bodies ----
  // Expressions with at most one solution run in a loop; the others
  // recurse, once per expression.
  bool body(const Body& b, size_t i, Frame& f, Next k) {
    // Slots bound by the loop itself. They must outlive the call of k or step and be released
    // afterwards, on the failing exits as well; finish does this after its argument has been
    // evaluated.
    std::vector<int> undo;
    auto finish = [&](bool r) {
      for (int s : undo) unbind(f, s);
      return r;
    };
    for (; i < b.size(); ++i) {
      const Expr& e = b[i];
      tick();
      if (!e.withs.empty()) break;
      if (e.kind == ExprKind::kTerm && e.term->simple) {
        auto v = value(*e.term, f);
        bool ok = v && truthy(*v);
        // Undefined counts as not holding. For a plain expression ok must be true to go on; for a
        // negated one ok must be false, so `not` of an undefined term succeeds. Returning true
        // says there is no solution here and the caller should continue its enumeration.
        if (ok == e.negated) return finish(true);
        continue;
      }
      if (e.kind == ExprKind::kAssign && e.term->simple) {
        auto v = value(*e.term, f);
        if (!v) return finish(true);
        bind(f, e.slots[0], *v);
        undo.push_back(e.slots[0]);
        continue;
      }
      if (e.kind == ExprKind::kUnify && !e.negated) {
        // x = term (or term = x) with one value: binds or compares in place.
        const Term* var = nullptr;
        const Term* other = nullptr;
        if (e.term->kind == TermKind::kVar && e.term->pattern && e.rhs->simple) {
          var = e.term.get();
          other = e.rhs.get();
        } else if (e.rhs->kind == TermKind::kVar && e.rhs->pattern && e.term->simple) {
          var = e.rhs.get();
          other = e.term.get();
        }
        if (var) {
          auto v = value(*other, f);
          if (!v) return finish(true);
          auto s = static_cast<size_t>(var->index);
          // Whether this binds or compares is decided at run time from the frame. After x = 3 has
          // bound x, a later x = 4 ends the body, and it leaves the earlier binding to finish.
          if (f.bound[s]) {
            if (!(f.vals[s] == *v)) return finish(true);
          } else {
            bind(f, var->index, *v);
            undo.push_back(var->index);
          }
          continue;
        }
      }
      if (e.kind == ExprKind::kSome && !e.term) continue;
      break;
    }
    return finish(i == b.size() ? k() : step(b, i, f, k));
  }

  bool step(const Body& b, size_t i, Frame& f, Next k) {
    const Expr& e = b[i];
    Depth d(*this, e.pos);
    // The rest of the body becomes the continuation of this expression, so it runs once for each
    // solution while the bindings of that solution are in force.
    auto next = [&] { return body(b, i + 1, f, k); };
    if (!e.withs.empty()) return withExpr(e, f, next);
    return expr(e, f, next);
  }

  bool expr(const Expr& e, Frame& f, Next next) {
    switch (e.kind) {
      case ExprKind::kTerm:
        if (e.negated) {
          bool found = false;
          // The search stops at the first truthy value. The rest of the body runs after it has
          // ended, so no variable bound while searching is visible there.
          each(*e.term, f, [&](const Value& v) {
            if (!truthy(v)) return true;
            found = true;
            return false;
          });
          return found ? true : next();
        }
        return each(*e.term, f, [&](const Value& v) { return truthy(v) ? next() : true; });
      case ExprKind::kUnify:
        if (e.negated) {
          bool found = false;
          unify(*e.term, *e.rhs, f, [&] {
            found = true;
            return false;
          });
          return found ? true : next();
        }
        return unify(*e.term, *e.rhs, f, next);
      case ExprKind::kPrint:
        return next();
      case ExprKind::kAssign:
        return each(*e.term, f, [&](const Value& v) {
          int s = e.slots[0];
          bind(f, s, v);
          bool r = next();
          unbind(f, s);
          return r;
        });
      case ExprKind::kSome:
        if (!e.term) return next();
        if (!e.pats.empty()) {
          return each(*e.term, f, [&](const Value& c) {
            return members(c, true, [&](const Value& key, const Value& val) {
              // A single pattern is matched against the member's value and the key is ignored;
              // with two, the first takes the key and the second the value. A term that is not a
              // collection has no members and so gives no solution.
              if (e.pats.size() == 1) return match(*e.pats[0], val, f, next);
              return match(*e.pats[0], key, f, [&] { return match(*e.pats[1], val, f, next); });
            });
          });
        }
        return each(*e.term, f, [&](const Value& c) {
          return members(c, e.slots.size() == 2, [&](const Value& key, const Value& val) {
            if (e.slots.size() == 2) bind(f, e.slots[0], key);
            bind(f, e.slots.back(), val);
            bool r = next();
            for (int s : e.slots) unbind(f, s);
            return r;
          });
        });
      case ExprKind::kEvery:
        return each(*e.term, f, [&](const Value& c) {
          // Over anything but a collection `every` is undefined: a policy
          // that requires every member to pass must not pass for a
          // missing collection.
          if (!c.IsArray() && !c.IsObject() && !c.IsSet()) return true;
          bool all = true;
          members(c, e.slots.size() == 2, [&](const Value& key, const Value& val) {
            if (e.slots.size() == 2) bind(f, e.slots[0], key);
            bind(f, e.slots.back(), val);
            // The inner continuation returns false at once, so body returns false exactly when it
            // found a solution, and the negation turns that into holds. For the members 1, 2, 3
            // and the condition value < 3, the third body runs out, holds is false and members
            // stops. An empty collection never clears all and passes.
            bool holds = !body(*e.body, 0, f, [] { return false; });
            for (int s : e.slots) unbind(f, s);
            all = holds;
            return holds;
          });
          return all ? next() : true;
        });
    }
    return true;
  }

  // ---- with ----
  struct Mock {
    int fn;
    bool is_fn;
    int target;
    Value value;
  };

  // Evaluates e with its replacements in force, collecting the bindings of
  // each solution, then continues with each after the replacements end.
  bool withExpr(const Expr& e, Frame& f, Next next) {
    Value input = input_;
    size_t overlays = overlays_.size(), mocks = mocks_.size();
    std::vector<Mock> add;
    std::vector<std::pair<std::vector<Value>, Value>> over;
    for (const auto& w : e.withs) {
      if (w.kind == WithKind::kFunction && w.mock_is_fn) {
        add.push_back(Mock{w.fn, true, w.mock_fn, Value()});
        continue;
      }
      // The replacement values are computed before any of them takes effect, so they see the
      // surrounding input, data and functions. An undefined one makes the whole expression
      // undefined, hence the plain return with nothing to restore yet.
      auto v = value(*w.value, f);
      if (!v) return true;
      switch (w.kind) {
        case WithKind::kInput:
          input = Patch(input, w.path, *v);
          break;
        case WithKind::kData:
          over.emplace_back(w.path, std::move(*v));
          break;
        case WithKind::kFunction:
          add.push_back(Mock{w.fn, false, 0, std::move(*v)});
          break;
      }
    }
    // Records which slots the expression may bind. Its own bindings are undone on the way out of
    // expr, so each solution is copied as one entry per free slot, with nullopt for a slot that
    // stayed unbound.
    std::vector<int> free;
    for (size_t s = 0; s < f.bound.size(); ++s) {
      if (!f.bound[s]) free.push_back(static_cast<int>(s));
    }
    std::vector<std::vector<std::optional<Value>>> solutions;
    {
      std::swap(input, input_);
      for (auto& o : over) overlays_.push_back(std::move(o));
      for (auto& m : add) mocks_.push_back(std::move(m));
      // Remembered rule values may depend on what is being replaced, so the expression starts with
      // an empty table: a rule that reads input must be computed again under the new input. The
      // swap keeps the outer table aside and brings back its values afterwards.
      std::vector<Memo> memo(p_.groups.size());
      std::swap(memo, memo_);
      struct Restore {
        Evaluator& ev;
        Value& input;
        std::vector<Memo>& memo;
        size_t overlays, mocks;
        // Runs on failure as well as at the end of the block. After the swap above, input and memo
        // hold the outer state, so a second swap puts it back, and the two stacks are cut to their
        // former sizes, which keeps the entries of an enclosing `with`.
        ~Restore() {
          std::swap(input, ev.input_);
          std::swap(memo, ev.memo_);
          ev.overlays_.resize(overlays);
          ev.mocks_.resize(mocks);
        }
      } restore{*this, input, memo, overlays, mocks};
      expr(e, f, [&] {
        auto& sol = solutions.emplace_back();
        for (int s : free) {
          if (f.bound[static_cast<size_t>(s)]) {
            sol.push_back(f.vals[static_cast<size_t>(s)]);
          } else {
            sol.push_back(std::nullopt);
          }
        }
        capacity(solutions.size(), e.pos);
        return true;
      });
    }
    // This loop has to stay outside the block above: the rest of the body must see the original
    // input, data, functions and memo table, not the replaced ones.
    for (const auto& sol : solutions) {
      for (size_t i = 0; i < free.size(); ++i) {
        if (sol[i]) bind(f, free[i], *sol[i]);
      }
      bool r = next();
      for (int s : free) unbind(f, s);
      if (!r) return false;
    }
    return true;
  }

  // ---- unification ----
  bool unify(const Term& a, const Term& b, Frame& f, Next k) {
    // Two arrays of equal length are unified item by item, so variables can stand on both sides:
    // [x, 1] = [2, y] binds x to 2 and y to 1. Otherwise one side is evaluated in full and matched
    // against the pattern on the other, and without a pattern the two values are compared.
    if (a.kind == TermKind::kArray && b.kind == TermKind::kArray &&
        a.items.size() == b.items.size()) {
      return unifyItems(a, b, 0, f, k);
    }
    if (a.pattern) return each(b, f, [&](const Value& v) { return match(a, v, f, k); });
    if (b.pattern) return each(a, f, [&](const Value& v) { return match(b, v, f, k); });
    return each(a, f, [&](const Value& x) {
      return each(b, f, [&](const Value& y) { return x == y ? k() : true; });
    });
  }

  bool unifyItems(const Term& a, const Term& b, size_t i, Frame& f, Next k) {
    if (i == a.items.size()) return k();
    return unify(*a.items[i], *b.items[i], f, [&] { return unifyItems(a, b, i + 1, f, k); });
  }

  // Binds the unbound variables of the pattern p so that it equals v.
  bool match(const Term& p, const Value& v, Frame& f, Next k) {
    if (!p.pattern) return each(p, f, [&](const Value& x) { return x == v ? k() : true; });
    switch (p.kind) {
      case TermKind::kVar: {
        auto s = static_cast<size_t>(p.index);
        if (f.bound[s]) return f.vals[s] == v ? k() : true;
        bind(f, p.index, v);
        bool r = k();
        unbind(f, p.index);
        return r;
      }
      case TermKind::kArray:
        if (!v.IsArray() || v.AsArray().size() != p.items.size()) return true;
        return matchItems(p, v.AsArray(), 0, f, k);
      case TermKind::kObject: {
        // Pattern items alternate key and value, so an object of n members needs 2n of them. The
        // pattern {"a": x} therefore matches {"a": 1} and binds x to 1, but not {"a": 1, "b": 2}.
        // The sizes must be equal; a shared key is not enough.
        if (!v.IsObject() || v.AsObject().size() * 2 != p.items.size()) return true;
        Array vals;
        for (size_t i = 0; i < p.items.size(); i += 2) {
          auto key = value(*p.items[i], f);
          const Value* m = key ? v.Get(*key) : nullptr;
          if (!m) return true;
          vals.push_back(*m);
        }
        return matchValues(p, vals, 0, f, k);
      }
      default:
        return each(p, f, [&](const Value& x) { return x == v ? k() : true; });
    }
  }

  bool matchItems(const Term& p, const Array& vs, size_t i, Frame& f, Next k) {
    if (i == vs.size()) return k();
    return match(*p.items[i], vs[i], f, [&] { return matchItems(p, vs, i + 1, f, k); });
  }

  bool matchValues(const Term& p, const Array& vs, size_t i, Frame& f, Next k) {
    if (i == vs.size()) return k();
    return match(*p.items[2 * i + 1], vs[i], f, [&] { return matchValues(p, vs, i + 1, f, k); });
  }

  static void bind(Frame& f, int s, const Value& v) {
    f.vals[static_cast<size_t>(s)] = v;
    f.bound[static_cast<size_t>(s)] = 1;
  }
  // Clearing the value as well as the flag drops the reference to a possibly large document as
  // soon as the binding ends.
  static void unbind(Frame& f, int s) {
    f.bound[static_cast<size_t>(s)] = 0;
    f.vals[static_cast<size_t>(s)] = Value();
  }

  // Calls k with (key, value) for each member of a collection: index and
  // element of an array, key and value of an object, element twice for a
  // set. Other values have no members.
  template <class K>
  bool members(const Value& c, bool /*with_key*/, K&& k) {
    if (c.IsArray()) {
      const Array& a = c.AsArray();
      for (size_t i = 0; i < a.size(); ++i) {
        tick();
        if (!k(Value::Int(static_cast<int64_t>(i)), a[i])) return false;
      }
    } else if (c.IsObject()) {
      for (const auto& [key, val] : c.AsObject()) {
        tick();
        if (!k(key, val)) return false;
      }
    } else if (c.IsSet()) {
      for (const auto& v : c.AsSet()) {
        tick();
        if (!k(v, v)) return false;
      }
    }
    return true;
  }

  // Missing keys, indexes out of range and values that cannot be indexed are all undefined, never
  // an error. For [10, 20], index 1 gives 20, while 2 and -1 give nothing. Indexing a set gives
  // the element itself when it is present.
  static std::optional<Value> lookup(const Value& c, const Value& key) {
    switch (c.kind()) {
      case Value::Kind::kArray: {
        if (!key.IsNumber()) return std::nullopt;
        auto i = key.ToInt();
        if (!i || *i < 0 || static_cast<size_t>(*i) >= c.AsArray().size()) return std::nullopt;
        return c.AsArray()[static_cast<size_t>(*i)];
      }
      case Value::Kind::kObject: {
        const Value* v = c.Get(key);
        if (!v) return std::nullopt;
        return *v;
      }
      case Value::Kind::kSet:
        if (c.Contains(key)) return key;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  // ---- terms ----
  // Every value of t, in order.
  bool each(const Term& t, Frame& f, Emit k) {
    if (t.simple) {
      auto v = value(t, f);
      return v ? k(*v) : true;
    }
    Depth d(*this, t.pos);
    switch (t.kind) {
      case TermKind::kRef:
        return each(*t.base, f, [&](const Value& base) { return select(t, 0, base, f, k); });
      case TermKind::kCall: {
        std::vector<Value> args(t.items.size());
        return eachItem(t, 0, args, f, [&] {
          auto v = call(t, args);
          // A relation (walk) gives an array of its results.
          if (v && v->IsArray() && !t.user_fn &&
              AllBuiltins()[static_cast<size_t>(t.index)].relation) {
            // The user_fn test above comes first because t.index refers to the table of built-ins
            // only for calls that are not to module functions.
            for (const auto& r : v->AsArray()) {
              if (!k(r)) return false;
            }
            return true;
          }
          return v ? k(*v) : true;
        });
      }
      case TermKind::kBinary:
        return each(*t.items[0], f,
                    [&](const Value& first) { return eachLink(t, 0, 1, first, f, k); });
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject: {
        std::vector<Value> items(t.items.size());
        return eachItem(t, 0, items, f, [&] {
          // build takes the items by value, and here it is given a copy on purpose: the
          // enumeration still needs the earlier items for the next combination, so they must not
          // be moved out.
          auto v = build(t, items);
          return v ? k(*v) : true;
        });
      }
      default: {
        auto v = value(t, f);
        return v ? k(*v) : true;
      }
    }
  }

  // Every value of the chain t from its operator op on, applied to acc
  // and the operands from items[i]. Operands with one value are applied
  // in a loop; only one that iterates nests the rest of the chain, so a
  // long chain of plain operands takes no stack.
  bool eachLink(const Term& t, size_t op, size_t i, Value acc, Frame& f, Emit k) {
    for (; op < t.ops.size(); ++op) {
      // A chain has one operand per operator, except that kInKV takes two, so i runs ahead of op +
      // 1 after one of those. Both loops over a chain have to advance by the same n.
      const size_t n = t.ops[op] == Op::kInKV ? 2 : 1;
      if (!t.items[i]->simple || (n == 2 && !t.items[i + 1]->simple)) {
        Value operands[2];
        return eachOperand(t, i, n, operands, f, [&] {
          auto v = link(t.ops[op], acc, operands);
          return v ? eachLink(t, op + 1, i + n, std::move(*v), f, k) : true;
        });
      }
      auto v = linkValues(t, op, i, acc, f);
      if (!v) return true;
      acc = std::move(*v);
      i += n;
    }
    return k(acc);
  }

  // acc ops[op] items[i] (and items[i + 1] for a membership of key and
  // value), the operands simple.
  std::optional<Value> linkValues(const Term& t, size_t op, size_t i, const Value& acc, Frame& f) {
    Value operands[2];
    const Value* p = operands;
    const size_t n = t.ops[op] == Op::kInKV ? 2 : 1;
    if (n == 1 && t.items[i]->constant) {
      // Constants are read in place: they are shared by every thread.
      p = &t.items[i]->value;
    } else {
      for (size_t j = 0; j < n; ++j) {
        auto v = value(*t.items[i + j], f);
        if (!v) return std::nullopt;
        operands[j] = std::move(*v);
      }
    }
    return link(t.ops[op], acc, p);
  }

  std::optional<Value> link(Op op, const Value& acc, const Value* operands) {
    if (op == Op::kInKV) return Value::Bool(keyValueIn(acc, operands[0], operands[1]));
    return binary(op, acc, operands[0]);
  }

  // Binds out[i..] to every combination of the values of t.items[i..].
  bool eachItem(const Term& t, size_t i, std::vector<Value>& out, Frame& f, Next k) {
    while (i < t.items.size() && t.items[i]->simple) {
      auto v = value(*t.items[i], f);
      if (!v) return true;
      out[i++] = std::move(*v);
    }
    if (i == t.items.size()) return k();
    return each(*t.items[i], f, [&](const Value& v) {
      out[i] = v;
      return eachItem(t, i + 1, out, f, k);
    });
  }

  // Binds out[0..n) to every combination of the values of t.items[i..i+n).
  bool eachOperand(const Term& t, size_t i, size_t n, Value* out, Frame& f, Next k) {
    if (n == 0) return k();
    return each(*t.items[i], f, [&](const Value& v) {
      out[0] = v;
      return eachOperand(t, i + 1, n - 1, out + 1, f, k);
    });
  }

  bool select(const Term& ref, size_t i, const Value& cur, Frame& f, Emit k) {
    if (i == ref.items.size()) return k(cur);
    const Term& sel = *ref.items[i];
    // Whether an index iterates or looks up depends on the binding at this moment. With xs = [10,
    // 20] and i unbound, xs[i] gives 10 with i = 0 and 20 with i = 1, each binding lasting through
    // the continuation. With i already bound to 1 the same reference gives 20 alone.
    if (sel.kind == TermKind::kVar && sel.var == VarKind::kLocal &&
        !f.bound[static_cast<size_t>(sel.index)]) {
      Depth d(*this, sel.pos);
      return members(cur, true, [&](const Value& key, const Value& val) {
        bind(f, sel.index, key);
        bool r = select(ref, i + 1, val, f, k);
        unbind(f, sel.index);
        return r;
      });
    }
    return each(sel, f, [&](const Value& key) {
      auto v = lookup(cur, key);
      return v ? select(ref, i + 1, *v, f, k) : true;
    });
  }

  // The one value of a simple term, or nullopt when it is undefined.
  std::optional<Value> value(const Term& t, Frame& f) {
    if (t.constant) return t.value;
    switch (t.kind) {
      case TermKind::kScalar:
        return t.value;
      case TermKind::kVar:
        switch (t.var) {
          case VarKind::kLocal:
            // The bound flag is not tested, so the expression that binds the variable must have
            // run earlier in the body.
            return f.vals[static_cast<size_t>(t.index)];
          case VarKind::kRule:
            return rule(t.index);
          case VarKind::kInput:
            return input_;
          case VarKind::kNode:
            return node(t.index);
          case VarKind::kData:
            return baseData(t.path);
          default:
            return std::nullopt;
        }
      case TermKind::kRef: {
        auto cur = value(*t.base, f);
        for (const auto& sel : t.items) {
          if (!cur) return std::nullopt;
          // Constants are read in place: they are shared by every thread,
          // and a copy would touch their reference counts.
          if (sel->constant) {
            cur = lookup(*cur, sel->value);
            continue;
          }
          auto key = value(*sel, f);
          if (!key) return std::nullopt;
          cur = lookup(*cur, *key);
        }
        return cur;
      }
      case TermKind::kCall: {
        std::vector<Value> args;
        args.reserve(t.items.size());
        for (const auto& a : t.items) {
          auto v = value(*a, f);
          if (!v) return std::nullopt;
          args.push_back(std::move(*v));
        }
        return call(t, args);
      }
      case TermKind::kBinary: {
        // A constant first operand is read in place, as constants are.
        std::optional<Value> first, acc;
        const Value* left = &t.items[0]->value;
        if (!t.items[0]->constant) {
          first = value(*t.items[0], f);
          if (!first) return std::nullopt;
          left = &*first;
        }
        size_t i = 1;
        for (size_t op = 0; op < t.ops.size(); ++op) {
          acc = linkValues(t, op, i, *left, f);
          if (!acc) return std::nullopt;
          left = &*acc;
          i += t.ops[op] == Op::kInKV ? 2 : 1;
        }
        return acc;
      }
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject: {
        std::vector<Value> items;
        items.reserve(t.items.size());
        for (const auto& item : t.items) {
          auto v = value(*item, f);
          // One undefined item makes the whole array, set or object undefined; it is not skipped.
          if (!v) return std::nullopt;
          items.push_back(std::move(*v));
        }
        return build(t, std::move(items));
      }
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr: {
        Depth d(*this, t.pos);
        std::vector<Value> out;
        // The body runs in the enclosing frame and sees its bindings. If it has no solution the
        // comprehension is an empty collection, so unlike the literals above it is always defined.
        body(*t.body, 0, f, [&] {
          return each(*t.items[0], f, [&](const Value& v) {
            out.push_back(v);
            capacity(out.size(), t.pos);
            return true;
          });
        });
        if (t.kind == TermKind::kArrayCompr) return Value::FromArray(std::move(out));
        return Value::FromSet(std::move(out));
      }
      case TermKind::kObjectCompr: {
        Depth d(*this, t.pos);
        Object out;
        body(*t.body, 0, f, [&] {
          return each(*t.items[0], f, [&](const Value& key) {
            return each(*t.items[1], f, [&](const Value& v) {
              out.emplace_back(key, v);
              capacity(out.size(), t.pos);
              return true;
            });
          });
        });
        auto v = Value::MakeObject(std::move(out));
        if (!v) fail(t.pos, "object keys must be unique");
        return v;
      }
    }
    return std::nullopt;
  }

  std::optional<Value> build(const Term& t, std::vector<Value> items) {
    if (t.kind == TermKind::kArray) return Value::FromArray(std::move(items));
    if (t.kind == TermKind::kSet) return Value::FromSet(std::move(items));
    Object o;
    o.reserve(items.size() / 2);
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
      o.emplace_back(std::move(items[i]), std::move(items[i + 1]));
    }
    auto v = Value::MakeObject(std::move(o));
    if (!v) fail(t.pos, "object has one key with two different values");
    return v;
  }

  std::optional<Value> call(const Term& t, std::span<const Value> args) {
    int id = FunctionId(t.user_fn, t.index);
    // The newest replacement of a function wins, so an inner `with` hides an outer one. A
    // replacement by a value ignores the arguments, though these have already been evaluated and
    // an undefined one has already made the call undefined.
    for (auto it = mocks_.rbegin(); it != mocks_.rend(); ++it) {
      if (it->fn != id) continue;
      if (!it->is_fn) return it->value;
      return callMock(it->target, args, t);
    }
    return callFunction(id, args, t);
  }

  // A replacing function runs with no function replaced: a call of the
  // function it replaces, inside it, is the original. The replacements
  // of input and data stay in force, and rules evaluated inside it are
  // remembered apart from those outside, which see the replacements.
  std::optional<Value> callMock(int id, std::span<const Value> args, const Term& t) {
    std::vector<Mock> mocks;
    std::vector<Memo> memo(p_.groups.size());
    std::swap(mocks, mocks_);
    std::swap(memo, memo_);
    struct Restore {
      Evaluator& ev;
      std::vector<Mock>& mocks;
      std::vector<Memo>& memo;
      ~Restore() {
        std::swap(mocks, ev.mocks_);
        std::swap(memo, ev.memo_);
      }
    } restore{*this, mocks, memo};
    return callFunction(id, args, t);
  }

  std::optional<Value> callFunction(int id, std::span<const Value> args, const Term& t) {
    // Ids below zero name functions of the module: -1 is group 0 and -3 is group 2. Ids from zero
    // up index the table of built-ins.
    if (id < 0) return callUser(-id - 1, args, t.pos);
    const auto all = AllBuiltins();
    const auto& b = all[static_cast<size_t>(id)];
    if (b.fn == nullptr) fail(t.pos, fmt::format("{} is not available in this engine", b.name));
    if (b.name.starts_with("http.") && p_.capabilities.allow_net &&
        p_.capabilities.allow_net->empty()) {
      fail(t.pos, fmt::format("{}: no network host is permitted", b.name));
    }
    Pos save = call_pos_;
    // Fail, which a built-in uses to report errors, takes its position from here. The previous
    // position is put back because calls may nest.
    call_pos_ = t.pos;
    auto v = b.fn(*this, args);
    call_pos_ = save;
    return v;
  }

  static bool keyValueIn(const Value& k, const Value& v, const Value& c) {
    switch (c.kind()) {
      case Value::Kind::kArray: {
        if (!k.IsNumber()) return false;
        auto i = k.ToInt();
        return i && *i >= 0 && static_cast<size_t>(*i) < c.AsArray().size() &&
               c.AsArray()[static_cast<size_t>(*i)] == v;
      }
      case Value::Kind::kObject: {
        const Value* m = c.Get(k);
        return m && *m == v;
      }
      case Value::Kind::kSet:
        return k == v && c.Contains(k);
      default:
        return false;
    }
  }

  std::optional<Value> binary(Op op, const Value& a, const Value& b) {
    switch (op) {
      case Op::kEq:
        return Value::Bool(a == b);
      case Op::kNe:
        return Value::Bool(!(a == b));
      case Op::kLt:
        return Value::Bool(Compare(a, b) < 0);
      case Op::kLe:
        return Value::Bool(Compare(a, b) <= 0);
      case Op::kGt:
        return Value::Bool(Compare(a, b) > 0);
      case Op::kGe:
        return Value::Bool(Compare(a, b) >= 0);
      case Op::kIn:
        return membership(a, b);
      case Op::kUnion:
      case Op::kIntersect: {
        if (!a.IsSet() || !b.IsSet()) return std::nullopt;
        Set out;
        if (op == Op::kUnion) {
          // The std set algorithms need both inputs sorted by the same order; the elements of a
          // set value must be kept that way, and the results then come out sorted too.
          std::set_union(a.AsSet().begin(), a.AsSet().end(), b.AsSet().begin(), b.AsSet().end(),
                         std::back_inserter(out));
        } else {
          std::set_intersection(a.AsSet().begin(), a.AsSet().end(), b.AsSet().begin(),
                                b.AsSet().end(), std::back_inserter(out));
        }
        return Value::FromSet(std::move(out));
      }
      // Minus means difference between two sets and subtraction between numbers. A mix of the two
      // falls through to arith, which finds a non-number and gives undefined.
      case Op::kSub:
        if (a.IsSet() && b.IsSet()) {
          Set out;
          std::set_difference(a.AsSet().begin(), a.AsSet().end(), b.AsSet().begin(),
                              b.AsSet().end(), std::back_inserter(out));
          return Value::FromSet(std::move(out));
        }
        [[fallthrough]];
      default:
        return arith(op, a, b);
    }
  }

  static std::optional<Value> membership(const Value& x, const Value& c) {
    switch (c.kind()) {
      case Value::Kind::kArray:
        return Value::Bool(std::find(c.AsArray().begin(), c.AsArray().end(), x) !=
                           c.AsArray().end());
      case Value::Kind::kSet:
        return Value::Bool(c.Contains(x));
      case Value::Kind::kObject:
        // Membership in an object looks at its values, not its keys: "a" is not in {"a": 1}, but 1
        // is.
        for (const auto& [k, v] : c.AsObject()) {
          if (v == x) return Value::Bool(true);
        }
        return Value::Bool(false);
      default:
        // Nothing is a member of a value that is not a collection.
        return Value::Bool(false);
    }
  }

  static Value num(double d) { return Value::Float(d); }

  // Tries the exact ways first: decimals when an operand is an exact number outside int64_t, then
  // int64_t with a wider fallback on overflow, and doubles last. Operands that are not numbers
  // give undefined.
  static std::optional<Value> arith(Op op, const Value& a, const Value& b) {
    if (!a.IsNumber() || !b.IsNumber()) return std::nullopt;
    bool exact = !a.IsDouble() && !b.IsDouble();
    if (exact && (!a.IsInt() || !b.IsInt())) {
      // Big integers and decimals add, subtract and multiply exactly.
      char c = op == Op::kAdd ? '+' : op == Op::kSub ? '-' : op == Op::kMul ? '*' : 0;
      if (auto v = c ? DecimalArith(c, a, b) : std::nullopt) return v;
    }
    if (a.IsInt() && b.IsInt()) {
      int64_t x = a.AsInt(), y = b.AsInt(), r;
      switch (op) {
        case Op::kAdd:
          if (!__builtin_add_overflow(x, y, &r)) return Value::Int(r);
          return IntegerArith('+', a, b);
        case Op::kSub:
          if (!__builtin_sub_overflow(x, y, &r)) return Value::Int(r);
          return IntegerArith('-', a, b);
        case Op::kMul:
          if (!__builtin_mul_overflow(x, y, &r)) return Value::Int(r);
          return IntegerArith('*', a, b);
        case Op::kDiv:
          if (y == 0) return std::nullopt;
          // The order of the tests matters: INT64_MIN / -1 and INT64_MIN % -1 do not fit int64_t
          // and are undefined behaviour in C++, so -1 is excluded before % is evaluated. 6 / 3
          // returns the integer 2 here, while 7 / 2 and INT64_MIN / -1 leave the switch for the
          // division further down.
          if (y != -1 && x % y == 0) return Value::Int(x / y);
          if (y == -1 && x != INT64_MIN) return Value::Int(-x);
          break;
        case Op::kRem:
          if (y == 0) return std::nullopt;
          // Any integer leaves remainder 0 when divided by -1, so the answer is given directly and
          // INT64_MIN % -1 is never computed.
          return Value::Int(y == -1 ? 0 : x % y);
        default:
          return std::nullopt;
      }
    }
    double x = a.AsDouble(), y = b.AsDouble();
    switch (op) {
      case Op::kAdd:
        return num(x + y);
      case Op::kSub:
        return num(x - y);
      case Op::kMul:
        return num(x * y);
      case Op::kDiv: {
        if (y == 0) return std::nullopt;
        double q = x / y;
        // A quotient of exact numbers is exact when it ends within 40
        // digits; any other is a double.
        if (exact) {
          if (auto d = DecimalDivide(a, b)) return d;
        }
        return num(q);
      }
      case Op::kRem: {
        auto xi = a.ToInt(), yi = b.ToInt();
        if (!xi || !yi || *yi == 0) return std::nullopt;
        return Value::Int(*yi == -1 ? 0 : *xi % *yi);
      }
      default:
        return std::nullopt;
    }
  }

  struct Memo {
    int state = 0;  // 0 not yet, 1 computing, 2 done
    std::optional<Value> value;
  };

  const Program& p_;
  const Context& ctx_;
  Value input_;
  // One entry per rule group, indexed like p_.groups. withExpr and callMock swap in an empty table
  // for as long as their replacements are in force.
  std::vector<Memo> memo_;
  // In force while a `with` is evaluated.
  std::vector<std::pair<std::vector<Value>, Value>> overlays_;
  // Used as a stack: withExpr pushes and cuts back to the old size, call searches from the top,
  // and callMock sets the whole stack aside.
  std::vector<Mock> mocks_;
  std::optional<int64_t> now_;
  uint64_t steps_ = 0;
  int depth_ = 0;
  Pos call_pos_;
};

}  // namespace
}  // namespace internal

Result<ResultSet> PreparedQuery::Eval(const Context& ctx, const Dynamic& input) const {
  // A new Evaluator for each call keeps remembered values, the clock and the counters from
  // carrying over to another evaluation.
  return internal::Evaluator(*impl_, ctx, input).Run();
}

}  // namespace qmhub::rego
