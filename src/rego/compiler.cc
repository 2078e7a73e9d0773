/*
 * Turns a parsed module into a Program ready to evaluate. Run() groups rules by name, hangs them
 * on a tree of document paths, then compiles each rule: a body is first put in an order that binds
 * names before use, then its terms get slots, resolved references and flags, rewriting the syntax
 * tree in place. Compiling also records which group reads which, and the recursion check needs
 * that graph complete. Scopes, slots and bound flags are reset for each rule. Errors are thrown as
 * CompileFailure and become a Result in Run().
 */
#include "rego/compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <queue>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#include "kit/text.h"
#include "rego/annotations.h"
#include "rego/builtins.h"

namespace qmhub::rego::internal {

namespace {

// Carries an error out of deeply nested compile steps. It is thrown by fail(), checkContext() and
// bindQuery() and caught in Run(), so callers of CompileModule() see an error value and not this
// exception.
struct CompileFailure {
  Error error;
};

class Compiler {
 public:
  // Keeps references and a view, not copies: the context, the file name, the capabilities, the
  // limits and the Program must all outlive the Compiler.
  Compiler(const Context& ctx, std::string_view file, const Capabilities& caps,
           const Limits& limits, Program& prog)
      : ctx_(ctx), file_(file), caps_(caps), limits_(limits), prog_(prog) {}

  Status Run(std::string_view query) {
    try {
      // The order of these steps matters. groupRules() checks rule names against the imports,
      // buildTree() needs the finished groups, and rule bodies are resolved against both the tree
      // and the function table. Rules refer to each other in any order, so all groups and nodes
      // exist before the first body is compiled.
      imports();
      groupRules();
      buildTree();
      for (size_t i = 0; i < prog_.ast.rules.size(); ++i) {
        checkContext();
        current_rule_ = static_cast<int>(i);
        rule(prog_.ast.rules[i]);
      }
      current_rule_ = -1;
      // Runs after the loop because the last rule compiled may add the edge that closes a cycle.
      checkRecursion();
      bindQuery(query);
      return Ok();
    } catch (CompileFailure& f) {
      return Unexpected(std::move(f.error));
    }
  }

 private:
  [[noreturn]] void fail(Pos p, std::string_view msg) const {
    throw CompileFailure{Errorf("{}:{}:{}: {}", file_, p.line, p.col, msg)};
  }
  void checkContext() {
    if (ctx_.Done()) throw CompileFailure{Errorf("{}: {}", file_, ctx_.Err())};
  }

  // ---- imports ----
  void imports() {
    for (const auto& imp : prog_.ast.imports) {
      // A keyword import adds no name to the scope, so it takes no part in the alias checks.
      if (imp.keyword) continue;
      if (imp.alias == "input" || imp.alias == "data") {
        if (imp.path.size() == 1) continue;  // `import input`, `import data`
        fail(imp.pos, fmt::format("import {}: the alias would shadow {}", imp.alias, imp.alias));
      }
      if (aliases_.count(imp.alias)) {
        fail(imp.pos, fmt::format("import {}: the name is imported twice", imp.alias));
      }
      // Points into prog_.ast.imports, so that vector must not be resized while compiling goes on.
      aliases_[imp.alias] = &imp;
    }
  }

  // ---- rules ----
  void groupRules() {
    // An ordered map, so groups are numbered by name and not by where they stand in the file. The
    // collected pointers, and the ones kept in RuleGroup, point into prog_.ast.rules, which must
    // therefore keep its elements in place.
    std::map<std::string, std::vector<Rule*>> by_name;
    for (auto& r : prog_.ast.rules) {
      if (r.path[0] == "input" || r.path[0] == "data") {
        fail(r.pos, fmt::format("rule {}: the name is reserved", r.name));
      }
      if (aliases_.count(r.path[0])) {
        fail(r.pos, fmt::format("rule {}: the name is an import", r.name));
      }
      by_name[r.name].push_back(&r);
    }
    for (auto& [name, rules] : by_name) {
      RuleGroup g;
      g.name = name;
      g.path = rules[0]->path;
      bool kind_set = false;
      for (Rule* r : rules) {
        // A default is set aside before the kind checks, so it may stand before, between or after
        // the definitions; it is compared with them once the whole group is known.
        if (r->is_default) {
          if (g.default_rule) fail(r->pos, fmt::format("rule {}: more than one default", name));
          g.default_rule = r;
          continue;
        }
        if (kind_set && g.kind != r->kind) {
          fail(r->pos, fmt::format("rule {}: defined as rules of different kinds (single-value, "
                                   "`contains`, object or function)",
                                   name));
        }
        // Both forms have kind kPartialSet and differ only in whether the head has keys. All
        // definitions of a name must agree with the first one.
        if (kind_set && g.kind == RuleKind::kPartialSet &&
            r->keys.empty() != g.defs[0]->keys.empty()) {
          fail(r->pos, fmt::format("rule {}: defined as a set and as an object of sets", name));
        }
        if (kind_set && g.kind == RuleKind::kFunction &&
            static_cast<int>(r->args.size()) != g.arity) {
          fail(r->pos,
               fmt::format("function {}: defined with different numbers of arguments", name));
        }
        g.kind = r->kind;
        g.arity = static_cast<int>(r->args.size());
        kind_set = true;
        g.defs.push_back(r);
      }
      // With no definitions at all, the default alone sets the kind and arity, so the comparison
      // below then only rejects the partial kinds.
      if (const Rule* d = g.default_rule) {
        if (!kind_set) {
          g.kind = d->kind;
          g.arity = static_cast<int>(d->args.size());
        }
        if (d->kind != g.kind || g.kind == RuleKind::kPartialSet ||
            g.kind == RuleKind::kPartialObject ||
            (g.kind == RuleKind::kFunction && static_cast<int>(d->args.size()) != g.arity)) {
          fail(d->pos, fmt::format("rule {}: a default belongs to a single-value rule or a "
                                   "function of the same arguments",
                                   name));
        }
      }
      group_index_[name] = static_cast<int>(prog_.groups.size());
      prog_.groups.push_back(std::move(g));
    }
    // One set of edges for each group. dependOn() indexes this by group, so the size must be
    // settled before any rule is compiled.
    deps_.resize(prog_.groups.size());
  }

  // Returns the id of a child node, or -1 when there is none. Nodes are named by index because the
  // tree is a growing vector.
  int child(int node, const std::string& name) const {
    const auto& ch = prog_.tree[static_cast<size_t>(node)].children;
    auto it = ch.find(name);
    return it == ch.end() ? -1 : it->second;
  }

  // Finds or creates, so rules with a common prefix share nodes. The path of a node is its
  // parent's path plus its own name, without a leading "data".
  int addChild(int node, const std::string& name) {
    if (int c = child(node, name); c >= 0) return c;
    TreeNode n;
    n.path = prog_.tree[static_cast<size_t>(node)].path;
    n.path.push_back(Value::String(name));
    int id = static_cast<int>(prog_.tree.size());
    prog_.tree.push_back(std::move(n));
    // The parent is looked up again by index: the push_back above may have moved the vector's
    // elements, so a reference taken earlier would dangle.
    prog_.tree[static_cast<size_t>(node)].children.emplace(name, id);
    return id;
  }

  // The rule whose position stands for the group in messages: the first definition, or the default
  // when there is no other.
  static const Rule* ruleAt(const RuleGroup& g) {
    return g.defs.empty() ? g.default_rule : g.defs[0];
  }
  static bool posBefore(Pos a, Pos b) { return a.line != b.line ? a.line < b.line : a.col < b.col; }
  // "data.<package>.<path>".
  std::string dataPath(const std::vector<std::string>& path) const {
    std::string out = "data";
    for (const auto& s : prog_.ast.package) out += "." + s;
    for (const auto& s : path) out += "." + s;
    return out;
  }

