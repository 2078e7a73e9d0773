#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

#include "cel/ast.h"
#include "cel/env_data.h"
#include "cel/numbers.h"
#include "cel/program.h"
#include "cel/stdlib_impl.h"
#include "kit/text.h"

namespace qmhub::cel {

namespace internal {

namespace {

// Which run-time values an overload parameter accepts; nullopt: any.
std::optional<Value::Kind> accepts(const Type& t) {
  switch (t.kind()) {
    case Kind::kNull: return Value::Kind::kNull;
    case Kind::kBool: return Value::Kind::kBool;
    case Kind::kInt: return Value::Kind::kInt;
    case Kind::kUint: return Value::Kind::kUint;
    case Kind::kDouble: return Value::Kind::kDouble;
    case Kind::kString: return Value::Kind::kString;
    case Kind::kBytes: return Value::Kind::kBytes;
    case Kind::kTimestamp: return Value::Kind::kTimestamp;
    case Kind::kDuration: return Value::Kind::kDuration;
    case Kind::kList: return Value::Kind::kList;
    case Kind::kMap: return Value::Kind::kMap;
    case Kind::kType: return Value::Kind::kType;
    default: return std::nullopt;
  }
}

// An overload that a call may resolve to at run time: the kinds its
// arguments must have (kAny: any), and its implementation.
constexpr uint8_t kAny = 0xff;
constexpr size_t kMaxPackedParams = 4;

struct Candidate {
  std::vector<std::optional<Value::Kind>> params;
  // The same kinds, packed for the common calls of up to four arguments.
  uint8_t packed[kMaxPackedParams] = {kAny, kAny, kAny, kAny};
  StdFn std = nullptr;
  const FunctionImpl* custom = nullptr;
  const std::vector<std::string>* precomputed = nullptr;  // a custom's binding's

  bool accepts(std::span<const Value> args) const {
    if (args.size() <= kMaxPackedParams) {
      for (size_t i = 0; i < args.size(); ++i) {
        if (packed[i] != kAny && packed[i] != static_cast<uint8_t>(args[i].kind())) return false;
      }
      return true;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      if (params[i] && *params[i] != args[i].kind()) return false;
    }
    return true;
  }
};

enum class Op { kConst, kVar, kLocal, kSelect, kHas, kCall, kAnd, kOr, kCond, kNotStrictlyFalse,
                kList, kMap, kLoop, kFast, kChain };

constexpr size_t kValueKinds = static_cast<size_t>(Value::Kind::kError) + 1;

// The calls that a specialised step computes by itself.
// kCall: any other call of a path with a constant, dispatched as usual
// without evaluating its operands as steps.
enum class FastOp { kEq, kNe, kLt, kLe, kGt, kGe, kStartsWith, kEndsWith, kContains, kCall };

// A scalar read without building a value: its kind and its payload.
struct Scalar {
  Value::Kind kind = Value::Kind::kNull;
  // The payload of the kind; the others are left unset.
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double d;
  };
  std::string_view s;
};

struct Step;

// A call of a path with a constant: the path is a variable or a local,
// followed by members selected by name or indexed by a constant text
// (`data.count`, `tags['env']`, `resource.labels.env`). The path is read
// in place from the bound data; a comparison or string test is then
// computed there too, any other call (`'env' in tags`, a function of the
// caller's) dispatched at once. Whatever cannot be decided that way (a
// missing member, a kind without an overload, an error) is left to the
// general step it stands for, which gives the same answer the slow way.
struct Fast {
  // What each evaluation reads comes first.
  FastOp op = FastOp::kEq;
  bool local = false;           // the path starts at a local, else at a variable
  bool constant_first = false;  // the constant is the left operand
  // The kinds of the path's value that an overload takes with the
  // constant, by bit; all of them have the family's implementation, impl.
  uint16_t kinds = 0;
  int slot = 0;
  Scalar scalar;  // the constant's
  std::vector<std::string> members;  // in order
  StdFn impl = nullptr;
  Value constant;
  const Step* call = nullptr;  // kCall: the general step, the kFast step's kid
  std::string variable;        // the variable's name
  // kCall: the answers for texts of the path computed at planning (the
  // binding's precomputed texts); any other value is dispatched.
  std::vector<std::pair<std::string, bool>> table;
};

// One operand of a chain of && or ||, laid out in a row with the others:
// what deciding it reads, copied from its kFast step.
struct Leaf {
  FastOp op = FastOp::kEq;
  bool local = false;
  bool constant_first = false;
  uint8_t members = 0;  // how many names the path selects, from member on
  uint16_t kinds = 0;
  int32_t slot = 0;
  const std::string* member = nullptr;
  Scalar scalar;
  const Fast* fast = nullptr;
  size_t hash = 0;  // of the variable's name
  // What the operand most likely is, tried first: a variable compared
  // with an int, a variable's text tested against a text.
  // A member of a map compared with a text or a number.
  enum class Shape : uint8_t { kAny, kInt, kText, kMemberText, kMemberNumber };
  Shape shape = Shape::kAny;
  // A numeric constant as a double, for comparing a double with it as
  // doubles compare (NaN included).
  bool as_double = false;
  double d = 0;
  // The steps the chain's tree takes when this operand is the one that
  // decides (or, for the last, when none does): the operators it enters
  // on the way and the operands up to this one.
  uint64_t steps = 0;
};

struct Step {
  Step() = default;
  Step(Step&&) = default;
  Step& operator=(Step&&) = default;
  ~Step();

  Op op = Op::kConst;
  int slot = 0;  // kLocal; kLoop: the accumulator (the iteration variable is slot + 1)
  // The steps this one counts for against a budget: 1, or for a kFast step
  // the general steps it replaces (its only kid).
  uint64_t cost = 1;
  std::unique_ptr<const Fast> fast;  // kFast
  std::vector<Step> kids;
  // kChain: the kFast steps of a chain of && (slot 1) or || (slot 0), in
  // the order the chain, its only kid, evaluates them.
  std::vector<Leaf> leaves;
  Value value;       // kConst
  std::string name;  // kVar name, kSelect/kHas field, kCall function
  std::vector<Candidate> candidates;
};

bool scalarOf(const Value& v, Scalar& out);

// The kids are taken apart in a loop, not each by its own destructor in
// turn, so that a long chain takes no stack to free. A step whose kids
// have none, most of them, frees them as usual.
Step::~Step() {
  if (std::all_of(kids.begin(), kids.end(), [](const Step& k) { return k.kids.empty(); })) return;
  std::vector<Step> pending = std::move(kids);
  while (!pending.empty()) {
    Step last = std::move(pending.back());
    pending.pop_back();
    for (Step& k : last.kids) pending.push_back(std::move(k));
    last.kids.clear();
  }
}

std::string operatorName(const std::string& fn) {
  if (fn == kIndex) return "[]";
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

}  // namespace

struct Plan {
  Step root;
  int locals = 0;
  // The variables the expression reads; a kVar step names its index here.
  std::vector<std::string> variables;
  std::vector<size_t> hashes;  // of their names
  std::vector<std::unique_ptr<const Binding>> customs;
};

namespace {

Value dispatch(const Step& s, std::span<const Value> args);

class Planner {
 public:
  Planner(const EnvData& env, const CheckedExpr& ast, std::vector<Binding>& bindings, Plan& plan)
      : env_(env), ast_(ast), plan_(plan) {
    for (Binding& b : bindings) {
      plan_.customs.push_back(std::make_unique<Binding>(std::move(b)));
      customs_[plan_.customs.back()->overload_id] = plan_.customs.back().get();
    }
  }

  Result<Step> plan(const Expr& e) {
    Step s;
    auto ref = ast_.references.find(e.id);
    const Reference* r = ref == ast_.references.end() ? nullptr : &ref->second;
    switch (e.kind) {
      case ExprKind::kConst:
        s.value = constantValue(e.constant);
        return s;
      case ExprKind::kIdent: {
        if (r && r->is_type) {
          s.value = Value::TypeValue(r->type_value);
          return s;
        }
        if (!e.name.starts_with(".")) {
          for (int i = static_cast<int>(scope_.size()) - 1; i >= 0; --i) {
            if (scope_[i] == e.name) {
              s.op = Op::kLocal;
              s.slot = i;
              return s;
            }
          }
        }
        s.op = Op::kVar;
        s.name = r ? r->variable : e.name;
        s.slot = variableSlot(s.name);
        return s;
      }
      case ExprKind::kSelect: {
        if (r && !r->variable.empty()) {
          s.op = Op::kVar;
          s.name = r->variable;
          s.slot = variableSlot(s.name);
          return s;
        }
        s.op = e.test_only ? Op::kHas : Op::kSelect;
        s.name = e.name;
        return withKids(std::move(s), {e.target.get()});
      }
      case ExprKind::kList: {
        s.op = Op::kList;
        std::vector<const Expr*> kids;
        for (const ExprPtr& a : e.args) kids.push_back(a.get());
        auto list = withKids(std::move(s), kids);
        if (!list) return list;
        return foldList(std::move(*list));
      }
      case ExprKind::kMap: {
        s.op = Op::kMap;
        std::vector<const Expr*> kids;
        for (const MapEntry& m : e.entries) {
          kids.push_back(m.key.get());
          kids.push_back(m.value.get());
        }
        return withKids(std::move(s), kids);
      }
      case ExprKind::kComprehension:
        return planLoop(e);
      case ExprKind::kCall:
        if (IsChainLink(e) && IsChainLink(*e.args[0])) return planChain(e);
        return planCall(e, r);
    }
    return s;
  }

