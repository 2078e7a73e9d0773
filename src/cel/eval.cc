#include <unordered_map>

#include <fmt/format.h>

#include "cel/ast.h"
#include "cel/env_data.h"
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
                kList, kMap, kLoop };

struct Step {
  Op op = Op::kConst;
  Value value;       // kConst
  std::string name;  // kVar name, kSelect/kHas field, kCall function
  int slot = 0;      // kLocal; kLoop: the accumulator (the iteration variable is slot + 1)
  std::vector<Step> kids;
  std::vector<Candidate> candidates;
};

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
  std::vector<std::unique_ptr<FunctionImpl>> customs;
};

namespace {

class Planner {
 public:
  Planner(const EnvData& env, const CheckedExpr& ast, std::vector<Binding>& bindings, Plan& plan)
      : env_(env), ast_(ast), plan_(plan) {
    for (Binding& b : bindings) {
      plan_.customs.push_back(std::make_unique<FunctionImpl>(std::move(b.impl)));
      customs_[b.overload_id] = plan_.customs.back().get();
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
        return withKids(std::move(s), kids);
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
        return planCall(e, r);
    }
    return s;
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

  Result<Step> planCall(const Expr& e, const Reference* r) {
    Step s;
    s.name = e.name;
    std::vector<const Expr*> kids;
    if (e.target) kids.push_back(e.target.get());
    for (const ExprPtr& a : e.args) kids.push_back(a.get());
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
          c.custom = it->second;
        } else if (StdFn f = StandardImpl(id)) {
          c.std = f;
        } else {
          return Unexpected(
              Errorf("cel: plan: no implementation bound to overload {}", Quote(id)));
        }
        s.candidates.push_back(std::move(c));
      }
    }
    return withKids(std::move(s), kids);
  }

  const EnvData& env_;
  const CheckedExpr& ast_;
  Plan& plan_;
  std::unordered_map<std::string, const FunctionImpl*> customs_;
  std::vector<std::string> scope_;
};

struct Frame {
  const Context& ctx;
  const Activation& activation;
  std::vector<Value> locals;
  // The bound value of each of the plan's variables, looked up on first use.
  const Value** variables;
  uint64_t budget = 0;  // steps left; unbounded when limited is false
  bool limited = false;
  bool stopped = false;    // the context ended
  bool exhausted = false;  // the budget ran out
  uint64_t counted = 0;
};

// Marks a variable slot whose look-up found nothing.
const Value kUnbound;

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

Value evalCall(const Step& s, Frame& f) {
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

Value logical(const Step& s, Frame& f, bool isAnd) {
  // The first operand that decides wins; an error only when none decides.
  Value left = eval(s.kids[0], f);
  if (left.IsBool() && left.AsBool() != isAnd) return left;
  Value right = eval(s.kids[1], f);
  if (right.IsBool() && right.AsBool() != isAnd) return right;
  if (left.IsError()) return left;
  if (right.IsError()) return right;
  if (left.IsBool() && right.IsBool()) return Value::Bool(isAnd);
  return Fail(fmt::format("no matching overload for '{}' applied to ({}, {})",
                          isAnd ? "&&" : "||", left.TypeName(), right.TypeName()));
}

Value cancelled(const Frame& f) {
  if (f.exhausted) return Value::ErrorValue(Error(kErrEvalBudget));
  return Value::ErrorValue(Errorf("cel: evaluation stopped: {}", f.ctx.Err()));
}

// Counts one step; false once the evaluation is to end (budget spent or
// context ended). The context is read every 1024 steps.
bool step(Frame& f) {
  if (f.stopped) return false;
  if (f.limited) {
    if (f.budget == 0) {
      f.exhausted = f.stopped = true;
      return false;
    }
    --f.budget;
  }
  if ((++f.counted & 1023) == 0 && f.ctx.Done()) {
    f.stopped = true;
    return false;
  }
  return true;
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
  if (!step(f)) return cancelled(f);
  switch (s.op) {
    case Op::kConst:
      return s.value.Borrow();
    case Op::kVar: {
      const Value*& bound = f.variables[s.slot];
      if (!bound) {
        bound = f.activation.Find(s.name);
        if (!bound) bound = &kUnbound;
      }
      if (bound != &kUnbound) return bound->Borrow();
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
      return logical(s, f, true);
    case Op::kOr:
      return logical(s, f, false);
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
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

const Value* Activation::Find(std::string_view name) const {
  for (const auto& [n, v] : vars_) {
    if (n == name) return &v;
  }
  return nullptr;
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
  plan->root = std::move(*root);
  return Program(std::move(plan));
}

Result<Value> Program::Eval(const Context& ctx, const Activation& activation,
                            const EvalOptions& options) const {
  constexpr size_t kInlineVariables = 16;
  const Value* inlineVariables[kInlineVariables] = {};
  std::vector<const Value*> moreVariables;
  const Value** variables = inlineVariables;
  if (plan_->variables.size() > kInlineVariables) {
    moreVariables.assign(plan_->variables.size(), nullptr);
    variables = moreVariables.data();
  }
  internal::Frame frame{ctx, activation, std::vector<Value>(plan_->locals), variables};
  frame.limited = options.max_steps > 0;
  frame.budget = options.max_steps;
  if (ctx.Done()) return Unexpected(internal::cancelled(frame).AsError());
  Value v = internal::eval(plan_->root, frame);
  // A stop inside a loop may have been absorbed by || or &&; it still ends
  // the evaluation.
  if (frame.stopped) return Unexpected(internal::cancelled(frame).AsError());
  if (v.IsError()) return Unexpected(Error(v.AsError().message(), {v.AsError(), Error(kErrEval)}));
  // The result may refer to the plan's constants or the activation's
  // strings; it leaves with copies of its own.
  return v.Owned();
}

}  // namespace qmhub::cel