  // data, the package path, and every rule path below it. Functions are no
  // part of the document.
  void buildTree() {
    // Node 0 is the root, `data` itself, with an empty path. resolveRef() and bindQuery() rely on
    // that index.
    prog_.tree.emplace_back();
    int node = 0;
    for (const auto& name : prog_.ast.package) node = addChild(node, name);
    package_node_ = node;
    for (size_t g = 0; g < prog_.groups.size(); ++g) {
      RuleGroup& grp = prog_.groups[g];
      if (grp.kind == RuleKind::kFunction) {
        functions_[grp.name] = static_cast<int>(g);
        continue;
      }
      int n = package_node_;
      for (const auto& step : grp.path) {
        n = addChild(n, step);
        // A node lists the groups at or below it. For package a and a rule p.q with group 4, the
        // nodes are data, a, p and q; both p and q list 4 in groups, but only q has group set to
        // 4.
        prog_.tree[static_cast<size_t>(n)].groups.push_back(static_cast<int>(g));
      }
      prog_.tree[static_cast<size_t>(n)].group = static_cast<int>(g);
      grp.node = n;
    }
    // A rule whose path lies below another rule's: the upper rule's value
    // would have to be an object built of both.
    const RuleGroup* first = nullptr;
    for (const auto& grp : prog_.groups) {
      if (grp.kind == RuleKind::kFunction || grp.node < 0) continue;
      if (prog_.tree[static_cast<size_t>(grp.node)].children.empty()) continue;
      // A rule with keys (p.q[r] := 1) may have rules below it; their keys
      // meet at evaluation.
      if (!ruleAt(grp)->keys.empty()) continue;
      // Groups come in name order, so the conflict reported is chosen by position: the one that
      // stands first in the file wins.
      if (!first || posBefore(ruleAt(grp)->pos, ruleAt(*first)->pos)) first = &grp;
    }
    if (first) {
      std::string below;
      for (int g : prog_.tree[static_cast<size_t>(first->node)].groups) {
        const RuleGroup& other = prog_.groups[static_cast<size_t>(g)];
        if (&other == first) continue;
        if (!below.empty()) below += ", ";
        below += dataPath(other.path);
      }
      fail(ruleAt(*first)->pos,
           fmt::format("{} rule {} conflicts with [{}]",
                       first->kind == RuleKind::kPartialSet ? "multi-value" : "single-value",
                       dataPath(first->path), below));
    }
    // At this point the tree holds the package path and rule paths only, so a path found here
    // belongs to a rule. This has to be finished for all functions before the next loop adds
    // nodes, or a function named a could collide with the node made for a function a.b.f.
    for (const auto& [name, g] : functions_) {
      const auto& grp = prog_.groups[static_cast<size_t>(g)];
      int n = package_node_;
      for (const auto& step : grp.path) {
        n = child(n, step);
        if (n < 0) break;
      }
      if (n >= 0) {
        const Rule* at = grp.defs.empty() ? grp.default_rule : grp.defs[0];
        fail(at->pos, fmt::format("function {} conflicts with a rule of the same name", name));
      }
    }
    // A function is no part of the document, but the path above its name
    // is (`a.b.f(x)` makes a.b an object, empty unless rules fill it), up
    // to a rule, whose value it is not.
    for (const auto& [name, g] : functions_) {
      const auto& grp = prog_.groups[static_cast<size_t>(g)];
      int n = package_node_;
      // Stops one step short of the full path, so the function's own name gets no node. A function
      // with a single-step path adds nothing.
      for (size_t i = 0; i + 1 < grp.path.size(); ++i) {
        if (prog_.tree[static_cast<size_t>(n)].group >= 0) break;
        n = addChild(n, grp.path[i]);
      }
    }
    // The package node and those above it hold every rule.
    std::vector<int> all;
    // The loop over rule paths starts below the package node, so the package node and its
    // ancestors have no groups yet. They get the full list here, which makes a read of the whole
    // of `data` depend on every rule.
    for (size_t g = 0; g < prog_.groups.size(); ++g) {
      if (prog_.groups[g].kind != RuleKind::kFunction) all.push_back(static_cast<int>(g));
    }
    node = 0;
    prog_.tree[0].groups = all;
    for (const auto& name : prog_.ast.package) {
      node = child(node, name);
      prog_.tree[static_cast<size_t>(node)].groups = all;
    }
  }

  // Compiles one rule with its else chain. The outer scope holds the parameters and is shared by
  // all branches; each branch gets a scope of its own, so a name bound in one is not seen in the
  // next. Slot numbers keep rising through the chain, and the total is stored on the first rule
  // alone.
  void rule(Rule& r) {
    current_group_ = group_index_.at(r.name);
    // The cache is keyed by the addresses of terms and bodies, so its entries are kept only for
    // the rule in hand.
    closure_names_.clear();
    slots_ = 0;
    scopes_.clear();
    bound_.clear();
    scopes_.push_back(Scope{});
    if (r.is_default) {
      for (auto& a : r.args) declarePattern(*a);
      in_default_ = true;
      term(*r.value, false);
      in_default_ = false;
      // in_default_ already makes variables, references, calls and comprehensions fail inside
      // term(). This check catches the rest: a binary term over two scalars passes term() but is
      // not marked constant.
      if (!r.value->constant) {
        fail(r.value->pos, fmt::format("rule {}: a default value must be a constant", r.name));
      }
      r.slots = slots_;
      return;
    }
    for (auto& a : r.args) declarePattern(*a);
    for (Rule* c = &r; c != nullptr; c = c->else_rule.get()) {
      scopes_.push_back(Scope{});
      // The body goes first because the keys and the value read the variables it binds.
      body(c->body);
      for (auto& k : c->keys) term(*k, false);
      term(*c->value, false);
      scopes_.pop_back();
    }
    r.slots = slots_;
  }

  // ---- scopes ----
  struct Scope {
    std::unordered_map<std::string, int> vars;
    bool boundary = false;  // a comprehension or an every body begins here
  };

  // Slot numbers index bound_, so the two grow together and slots_ always equals bound_.size().
  // With three slots in use the next call returns 3 and leaves four flags.
  int newSlot(bool bound) {
    bound_.push_back(bound);
    return slots_++;
  }

  // The slot a name refers to, and whether it lies beyond a boundary.
  std::pair<int, bool> lookup(const std::string& name) const {
    bool crossed = false;
    // Searches from the innermost scope outwards. The boundary flag is tested after the scope's
    // own names, so a variable found in the scope that opens a comprehension does not count as
    // crossed, while one found further out does.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (auto f = it->vars.find(name); f != it->vars.end()) return {f->second, crossed};
      if (it->boundary) crossed = true;
    }
    return {-1, false};
  }

  // Declared without [[noreturn]] though it ends in fail(), so control does not come back to the
  // caller.
  void unsafe(const Term& t) const { fail(t.pos, fmt::format("var {} is unsafe", t.name)); }

  // ---- bodies ----
  void body(Body& b) {
    // Every expression is normalized before the ordering, because output form decides what binds:
    // count(xs, n) binds n only once it has become count(xs) = n.
    for (auto& e : b) normalize(e);
    order(b);
    for (size_t i = 0; i < b.size(); ++i) {
      // Polls for cancellation on every 64th expression, first at index 63, so short bodies cost
      // nothing.
      if ((i & 63) == 63) checkContext();
      expr(b[i]);
    }
  }

  // A call of print becomes its own kind of expression; a call with one
  // argument more than the function takes is in output form: its last
  // argument unifies with the result.
  void normalize(Expr& e) {
    if (e.kind != ExprKind::kTerm || e.term->kind != TermKind::kCall) return;
    Term& c = *e.term;
    // Taken out before the arity lookup, so print is not subject to the output form, whatever its
    // number of arguments.
    if (c.name == "print") {
      e.kind = ExprKind::kPrint;
      return;
    }
    int arity = functionArity(c);
    // count takes one argument, so count(xs, n) has two items and matches: n moves to rhs and the
    // term left is count(xs). An unknown function gives arity -1 and is left as it is for call()
    // to report.
    if (arity >= 0 && static_cast<int>(c.items.size()) == arity + 1) {
      e.rhs = std::move(c.items.back());
      c.items.pop_back();
      e.kind = ExprKind::kUnify;
    }
  }

  // ---- safety order ----
  // The expressions of a body run in an order in which each one finds its
  // inputs bound: the order written where that works, otherwise, pass after
  // pass, every expression that is ready moves up. What no order binds is
  // reported as unsafe when the expressions are compiled.

  enum class NameKind { kGlobal, kBound, kLocal };

  // What a variable name of the body being ordered refers to.
  NameKind classify(const std::string& n) const {
    // Asked first, so a name the body declares with `:=` or `some` hides an outer variable, an
    // import or a rule of the same name even before the declaration is compiled.
    if (order_declared_ && order_declared_->count(n)) return NameKind::kLocal;
    auto [slot, crossed] = lookup(n);
    if (slot >= 0) {
      // A slot that exists but is not yet bound, as after a bare `some x`, counts as local:
      // something in the body still has to bind it.
      if (bound_[static_cast<size_t>(slot)]) return NameKind::kBound;
      return NameKind::kLocal;
    }
    if (n == "input" || n == "data" || aliases_.count(n) || child(package_node_, n) >= 0) {
      return NameKind::kGlobal;
    }
    return NameKind::kLocal;
  }

  // One trial of an expression against the names bound so far: the names
  // it would bind and those it needs that nothing has bound.
  struct Trial {
    // Points at the names bound by the expressions order() has placed so far. has() also counts
    // what this trial would bind, so a name bound early in an expression may be used later in it.
    const std::unordered_set<std::string>* safe = nullptr;
    std::vector<std::string> out;
    std::vector<std::string> missing;
    // While set, an unbound name is missing instead of an output, so the expression waits for
    // another one to bind it.
    bool negated = false;
    bool has(const std::string& n) const {
      return safe->count(n) || std::find(out.begin(), out.end(), n) != out.end();
    }
  };