  // The root of the program: a single specialised step is decided the way
  // the operands of a chain are.
  static Step top(Step root) {
    if (root.op == Op::kFast) return chain(std::move(root));
    return root;
  }

 private:
  static Value constantValue(const Constant& c) {
    switch (c.index()) {
      case 0: return Value();
      case 1: return Value::Bool(std::get<bool>(c));
      case 2: return Value::Int(std::get<int64_t>(c));
      case 3: return Value::Uint(std::get<uint64_t>(c));
      case 4: return Value::Double(std::get<double>(c));
      case 5: return Value::String(std::get<std::string>(c));
      default: return Value::Bytes(std::get<BytesValue>(c).data);
    }
  }

  int variableSlot(const std::string& name) {
    for (size_t i = 0; i < plan_.variables.size(); ++i) {
      if (plan_.variables[i] == name) return static_cast<int>(i);
    }
    plan_.variables.push_back(name);
    plan_.hashes.push_back(std::hash<std::string_view>{}(name));
    return static_cast<int>(plan_.variables.size() - 1);
  }

  Result<Step> withKids(Step s, const std::vector<const Expr*>& kids) {
    for (const Expr* k : kids) {
      auto p = plan(*k);
      if (!p) return p;
      s.kids.push_back(std::move(*p));
    }
    return s;
  }

  Result<Step> planLoop(const Expr& e) {
    const Comprehension& c = *e.comprehension;
    Step s;
    s.op = Op::kLoop;
    auto range = plan(*c.iter_range);
    if (!range) return range;
    auto init = plan(*c.accu_init);
    if (!init) return init;
    s.slot = static_cast<int>(scope_.size());
    scope_.push_back(c.accu_var);
    scope_.push_back(c.iter_var);
    plan_.locals = std::max(plan_.locals, static_cast<int>(scope_.size()));
    auto cond = plan(*c.loop_condition);
    if (!cond) return cond;
    auto step = plan(*c.loop_step);
    if (!step) return step;
    scope_.pop_back();
    auto result = plan(*c.result);
    if (!result) return result;
    scope_.pop_back();
    for (auto* k : {&range, &init, &cond, &step, &result}) s.kids.push_back(std::move(**k));
    return s;
  }

  // A chain of binary operators, planned from its innermost call out in a
  // loop: each call takes the one before as its first operand.
  Result<Step> planChain(const Expr& e) {
    std::vector<const Expr*> links;
    for (const Expr* x = &e; IsChainLink(*x); x = x->args[0].get()) links.push_back(x);
    Result<Step> left = plan(*links.back()->args[0]);
    for (auto it = links.rbegin(); left && it != links.rend(); ++it) {
      auto ref = ast_.references.find((*it)->id);
      left =
          planCall(**it, ref == ast_.references.end() ? nullptr : &ref->second, std::move(*left));
    }
    return left;
  }

  // first: the first operand, already planned (a link of a chain).
  Result<Step> planCall(const Expr& e, const Reference* r,
                        std::optional<Step> first = std::nullopt) {
    Step s;
    s.name = e.name;
    std::vector<const Expr*> kids;
    if (e.target) kids.push_back(e.target.get());
    for (size_t i = first ? 1 : 0; i < e.args.size(); ++i) kids.push_back(e.args[i].get());
    if (first) s.kids.push_back(std::move(*first));
    if (e.name == kAnd) {
      s.op = Op::kAnd;
    } else if (e.name == kOr) {
      s.op = Op::kOr;
    } else if (e.name == kConditional) {
      s.op = Op::kCond;
    } else if (e.name == kNotStrictlyFalse) {
      s.op = Op::kNotStrictlyFalse;
    } else {
      s.op = Op::kCall;
      if (!r) return Unexpected(Errorf("cel: plan: call of '{}' was not checked", e.name));
      auto fn = env_.functions.find(e.name);
      if (fn == env_.functions.end()) {
        return Unexpected(Errorf("cel: plan: undeclared function '{}'", e.name));
      }
      for (const std::string& id : r->overload_ids) {
        const Overload* ov = nullptr;
        for (const Overload& o : fn->second.overloads) {
          if (o.id == id) ov = &o;
        }
        if (!ov) return Unexpected(Errorf("cel: plan: unknown overload {}", Quote(id)));
        Candidate c;
        for (const Type& t : ov->params) c.params.push_back(accepts(t));
        // A list index of dyn type may arrive as a uint or an integral
        // double (JSON numbers are doubles): the implementation decides.
        if (id == "index_list") c.params[1] = std::nullopt;
        for (size_t i = 0; i < c.params.size() && i < kMaxPackedParams; ++i) {
          c.packed[i] = c.params[i] ? static_cast<uint8_t>(*c.params[i]) : kAny;
        }
        if (auto it = customs_.find(id); it != customs_.end()) {
          c.custom = &it->second->impl;
          c.precomputed = &it->second->precomputed;
        } else if (StdFn f = StandardImpl(id)) {
          c.std = f;
        } else {
          return Unexpected(
              Errorf("cel: plan: no implementation bound to overload {}", Quote(id)));
        }
        s.candidates.push_back(std::move(c));
      }
      // An index of dyn type whose receiver is also dyn may have been
      // checked as a map's key (a double is no list index to the checker)
      // and still meet a list at run time: the list's own index takes it,
      // an integral double included.
      if (e.name == kIndex && !s.candidates.empty()) {
        StdFn list = StandardImpl("index_list");
        bool listed = false;
        for (const Candidate& c : s.candidates) listed = listed || c.std == list;
        if (!listed) {
          Candidate c;
          c.params = {Value::Kind::kList, std::nullopt};
          c.packed[0] = static_cast<uint8_t>(Value::Kind::kList);
          c.std = list;
          s.candidates.push_back(std::move(c));
        }
      }
    }
    auto planned = withKids(std::move(s), kids);
    if (planned && (planned->op == Op::kAnd || planned->op == Op::kOr)) {
      return chain(std::move(*planned));
    }
    if (!planned || planned->op != Op::kCall) return planned;
    Step folded = fold(std::move(*planned));
    if (folded.op != Op::kCall) return folded;
    return fuse(std::move(folded), e);
  }

  // The number of general steps that evaluating s takes when nothing fails.
  static uint64_t totalCost(const Step& s) {
    uint64_t n = s.cost;
    if (s.op == Op::kFast) return n;
    for (const Step& k : s.kids) n += totalCost(k);
    return n;
  }

  // The first candidate of call that accepts arguments of the given kinds.
  static const Candidate* firstAccepting(const Step& call, Value::Kind a, Value::Kind b) {
    for (const Candidate& c : call.candidates) {
      auto ok = [&](size_t i, Value::Kind k) {
        return c.packed[i] == kAny || c.packed[i] == static_cast<uint8_t>(k);
      };
      if (ok(0, a) && ok(1, b)) return &c;
    }
    return nullptr;
  }

  // Whether s reads a path: a variable or a local, then members by name or
  // by a constant text key; collects the members.
  static bool pathOf(const Step& s, const Step*& root, std::vector<std::string>& members) {
    switch (s.op) {
      case Op::kVar:
      case Op::kLocal:
        root = &s;
        return true;
      case Op::kSelect:
        if (!pathOf(s.kids[0], root, members)) return false;
        members.push_back(s.name);
        return true;
      case Op::kCall: {
        if (s.name != kIndex || s.kids.size() != 2 || s.kids[1].op != Op::kConst ||
            s.kids[1].value.kind() != Value::Kind::kString) {
          return false;
        }
        // A map is indexed by the map overload, or the step is not a path.
        const Candidate* c = firstAccepting(s, Value::Kind::kMap, Value::Kind::kString);
        if (!c || !c->std || c->std != StandardImpl("index_map")) return false;
        if (!pathOf(s.kids[0], root, members)) return false;
        members.push_back(s.kids[1].value.AsString());
        return true;
      }
      default:
        return false;
    }
  }

