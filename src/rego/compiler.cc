#include "rego/compiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <unordered_map>

#include "kit/text.h"
#include "rego/builtins.h"

namespace qmhub::rego::internal {

namespace {

struct CompileFailure {
  Error error;
};

class Compiler {
 public:
  Compiler(const Context& ctx, std::string_view file, const Capabilities& caps,
           const Limits& limits, Program& prog)
      : ctx_(ctx), file_(file), caps_(caps), limits_(limits), prog_(prog) {}

  Status Run(std::string_view query) {
    try {
      groupRules();
      for (auto& r : prog_.ast.rules) {
        checkContext();
        rule(r);
      }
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

  // ---- rules ----
  void groupRules() {
    std::map<std::string, std::vector<Rule*>> by_name;
    for (auto& r : prog_.ast.rules) {
      if (r.name == "input" || r.name == "data") {
        fail(r.pos, fmt::format("rule {}: the name is reserved", r.name));
      }
      by_name[r.name].push_back(&r);
    }
    for (auto& [name, rules] : by_name) {
      RuleGroup g;
      g.name = name;
      bool kind_set = false;
      for (Rule* r : rules) {
        if (r->is_default) {
          if (g.default_rule) fail(r->pos, fmt::format("rule {}: more than one default", name));
          g.default_rule = r;
          continue;
        }
        if (kind_set && g.kind != r->kind) {
          fail(r->pos, fmt::format("rule {}: defined both as a single-value rule and with "
                                   "`contains`",
                                   name));
        }
        g.kind = r->kind;
        kind_set = true;
        g.defs.push_back(r);
      }
      if (g.default_rule && g.kind == RuleKind::kPartialSet) {
        fail(g.default_rule->pos,
             fmt::format("rule {}: a multi-value rule cannot have a default", name));
      }
      group_index_[name] = static_cast<int>(prog_.groups.size());
      prog_.groups.push_back(std::move(g));
    }
    deps_.resize(prog_.groups.size());
  }

  void rule(Rule& r) {
    current_group_ = group_index_.at(r.name);
    slots_ = 0;
    scopes_.clear();
    bound_.clear();
    scopes_.push_back(Scope{});
    if (r.is_default) {
      in_default_ = true;
      term(*r.value, false);
      in_default_ = false;
      if (!r.value->constant) {
        fail(r.value->pos, fmt::format("rule {}: a default value must be a constant", r.name));
      }
    } else {
      body(r.body);
      term(*r.value, false);
    }
    r.slots = slots_;
  }

  // ---- scopes ----
  struct Scope {
    std::unordered_map<std::string, int> vars;
    bool boundary = false;  // a comprehension or an every body begins here
  };

  int newSlot(bool bound) {
    bound_.push_back(bound);
    return slots_++;
  }

  // The slot a name refers to, and whether it lies beyond a boundary.
  std::pair<int, bool> lookup(const std::string& name) const {
    bool crossed = false;
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (auto f = it->vars.find(name); f != it->vars.end()) return {f->second, crossed};
      if (it->boundary) crossed = true;
    }
    return {-1, false};
  }

  void unsafe(const Term& t) const {
    fail(t.pos, fmt::format("variable {} is unsafe: it is not bound before it is used", t.name));
  }

  // ---- bodies ----
  void body(Body& b) {
    for (size_t i = 0; i < b.size(); ++i) {
      if ((i & 63) == 63) checkContext();
      expr(b[i]);
    }
  }

  void expr(Expr& e) {
    switch (e.kind) {
      case ExprKind::kTerm: {
        bool save = in_negation_;
        if (e.negated) in_negation_ = true;
        term(*e.term, false);
        in_negation_ = save;
        return;
      }
      case ExprKind::kAssign: {
        term(*e.term, false);
        const std::string& n = e.names[0];
        if (n == "_" || n == "input" || n == "data") {
          fail(e.name_pos[0], fmt::format("cannot assign to {}", n));
        }
        auto& vars = scopes_.back().vars;
        if (auto f = vars.find(n); f != vars.end()) {
          if (bound_[f->second]) {
            fail(e.name_pos[0], fmt::format("variable {} is assigned more than once", n));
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
        declare(e, scopes_.back(), e.term != nullptr);
        return;
      }
      case ExprKind::kEvery: {
        term(*e.term, false);
        Scope inner;
        inner.boundary = true;
        scopes_.push_back(std::move(inner));
        declare(e, scopes_.back(), true);
        bool save = in_negation_;
        in_negation_ = false;
        body(*e.body);
        in_negation_ = save;
        scopes_.pop_back();
        return;
      }
    }
  }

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
        term(*t.items[0], false);
        term(*t.items[1], false);
        t.simple = t.items[0]->simple && t.items[1]->simple;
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

  void var(Term& t, bool output) {
    if (in_default_) {
      fail(t.pos, fmt::format("rule {}: a default value must be a constant",
                              prog_.groups[current_group_].name));
    }
    if (t.name == "_") {
      if (!output) fail(t.pos, "the wildcard `_` stands only where a value is iterated");
      t.var = VarKind::kLocal;
      t.index = newSlot(true);
      return;
    }
    auto [slot, crossed] = lookup(t.name);
    if (slot >= 0 && (bound_[slot] || !crossed)) {
      t.var = VarKind::kLocal;
      t.index = slot;
      if (bound_[slot]) {
        t.simple = true;
        return;
      }
      // Declared by `some`, bound here.
      if (!output || in_negation_) unsafe(t);
      bound_[slot] = true;
      return;
    }
    if (auto g = group_index_.find(t.name); g != group_index_.end()) {
      t.var = VarKind::kRule;
      t.index = g->second;
      t.simple = true;
      deps_[current_group_].insert(g->second);
      dep_pos_[{current_group_, g->second}] = t.pos;
      return;
    }
    if (t.name == "input") {
      t.var = VarKind::kInput;
      t.simple = true;
      return;
    }
    if (t.name == "data") fail(t.pos, "data documents are not supported: data");
    if (!output || in_negation_) unsafe(t);
    t.var = VarKind::kLocal;
    t.index = newSlot(true);
    scopes_.back().vars[t.name] = t.index;
  }

  bool isDataRoot(const Term& base) const {
    return base.kind == TermKind::kVar && base.name == "data" && lookup("data").first < 0;
  }

  void ref(Term& t) {
    if (isDataRoot(*t.base)) dataRef(t);
    if (t.base->kind == TermKind::kVar && t.base->var == VarKind::kRule) {
      // Already resolved from data.<package>.<rule>.
    } else if (t.base->kind == TermKind::kVar) {
      var(*t.base, false);
    } else {
      term(*t.base, false);
    }
    bool simple = t.base->simple;
    for (auto& sel : t.items) {
      if (sel->kind == TermKind::kVar) {
        var(*sel, true);
      } else {
        term(*sel, false);
      }
      simple = simple && sel->simple;
    }
    t.simple = simple;
  }

  // data.<package>.<rule>...: the rule, then the rest of the path.
  void dataRef(Term& t) {
    const auto& pkg = prog_.ast.package;
    std::string path = "data";
    size_t i = 0;
    for (; i < t.items.size(); ++i) {
      const Term& sel = *t.items[i];
      if (sel.kind != TermKind::kScalar || !sel.value.IsString()) break;
      if (i < pkg.size()) {
        path += "." + sel.value.AsString();
        if (sel.value.AsString() != pkg[i]) {
          fail(t.pos, fmt::format("data documents are not supported: {}", path));
        }
        continue;
      }
      break;
    }
    if (i < pkg.size()) {
      if (i == t.items.size() && i > 0 && path == "data." + joined(pkg, i)) {
        fail(t.pos, fmt::format("a reference to the whole package {} is not supported inside "
                                "the module",
                                path));
      }
      fail(t.pos, fmt::format("data documents are not supported: {}", path));
    }
    if (i == t.items.size()) {
      fail(t.pos, fmt::format("a reference to the whole package {} is not supported inside the "
                              "module",
                              path));
    }
    const Term& sel = *t.items[i];
    if (sel.kind != TermKind::kScalar || !sel.value.IsString()) {
      fail(sel.pos, fmt::format("a rule of {} must be named by a text", path));
    }
    const std::string& rule = sel.value.AsString();
    if (!group_index_.count(rule)) {
      fail(sel.pos, fmt::format("undefined rule {}.{}", path, rule));
    }
    auto base = std::make_unique<Term>();
    base->kind = TermKind::kVar;
    base->pos = sel.pos;
    base->name = rule;
    // Resolved as a rule even where a local variable has its name.
    base->var = VarKind::kRule;
    base->index = group_index_.at(rule);
    base->simple = true;
    if (in_default_) {
      fail(t.pos, fmt::format("rule {}: a default value must be a constant",
                              prog_.groups[current_group_].name));
    }
    deps_[current_group_].insert(base->index);
    dep_pos_[{current_group_, base->index}] = t.pos;
    t.base = std::move(base);
    t.items.erase(t.items.begin(), t.items.begin() + static_cast<long>(i) + 1);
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
    const BuiltinDecl* decl = caps_.Find(t.name);
    if (!decl) fail(t.pos, fmt::format("undefined function {}", t.name));
    if (static_cast<int>(t.items.size()) != decl->arity) {
      fail(t.pos, fmt::format("function {} takes {} argument{}, got {}", t.name, decl->arity,
                              decl->arity == 1 ? "" : "s", t.items.size()));
    }
    t.index = FindBuiltin(t.name);
    bool simple = true;
    for (auto& a : t.items) {
      term(*a, false);
      simple = simple && a->simple;
    }
    t.simple = simple;
  }

  void collection(Term& t) {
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
    for (auto& item : t.items) term(*item, false);
    in_negation_ = save;
    scopes_.pop_back();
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
        int d = *top.next++;
        if (color[static_cast<size_t>(d)] == 2) continue;
        if (color[static_cast<size_t>(d)] == 1) {
          std::string cycle;
          bool on = false;
          for (const auto& v : path) {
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
    const auto& pkg = prog_.ast.package;
    size_t common = 0;
    while (common < path.size() && common < pkg.size() && path[common] == pkg[common]) ++common;
    if (common == path.size()) {
      prog_.query = QueryKind::kPackage;
      prog_.wrap.assign(pkg.begin() + static_cast<long>(common), pkg.end());
      return;
    }
    if (common < pkg.size()) return;  // another package: nothing
    auto g = group_index_.find(path[common]);
    if (g == group_index_.end()) return;
    prog_.query = QueryKind::kRule;
    prog_.query_rule = g->second;
    for (size_t i = common + 1; i < path.size(); ++i) {
      prog_.query_path.push_back(Value::String(path[i]));
    }
  }

  const Context& ctx_;
  std::string_view file_;
  const Capabilities& caps_;
  const Limits& limits_;
  Program& prog_;
  std::map<std::string, int> group_index_;
  std::vector<std::set<int>> deps_;
  std::map<std::pair<int, int>, Pos> dep_pos_;
  int current_group_ = 0;
  int slots_ = 0;
  std::vector<Scope> scopes_;
  std::vector<bool> bound_;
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
  Compiler c(ctx, prog->file, prog->capabilities, prog->limits, *prog);
  if (auto st = c.Run(query); !st) return Unexpected(st.error());
  return prog;
}

}  // namespace qmhub::rego::internal