  // For a plain use: a local name that nothing has bound yet becomes a reason to wait. Globals and
  // names already bound are no obstacle.
  void need(const std::string& n, Trial& t) const {
    if (n == "_" || t.has(n)) return;
    if (classify(n) != NameKind::kLocal) return;
    t.missing.push_back(n);
  }

  void tryVar(const Term& v, bool output, Trial& t) const {
    const std::string& n = v.name;
    if (n == "_" || t.has(n) || classify(n) != NameKind::kLocal) return;
    if (output && !t.negated) {
      t.out.push_back(n);
    } else {
      t.missing.push_back(n);
    }
  }

  void tryTerm(const Term& x, bool output, Trial& t) {
    switch (x.kind) {
      case TermKind::kScalar:
        return;
      case TermKind::kVar:
        tryVar(x, output, t);
        return;
      case TermKind::kRef:
        tryTerm(*x.base, false, t);
        // A bare variable as a selector can be bound by iteration, so arr[i] outputs i. Any other
        // selector is an ordinary term: arr[i + 1] needs i beforehand.
        for (const auto& sel : x.items) tryTerm(*sel, sel->kind == TermKind::kVar, t);
        return;
      case TermKind::kCall:
      case TermKind::kBinary:
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject:
        for (const auto& item : x.items) tryTerm(*item, false, t);
        return;
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr:
        // A closure waits only for names that the enclosing body also mentions outside its
        // closures. A name seen nowhere else is the closure's own and must not hold up the
        // expression.
        for (const auto& n : closureNames(x)) {
          if (order_top_->count(n)) need(n, t);
        }
        return;
    }
  }

  // The unbound variables of a side of a unification that it would bind.
  void patternNames(const Term& x, const Trial& t, std::vector<std::string>& out) const {
    switch (x.kind) {
      case TermKind::kVar:
        // The wildcard always counts as something to bind. patternVars() asks the same question in
        // the compile step, there with slots instead of the names of a trial.
        if (x.name == "_" || (!t.has(x.name) && classify(x.name) == NameKind::kLocal)) {
          out.push_back(x.name);
        }
        return;
      case TermKind::kArray:
        for (const auto& i : x.items) patternNames(*i, t, out);
        return;
      case TermKind::kObject:
        // Items of an object alternate key, value. Starting at 1 and stepping by 2 visits the
        // values only, since keys bind nothing.
        for (size_t i = 1; i < x.items.size(); i += 2) patternNames(*x.items[i], t, out);
        return;
      default:
        return;
    }
  }

  void tryPattern(const Term& x, Trial& t) {
    switch (x.kind) {
      case TermKind::kVar:
        tryVar(x, true, t);
        return;
      case TermKind::kArray:
        for (const auto& i : x.items) tryPattern(*i, t);
        return;
      case TermKind::kObject:
        for (size_t i = 0; i < x.items.size(); ++i) {
          if (i % 2 == 0) {
            tryTerm(*x.items[i], false, t);
          } else {
            tryPattern(*x.items[i], t);
          }
        }
        return;
      default:
        tryTerm(x, false, t);
        return;
    }
  }

  // Mirrors unify() without changing any term, so that the ordering and the compile step agree on
  // what a unification can bind.
  void tryUnify(const Term& a, const Term& b, Trial& t) {
    if (a.kind == TermKind::kArray && b.kind == TermKind::kArray &&
        a.items.size() == b.items.size()) {
      std::vector<std::pair<const Term*, const Term*>> pairs;
      leafPairs(a, b, pairs);
      size_t n = pairs.size(), placed = 0;
      std::vector<char> done(n, 0);
      // Repeats until no pair moves. For [x, y] = [y, 1] with nothing bound, the first pair is put
      // off because both sides would bind; the second binds y; the next pass then binds x, and the
      // expression is ready with nothing missing.
      for (bool progress = true; progress && placed < n;) {
        progress = false;
        for (size_t i = 0; i < n; ++i) {
          if (done[i]) continue;
          std::vector<std::string> px, py;
          patternNames(*pairs[i].first, t, px);
          patternNames(*pairs[i].second, t, py);
          if (!px.empty() && !py.empty()) continue;
          tryUnify(*pairs[i].first, *pairs[i].second, t);
          done[i] = 1;
          ++placed;
          progress = true;
        }
      }
      for (size_t i = 0; i < n; ++i) {
        // Pairs that never became ready are tried anyway, so that their names end up in missing
        // and the expression waits on them.
        if (!done[i]) tryUnify(*pairs[i].first, *pairs[i].second, t);
      }
      return;
    }
    std::vector<std::string> pa, pb;
    patternNames(a, t, pa);
    patternNames(b, t, pb);
    if (!pa.empty() && !pb.empty()) {
      // Ready once either side is bound.
      for (auto* side : {&pa, &pb}) {
        for (const auto& n : *side) {
          // The wildcard is left out because no expression ever binds it; waiting on it would
          // never end.
          if (n != "_") t.missing.push_back(n);
        }
      }
      return;
    }
    // The side that binds nothing is tried first, as unify() compiles it first. A name it binds by
    // iteration then counts as bound in the pattern.
    if (!pa.empty()) {
      tryTerm(b, false, t);
      tryPattern(a, t);
    } else if (!pb.empty()) {
      tryTerm(a, false, t);
      tryPattern(b, t);
    } else {
      tryTerm(a, false, t);
      tryTerm(b, false, t);
    }
  }

  // Whether e can run with the names of safe bound, and what it binds.
  void tryExpr(const Expr& e, Trial& t) {
    t.negated = true;  // the values of `with` bind nothing
    for (const auto& w : e.withs) {
      // A replacement that names a function is not a variable and needs nothing bound.
      std::string by = dottedName(*w.value);
      if (!by.empty() && functionNamed(by)) continue;
      tryTerm(*w.value, false, t);
    }
    t.negated = e.negated;
    switch (e.kind) {
      case ExprKind::kTerm:
        tryTerm(*e.term, false, t);
        return;
      case ExprKind::kUnify:
        if (e.declare) {
          tryTerm(*e.rhs, false, t);
          tryPattern(*e.term, t);
        } else {
          tryUnify(*e.term, *e.rhs, t);
        }
        return;
      case ExprKind::kPrint:
        // print only reads, so each variable in its arguments must be bound by another expression,
        // even one that stands as a selector.
        t.negated = true;
        tryTerm(*e.term, false, t);
        return;
      case ExprKind::kAssign:
        tryTerm(*e.term, false, t);
        if (!t.has(e.names[0])) t.out.push_back(e.names[0]);
        return;
      case ExprKind::kSome:
        // A bare `some x` declares without binding, so it is ready at once and adds nothing to the
        // bound names.
        if (!e.term) return;
        tryTerm(*e.term, false, t);
        for (const auto& n : e.names) {
          if (!t.has(n)) t.out.push_back(n);
        }
        for (const auto& p : e.pats) tryPattern(*p, t);
        return;
      case ExprKind::kEvery: {
        tryTerm(*e.term, false, t);
        // The body of an every is a closure: its outside names are needed, under the same rule as
        // for a comprehension, and it binds nothing for the body around it.
        for (const auto& n : closureNames(e)) {
          if (order_top_->count(n)) need(n, t);
        }
        return;
      }
    }
  }

  // Walks every variable term below x (closures included), and the names
  // that expressions below x declare.
  template <class V, class D>
  static void walkTerm(const Term& x, V&& onVar, D&& onDecl) {
    if (x.kind == TermKind::kVar) {
      onVar(x.name);
      return;
    }
    if (x.base) walkTerm(*x.base, onVar, onDecl);
    for (const auto& i : x.items) walkTerm(*i, onVar, onDecl);
    if (x.body) {
      for (const auto& e : *x.body) walkExpr(e, onVar, onDecl);
    }
  }
  template <class V, class D>
  static void walkExpr(const Expr& e, V&& onVar, D&& onDecl) {
    if (e.kind == ExprKind::kAssign || e.kind == ExprKind::kSome || e.kind == ExprKind::kEvery) {
      for (const auto& n : e.names) onDecl(n);
    }
    if (e.kind == ExprKind::kAssign) {
      // The name itself is a declaration, not a use.
    }
    if (e.term) walkTerm(*e.term, onVar, onDecl);
    if (e.rhs) walkTerm(*e.rhs, onVar, onDecl);
    auto declares = [&](const Term& p, auto& self) -> void {
      if (p.kind == TermKind::kVar) {
        onDecl(p.name);
      } else if (p.kind == TermKind::kArray || p.kind == TermKind::kObject) {
        for (const auto& i : p.items) self(*i, self);
      }
    };
    if (e.kind == ExprKind::kUnify && e.declare) declares(*e.term, declares);
    for (const auto& p : e.pats) {
      walkTerm(*p, onVar, onDecl);
      declares(*p, declares);
    }
    for (const auto& w : e.withs) walkTerm(*w.value, onVar, onDecl);
    if (e.body) {
      for (const auto& b : *e.body) walkExpr(b, onVar, onDecl);
    }
  }