  // A call of a path with a constant, replaced by a kFast step when its
  // overloads are all standard ones of one family; otherwise call itself.
  Step fuse(Step call, const Expr& e) {
    static const std::pair<std::string_view, FastOp> kFamilies[] = {
        {kEq, FastOp::kEq},           {kNe, FastOp::kNe},
        {kLt, FastOp::kLt},           {kLe, FastOp::kLe},
        {kGt, FastOp::kGt},           {kGe, FastOp::kGe},
        {"startsWith", FastOp::kStartsWith}, {"endsWith", FastOp::kEndsWith},
        {"contains", FastOp::kContains},
    };
    // An index by a constant is a member of a path, read by the call
    // that takes the path.
    if (call.kids.size() != 2 || call.candidates.empty() || call.name == kIndex) return call;
    FastOp op = FastOp::kCall;
    for (const auto& [name, o] : kFamilies) {
      if (call.name == name) op = o;
    }
    const size_t constAt = call.kids[1].op == Op::kConst ? 1 : call.kids[0].op == Op::kConst ? 0 : 2;
    if (constAt == 2) return call;
    auto fast = std::make_unique<Fast>();
    const Step* root = nullptr;
    if (!pathOf(call.kids[1 - constAt], root, fast->members)) return call;
    fast->local = root->op == Op::kLocal;
    fast->slot = root->slot;
    fast->variable = root->name;
    fast->constant = call.kids[constAt].value;
    fast->constant_first = constAt == 0;
    fast->op = op;
    if (op != FastOp::kCall && !compareFamily(call, e, constAt, *fast)) fast->op = FastOp::kCall;
    if (fast->op == FastOp::kCall && constAt == 1) precompute(call, *fast);
    Step s;
    s.op = Op::kFast;
    s.cost = totalCost(call);
    s.kids.push_back(std::move(call));
    // The kid stays where it is: the kids' storage moves with the step.
    fast->call = &s.kids[0];
    s.fast = std::move(fast);
    return s;
  }

  // Whether the comparison or string test call of a path with a constant
  // is computed in place: its overloads all have the implementation of its
  // family, and the constant is a scalar; fills in the dispatch by kind.
  static bool compareFamily(const Step& call, const Expr& e, size_t constAt, Fast& fast) {
    const bool stringTest = fast.op >= FastOp::kStartsWith;
    if (stringTest != (e.target != nullptr) || (stringTest && constAt != 1)) return false;
    // The implementation every overload of the family must have.
    StdFn family = nullptr;
    switch (fast.op) {
      case FastOp::kEq: family = StandardImpl("equals"); break;
      case FastOp::kNe: family = StandardImpl("not_equals"); break;
      case FastOp::kLt: family = StandardImpl("less_int64"); break;
      case FastOp::kLe: family = StandardImpl("less_equals_int64"); break;
      case FastOp::kGt: family = StandardImpl("greater_int64"); break;
      case FastOp::kGe: family = StandardImpl("greater_equals_int64"); break;
      case FastOp::kStartsWith: family = StandardImpl("string_starts_with_string"); break;
      case FastOp::kEndsWith: family = StandardImpl("string_ends_with_string"); break;
      case FastOp::kContains: family = StandardImpl("string_contains_string"); break;
      case FastOp::kCall: return false;
    }
    for (const Candidate& c : call.candidates) {
      if (!c.std || c.std != family) return false;
    }
    // The scalar of a string constant refers to the constant's own text.
    if (!scalarOf(fast.constant, fast.scalar)) return false;
    for (size_t k = 0; k < kValueKinds; ++k) {
      auto kind = static_cast<Value::Kind>(k);
      // An error operand is the call's value, which only the general step
      // gives, however wide its overloads.
      if (kind == Value::Kind::kError) continue;
      const Candidate* c = constAt == 1 ? firstAccepting(call, kind, fast.scalar.kind)
                                        : firstAccepting(call, fast.scalar.kind, kind);
      if (c) fast.kinds |= static_cast<uint16_t>(1u << k);
    }
    fast.impl = family;
    return true;
  }

  // The answers of a call of a path with a constant for the texts its
  // binding lists, computed now by the implementation that a text and the
  // constant select; only bools are kept, anything else is left to the
  // evaluation.
  static void precompute(const Step& call, Fast& fast) {
    const Candidate* c = firstAccepting(call, Value::Kind::kString, fast.constant.kind());
    if (!c || !c->custom || !c->precomputed) return;
    for (const std::string& text : *c->precomputed) {
      const Value args[2] = {Value::String(text), fast.constant};
      Result<Value> v = (*c->custom)(std::span<const Value>(args, 2));
      if (v && v->IsBool()) fast.table.emplace_back(text, v->AsBool());
    }
  }

  // A call of standard overloads whose operands are all constants is
  // computed once, when it gives a value; an error stays for the
  // evaluation to report.
  static Step fold(Step call) {
    if (call.op != Op::kCall || call.kids.size() > kMaxPackedParams) return call;
    for (const Step& k : call.kids) {
      if (k.op != Op::kConst) return call;
    }
    for (const Candidate& c : call.candidates) {
      if (!c.std) return call;
    }
    std::vector<Value> args;
    for (const Step& k : call.kids) args.push_back(k.value);
    Value v = dispatch(call, args);
    if (v.IsError()) return call;
    Step s;
    s.value = v.Owned();
    s.cost = totalCost(call);
    return s;
  }

  // The kFast steps under a chain of one operator, in evaluation order,
  // and for each operator of the chain the first operand under it; false
  // when an operand is something else.
  static bool leavesOf(const Step& s, Op op, std::vector<const Step*>& leaves,
                       std::vector<size_t>& operators) {
    if (s.op == Op::kFast) {
      leaves.push_back(&s);
      return true;
    }
    if (s.op == Op::kChain && s.kids[0].op == op) {
      return leavesOf(s.kids[0], op, leaves, operators);
    }
    if (s.op != op) return false;
    operators.push_back(leaves.size());
    return leavesOf(s.kids[0], op, leaves, operators) &&
           leavesOf(s.kids[1], op, leaves, operators);
  }

  static Leaf leafOf(const Step& s) {
    const Fast& x = *s.fast;
    Leaf l;
    l.op = x.op;
    l.local = x.local;
    l.constant_first = x.constant_first;
    l.members = static_cast<uint8_t>(x.members.size());
    l.kinds = x.kinds;
    l.slot = x.slot;
    l.member = x.members.data();
    l.scalar = x.scalar;
    l.fast = &x;
    l.hash = std::hash<std::string_view>{}(x.variable);
    const auto takes = [&](Value::Kind k) { return (x.kinds >> static_cast<unsigned>(k)) & 1u; };
    const bool textTest = x.scalar.kind == Value::Kind::kString && takes(Value::Kind::kString) &&
                          (x.op == FastOp::kEq || x.op == FastOp::kNe ||
                           x.op == FastOp::kStartsWith);
    if (!x.local && !x.constant_first && x.op != FastOp::kCall && x.members.size() <= 1) {
      if (x.members.empty()) {
        if (x.scalar.kind == Value::Kind::kInt && x.op <= FastOp::kGe &&
            takes(Value::Kind::kInt)) {
          l.shape = Leaf::Shape::kInt;
        } else if (textTest) {
          l.shape = Leaf::Shape::kText;
        }
      } else if (textTest) {
        l.shape = Leaf::Shape::kMemberText;
      } else if (x.op <= FastOp::kGe && takes(Value::Kind::kDouble) &&
                 (x.scalar.kind == Value::Kind::kInt || x.scalar.kind == Value::Kind::kUint ||
                  x.scalar.kind == Value::Kind::kDouble)) {
        l.shape = Leaf::Shape::kMemberNumber;
      }
    }
    // An int or uint meets a double as the double nearest to it (see
    // numbers.h), which is what it compares as from any double.
    switch (x.scalar.kind) {
      case Value::Kind::kDouble:
        l.as_double = true;
        l.d = x.scalar.d;
        break;
      case Value::Kind::kInt:
        l.as_double = true;
        l.d = static_cast<double>(x.scalar.i);
        break;
      case Value::Kind::kUint:
        l.as_double = true;
        l.d = static_cast<double>(x.scalar.u);
        break;
      default: break;
    }
    return l;
  }

  // A && or || whose operands are all specialised steps, directly or
  // through the same operator, becomes a kChain step that decides the
  // operands in a row. The leaves point into the kid, whose steps stay
  // where they are when the chain step moves. (A single specialised step
  // is a chain of one.)
  static Step chain(Step logical) {
    std::vector<const Step*> steps;
    std::vector<size_t> operators;
    const Op op = logical.op == Op::kFast ? Op::kAnd : logical.op;
    if (!leavesOf(logical, op, steps, operators)) return logical;
    // Paths of more members than a leaf counts stay general.
    for (const Step* leaf : steps) {
      if (leaf->fast->members.size() > 255) return logical;
    }
    Step s;
    s.op = Op::kChain;
    s.slot = op == Op::kAnd ? 1 : 0;
    s.cost = 0;  // the kid counts
    uint64_t operands = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      Leaf l = leafOf(*steps[i]);
      operands += steps[i]->cost;
      // An operator is entered when the operands before its first one did
      // not decide.
      uint64_t entered = 0;
      for (size_t first : operators) entered += first <= i ? 1 : 0;
      l.steps = entered + operands;
      s.leaves.push_back(l);
    }
    s.kids.push_back(std::move(logical));
    return s;
  }

  // A list of constants is made once.
  static Step foldList(Step list) {
    ValueList items;
    for (const Step& k : list.kids) {
      if (k.op != Op::kConst) return list;
      items.push_back(k.value.Owned());
    }
    Step s;
    s.value = Value::List(std::move(items));
    s.cost = totalCost(list);
    return s;
  }

  const EnvData& env_;
  const CheckedExpr& ast_;
  Plan& plan_;
  std::unordered_map<std::string, const Binding*> customs_;
  std::vector<std::string> scope_;
};

// Byte-wise order and equality of texts, inline for the short keys and
// names that filters use (a library call costs more than the comparison).
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Words read in the texts' byte order compare as the bytes do.
inline uint64_t ordered64(const char* p) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(load64(p));
  return load64(p);
}
inline uint32_t ordered32(const char* p) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(load32(p));
  return load32(p);
}