  // The names a comprehension or an every body uses and does not declare.
  template <class X>
  const std::vector<std::string>& closureNames(const X& x) {
    // Keyed by what stays in place while bodies are reordered: the term
    // of a comprehension, the body of an every.
    const void* key;
    // Two instantiations share this code: a comprehension term, and an every expression, whose own
    // key and value names count as declared.
    if constexpr (std::is_same_v<X, Term>) {
      key = &x;
    } else {
      key = x.body.get();
    }
    // The result is computed once for each closure, as an expression may be tried many times. The
    // returned reference stays valid when more entries are added, since unordered_map does not
    // move its elements on a rehash.
    auto [it, fresh] = closure_names_.try_emplace(key);
    if (!fresh) return it->second;
    std::unordered_set<std::string> used, declared;
    auto onVar = [&](const std::string& n) {
      if (n != "_") used.insert(n);
    };
    auto onDecl = [&](const std::string& n) { declared.insert(n); };
    if constexpr (std::is_same_v<X, Term>) {
      walkTerm(x, onVar, onDecl);
    } else {
      for (const auto& n : x.names) declared.insert(n);
      for (const auto& b : *x.body) walkExpr(b, onVar, onDecl);
    }
    std::vector<std::string> out;
    for (const auto& n : used) {
      if (!declared.count(n)) out.push_back(n);
    }
    // The sets have no fixed order; sorting makes the result the same from run to run.
    std::sort(out.begin(), out.end());
    it->second = std::move(out);
    return it->second;
  }

  // The names an expression uses outside its closures, and those it
  // declares with `:=` or `some`.
  static void topNames(const Expr& e, std::vector<const Term*>& uses,
                       std::vector<std::pair<std::string, Pos>>& decls) {
    auto visit = [&](const Term& x, auto& self) -> void {
      switch (x.kind) {
        case TermKind::kVar:
          if (x.name != "_") uses.push_back(&x);
          return;
        case TermKind::kArrayCompr:
        case TermKind::kSetCompr:
        case TermKind::kObjectCompr:
          // Stops at comprehensions: names inside them do not count as used by the enclosing body,
          // so a later declaration of the same name is no error.
          return;
        default:
          if (x.base) self(*x.base, self);
          for (const auto& i : x.items) self(*i, self);
          return;
      }
    };
    auto declares = [&](const Term& p, auto& self) -> void {
      if (p.kind == TermKind::kVar) {
        if (p.name != "_") decls.emplace_back(p.name, p.pos);
      } else if (p.kind == TermKind::kArray) {
        for (const auto& i : p.items) self(*i, self);
      } else if (p.kind == TermKind::kObject) {
        for (size_t i = 0; i < p.items.size(); ++i) {
          if (i % 2 == 0) {
            // The key of an object pattern is read, not bound, so its variables count as uses.
            visit(*p.items[i], visit);
          } else {
            self(*p.items[i], self);
          }
        }
      }
    };
    for (const auto& w : e.withs) visit(*w.value, visit);
    switch (e.kind) {
      case ExprKind::kAssign:
        visit(*e.term, visit);
        decls.emplace_back(e.names[0], e.name_pos[0]);
        return;
      case ExprKind::kUnify:
        if (e.declare) {
          visit(*e.rhs, visit);
          declares(*e.term, declares);
        } else {
          visit(*e.term, visit);
          visit(*e.rhs, visit);
        }
        return;
      case ExprKind::kSome:
        if (e.term) visit(*e.term, visit);
        for (size_t i = 0; i < e.names.size(); ++i) {
          if (e.names[i] != "_") decls.emplace_back(e.names[i], e.name_pos[i]);
        }
        for (const auto& p : e.pats) declares(*p, declares);
        return;
      case ExprKind::kEvery:
        visit(*e.term, visit);
        return;
      case ExprKind::kTerm:
      case ExprKind::kPrint:
        visit(*e.term, visit);
        return;
    }
  }

  // Checks the declarations of a body in the order written, then reorders its expressions so that
  // each finds its inputs bound. Only a body of two or more expressions needs the second part.
  void order(Body& b) {
    // Names declared with `:=` or `some` are the body's own from its start;
    // using one before its declaration is an error.
    std::unordered_set<std::string> declared, top;
    {
      std::vector<const Term*> uses;
      std::vector<std::pair<std::string, Pos>> decls;
      for (const auto& e : b) {
        uses.clear();
        decls.clear();
        topNames(e, uses, decls);
        // The uses of an expression are entered before its own declarations, so x := x + 1 fails
        // with "referenced above": x is in top by the time its declaration is checked. Two
        // declarations, x := 1 and x := 2, fail with "assigned above", which is tested first.
        for (const Term* u : uses) top.insert(u->name);
        for (const auto& [n, pos] : decls) {
          if (declared.count(n)) fail(pos, fmt::format("var {} assigned above", n));
          if (top.count(n)) fail(pos, fmt::format("var {} referenced above", n));
          declared.insert(n);
          top.insert(n);
        }
      }
    }
    if (b.size() < 2) return;
    auto* save_declared = order_declared_;
    auto* save_top = order_top_;
    order_declared_ = &declared;
    order_top_ = &top;
    // Both pointers refer to locals of this call, so they are put back on every way out, the early
    // return and a thrown CompileFailure included.
    struct Restore {
      Compiler& c;
      const std::unordered_set<std::string>* d;
      const std::unordered_set<std::string>* t;
      ~Restore() {
        c.order_declared_ = d;
        c.order_top_ = t;
      }
    } restore{*this, save_declared, save_top};

    size_t n = b.size();
    // safe holds the names bound by placed expressions. waiting maps a name to the expressions it
    // holds up, and registered keeps an expression from being entered twice under one name.
    std::unordered_set<std::string> safe;
    std::unordered_map<std::string, std::vector<size_t>> waiting;
    std::unordered_map<size_t, std::unordered_set<std::string>> registered;
    std::vector<char> placed(n, 0), queued(n, 1);
    std::vector<size_t> order;
    order.reserve(n);
    // This pass visits the queued expressions in body order; one woken
    // behind the current position waits for the next pass.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> pass;
    std::vector<size_t> later;
    for (size_t i = 0; i < n; ++i) pass.push(i);
    uint64_t steps = 0;
    while (!pass.empty()) {
      size_t i = pass.top();
      pass.pop();
      queued[i] = 0;
      if ((++steps & 255) == 0) checkContext();
      // Each trial starts afresh from safe, so names that a failed earlier trial would have bound
      // are not carried over.
      Trial t;
      t.safe = &safe;
      tryExpr(b[i], t);
      if (!t.missing.empty()) {
        // Each expression waits once on each name: a name becomes bound
        // only once, so an expression is tried again at most once a name.
        auto& mine = registered[i];
        for (const auto& m : t.missing) {
          if (mine.insert(m).second) waiting[m].push_back(i);
        }
      } else {
        placed[i] = 1;
        order.push_back(i);
        for (const auto& o : t.out) {
          if (!safe.insert(o).second) continue;
          auto w = waiting.find(o);
          if (w == waiting.end()) continue;
          // An expression waiting on several names stands in several lists, so it may already be
          // placed or queued when one of them is bound.
          for (size_t j : w->second) {
            if (placed[j] || queued[j]) continue;
            queued[j] = 1;
            // Take b = a + 1; a = 2; c = b with no other definitions. Expression 0 waits on a, and
            // 1 is placed and wakes 0, which lies behind and goes to later. Expression 2 waits on
            // b and c. The next pass places 0, which wakes 2 ahead of it, so the order is 1, 0, 2.
            if (j > i) {
              pass.push(j);
            } else {
              later.push_back(j);
            }
          }
          waiting.erase(w);
        }
      }
      if (pass.empty()) {
        for (size_t j : later) pass.push(j);
        later.clear();
      }
    }
    // When every expression was placed at its own index the body is left untouched, which avoids
    // moving it.
    bool same = order.size() == n;
    for (size_t k = 0; same && k < n; ++k) same = order[k] == k;
    if (same) return;
    for (size_t i = 0; i < n; ++i) {
      // Expressions that never became ready keep their relative order at the end, after all that
      // could run, so that expr() reaches them with as much bound as possible.
      if (!placed[i]) order.push_back(i);
    }
    Body out;
    out.reserve(n);
    for (size_t i : order) out.push_back(std::move(b[i]));
    b = std::move(out);
  }