[[gnu::always_inline]] inline int compareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 64) {
    if (int c = a.compare(b)) return c;
    return 0;
  }
  const char* p = a.data();
  const char* q = b.data();
  // Keys of one map mostly differ in their first byte.
  if (n > 0 && p[0] != q[0]) {
    return static_cast<unsigned char>(p[0]) < static_cast<unsigned char>(q[0]) ? -1 : 1;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = ordered64(p + i), y = ordered64(q + i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i + 4 <= n) {
    const uint32_t x = ordered32(p + i), y = ordered32(q + i);
    if (x != y) return x < y ? -1 : 1;
    i += 4;
  }
  for (; i < n; ++i) {
    if (p[i] != q[i]) return static_cast<unsigned char>(p[i]) < static_cast<unsigned char>(q[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

[[gnu::always_inline]] inline bool equalText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    // Two words that overlap in the middle.
    return load64(p) == load64(q) && load64(p + n - 8) == load64(q + n - 8);
  }
  if (n >= 4) return load32(p) == load32(q) && load32(p + n - 4) == load32(q + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

}  // namespace

struct ActivationAccess {
  // Activation::find, inline where the evaluation looks a variable up.
  [[gnu::always_inline]] static const Value* find(const Activation& a, std::string_view name,
                                                  size_t hash) {
    const size_t n = a.hashes_.size();
    if (a.indexed_ == n) {
      constexpr size_t kMask = Activation::kBuckets - 1;
      for (size_t b = hash & kMask;; b = (b + 1) & kMask) {
        const unsigned e = a.buckets_[b];
        if (e == 0) return nullptr;
        if (a.hashes_[e - 1] == hash && equalText(a.vars_[e - 1].name, name)) {
          return &a.vars_[e - 1].value;
        }
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (a.hashes_[i] == hash && equalText(a.vars_[i].name, name)) return &a.vars_[i].value;
    }
    return nullptr;
  }
};

namespace {

struct Frame {
  const Context& ctx;
  // Where variables are looked up by name on first use; null when the
  // caller gave the values by slot.
  const Activation* activation;
  std::vector<Value> locals;
  // The bound value of each of the plan's variables, looked up on first use.
  const Value** variables;
  const size_t* hashes;  // of the variables' names
  uint64_t budget = 0;  // steps left; unbounded when limited is false
  bool limited = false;
  bool stopped = false;    // the context ended
  bool exhausted = false;  // the budget ran out
  uint64_t counted = 0;
};

// Marks a variable slot whose look-up found nothing.
const Value kUnbound;

// The value bound to a variable slot, or null when none is.
[[gnu::always_inline]] inline const Value* bound(Frame& f, int slot,
                                                  const std::string& name) {
  const Value*& b = f.variables[slot];
  if (!b) {
    b = f.activation ? ActivationAccess::find(*f.activation, name, f.hashes[slot]) : nullptr;
    if (!b) b = &kUnbound;
  }
  return b == &kUnbound ? nullptr : b;
}

Value noOverload(const Step& s, std::span<const Value> args) {
  std::vector<std::string> names;
  for (const Value& a : args) names.push_back(a.TypeName());
  return Fail(fmt::format("no matching overload for '{}' applied to ({})", operatorName(s.name),
                          fmt::join(names, ", ")));
}

Value eval(const Step& s, Frame& f);

Value dispatch(const Step& s, std::span<const Value> args) {
  for (const Candidate& c : s.candidates) {
    if (!c.accepts(args)) continue;
    if (c.std) return c.std(args);
    Result<Value> r = (*c.custom)(args);
    if (!r) return Value::ErrorValue(r.error());
    return std::move(*r);
  }
  return noOverload(s, args);
}

// The arguments of a call of up to four, built in place on the stack.
class SmallArgs {
 public:
  ~SmallArgs() {
    for (size_t i = 0; i < n_; ++i) at(i).~Value();
  }
  Value& push(Value v) { return *new (&storage_[n_++ * sizeof(Value)]) Value(std::move(v)); }
  std::span<const Value> span() const {
    return {reinterpret_cast<const Value*>(storage_), n_};
  }

 private:
  Value& at(size_t i) { return *reinterpret_cast<Value*>(&storage_[i * sizeof(Value)]); }
  alignas(Value) unsigned char storage_[4 * sizeof(Value)];
  size_t n_ = 0;
};

bool isLink(const Step& s) { return s.op == Op::kCall && s.kids.size() == 2; }
Value evalOperatorChain(const Step& s, Frame& f);

Value evalCall(const Step& s, Frame& f) {
  if (isLink(s) && isLink(s.kids[0])) return evalOperatorChain(s, f);
  if (s.kids.size() <= 4) {
    SmallArgs args;
    for (const Step& k : s.kids) {
      const Value& v = args.push(eval(k, f));
      if (v.IsError()) return v;
    }
    return dispatch(s, args.span());
  }
  std::vector<Value> args;
  args.reserve(s.kids.size());
  for (const Step& k : s.kids) {
    args.push_back(eval(k, f));
    if (args.back().IsError()) return args.back();
  }
  return dispatch(s, args);
}

Value select(const Step& s, const Value& operand) {
  if (operand.IsError()) return operand;
  if (operand.kind() != Value::Kind::kMap) {
    return Fail(fmt::format("type '{}' does not support field selection", operand.TypeName()));
  }
  auto v = operand.MapGet(std::string_view(s.name));
  if (s.op == Op::kHas) return Value::Bool(v.has_value());
  if (!v) return Fail(fmt::format("no such key: {}", Quote(s.name)));
  return std::move(*v);
}

Value cancelled(const Frame& f) {
  if (f.exhausted) return Value::ErrorValue(Error(kErrEvalBudget));
  return Value::ErrorValue(Errorf("cel: evaluation stopped: {}", f.ctx.Err()));
}

// Counts one step; false once the evaluation is to end (budget spent or
// context ended). The context is read every 1024 steps.
[[gnu::always_inline]] inline bool step(Frame& f, uint64_t cost = 1) {
  if (f.stopped) return false;
  if (f.limited) {
    if (f.budget < cost) {
      f.exhausted = f.stopped = true;
      return false;
    }
    f.budget -= cost;
  }
  const uint64_t before = f.counted;
  f.counted += cost;
  if ((before >> 10) != (f.counted >> 10) && f.ctx.Done()) {
    f.stopped = true;
    return false;
  }
  return true;
}

// A call of two operands whose first is such a call again (a chain such as
// a + b - c), evaluated from its innermost call out in a loop. What the
// calls would do one inside the other is done in the same order: each
// inner call's step is counted on the way in, then operands are evaluated
// and calls dispatched on the way out; an error ends the chain.
Value evalOperatorChain(const Step& s, Frame& f) {
  // Short chains, the usual ones, are listed without an allocation.
  constexpr size_t kInline = 16;
  const Step* inlineLinks[kInline];
  std::vector<const Step*> moreLinks;
  size_t n = 0;
  for (const Step* x = &s; isLink(*x); x = &x->kids[0]) {
    if (x != &s && !step(f, x->cost)) return cancelled(f);
    if (n == kInline) moreLinks.assign(inlineLinks, inlineLinks + kInline);
    if (n < kInline) {
      inlineLinks[n] = x;
    } else {
      moreLinks.push_back(x);
    }
    ++n;
  }
  const Step* const* links = n <= kInline ? inlineLinks : moreLinks.data();
  Value args[2];
  args[0] = eval(links[n - 1]->kids[0], f);
  if (args[0].IsError()) return args[0];
  for (size_t i = n; i-- > 0;) {
    args[1] = eval(links[i]->kids[1], f);
    if (args[1].IsError()) return args[1];
    args[0] = dispatch(*links[i], std::span<const Value>(args, 2));
    if (args[0].IsError()) return args[0];
  }
  return args[0];
}

// ---- specialised steps ----

// What evalCond answers besides false (0) and true (1): the value is in out.
constexpr int kOther = 2;
// What fastEval answers when it cannot decide: the general step does.
constexpr int kUndecided = -1;

// A key for the look-up of a text in a map ordered by std::less<>.
struct TextKey {
  const std::string& text;
  // Keys of one map mostly differ in their first byte, which both texts
  // have (an empty one its terminating NUL, which orders it first).
  friend bool operator<(const std::string& a, TextKey b) {
    const auto x = static_cast<unsigned char>(a.data()[0]);
    const auto y = static_cast<unsigned char>(b.text.data()[0]);
    if (x != y) return x < y;
    return compareText(a, b.text) < 0;
  }
  friend bool operator<(TextKey a, const std::string& b) {
    const auto x = static_cast<unsigned char>(a.text.data()[0]);
    const auto y = static_cast<unsigned char>(b.data()[0]);
    if (x != y) return x < y;
    return compareText(a.text, b) < 0;
  }
};

// The member of a map of texts under key (std::less<std::string> takes no
// view): small maps are scanned.
inline const std::string* findText(const std::map<std::string, std::string>& m,
                                   const std::string& key) {
  if (m.size() <= 16) {
    for (const auto& [k, v] : m) {
      if (equalText(k, key)) return &v;
    }
    return nullptr;
  }
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A member of bound data reached without building a value: a value, a
// member of JSON-like data, or a text of a map view.
struct Ref {
  enum class Tag : uint8_t { kValue, kDynamic, kText };
  Tag tag = Tag::kValue;
  const void* p = nullptr;
};

Value::Kind dynamicKind(const Dynamic& d) {
  switch (d.kind()) {
    case Dynamic::Kind::kNull: return Value::Kind::kNull;
    case Dynamic::Kind::kBool: return Value::Kind::kBool;
    case Dynamic::Kind::kInt: return Value::Kind::kInt;
    case Dynamic::Kind::kFloat: return Value::Kind::kDouble;
    case Dynamic::Kind::kBigInt: return Value::Kind::kDouble;  // see Value::FromDynamic
    case Dynamic::Kind::kString: return Value::Kind::kString;
    case Dynamic::Kind::kList: return Value::Kind::kList;
    default: return Value::Kind::kMap;
  }
}

[[gnu::always_inline]] inline bool scalarOfDynamic(const Dynamic& d, Scalar& out) {
  switch (d.kind()) {
    case Dynamic::Kind::kNull: out.kind = Value::Kind::kNull; return true;
    case Dynamic::Kind::kBool: out.kind = Value::Kind::kBool; out.b = d.AsBool(); return true;
    case Dynamic::Kind::kInt: out.kind = Value::Kind::kInt; out.i = d.AsInt(); return true;
    case Dynamic::Kind::kFloat: out.kind = Value::Kind::kDouble; out.d = d.AsFloat(); return true;
    case Dynamic::Kind::kBigInt: out.kind = Value::Kind::kDouble; out.d = *d.ToFloat(); return true;
    case Dynamic::Kind::kString: out.kind = Value::Kind::kString; out.s = d.AsString(); return true;
    default: return false;
  }
}

}  // namespace

struct ValueAccess {
  using StringMap = std::map<std::string, std::string>;

  // The member under key of a map of JSON-like values or of texts that v
  // is or refers to: its value or its text; false when v is no such map or
  // has no such member (the way of every kind then decides).
  [[gnu::always_inline]] static bool memberOfView(const Value& v, const std::string& key,
                                                  const Dynamic*& value,
                                                  const std::string*& text) {
    const Dynamic::Map* m = nullptr;
    if (const auto* view = std::get_if<16>(&v.rep_)) {
      m = *view;
    } else if (const auto* d = std::get_if<11>(&v.rep_)) {
      m = (*d)->IfMap();
    } else if (const auto* texts = std::get_if<15>(&v.rep_)) {
      text = findText(**texts, key);
      return text != nullptr;
    }
    if (!m) return false;
    auto it = m->lower_bound(TextKey{key});
    if (it == m->end() || !equalText(it->first, key)) return false;
    value = &it->second;
    return true;
  }

  [[gnu::always_inline]] static const int64_t* ifInt(const Value& v) {
    return std::get_if<2>(&v.rep_);
  }
  // The text of a string the value holds or borrows.
  [[gnu::always_inline]] static const std::string* ifText(const Value& v) {
    if (const auto* own = std::get_if<5>(&v.rep_)) return own;
    if (const auto* borrowed = std::get_if<14>(&v.rep_)) return *borrowed;
    return nullptr;
  }

  // A result of true or false made where it is returned: no value is
  // moved into it.
  [[gnu::always_inline]] static Result<Value> boolResult(bool b) {
    return Result<Value>(std::in_place, Value::InPlaceBool{b});
  }

  [[gnu::always_inline]] static bool scalar(const Value& v, Scalar& out) {
    const Value::Rep& r = v.rep_;
    switch (r.index()) {
      case 0: out.kind = Value::Kind::kNull; return true;
      case 1: out.kind = Value::Kind::kBool; out.b = std::get<1>(r); return true;
      case 2: out.kind = Value::Kind::kInt; out.i = std::get<2>(r); return true;
      case 3: out.kind = Value::Kind::kUint; out.u = std::get<3>(r); return true;
      case 4: out.kind = Value::Kind::kDouble; out.d = std::get<4>(r); return true;
      case 5: out.kind = Value::Kind::kString; out.s = std::get<5>(r); return true;
      case 11: {
        const Dynamic* d = std::get<11>(r);
        if (!d->IsString()) return false;
        out.kind = Value::Kind::kString;
        out.s = d->AsString();
        return true;
      }
      case 14: out.kind = Value::Kind::kString; out.s = *std::get<14>(r); return true;
      default: return false;
    }
  }

  // The member of a map under a text key; false when v is no map or has no
  // such member.
  [[gnu::always_inline]] static bool member(const Value& v, const std::string& key, Ref& out) {
    const Value::Rep& r = v.rep_;
    switch (r.index()) {
      case 10:
        for (const auto& [k, m] : *std::get<10>(r)) {
          if (k.kind() == Value::Kind::kString && equalText(k.AsString(), key)) {
            out = {Ref::Tag::kValue, &m};
            return true;
          }
        }
        return false;
      case 11: return memberOfDynamic(*std::get<11>(r), key, out);
      case 15: {
        const std::string* text = findText(*std::get<15>(r), key);
        if (!text) return false;
        out = {Ref::Tag::kText, text};
        return true;
      }
      case 16: return memberOfMap(*std::get<16>(r), key, out);
      default: return false;
    }
  }

  [[gnu::always_inline]] static bool memberOfMap(const Dynamic::Map& m, const std::string& key,
                                                 Ref& out) {
    auto it = m.lower_bound(TextKey{key});
    if (it == m.end() || !equalText(it->first, key)) return false;
    out = {Ref::Tag::kDynamic, &it->second};
    return true;
  }

  [[gnu::always_inline]] static bool memberOfDynamic(const Dynamic& d, const std::string& key,
                                                     Ref& out) {
    if (const Dynamic::Map* m = d.IfMap()) return memberOfMap(*m, key, out);
    if (const Dynamic::Mapping* m = d.IfMapping()) {
      for (const auto& [k, v] : *m) {
        if (k.IsString() && equalText(k.AsString(), key)) {
          out = {Ref::Tag::kDynamic, &v};
          return true;
        }
      }
    }
    return false;
  }
};

namespace {

[[gnu::always_inline]] inline bool scalarOf(const Value& v, Scalar& out) {
  return ValueAccess::scalar(v, out);
}

[[gnu::always_inline]] inline bool member(Ref r, const std::string& key, Ref& out) {
  switch (r.tag) {
    case Ref::Tag::kValue: return ValueAccess::member(*static_cast<const Value*>(r.p), key, out);
    case Ref::Tag::kDynamic:
      return ValueAccess::memberOfDynamic(*static_cast<const Dynamic*>(r.p), key, out);
    case Ref::Tag::kText: return false;
  }
  return false;
}

[[gnu::always_inline]] inline bool scalarOf(Ref r, Scalar& out) {
  switch (r.tag) {
    case Ref::Tag::kValue: return scalarOf(*static_cast<const Value*>(r.p), out);
    case Ref::Tag::kDynamic: return scalarOfDynamic(*static_cast<const Dynamic*>(r.p), out);
    case Ref::Tag::kText:
      out.kind = Value::Kind::kString;
      out.s = *static_cast<const std::string*>(r.p);
      return true;
  }
  return false;
}

Value::Kind kindOf(Ref r) {
  switch (r.tag) {
    case Ref::Tag::kValue: return static_cast<const Value*>(r.p)->kind();
    case Ref::Tag::kDynamic: return dynamicKind(*static_cast<const Dynamic*>(r.p));
    case Ref::Tag::kText: return Value::Kind::kString;
  }
  return Value::Kind::kNull;
}

Value valueOf(Ref r) {
  switch (r.tag) {
    case Ref::Tag::kValue: return static_cast<const Value*>(r.p)->Borrow();
    case Ref::Tag::kDynamic: return Value::FromDynamic(*static_cast<const Dynamic*>(r.p));
    case Ref::Tag::kText: return Value::BorrowedString(*static_cast<const std::string*>(r.p));
  }
  return Value();
}

bool isNumber(Value::Kind k) {
  return k == Value::Kind::kInt || k == Value::Kind::kUint || k == Value::Kind::kDouble;
}

// The order of two numbers, as Compare gives it.
std::optional<int> compareNumbers(const Scalar& a, const Scalar& b) {
  using K = Value::Kind;
  switch (a.kind) {
    case K::kInt:
      if (b.kind == K::kInt) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
      if (b.kind == K::kUint) return CompareIntUint(a.i, b.u);
      return CompareIntDouble(a.i, b.d);
    case K::kUint:
      if (b.kind == K::kUint) return a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
      if (b.kind == K::kInt) return -CompareIntUint(b.i, a.u);
      return CompareUintDouble(a.u, b.d);
    default:
      if (b.kind == K::kDouble) return CompareDoubles(a.d, b.d);
      if (auto c = b.kind == K::kInt ? CompareIntDouble(b.i, a.d) : CompareUintDouble(b.u, a.d)) {
        return -*c;
      }
      return std::nullopt;
  }
}

// The call of a kFast step over two scalars, left and right as written:
// 0 or 1, or kUndecided where the general implementation has the answer
// (an error, or an ordering this does not know).
int fastCompare(FastOp op, const Scalar& l, const Scalar& r) {
  using K = Value::Kind;
  switch (op) {
    case FastOp::kStartsWith:
      return l.s.size() >= r.s.size() && equalText(l.s.substr(0, r.s.size()), r.s);
    case FastOp::kEndsWith:
      return l.s.size() >= r.s.size() && equalText(l.s.substr(l.s.size() - r.s.size()), r.s);
    case FastOp::kContains: return l.s.find(r.s) != std::string_view::npos;
    default: break;
  }
  std::optional<int> c;
  if (isNumber(l.kind) && isNumber(r.kind)) {
    c = compareNumbers(l, r);
  } else if (l.kind != r.kind) {
    // Values of different kinds are unequal and cannot be ordered.
    if (op == FastOp::kEq) return 0;
    if (op == FastOp::kNe) return 1;
    return kUndecided;
  } else if (l.kind == K::kString) {
    if (op == FastOp::kEq) return equalText(l.s, r.s);
    if (op == FastOp::kNe) return !equalText(l.s, r.s);
    c = compareText(l.s, r.s);
  } else if (l.kind == K::kBool) {
    c = l.b == r.b ? 0 : l.b ? 1 : -1;
  } else if (l.kind == K::kNull && (op == FastOp::kEq || op == FastOp::kNe)) {
    c = 0;
  } else {
    return kUndecided;
  }
  // No order: a NaN, which equals nothing and compares false.
  switch (op) {
    case FastOp::kEq: return c && *c == 0;
    case FastOp::kNe: return !(c && *c == 0);
    case FastOp::kLt: return c && *c < 0;
    case FastOp::kLe: return c && *c <= 0;
    case FastOp::kGt: return c && *c > 0;
    case FastOp::kGe: return c && *c >= 0;
    default: return kUndecided;
  }
}

// op (an equality or an ordering) of two numbers of one type: 0 or 1, or
// kUndecided for any other op.
template <class T>
[[gnu::always_inline]] inline int orderedCompare(FastOp op, T a, T c) {
  switch (op) {
    case FastOp::kEq: return a == c;
    case FastOp::kNe: return a != c;
    case FastOp::kLt: return a < c;
    case FastOp::kLe: return a <= c;
    case FastOp::kGt: return a > c;
    case FastOp::kGe: return a >= c;
    default: return kUndecided;
  }
}

// op (==, != or startsWith) of a text with a constant text: 0 or 1, or
// kUndecided for any other op.
[[gnu::always_inline]] inline int textCompare(FastOp op, std::string_view a, std::string_view c) {
  switch (op) {
    case FastOp::kEq: return equalText(a, c);
    case FastOp::kNe: return !equalText(a, c);
    case FastOp::kStartsWith:
      return a.size() >= c.size() && equalText(std::string_view(a.data(), c.size()), c);
    default: return kUndecided;
  }
}

// The value of a step that is expected to be a bool: 0 or 1, or kOther with
// the value (an error, or a value of another kind) in out.
// (A value is made only then: most steps end in a bool.)
using Out = std::optional<Value>;

// A kFast step decided from the bound data: 0 or 1, kOther (a call that
// gave another value, in out), or kUndecided.
int fastEval(const Fast& x, Frame& f, Out& out) {
  Ref r;
  if (x.local) {
    r.p = &f.locals[x.slot];
  } else {
    r.p = bound(f, x.slot, x.variable);
    if (!r.p) return kUndecided;
  }
  for (const std::string& m : x.members) {
    if (!member(r, m, r)) return kUndecided;
  }
  if (x.op == FastOp::kCall) {
    // An error operand (an accumulator that failed) is the call's value:
    // the general step passes it on.
    if (kindOf(r) == Value::Kind::kError) return kUndecided;
    Value args[2] = {valueOf(r), x.constant.Borrow()};
    if (x.constant_first) std::swap(args[0], args[1]);
    Value v = dispatch(*x.call, std::span<const Value>(args, 2));
    if (v.IsBool()) return v.AsBool();
    out = std::move(v);
    return kOther;
  }
  Scalar a;
  if (!scalarOf(r, a)) {
    // A list, a map, a timestamp...: the overload's own implementation.
    if (!(x.kinds & (1u << static_cast<unsigned>(kindOf(r))))) return kUndecided;
    Value args[2] = {valueOf(r), x.constant.Borrow()};
    if (x.constant_first) std::swap(args[0], args[1]);
    Value v = x.impl(std::span<const Value>(args, 2));
    return v.IsBool() ? v.AsBool() : kUndecided;
  }
  if (!(x.kinds & (1u << static_cast<unsigned>(a.kind)))) return kUndecided;
  return x.constant_first ? fastCompare(x.op, x.scalar, a) : fastCompare(x.op, a, x.scalar);
}

int evalCond(const Step& s, Frame& f, Out& out);

// A kFast step decided in place, its steps counted: 0 or 1, or kOther with
// the value in out; kUndecided leaves it to the general step it stands for.
[[gnu::always_inline]] inline int tryFast(const Step& s, Frame& f, Out& out) {
  // Within the budget it takes what the general steps would take.
  if (f.stopped || (f.limited && f.budget < s.cost)) return kUndecided;
  const int r = fastEval(*s.fast, f, out);
  // A context that ended here stops the general step at once.
  if (r == kUndecided || !step(f, s.cost)) return kUndecided;
  return r;
}

int evalGeneral(const Step& s, Frame& f, Out& out) {
  Value v = eval(s, f);
  if (v.IsBool()) return v.AsBool();
  out = std::move(v);
  return kOther;
}

[[gnu::always_inline]] inline int operand(const Step& s, Frame& f, Out& out) {
  if (s.op == Op::kFast) {
    if (const int r = tryFast(s, f, out); r != kUndecided) return r;
    return evalGeneral(s.kids[0], f, out);
  }
  return evalCond(s, f, out);
}

int logicalCond(const Step& s, Frame& f, bool isAnd, Out& out) {
  // The first operand that decides wins; an error only when none decides.
  const int decides = isAnd ? 0 : 1;
  Out left, right;
  const int a = operand(s.kids[0], f, left);
  if (a == decides) return a;
  const int b = operand(s.kids[1], f, right);
  if (b == decides) return b;
  if (a == kOther && left->IsError()) {
    out = std::move(left);
    return kOther;
  }
  if (b == kOther && right->IsError()) {
    out = std::move(right);
    return kOther;
  }
  if (a != kOther && b != kOther) return 1 - decides;
  out = Fail(fmt::format("no matching overload for '{}' applied to ({}, {})", isAnd ? "&&" : "||",
                         a == kOther ? left->TypeName() : "bool",
                         b == kOther ? right->TypeName() : "bool"));
  return kOther;
}

bool isCondition(const Step& s) {
  return s.op == Op::kFast || s.op == Op::kAnd || s.op == Op::kOr || s.op == Op::kChain;
}

// A kCall leaf whose path is not a text, or whose text has no precomputed
// answer: the call dispatched as its general step would; 0 or 1, else
// kUndecided (the tree then gives the value).
[[gnu::noinline]] int leafCall(const Fast& x, Ref r) {
  if (kindOf(r) == Value::Kind::kError) return kUndecided;
  Value args[2] = {valueOf(r), x.constant.Borrow()};
  if (x.constant_first) std::swap(args[0], args[1]);
  Value v = dispatch(*x.call, std::span<const Value>(args, 2));
  return v.IsBool() ? v.AsBool() : kUndecided;
}

// A comparison leaf whose path holds a list, a map, a timestamp...: the
// overload's own implementation.
[[gnu::noinline]] int leafOther(const Fast& x, Ref r) {
  if (!(x.kinds & (1u << static_cast<unsigned>(kindOf(r))))) return kUndecided;
  Value args[2] = {valueOf(r), x.constant.Borrow()};
  if (x.constant_first) std::swap(args[0], args[1]);
  Value v = x.impl(std::span<const Value>(args, 2));
  return v.IsBool() ? v.AsBool() : kUndecided;
}

// One operand of a chain decided from the bound data, nothing counted: 0
// or 1, or kUndecided when only its general step knows the answer (a
// missing member, no overload, an error, a value of another kind).
[[gnu::always_inline]] inline int leafEval(const Leaf& x, Ref r);

[[gnu::always_inline]] inline int leafEval(const Leaf& x, Frame& f) {
  Ref r;
  if (x.local) {
    r.p = &f.locals[x.slot];
  } else {
    r.p = bound(f, x.slot, x.fast->variable);
    if (!r.p) return kUndecided;
  }
  return leafEval(x, r);
}

// The same from the value of the path's variable.
[[gnu::always_inline]] inline int leafEval(const Leaf& x, Ref r) {
  // The likely shapes first; anything else takes the way of every kind.
  if (x.shape == Leaf::Shape::kInt) {
    if (const int64_t* i = ValueAccess::ifInt(*static_cast<const Value*>(r.p))) {
      if (int v = orderedCompare(x.op, *i, x.scalar.i); v != kUndecided) return v;
    }
  } else if (x.shape == Leaf::Shape::kText) {
    if (const std::string* t = ValueAccess::ifText(*static_cast<const Value*>(r.p))) {
      if (int v = textCompare(x.op, *t, x.scalar.s); v != kUndecided) return v;
    }
  } else if (x.shape != Leaf::Shape::kAny) {
    const Dynamic* d = nullptr;
    const std::string* t = nullptr;
    if (ValueAccess::memberOfView(*static_cast<const Value*>(r.p), x.member[0], d, t)) {
      if (d) t = d->IfString();
      if (x.shape == Leaf::Shape::kMemberText && t) {
        if (int v = textCompare(x.op, *t, x.scalar.s); v != kUndecided) return v;
      }
      if (x.shape == Leaf::Shape::kMemberNumber && d) {
        if (const double* n = d->IfFloat()) {
          if (int v = orderedCompare(x.op, *n, x.d); v != kUndecided) return v;
        }
      }
    }
  }
  for (unsigned i = 0; i < x.members; ++i) {
    if (!member(r, x.member[i], r)) return kUndecided;
  }
  Scalar a;
  if (!scalarOf(r, a)) return x.op == FastOp::kCall ? leafCall(*x.fast, r) : leafOther(*x.fast, r);
  if (x.op == FastOp::kCall) {
    if (a.kind == Value::Kind::kString && !x.constant_first) {
      for (const auto& [text, answer] : x.fast->table) {
        if (equalText(a.s, text)) return answer;
      }
    }
    return leafCall(*x.fast, r);
  }
  if (!(x.kinds & (1u << static_cast<unsigned>(a.kind)))) return kUndecided;
  // The usual pairs, a text with a text, an int with an int and a double
  // (a JSON number) with a number, here.
  if (a.kind == Value::Kind::kDouble && x.as_double && !x.constant_first) {
    if (int v = orderedCompare(x.op, a.d, x.d); v != kUndecided) return v;
  }
  if (a.kind == x.scalar.kind && !x.constant_first) {
    int v = kUndecided;
    if (a.kind == Value::Kind::kString) {
      v = textCompare(x.op, a.s, x.scalar.s);
    } else if (a.kind == Value::Kind::kInt) {
      v = orderedCompare(x.op, a.i, x.scalar.i);
    }
    if (v != kUndecided) return v;
  }
  return x.constant_first ? fastCompare(x.op, x.scalar, a) : fastCompare(x.op, a, x.scalar);
}

// A kChain step: its operands one after another until one decides; when
// every operand was decided in place, the steps the chain's tree would
// have taken are counted at once, and the chain's value is the deciding
// operand's (or, when none decides, the other value). Anything else (an
// operand left to its general step, a budget smaller than those steps, an
// evaluation already stopped) evaluates the chain's tree, which gives the
// same answer and counts its steps as it goes.
[[gnu::noinline]] int evalChain(const Step& s, Frame& f, Out& out) {
  const int passes = s.slot;  // && goes on while true, || while false
  if (!f.stopped) {
    const Leaf* leaf = s.leaves.data();
    const Leaf* const end = leaf + s.leaves.size();
    int r = passes;
    while (leaf != end) {
      r = leafEval(*leaf, f);
      if (r != passes) break;
      ++leaf;
    }
    if (r != kUndecided) {
      const uint64_t steps = leaf == end ? end[-1].steps : leaf->steps;
      if (!f.limited || f.budget >= steps) {
        if (step(f, steps)) return r;
        out = cancelled(f);
        return kOther;
      }
    }
  }
  return evalCond(s.kids[0], f, out);
}

int evalCond(const Step& s, Frame& f, Out& out) {
  switch (s.op) {
    case Op::kFast:
      return operand(s, f, out);
    case Op::kChain:
      return evalChain(s, f, out);
    case Op::kAnd:
    case Op::kOr:
      if (!step(f)) {
        out = cancelled(f);
        return kOther;
      }
      return logicalCond(s, f, s.op == Op::kAnd, out);
    default:
      return evalGeneral(s, f, out);
  }
}

Value loop(const Step& s, Frame& f) {
  Value range = eval(s.kids[0], f);
  if (range.IsError()) return range;
  ValueList keys;
  bool isList = range.kind() == Value::Kind::kList;
  if (!isList) {
    if (range.kind() != Value::Kind::kMap) {
      return Fail(fmt::format("expression of type '{}' cannot be iterated", range.TypeName()));
    }
    keys = range.MapKeys();
  }
  size_t n = isList ? range.ListSize() : keys.size();
  Value& accu = f.locals[s.slot];
  Value& iter = f.locals[s.slot + 1];
  Value savedAccu = std::move(accu), savedIter = std::move(iter);
  accu = eval(s.kids[1], f);
  for (size_t i = 0; i < n; ++i) {
    if (f.stopped || f.ctx.Done()) {
      f.stopped = true;
      accu = cancelled(f);
      break;
    }
    iter = isList ? range.ListAt(i) : keys[i];
    Value cond = eval(s.kids[2], f);
    if (cond.IsError()) {
      accu = cond;
      break;
    }
    if (cond.IsBool() && !cond.AsBool()) break;
    accu = eval(s.kids[3], f);
  }
  Value result = eval(s.kids[4], f);
  accu = std::move(savedAccu);
  iter = std::move(savedIter);
  return result;
}

Value eval(const Step& s, Frame& f) {
  switch (s.op) {
    case Op::kFast:
    case Op::kChain:
    case Op::kAnd:
    case Op::kOr: {
      Out out;
      int r = evalCond(s, f, out);
      return r == kOther ? std::move(*out) : Value::Bool(r == 1);
    }
    default:
      break;
  }
  if (!step(f, s.cost)) return cancelled(f);
  switch (s.op) {
    case Op::kConst:
      return s.value.Borrow();
    case Op::kVar: {
      if (const Value* v = bound(f, s.slot, s.name)) return v->Borrow();
      return Fail(fmt::format("no value bound to variable {}", Quote(s.name)));
    }
    case Op::kLocal:
      // A copy: the slot's value changes with each iteration, and what the
      // step builds (a list of mapped elements) may keep this one.
      return f.locals[s.slot];
    case Op::kSelect:
    case Op::kHas:
      return select(s, eval(s.kids[0], f));
    case Op::kCall:
      return evalCall(s, f);
    case Op::kAnd:
    case Op::kOr:
    case Op::kFast:
    case Op::kChain:
      break;  // above
    case Op::kCond: {
      Value c = eval(s.kids[0], f);
      if (c.IsError()) return c;
      if (!c.IsBool()) {
        return Fail(fmt::format("no matching overload for '?:' applied to ({}, ...)", c.TypeName()));
      }
      return eval(s.kids[c.AsBool() ? 1 : 2], f);
    }
    case Op::kNotStrictlyFalse: {
      Value v = eval(s.kids[0], f);
      return Value::Bool(!v.IsBool() || v.AsBool());
    }
    case Op::kList: {
      ValueList items;
      items.reserve(s.kids.size());
      for (const Step& k : s.kids) {
        items.push_back(eval(k, f));
        if (items.back().IsError()) return items.back();
      }
      return Value::List(std::move(items));
    }
    case Op::kMap: {
      ValueEntries entries;
      for (size_t i = 0; i < s.kids.size(); i += 2) {
        Value k = eval(s.kids[i], f);
        if (k.IsError()) return k;
        auto kind = k.kind();
        if (kind != Value::Kind::kString && kind != Value::Kind::kInt &&
            kind != Value::Kind::kUint && kind != Value::Kind::kBool) {
          return Fail(fmt::format("unsupported map key type '{}'", k.TypeName()));
        }
        Value v = eval(s.kids[i + 1], f);
        if (v.IsError()) return v;
        for (const auto& [seen, unused] : entries) {
          if (Equal(seen, k)) return Fail(fmt::format("repeated map key: {}", k.DebugString()));
        }
        entries.emplace_back(std::move(k), std::move(v));
      }
      return Value::Map(std::move(entries));
    }
    case Op::kLoop:
      return loop(s, f);
  }
  return Value();
}

}  // namespace

}  // namespace internal

void Activation::Bind(std::string name, const Dynamic& value) {
  Bind(std::move(name), Value::FromDynamic(value));
}

void Activation::Bind(std::string name, Value value) {
  const size_t hash = std::hash<std::string_view>{}(name);
  for (size_t i = 0; i < hashes_.size(); ++i) {
    if (hashes_[i] == hash && vars_[i].name == name) {
      vars_[i].value = std::move(value);
      return;
    }
  }
  // Indexed while a bucket stays empty, so that every probe ends.
  if (indexed_ == vars_.size() && indexed_ + 1 < kBuckets) {
    size_t b = hash & (kBuckets - 1);
    while (buckets_[b] != 0) b = (b + 1) & (kBuckets - 1);
    buckets_[b] = static_cast<uint8_t>(vars_.size() + 1);
    ++indexed_;
  }
  hashes_.push_back(hash);
  vars_.push_back({.name = std::move(name), .value = std::move(value)});
}

const Value* Activation::Find(std::string_view name) const {
  return find(name, std::hash<std::string_view>{}(name));
}

const Value* Activation::find(std::string_view name, size_t hash) const {
  return internal::ActivationAccess::find(*this, name, hash);
}

Result<Program> PlanProgram(const Env& env, const Ast& ast, std::vector<Binding> bindings) {
  if (!ast.impl()) return Unexpected(Errorf("cel: plan: no checked expression"));
  for (const Binding& b : bindings) {
    if (!b.impl) {
      return Unexpected(Errorf("cel: plan: empty implementation for overload {}",
                               Quote(b.overload_id)));
    }
  }
  auto plan = std::make_shared<internal::Plan>();
  internal::Planner planner(*env.impl(), *ast.impl(), bindings, *plan);
  auto root = planner.plan(*ast.impl()->root);
  if (!root) return Unexpected(root.error());
  plan->root = internal::Planner::top(std::move(*root));
  return Program(std::move(plan));
}

const std::vector<std::string>& Program::Variables() const { return plan_->variables; }

Result<Value> Program::Eval(const Context& ctx, const Activation& activation,
                            const EvalOptions& options) const {
  return eval(ctx, &activation, {}, options);
}

Result<Value> Program::Eval(const Context& ctx, std::span<const Value> values,
                            const EvalOptions& options) const {
  return eval(ctx, nullptr, values, options);
}

namespace internal {
namespace {

// A chain at the root decided in a row straight from the caller's values,
// before any frame is made: 0 or 1, or kUndecided when the evaluation
// must take the general way (an operand not decided in place, a budget
// smaller than the chain's steps, a context that ended). Nothing it does
// shows, so the general way then starts afresh and gives the same answer.
[[gnu::always_inline]] inline int rootChain(const Step& s, const Context& ctx,
                                            const Activation* activation,
                                            std::span<const Value> values,
                                            const EvalOptions& options) {
  const int passes = s.slot;  // && goes on while true, || while false
  const Leaf* leaf = s.leaves.data();
  const Leaf* const end = leaf + s.leaves.size();
  int r = passes;
  while (leaf != end) {
    Ref root;
    if (activation) {
      root.p = ActivationAccess::find(*activation, leaf->fast->variable, leaf->hash);
    } else if (static_cast<size_t>(leaf->slot) < values.size()) {
      root.p = &values[leaf->slot];
    }
    if (!root.p) return kUndecided;
    r = leafEval(*leaf, root);
    if (r != passes) break;
    ++leaf;
  }
  if (r == kUndecided) return kUndecided;
  const uint64_t steps = leaf == end ? end[-1].steps : leaf->steps;
  if (options.max_steps > 0 && options.max_steps < steps) return kUndecided;
  // The context is read when the steps reach 1024, as the general way does.
  if ((steps >> 10) != 0 && ctx.Done()) return kUndecided;
  return r;
}

// The end of an evaluation that stopped (its context ended, its budget ran
// out) or whose value is not a bool.
[[gnu::noinline]] Result<Value> finish(const Frame& f, const Value* v) {
  // A stop inside a loop may have been absorbed by || or &&; it still ends
  // the evaluation.
  if (f.stopped || !v) return Unexpected(cancelled(f).AsError());
  if (v->IsError()) {
    return Unexpected(Error(v->AsError().message(), {v->AsError(), Error(kErrEval)}));
  }
  // The result may refer to the plan's constants or the activation's
  // strings; it leaves with copies of its own.
  return v->Owned();
}

[[gnu::noinline]] Result<Value> evalRoot(const Step& root, Frame& f) {
  if (isCondition(root)) {
    Out out;
    const int r = evalCond(root, f, out);
    if (!f.stopped && r != kOther) return ValueAccess::boolResult(r == 1);
    return finish(f, out ? &*out : nullptr);
  }
  const Value v = eval(root, f);
  return finish(f, &v);
}

}  // namespace
}  // namespace internal

Result<Value> Program::eval(const Context& ctx, const Activation* activation,
                            std::span<const Value> values, const EvalOptions& options) const {
  const internal::Step& root = plan_->root;
  if (root.op == internal::Op::kChain && !ctx.Done()) {
    const int r = internal::rootChain(root, ctx, activation, values, options);
    if (r != internal::kUndecided) return internal::ValueAccess::boolResult(r == 1);
  }
  return general(ctx, activation, values, options);
}

Result<Value> Program::general(const Context& ctx, const Activation* activation,
                               std::span<const Value> values, const EvalOptions& options) const {
  constexpr size_t kInlineVariables = 16;
  const size_t n = plan_->variables.size();
  // Set one by one: clearing the whole array costs more than a short
  // evaluation.
  const Value* inlineVariables[kInlineVariables];
  std::vector<const Value*> moreVariables;
  const Value** variables = inlineVariables;
  if (n > kInlineVariables) [[unlikely]] {
    moreVariables.resize(n);
    variables = moreVariables.data();
  }
  for (size_t i = 0; i < n; ++i) {
    variables[i] = activation ? nullptr : i < values.size() ? &values[i] : &internal::kUnbound;
  }
  internal::Frame frame{ctx, activation, {}, variables, plan_->hashes.data()};
  if (plan_->locals > 0) frame.locals.resize(plan_->locals);
  frame.limited = options.max_steps > 0;
  frame.budget = options.max_steps;
  if (ctx.Done()) [[unlikely]] {
    frame.stopped = true;
    return internal::finish(frame, nullptr);
  }
  const internal::Step& root = plan_->root;
  if (root.op != internal::Op::kChain) return internal::evalRoot(root, frame);
  // Most filters: a chain of comparisons, a bool without a value on the
  // way.
  internal::Out out;
  const int r = internal::evalChain(root, frame, out);
  if (!frame.stopped && r != internal::kOther) [[likely]] {
    return internal::ValueAccess::boolResult(r == 1);
  }
  return internal::finish(frame, out ? &*out : nullptr);
}

}  // namespace qmhub::cel