  void expr(Expr& e) {
    // Values of `with` are compiled before the expression itself, so they cannot read a variable
    // that this same expression binds.
    withs(e);
    switch (e.kind) {
      case ExprKind::kTerm: {
        bool save = in_negation_;
        // Under negation an unbound variable is an error instead of a new binding. The old value
        // is saved because a negated expression can hold closures that change the flag.
        if (e.negated) in_negation_ = true;
        term(*e.term, false);
        in_negation_ = save;
        return;
      }
      case ExprKind::kUnify: {
        bool save = in_negation_;
        if (e.negated) in_negation_ = true;
        if (e.declare) {
          term(*e.rhs, false);
          declarePattern(*e.term, true);
        } else {
          unify(*e.term, *e.rhs);
        }
        in_negation_ = save;
        return;
      }
      case ExprKind::kPrint:
        // The arguments are compiled one by one because call() rejects print as a value.
        for (auto& a : e.term->items) term(*a, false);
        return;
      case ExprKind::kAssign: {
        // The value is compiled before the name gets its slot, so the name on the left is not
        // visible on the right.
        term(*e.term, false);
        const std::string& n = e.names[0];
        if (n == "_" || n == "input" || n == "data") {
          fail(e.name_pos[0], fmt::format("cannot assign to {}", n));
        }
        auto& vars = scopes_.back().vars;
        if (auto f = vars.find(n); f != vars.end()) {
          if (bound_[f->second]) {
            fail(e.name_pos[0], fmt::format("var {} assigned above", n));
          }
          bound_[f->second] = true;
          e.slots.push_back(f->second);
          return;
        }
        int s = newSlot(true);
        vars[n] = s;
        e.slots.push_back(s);
        return;
      }
      case ExprKind::kSome: {
        if (e.term) term(*e.term, false);
        // `some x in xs` gives each name a value at once, so its slots start bound. A bare `some
        // x` leaves them unbound for a later expression to bind.
        declare(e, scopes_.back(), e.term != nullptr);
        for (auto& p : e.pats) declarePattern(*p);
        return;
      }
      case ExprKind::kEvery: {
        // The domain belongs to the enclosing scope, so it is compiled before the inner one is
        // pushed.
        term(*e.term, false);
        Scope inner;
        inner.boundary = true;
        scopes_.push_back(std::move(inner));
        declare(e, scopes_.back(), true);
        bool save = in_negation_;
        // The body of an every has its own scope and may bind variables there, even when the
        // expression around it is negated.
        in_negation_ = false;
        body(*e.body);
        in_negation_ = save;
        scopes_.pop_back();
        return;
      }
    }
  }

  // Always returns at least one part, so callers may read the first one: "input.a" gives input and
  // a, and a name without dots gives itself.
  static std::vector<std::string> splitDots(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
      size_t d = s.find('.');
      out.emplace_back(s.substr(0, d));
      if (d == std::string_view::npos) return out;
      s.remove_prefix(d + 1);
    }
  }

  void dependOn(int g, Pos pos) {
    deps_[current_group_].insert(g);
    // try_emplace keeps the first position seen for a pair of groups, so a recursion error points
    // at the first reference and not the last.
    dep_pos_.try_emplace({current_group_, g}, pos);
  }

  // ---- with ----
  // The dotted name a term spells (`count`, `time.now_ns`, `data.p.f`), or
  // empty.
  static std::string dottedName(const Term& t) {
    if (t.kind == TermKind::kVar) return t.name;
    if (t.kind != TermKind::kRef || t.base->kind != TermKind::kVar) return {};
    std::string out = t.base->name;
    for (const auto& sel : t.items) {
      // Only constant string selectors spell a name. With a variable selector, as in data.p[x],
      // the result is empty and callers treat the term as an ordinary value.
      if (sel->kind != TermKind::kScalar || !sel->value.IsString()) return {};
      out += "." + sel->value.AsString();
    }
    return out;
  }

  // The function a name calls: FunctionId, or nullopt.
  std::optional<int> functionNamed(std::string name) const {
    // A function may be called by its full path: in package a.b, data.a.b.f is cut down to f
    // before the lookup.
    std::string pkg = "data." + joined(prog_.ast.package, prog_.ast.package.size()) + ".";
    if (name.starts_with(pkg)) name = name.substr(pkg.size());
    // The module's own functions come before the built-ins. A variable in scope with the same name
    // hides the module's function, and the search goes on to the built-ins.
    if (auto f = functions_.find(name); f != functions_.end()) {
      if (lookup(name).first < 0) return FunctionId(true, f->second);
    }
    // A built-in counts only if the capabilities list it and the evaluator has it; failing either,
    // the name is not a function.
    if (caps_.Find(name)) {
      int b = FindBuiltin(name);
      if (b >= 0) return FunctionId(false, b);
    }
    return std::nullopt;
  }

  int arityOf(int id) const {
    // Ids share one integer: a built-in is its index, zero or more, and a function of the module
    // is its group index negated minus one. Group 0 is -1 and group 3 is -4, and -(-4) - 1 gives 3
    // back.
    if (id < 0) return prog_.groups[static_cast<size_t>(-id - 1)].arity;
    return AllBuiltins()[static_cast<size_t>(id)].arity;
  }

  int functionArity(const Term& call) const {
    auto id = functionNamed(call.name);
    // -1 stands for no such function; normalize() depends on it being negative.
    return id ? arityOf(*id) : -1;
  }

  void withs(Expr& e) {
    for (auto& w : e.withs) {
      std::string target = dottedName(*w.target);
      if (target.empty()) fail(w.pos, "the target of `with` is input, data or a function");
      std::vector<std::string> steps = splitDots(target);
      if (steps[0] == "input" || steps[0] == "data") {
        w.kind = steps[0] == "input" ? WithKind::kInput : WithKind::kData;
        // The steps after input or data become the path to replace. A bare `input` leaves the path
        // empty, which means the whole document.
        for (size_t i = 1; i < steps.size(); ++i) w.path.push_back(Value::String(steps[i]));
      } else if (auto id = functionNamed(target)) {
        w.kind = WithKind::kFunction;
        w.fn = *id;
        if (steps[0] == "print") fail(w.pos, "print cannot be replaced with `with`");
      } else {
        fail(w.pos,
             fmt::format("the target of `with` is input, data or a function, not {}", target));
      }
      if (w.kind == WithKind::kFunction) {
        std::string by = dottedName(*w.value);
        // A function can be replaced by another function or by a plain value. A value that spells
        // the name of a function is taken as the function, and then both must take the same number
        // of arguments.
        if (auto mock = by.empty() ? std::nullopt : functionNamed(by)) {
          if (arityOf(*mock) != arityOf(w.fn)) {
            fail(w.value->pos, fmt::format("{} takes {} arguments, {} takes {}", by, arityOf(*mock),
                                           target, arityOf(w.fn)));
          }
          w.mock_is_fn = true;
          w.mock_fn = *mock;
          // The replacement may run in place of the target, so it counts as a dependency; without
          // this edge a cycle through a mock would escape checkRecursion().
          if (*mock < 0) dependOn(-*mock - 1, w.pos);
          continue;
        }
      }
      term(*w.value, false);
      if (!w.value->simple) fail(w.value->pos, "the value of `with` must not bind variables");
    }
  }

  // ---- unification ----
  // The variables of a pattern that are not bound yet: a variable the
  // unification binds, or the elements of arrays and values of objects.
  void patternVars(const Term& t, std::vector<const Term*>& out) const {
    switch (t.kind) {
      case TermKind::kVar: {
        if (t.name == "_") {
          out.push_back(&t);
          return;
        }
        auto [slot, crossed] = lookup(t.name);
        if (slot >= 0) {
          // An unbound variable from beyond a closure's boundary is not listed: the closure must
          // not bind a variable of the body around it.
          if (!bound_[slot] && !crossed) out.push_back(&t);
          return;
        }
        // Document names are read, not bound. This is asked only when no slot exists, since a
        // local variable hides them.
        if (child(package_node_, t.name) >= 0 || t.name == "input" || t.name == "data" ||
            aliases_.count(t.name)) {
          return;
        }
        out.push_back(&t);
        return;
      }
      case TermKind::kArray:
        for (const auto& i : t.items) patternVars(*i, out);
        return;
      case TermKind::kObject:
        for (size_t i = 1; i < t.items.size(); i += 2) patternVars(*t.items[i], out);
        return;
      default:
        return;
    }
  }

  static bool arrayPair(const Term& a, const Term& b) {
    return a.kind == TermKind::kArray && b.kind == TermKind::kArray &&
           a.items.size() == b.items.size();
  }

  // Needs both lists to be of one length, which arrayPair() ensures for the nested calls. [[x, 1],
  // y] against [[2, z], 3] gives x, 1, y on one side and 2, z, 3 on the other. The terms are moved
  // out, so the input lists hold empty pointers afterwards.
  static void flattenPairs(std::vector<TermPtr>& a, std::vector<TermPtr>& b,
                           std::vector<TermPtr>& fa, std::vector<TermPtr>& fb) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (arrayPair(*a[i], *b[i])) {
        flattenPairs(a[i]->items, b[i]->items, fa, fb);
      } else {
        fa.push_back(std::move(a[i]));
        fb.push_back(std::move(b[i]));
      }
    }
  }

  // The read-only twin of flattenPairs() for the ordering step. Both must walk in the same way, or
  // the ordering would judge different pairs from those compiled.
  static void leafPairs(const Term& a, const Term& b,
                        std::vector<std::pair<const Term*, const Term*>>& out) {
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (arrayPair(*a.items[i], *b.items[i])) {
        leafPairs(*a.items[i], *b.items[i], out);
      } else {
        out.emplace_back(a.items[i].get(), b.items[i].get());
      }
    }
  }

  // Whether a pair of a unification waits: both sides would bind.
  bool pairWaits(const Term& a, const Term& b) const {
    std::vector<const Term*> pa, pb;
    patternVars(a, pa);
    patternVars(b, pb);
    return !pa.empty() && !pb.empty();
  }

  // Compiles a unification and decides which side binds. A side with unbound variables goes to
  // pattern(), the other to term(). If both sides would bind, nothing gives them a value and the
  // unification is unsafe.
  void unify(Term& a, Term& b) {
    if (a.kind == TermKind::kArray && b.kind == TermKind::kArray &&
        a.items.size() == b.items.size()) {
      // Element pairs unify in an order in which one side of each is
      // bound: [x, y] = [y, 1] binds y first. Nested arrays of equal
      // length are flattened into one pair list first, and both arrays are
      // reordered alike, which leaves the unification the same.
      std::vector<TermPtr> fa, fb;
      flattenPairs(a.items, b.items, fa, fb);
      a.items = std::move(fa);
      b.items = std::move(fb);
      size_t n = a.items.size();
      std::vector<size_t> order;
      std::vector<char> done(n, 0);
      for (bool progress = true; progress && order.size() < n;) {
        progress = false;
        for (size_t i = 0; i < n; ++i) {
          if (done[i] || pairWaits(*a.items[i], *b.items[i])) continue;
          // Compiling a pair marks its variables as bound, which is what lets pairs passed over
          // earlier go through on the next round.
          unify(*a.items[i], *b.items[i]);
          done[i] = 1;
          order.push_back(i);
          progress = true;
        }
      }
      for (size_t i = 0; i < n; ++i) {
        if (!done[i]) unify(*a.items[i], *b.items[i]);  // reports the unsafe variable
      }
      // Getting here means order holds each index exactly once, because the loop above throws at
      // the first pair left waiting. Both arrays are rebuilt by the same order, so element i still
      // faces its partner and a left-to-right run meets bound sides.
      std::vector<TermPtr> ai, bi;
      for (size_t i : order) {
        ai.push_back(std::move(a.items[i]));
        bi.push_back(std::move(b.items[i]));
      }
      a.items = std::move(ai);
      b.items = std::move(bi);
      // The flag says that an element somewhere binds a variable. Both arrays carry it, as the
      // binding elements may lie on either side.
      bool any = false;
      for (size_t i = 0; i < n; ++i) any = any || a.items[i]->pattern || b.items[i]->pattern;
      a.pattern = b.pattern = any;
      return;
    }
    std::vector<const Term*> pa, pb;
    patternVars(a, pa);
    patternVars(b, pb);
    if (!pa.empty() && !pb.empty()) unsafe(*pb[0]);
    if (!pa.empty()) {
      // The value side is compiled first; names it binds by iteration are then compared by the
      // pattern instead of bound again.
      term(b, false);
      pattern(a);
    } else if (!pb.empty()) {
      term(a, false);
      pattern(b);
    } else {
      term(a, false);
      term(b, false);
    }
  }

  // Compiles a side of a unification whose unbound variables it binds.
  void pattern(Term& t) {
    switch (t.kind) {
      case TermKind::kVar: {
        if (t.name == "_") {
          t.var = VarKind::kLocal;
          // Each wildcard gets a slot of its own, so two of them in one pattern do not have to be
          // equal.
          t.index = newSlot(true);
          t.pattern = true;
          return;
        }
        auto [slot, crossed] = lookup(t.name);
        // Compiled as a read, so the unification compares with its value. In [x, x] = arr the
        // first x binds and the second arrives here already bound, so both elements must be equal.
        if (slot >= 0 && (bound_[slot] || crossed)) {
          var(t, false);
          return;
        }
        if (slot < 0 && (child(package_node_, t.name) >= 0 || t.name == "input" ||
                         t.name == "data" || aliases_.count(t.name))) {
          var(t, false);
          return;
        }
        if (in_negation_) unsafe(t);
        t.var = VarKind::kLocal;
        if (slot >= 0) {
          t.index = slot;
          // A slot that `some` set aside is reused, so that every use of the declared name means
          // the same variable.
          bound_[slot] = true;
        } else {
          t.index = newSlot(true);
          scopes_.back().vars[t.name] = t.index;
        }
        t.pattern = true;
        return;
      }
      case TermKind::kArray:
      case TermKind::kObject: {
        bool object = t.kind == TermKind::kObject;
        for (size_t i = 0; i < t.items.size(); ++i) {
          if (object && i % 2 == 0) {
            term(*t.items[i], false);
            if (!t.items[i]->simple) fail(t.items[i]->pos, "an object key must not bind variables");
          } else {
            pattern(*t.items[i]);
          }
          // An array or object is a pattern as soon as one element binds; without any it is
          // compared as a plain value.
          t.pattern = t.pattern || t.items[i]->pattern;
        }
        return;
      }
      default:
        term(t, false);
        return;
    }
  }

  // The left side of `:=` and the parameters of a function: every variable
  // is new in the current scope (a parameter repeated compares).
  void declarePattern(Term& t, bool once = false) {
    switch (t.kind) {
      case TermKind::kVar: {
        if (t.name == "input" || t.name == "data") {
          fail(t.pos, fmt::format("cannot assign to {}", t.name));
        }
        t.var = VarKind::kLocal;
        t.pattern = true;
        if (t.name == "_") {
          t.index = newSlot(true);
          return;
        }
        auto& vars = scopes_.back().vars;
        // Looks at the innermost scope alone, so the name may hide one from an outer scope. With
        // `:=` a repeat is an error; for parameters, f(x, x) gives both places the same slot.
        if (auto f = vars.find(t.name); f != vars.end()) {
          if (once) fail(t.pos, fmt::format("var {} assigned above", t.name));
          t.index = f->second;
          return;
        }
        t.index = newSlot(true);
        vars[t.name] = t.index;
        return;
      }
      case TermKind::kArray:
      case TermKind::kObject: {
        bool object = t.kind == TermKind::kObject;
        for (size_t i = 0; i < t.items.size(); ++i) {
          if (object && i % 2 == 0) {
            // Object keys are read, so they are compiled as terms before the value next to them is
            // declared.
            term(*t.items[i], false);
          } else {
            declarePattern(*t.items[i], once);
          }
        }
        t.pattern = true;
        return;
      }
      default:
        if (once) fail(t.pos, "only a variable, an array or an object can be assigned with `:=`");
        term(t, false);
        return;
    }
  }

  // Adds one slot for each name in order, so e.slots[i] belongs to e.names[i]. The wildcard takes
  // a slot too but no entry in the scope, which keeps the lists aligned and lets it be repeated.
  void declare(Expr& e, Scope& scope, bool bound) {
    for (size_t i = 0; i < e.names.size(); ++i) {
      const std::string& n = e.names[i];
      if (n == "input" || n == "data") fail(e.name_pos[i], fmt::format("cannot declare {}", n));
      int s = newSlot(bound);
      if (n != "_") {
        if (scope.vars.count(n)) {
          fail(e.name_pos[i], fmt::format("variable {} is declared more than once", n));
        }
        scope.vars[n] = s;
      }
      e.slots.push_back(s);
    }
  }

  // ---- terms ----
  // output: t stands where an unbound variable is bound by iteration (the
  // index of a reference).
  void term(Term& t, bool output) {
    // Compiling sets two flags that parents combine. constant means the value is already known in
    // t.value. simple means the term binds no variable and yields no more than one result, which
    // is why a call to a relation loses it.
    switch (t.kind) {
      case TermKind::kScalar:
        t.simple = t.constant = true;
        return;
      case TermKind::kVar:
        var(t, output);
        return;
      case TermKind::kRef:
        ref(t);
        return;
      case TermKind::kCall:
        call(t);
        return;
      case TermKind::kBinary:
        t.simple = true;
        for (auto& item : t.items) {
          term(*item, false);
          t.simple = t.simple && item->simple;
        }
        return;
      case TermKind::kArray:
      case TermKind::kSet:
      case TermKind::kObject:
        collection(t);
        return;
      case TermKind::kArrayCompr:
      case TermKind::kSetCompr:
      case TermKind::kObjectCompr:
        comprehension(t);
        return;
    }
  }

  void noDefault(Pos pos) const {
    // Called wherever a term would read something at evaluation, so a default fails at the exact
    // term that is not constant.
    if (in_default_) {
      fail(pos, fmt::format("rule {}: a default value must be a constant",
                            prog_.groups[current_group_].name));
    }
  }

  void var(Term& t, bool output) {
    noDefault(t.pos);
    if (t.name == "_") {
      if (!output) fail(t.pos, "the wildcard `_` stands only where a value is iterated");
      t.var = VarKind::kLocal;
      t.index = newSlot(true);
      return;
    }
    auto [slot, crossed] = lookup(t.name);
    // Usable if bound in any scope, or if it is still unbound but belongs to this same closure. An
    // unbound variable beyond a boundary falls through.
    if (slot >= 0 && (bound_[slot] || !crossed)) {
      t.var = VarKind::kLocal;
      t.index = slot;
      if (bound_[slot]) {
        t.simple = true;
        return;
      }
      // Declared by `some`, bound here.
      if (!output || in_negation_) unsafe(t);
      // Bound here by iteration. simple stays unset, as the term now gives one result for each
      // element.
      bound_[slot] = true;
      return;
    }
    if (slot < 0 &&
        (aliases_.count(t.name) || child(package_node_, t.name) >= 0 || t.name == "data")) {
      // A name of the document: resolved as a reference without selectors.
      auto base = std::make_unique<Term>();
      base->kind = TermKind::kVar;
      base->pos = t.pos;
      base->name = t.name;
      Term ref;
      ref.kind = TermKind::kRef;
      ref.pos = t.pos;
      ref.base = std::move(base);
      resolveRef(ref);
      // An alias may add selectors: with `import input.user as u`, a bare u becomes input with the
      // selector "user" and has to stay a reference. A rule or node needs no selector, so the
      // resolved base replaces the variable.
      if (ref.items.empty()) {
        TermPtr b = std::move(ref.base);
        t = std::move(*b);
      } else {
        t = std::move(ref);
        this->ref(t);
      }
      return;
    }
    if (t.name == "input") {
      t.var = VarKind::kInput;
      t.simple = true;
      return;
    }
    // An unknown name is allowed only where iteration can give it a value, as i in arr[i]. It is
    // then declared in the current scope without a `some`.
    if (!output || in_negation_) unsafe(t);
    t.var = VarKind::kLocal;
    t.index = newSlot(true);
    scopes_.back().vars[t.name] = t.index;
  }

  // Rewrites a reference whose base names an import, data or a rule of the
  // package into one whose base is resolved: a rule, a node of the tree or
  // a path of data that nothing defines.
  void resolveRef(Term& t) {
    Term& base = *t.base;
    if (auto a = aliases_.find(base.name); a != aliases_.end()) {
      // With `import data.lib.util as u`, u.x becomes data with the selectors "lib", "util" and
      // "x", and is then resolved like a reference written out in full.
      const Import& imp = *a->second;
      std::vector<TermPtr> items;
      for (size_t i = 1; i < imp.path.size(); ++i) {
        items.push_back(scalarTerm(Value::String(imp.path[i]), base.pos));
      }
      for (auto& sel : t.items) items.push_back(std::move(sel));
      t.items = std::move(items);
      base.name = imp.path[0];
      if (base.name == "input") {
        base.var = VarKind::kInput;
        base.simple = true;
        return;
      }
    }
    int node = base.name == "data" ? 0 : child(package_node_, base.name);
    size_t i = base.name == "data" ? 0 : 0;
    // Follows constant string selectors down the tree, with i counting those used up. In package a
    // with a rule p that has nothing below it, p.q stops at p with i at 0: q is not a node but a
    // selector into the rule's value.
    while (i < t.items.size()) {
      const Term& sel = *t.items[i];
      bool named = sel.kind == TermKind::kScalar && sel.value.IsString();
      if (prog_.tree[static_cast<size_t>(node)].group >= 0) {
        // Below a rule with keys there may be rules: a name of one of them
        // leads to it.
        int c = named ? child(node, sel.value.AsString()) : -1;
        if (c < 0) break;
        node = c;
        ++i;
        continue;
      }
      if (!named) break;
      int c = child(node, sel.value.AsString());
      if (c < 0) {
        // Below data, defined by nothing in the module.
        base.var = VarKind::kData;
        base.path = prog_.tree[static_cast<size_t>(node)].path;
        // For data.a.zzz.k with zzz undefined in the module, the path becomes a, zzz and the
        // selector k remains. The value is copied before the erase below, which destroys the term
        // that sel refers to.
        base.path.push_back(sel.value);
        base.simple = true;
        t.items.erase(t.items.begin(), t.items.begin() + static_cast<long>(i) + 1);
        return;
      }
      node = c;
      ++i;
    }
    const TreeNode& n = prog_.tree[static_cast<size_t>(node)];
    base.simple = true;
    // A rule with nothing below it is read as that rule alone. Any other node is an object built
    // from several groups, so all of them become dependencies.
    if (n.group >= 0 && n.children.empty()) {
      base.var = VarKind::kRule;
      base.index = n.group;
      dependOn(n.group, t.pos);
    } else {
      base.var = VarKind::kNode;
      base.index = node;
      // Reading a whole node counts as reading each rule under it. A rule p := data therefore
      // depends on itself and is rejected as recursion.
      for (int g : n.groups) dependOn(g, t.pos);
    }
    // Drops the selectors that the walk used up; the ones left apply to the value of the resolved
    // base.
    t.items.erase(t.items.begin(), t.items.begin() + static_cast<long>(i));
  }

  static TermPtr scalarTerm(Value v, Pos p) {
    auto t = std::make_unique<Term>();
    t->kind = TermKind::kScalar;
    t->value = std::move(v);
    t->pos = p;
    t->simple = t->constant = true;
    return t;
  }

  void ref(Term& t) {
    // Resolves only a base that no variable in scope hides. A reference that var() has already
    // resolved is no longer kUnresolved and skips this, so it is not rewritten twice.
    if (t.base->kind == TermKind::kVar && t.base->var == VarKind::kUnresolved &&
        lookup(t.base->name).first < 0 &&
        (aliases_.count(t.base->name) || t.base->name == "data" ||
         child(package_node_, t.base->name) >= 0)) {
      noDefault(t.pos);
      resolveRef(t);
    }
    if (t.base->kind == TermKind::kVar && t.base->var != VarKind::kUnresolved) {
      // Resolved above.
    } else if (t.base->kind == TermKind::kVar) {
      var(*t.base, false);
    } else {
      term(*t.base, false);
    }
    bool simple = t.base->simple;
    for (auto& sel : t.items) {
      if (sel->kind == TermKind::kVar) {
        // A bare variable as a selector may be unbound, and is then bound by iterating the base.
        // That leaves it not simple, and so the whole reference.
        var(*sel, true);
      } else {
        term(*sel, false);
      }
      simple = simple && sel->simple;
    }
    t.simple = simple;
  }

  static std::string joined(const std::vector<std::string>& v, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      if (i) out += '.';
      out += v[i];
    }
    return out;
  }

  void call(Term& t) {
    noDefault(t.pos);
    if (t.name == "print") fail(t.pos, "print is an expression of its own, not a value");
    auto id = functionNamed(t.name);
    if (!id) fail(t.pos, fmt::format("undefined function {}", t.name));
    int arity = arityOf(*id);
    // An extra output argument was already split off by normalize() where the call is an
    // expression of its own. Inside a larger term it remains and is reported here as a wrong
    // count.
    if (static_cast<int>(t.items.size()) != arity) {
      fail(t.pos, fmt::format("function {} takes {} argument{}, got {}", t.name, arity,
                              arity == 1 ? "" : "s", t.items.size()));
    }
    if (*id >= 0 && current_rule_ >= 0 && t.items.empty() && metadataCall(t)) return;
    if (*id < 0) {
      t.user_fn = true;
      t.index = -*id - 1;
      dependOn(t.index, t.pos);
    } else {
      t.index = *id;
    }
    bool simple = true;
    for (auto& a : t.items) {
      term(*a, false);
      simple = simple && a->simple;
    }
    t.simple = simple;
    // Comes after the arguments are compiled, because the type check reads the constant flags and
    // folded values that term() sets on them.
    if (!t.user_fn) builtinCall(t);
  }

  // rego.metadata.rule() and rego.metadata.chain() in a rule are the
  // annotations of that rule: each call becomes their value.
  bool metadataCall(Term& t) const {
    Value v;
    if (t.name == "rego.metadata.rule") {
      v = MetadataRule(prog_.ast, current_rule_);
    } else if (t.name == "rego.metadata.chain") {
      v = MetadataChain(prog_.ast, current_rule_);
    } else {
      return false;
    }
    // The call is overwritten in place with a constant, so it can also be folded into an enclosing
    // array, set or object.
    t.kind = TermKind::kScalar;
    t.value = std::move(v);
    t.name.clear();
    t.index = -1;
    t.simple = t.constant = true;
    return true;
  }

  // A built-in given a literal of a type its signature excludes does not
  // compile; a relation (walk) has a value per result.
  void builtinCall(Term& t) const {
    const BuiltinInfo& b = AllBuiltins()[static_cast<size_t>(t.index)];
    std::vector<const Value*> literals;
    // A null entry marks an argument whose value is not known yet; only literals can be checked
    // before evaluation.
    for (const auto& a : t.items) literals.push_back(a->constant ? &a->value : nullptr);
    if (auto err = ArgTypeError(b, literals)) fail(t.pos, *err);
    if (b.relation) t.simple = false;
  }

  void collection(Term& t) {
    // Both start true, so an empty collection is constant. One item that is not constant leaves
    // the collection to be built at evaluation.
    bool simple = true, constant = true;
    for (auto& item : t.items) {
      term(*item, false);
      simple = simple && item->simple;
      constant = constant && item->constant;
    }
    t.simple = simple;
    if (!constant) return;
    if (t.kind == TermKind::kArray) {
      Array a;
      for (auto& item : t.items) a.push_back(item->value);
      t.value = Value::FromArray(std::move(a));
    } else if (t.kind == TermKind::kSet) {
      Set s;
      for (auto& item : t.items) s.push_back(item->value);
      t.value = Value::FromSet(std::move(s));
    } else {
      Object o;
      for (size_t i = 0; i + 1 < t.items.size(); i += 2) {
        o.emplace_back(t.items[i]->value, t.items[i + 1]->value);
      }
      auto v = Value::MakeObject(std::move(o));
      // The same key twice with equal values is accepted; {"a": 1, "a": 2} has no single value and
      // fails here already.
      if (!v) fail(t.pos, "object has one key with two different values");
      t.value = std::move(*v);
    }
    t.constant = true;
  }

  void comprehension(Term& t) {
    if (in_default_) {
      fail(t.pos, fmt::format("rule {}: a default value must be a constant",
                              prog_.groups[current_group_].name));
    }
    Scope inner;
    inner.boundary = true;
    scopes_.push_back(std::move(inner));
    bool save = in_negation_;
    in_negation_ = false;
    body(*t.body);
    // The head is compiled after the body, in the same scope, since it uses the variables the body
    // binds.
    for (auto& item : t.items) term(*item, false);
    in_negation_ = save;
    scopes_.pop_back();
    // However much the body iterates, the results are gathered into one value, so the term itself
    // yields once.
    t.simple = true;
  }

  // ---- recursion ----
  // Depth-first over the rule graph, with an explicit stack so that a long
  // chain of rules cannot exhaust the thread's stack.
  void checkRecursion() {
    size_t n = prog_.groups.size();
    std::vector<int> color(n, 0);  // 0 new, 1 on the path, 2 done
    struct Visit {
      int group;
      std::set<int>::const_iterator next;
    };
    for (size_t root = 0; root < n; ++root) {
      if (color[root] != 0) continue;
      std::vector<Visit> path;
      color[root] = 1;
      path.push_back({static_cast<int>(root), deps_[root].begin()});
      while (!path.empty()) {
        Visit& top = path.back();
        if (top.next == deps_[static_cast<size_t>(top.group)].end()) {
          color[static_cast<size_t>(top.group)] = 2;
          path.pop_back();
          continue;
        }
        // The iterator is advanced before anything is pushed: push_back may move the elements of
        // path, and top must not be used after it.
        int d = *top.next++;
        // A finished group has had everything it reaches explored without a cycle, so each group
        // is expanded only once.
        if (color[static_cast<size_t>(d)] == 2) continue;
        if (color[static_cast<size_t>(d)] == 1) {
          std::string cycle;
          bool on = false;
          for (const auto& v : path) {
            // The path may lead into the cycle from outside, so names are taken from the repeated
            // group on. With p reading q, q reading r and r reading q, the message shows q -> r ->
            // q without p.
            if (v.group == d) on = true;
            if (on) cycle += prog_.groups[static_cast<size_t>(v.group)].name + " -> ";
          }
          cycle += prog_.groups[static_cast<size_t>(d)].name;
          fail(dep_pos_.at({top.group, d}),
               fmt::format("recursion: rule {} depends on itself ({})",
                           prog_.groups[static_cast<size_t>(d)].name, cycle));
        }
        if ((path.size() & 1023) == 0) checkContext();
        color[static_cast<size_t>(d)] = 1;
        path.push_back({d, deps_[static_cast<size_t>(d)].begin()});
      }
    }
  }

  // ---- query ----
  void bindQuery(std::string_view query) {
    std::vector<std::string> path;
    // Only the prefix is tested here; the loop then insists on a dot, so "database" fails at its
    // b, while "data" alone gives an empty path and means the root.
    bool ok = query.starts_with("data");
    std::string_view rest = ok ? query.substr(4) : query;
    while (ok && !rest.empty()) {
      if (rest[0] != '.') {
        ok = false;
        break;
      }
      rest.remove_prefix(1);
      size_t n = 0;
      while (n < rest.size() &&
             (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) {
        ++n;
      }
      if (n == 0) {
        ok = false;
        break;
      }
      path.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (!ok) {
      throw CompileFailure{
          Errorf("query {}: expected data followed by a dotted path", Quote(query))};
    }
    int node = 0;
    size_t i = 0;
    for (; i < path.size(); ++i) {
      int c = child(node, path[i]);
      // At a rule with no such child the rest of the path leads into the rule's value. Elsewhere a
      // missing child means the module does not define the path, and the query fields of the
      // Program are left as they were.
      if (prog_.tree[static_cast<size_t>(node)].group >= 0 && c < 0) break;
      if (c < 0) return;  // nothing the module defines
      node = c;
    }
    const TreeNode& n = prog_.tree[static_cast<size_t>(node)];
    if (n.group < 0 || !n.children.empty()) {
      prog_.query = QueryKind::kNode;
      prog_.query_node = node;
      return;
    }
    prog_.query = QueryKind::kRule;
    prog_.query_rule = n.group;
    // For package a with a rule p, the query data.a.p.x.y selects rule p and keeps x and y as the
    // path to follow in its value.
    for (; i < path.size(); ++i) prog_.query_path.push_back(Value::String(path[i]));
  }

  const Context& ctx_;
  std::string_view file_;
  const Capabilities& caps_;
  const Limits& limits_;
  Program& prog_;
  std::map<std::string, int> group_index_;
  // Edges of the rule graph, indexed by the reading group. Ordered sets make the search, and so
  // the cycle reported, the same each time.
  std::vector<std::set<int>> deps_;
  std::map<std::pair<int, int>, Pos> dep_pos_;
  std::map<std::string, const Import*> aliases_;
  std::map<std::string, int> functions_;
  int package_node_ = 0;
  int current_group_ = 0;
  int current_rule_ = -1;  // index of the rule being compiled; -1 in the query
  int slots_ = 0;
  std::vector<Scope> scopes_;
  // Indexed by slot: whether the variable has a value at the point that compiling has reached.
  // Flags turn true as terms are compiled, so the order of compiling is the order of binding.
  std::vector<bool> bound_;
  // While a body is ordered: the names it declares, and those it uses
  // outside its closures.
  const std::unordered_set<std::string>* order_declared_ = nullptr;
  const std::unordered_set<std::string>* order_top_ = nullptr;
  std::unordered_map<const void*, std::vector<std::string>> closure_names_;
  // Saved and restored around negated expressions and closures, since closures clear it for their
  // own bodies.
  bool in_negation_ = false;
  bool in_default_ = false;
};

}  // namespace

Result<std::shared_ptr<Program>> CompileModule(const Context& ctx, std::string_view file,
                                               ModuleAst module, std::string_view query,
                                               const Capabilities& caps, const Limits& limits) {
  auto prog = std::make_shared<Program>();
  prog->file = std::string(file);
  prog->ast = std::move(module);
  prog->capabilities = caps;
  prog->limits = limits;
  // The compiler is given the copies held by the Program, so its file view and references stay
  // valid for as long as the Program does. On an error the half-built Program is dropped and only
  // the error goes back.
  Compiler c(ctx, prog->file, prog->capabilities, prog->limits, *prog);
  if (auto st = c.Run(query); !st) return Unexpected(st.error());
  return prog;
}

}  // namespace qmhub::rego::internal
